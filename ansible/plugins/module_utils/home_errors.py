# -*- coding: utf-8 -*-
# What a refusal from cimom serve means to the administrator who ran the
# task: what was refused on which host, why in plain words, and the host's
# own status and description, which carry the details (the grant's scope,
# the value refused).

from __future__ import absolute_import, division, print_function

__metaclass__ = type

# (CIM status, a text in the host's description or None for any, why). The
# first row that fits wins; the reasons are formatted with the task's
# parameters.
REFUSALS = (
    (2, None, 'permission denied to {username}'),
    (4, 'important directory', 'it is a protected system directory or no user\'s home (a directory of root or '
                               'of a system account, or a mount point), which the host never changes'),
    (4, 'Destination path already exists', 'something is at the move\'s target already'),
    (4, 'no uid is given', 'user {user} names no account on the host'),
    (4, 'uidProp is NULL', 'this cimom serve does not resolve a user\'s name: give uid'),
    (4, 'names no user', 'the owner\'s uid names no user on the host'),
    (4, 'names no group', 'the home\'s group is none the host knows'),
    (4, None, 'the host does not take the request as it is'),
    (11, None, 'the path exists already'),
    (6, None, 'nothing is there'),
    (1, 'Failed to set permissions on directory', 'the home could not be changed: it may belong to another user '
                                                   'than uid {uid}, or be held by another request; the host\'s '
                                                   'log says which'),
    (1, 'Skeleton directory not found', 'the template {skel} is not on the host; a home made before the copy '
                                        'stopped is left as it is'),
    (1, 'mv failed', 'the move failed on the host; the home stays at its old path, and the host\'s log says why'),
    (1, None, 'it failed on the host'),
    (3, None, 'the server does not serve the namespace root/cimv2'),
    (5, None, 'the server does not serve the home directory class'),
    (7, None, 'the server does not support it'),
)


def refusal_reason(error, params):
    for code, text, why in REFUSALS:
        if code == error.code and (text is None or text in error.description):
            return why.format(**params)
    return 'the host refused it'


def refusal_message(error, doing, params):
    """One line: "HOST refused to DOING: WHY (STATUS: DESCRIPTION)"."""
    return '%s refused to %s: %s (%s: %s)' % (params['host'], doing, refusal_reason(error, params),
                                              error.status_name, error.description)
