#!/usr/bin/python
# -*- coding: utf-8 -*-
# The home_directory module: brings one home directory on one host to the
# state a task asks for by talking CIM-XML to that host's cimom serve. It
# reads first and sends a change only when the home differs.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: home_directory
short_description: Manage a user's home directory on a host through cimom serve
version_added: "1.0.0"
description:
  - Creates, re-permissions, moves and deletes a home directory on a host by speaking CIM-XML to the host's
    C(cimom serve), class C(Vellmar_UserHomeDirectory) in namespace C(root/cimv2).
  - The module runs on the controller and connects to the host itself; the collection's action plugin runs it
    locally whatever the task's connection is, so it works with and without C(delegate_to=localhost) or
    C(connection=local).
  - It reads the home with GetInstance first and sends CreateInstance, ModifyInstance or DeleteInstance only when
    the home differs from what the task asks for, so a second run of the same task changes nothing.
  - The host checks every request itself, with the rights the policy file grants to I(username) there; a refusal
    fails the task with the host's reason.
author:
  - The libWBEMuser developers
options:
  host:
    description:
      - The host name or address of the server.
      - Defaults to the inventory host's C(ansible_host), else its C(inventory_hostname) (the action plugin fills
        it in); it is also sent as the C(CSName) key.
    type: str
  port:
    description:
      - The server's port.
      - Defaults to C(5989), the HTTPS port of C(cimom serve), or C(5988) with C(scheme=http).
    type: int
  scheme:
    description:
      - C(https) sends the requests over TLS. C(http) sends them, and the password, in the clear; cimom serve
        offers plain HTTP on loopback only unless its administrator allows otherwise.
    type: str
    choices: [https, http]
    default: https
  username:
    description:
      - The account that logs in to the server (HTTP Basic, checked by the host's PAM service).
    type: str
    required: true
  password:
    description:
      - The password of I(username). Keep it in a vault.
    type: str
    required: true
  validate_certs:
    description:
      - Whether the server's certificate must verify against the system's CA certificates or I(ca_path), with
        the host name checked. Turn it off for test hosts only.
    type: bool
    default: true
  ca_path:
    description:
      - A PEM file of CA certificates (or the server's own self-signed certificate) to verify the server with.
    type: path
  timeout:
    description:
      - Seconds to wait for the connection and for each answer.
    type: int
    default: 30
  path:
    description:
      - The absolute path of the home directory on the host.
    type: str
    required: true
  state:
    description:
      - C(present) makes the home exist (created when missing, given I(mode) when it differs).
      - C(absent) deletes the home and everything in it when it exists.
    type: str
    choices: [present, absent]
    default: present
  uid:
    description:
      - The numeric user id that owns the home. With C(state=present), I(uid) or I(user) is required.
      - The host checks that it names a user there. The server changes or moves only a home that this uid owns.
    type: int
  user:
    description:
      - The name of the home's account, sent as the C(userName) property.
      - Without I(uid), the host takes the uid of the account of this name in its own user database (the
        controller resolves nothing), and refuses a name no account has.
    type: str
  group:
    description:
      - The home's group, a name or a number, resolved on the host.
      - Without it, the host takes the primary group of the owner's account.
    type: str
  mode:
    description:
      - The permission bits as three octal digits, such as C('750') (C('0750') is taken too); quote it, as YAML
        reads 0750 as a number.
      - When a new home is created without it, the server gives it C(750); an existing home keeps its own bits.
    type: raw
  skel:
    description:
      - The template directory whose files a new home gets. The server's default is C(/etc/skel).
    type: str
  init_files:
    description:
      - Whether a new home gets the template's files (C(local.login), C(local.profile) and C(local.cshrc) under
        their dot names). Only used when the home is created.
    type: bool
    default: true
  moved_from:
    description:
      - A path where the home is now. When a home exists there and nothing at I(path), it is moved to I(path)
        (ModifyInstance with C(newPathName)) and given I(mode) if set, else keeps its bits.
      - When the home is already at I(path) and nothing at I(moved_from), nothing is moved. When both or
        neither exist, the task fails.
    type: str
notes:
  - The server reports no owner with a home, so the C(owner) shown in diff mode is the owner the task names,
    C(user:group) (the I(uid) where no I(user) is given, the group left out where none is given), and it is
    left out where the task names no owner. Since the server changes only a home that the owner's uid owns,
    the owner is the same on both sides of a change to an existing home.
  - Check mode sends the reads only and reports what would change.
  - A failure says which operation the host refused and why, with the CIM status and the host's own words.
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
'''

EXAMPLES = r'''
- name: Joe has a home with mode 750, owned by the uid and group the host gives joe
  cimom.homedir.home_directory:
    path: /home/joe
    user: joe
    mode: '750'
    username: "{{ cimom_username }}"
    password: "{{ cimom_password }}"
    ca_path: /etc/ssl/cimom-ca.pem

- name: Joe's home moves to /export/home/joe (owner named by uid and group)
  cimom.homedir.home_directory:
    path: /export/home/joe
    moved_from: /home/joe
    uid: 1001
    group: staff
    username: "{{ cimom_username }}"
    password: "{{ cimom_password }}"

- name: Ann's home is gone
  cimom.homedir.home_directory:
    path: /home/ann
    state: absent
    username: "{{ cimom_username }}"
    password: "{{ cimom_password }}"
'''

RETURN = r'''
changed:
  description: Whether the home was changed (in check mode, whether it would be).
  returned: always
  type: bool
path:
  description: The path of the home the task manages.
  returned: always
  type: str
  sample: /home/joe
exists:
  description: Whether the home exists at I(path) after the task (in check mode, would exist).
  returned: success
  type: bool
mode:
  description: The permission bits of the home as three octal digits, when it exists.
  returned: success, when the home exists
  type: str
  sample: '750'
uid:
  description: The uid the task names as the owner.
  returned: when I(uid) is given
  type: int
  sample: 1001
group:
  description: The group the task names.
  returned: when I(group) is given
  type: str
  sample: staff
cim_status:
  description: The CIM status of the last operation sent, 0 when it succeeded; on a refusal the host's status
    (2 access denied, 4 invalid parameter such as a protected directory, 6 not found, 11 already exists, 1 a
    failure on the host).
  returned: when the server answered
  type: int
  sample: 0
msg:
  description: What was done or would be done, or why the host refused it.
  returned: always
  type: str
  sample: 'host1: created /home/joe'
diff:
  description: The home before and after, with keys C(path), C(exists), C(mode) and C(owner).
  returned: in diff mode
  type: dict
'''

import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.cimom.homedir.plugins.module_utils import cimxml
from ansible_collections.cimom.homedir.plugins.module_utils.home_errors import refusal_message

DEFAULT_PORTS = {'https': 5989, 'http': 5988}
# The mode a new home gets when the request carries no permission digits.
SERVER_DEFAULT_MODE = '750'
PERMISSION_PROPERTIES = ('ownerPerms', 'groupPerms', 'worldPerms')

ARGUMENT_SPEC = dict(
    host=dict(type='str'),
    port=dict(type='int'),
    scheme=dict(type='str', choices=['https', 'http'], default='https'),
    username=dict(type='str', required=True),
    password=dict(type='str', required=True, no_log=True),
    validate_certs=dict(type='bool', default=True),
    ca_path=dict(type='path'),
    timeout=dict(type='int', default=30),
    path=dict(type='str', required=True),
    state=dict(type='str', choices=['present', 'absent'], default='present'),
    uid=dict(type='int'),
    user=dict(type='str'),
    group=dict(type='str'),
    mode=dict(type='raw'),
    skel=dict(type='str'),
    init_files=dict(type='bool', default=True),
    moved_from=dict(type='str'),
)


class RemoteHomeModule(AnsibleModule):
    """An AnsibleModule whose result's path names a directory on the host:
    the controller's file of that name says nothing about it, so none of its
    attributes are added to the result."""

    def add_path_info(self, kwargs):
        return kwargs


class TaskError(Exception):
    """A task the module refuses before sending anything."""


def mode_text(value):
    """The three octal digits of a mode given as text or as a YAML number."""
    if value is None:
        return None
    text = str(value)
    if not re.match(r'^0?[0-7]{3}$', text):
        raise TaskError("mode %r is not three octal digits such as '750' (quote it: YAML reads 0750 as a number)"
                        % (value,))
    return text[-3:]


def check_task(p):
    for name in ('path', 'moved_from', 'skel'):
        if p[name] is not None and not p[name].startswith('/'):
            raise TaskError('%s %r is not an absolute path' % (name, p[name]))
    if not p['host']:
        raise TaskError('host is missing: give host, or run the task through the collection so that the '
                        'inventory host is taken')
    if p['state'] == 'present' and p['uid'] is None and not p['user']:
        raise TaskError('state present needs the owner: user (a name the host resolves) or uid')
    if p['state'] == 'absent' and p['moved_from']:
        raise TaskError('moved_from needs state present')
    if p['uid'] is not None and p['uid'] < 0:
        raise TaskError('uid %d is not a user id' % p['uid'])


class Home(object):
    """The requests for one host's homes, and what they read."""

    def __init__(self, client, p):
        self.client = client
        self.p = p
        self.cs_name = p['host']
        self.doing = None  # what the request being sent is for, in words

    def _call(self, doing, operation, body):
        self.doing = doing
        return self.client.call(operation, body)

    def read(self, path):
        """The home at path as the host sees it: path, exists, mode."""
        answer = self._call('read ' + path, 'GetInstance', cimxml.get_instance_body(self.cs_name, path))
        props = cimxml.instance_properties(answer)
        # The server answers a path where nothing is with both flags TRUE.
        missing = all((props.get(n) or '').upper() == 'TRUE'
                      for n in ('homeDirForceModify', 'homeDirAllowModifyServer'))
        if missing:
            return dict(path=path, exists=False)
        return dict(path=path, exists=True, mode=''.join(props.get(n) or '' for n in PERMISSION_PROPERTIES))

    def _owner_properties(self, path):
        # What the task leaves out, the host fills from its own accounts: the
        # uid of the user's name, the group of the uid's account.
        p = self.p
        props = [('CSName', self.cs_name), ('userName', p['user'] or '')]
        if p['uid'] is not None:
            props.append(('uid', str(p['uid'])))
        if p['group'] is not None:
            props.append(('primaryGroup', p['group']))
        return props + [('Name', path)]

    def _flags(self, mode):
        props = [('autoMountHomeDir', False), ('homeDirForceModify', False), ('homeDirAllowModifyServer', False)]
        if mode:
            props += list(zip(PERMISSION_PROPERTIES, mode))
        return props

    def create(self, path, mode):
        p = self.p
        props = self._owner_properties(path) + [('initFiles', p['init_files'])] + self._flags(mode)
        if p['skel']:
            props.append(('initFilePath', p['skel']))
        self._call('create ' + path, 'CreateInstance', cimxml.create_instance_body(props))

    def modify(self, path, mode, new_path=None):
        props = self._owner_properties(path) + self._flags(mode)
        if new_path:
            props.append(('newPathName', new_path))
        doing = 'move %s to %s' % (path, new_path) if new_path else 'set the mode of %s to %s' % (path, mode)
        self._call(doing, 'ModifyInstance', cimxml.modify_instance_body(self.cs_name, path, props))

    def delete(self, path):
        self._call('delete ' + path, 'DeleteInstance', cimxml.delete_instance_body(self.cs_name, path))


def owner_of(p):
    """The owner the task names, as the diff shows it; None for none."""
    user = p['user'] or (None if p['uid'] is None else str(p['uid']))
    if user is None:
        return None
    return user if p['group'] is None else '%s:%s' % (user, p['group'])


def with_owner(state, owner):
    if state['exists'] and owner:
        return dict(state, owner=owner)
    return state


def plan_move(home, p, mode, target):
    source = home.read(p['moved_from'])
    if source['exists'] and target['exists']:
        raise TaskError('both %s and %s exist: the move cannot tell which is the home' % (p['moved_from'], p['path']))
    if not source['exists'] and not target['exists']:
        raise TaskError('nothing to move: neither %s nor %s exists' % (p['moved_from'], p['path']))
    if not source['exists']:
        return None  # moved already: the rest is the target's mode
    after = dict(path=p['path'], exists=True, mode=mode or source['mode'])
    return dict(action='move', before=source, after=after,
                send=lambda: home.modify(p['moved_from'], after['mode'], new_path=p['path']),
                msg='moved %s to %s' % (p['moved_from'], p['path']))


def plan(home, p):
    """What the task needs: before, after, the call that makes it (None when
    nothing changes) and what to say."""
    mode = mode_text(p['mode'])
    target = home.read(p['path'])
    path = p['path']
    keep = dict(action=None, before=target, after=target, send=None, msg='%s is as asked' % path)
    if p['state'] == 'absent':
        if not target['exists']:
            return dict(keep, msg='%s is absent' % path)
        return dict(action='delete', before=target, after=dict(path=path, exists=False),
                    send=lambda: home.delete(path), msg='deleted %s' % path)
    if p['moved_from']:
        move = plan_move(home, p, mode, target)
        if move:
            return move
    if not target['exists']:
        after = dict(path=path, exists=True, mode=mode or SERVER_DEFAULT_MODE)
        return dict(action='create', before=target, after=after, send=lambda: home.create(path, mode),
                    msg='created %s' % path)
    if mode and mode != target['mode']:
        return dict(action='modify', before=target, after=dict(target, mode=mode),
                    send=lambda: home.modify(path, mode), msg='set the mode of %s to %s' % (path, mode))
    return keep


def run(module, p, client):
    result = dict(changed=False, path=p['path'])
    home = Home(client, p)
    try:
        check_task(p)
        steps = plan(home, p)
        if steps['send'] and not module.check_mode:
            steps['send']()
    except TaskError as e:
        module.fail_json(msg=str(e), **result)
    except cimxml.CimError as e:
        module.fail_json(msg=refusal_message(e, home.doing, p), cim_status=e.code, **result)
    except cimxml.TransportError as e:
        module.fail_json(msg='%s: %s' % (p['host'], e), **result)
    finally:
        client.close()
    after = steps['after']
    changed = steps['action'] is not None
    msg = steps['msg'] + (' (check mode: nothing sent)' if changed and module.check_mode else '')
    result.update(changed=changed, exists=after['exists'], cim_status=0, msg='%s: %s' % (p['host'], msg))
    if after['exists']:
        result['mode'] = after['mode']
    for name in ('uid', 'group'):
        if p[name] is not None:
            result[name] = p[name]
    if module._diff:
        owner = owner_of(p)
        result['diff'] = dict(before=with_owner(steps['before'], owner), after=with_owner(after, owner))
    module.exit_json(**result)


def main():
    module = RemoteHomeModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    p = module.params
    port = p['port'] or DEFAULT_PORTS[p['scheme']]
    try:
        client = cimxml.Client(p['host'] or '', port, p['username'], p['password'], scheme=p['scheme'],
                               validate_certs=p['validate_certs'], ca_path=p['ca_path'], timeout=p['timeout'])
    except cimxml.TransportError as e:
        module.fail_json(msg=str(e), changed=False, path=p['path'])
    run(module, p, client)


if __name__ == '__main__':
    main()
