# The module's own logic against a small CIM-XML server held in memory: what
# it sends for each state of the host (reads only when nothing differs or in
# check mode), what it reports, and what a refusal reads like. Run with the
# Python that runs Ansible: /usr/bin/python3 -m unittest discover ansible/tests/unit

import atexit
import base64
import contextlib
import io
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest
import unittest.mock
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COLLECTION = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_collections = tempfile.mkdtemp(prefix='cimom-homedir-test.')
atexit.register(shutil.rmtree, _collections)
os.makedirs(os.path.join(_collections, 'ansible_collections', 'cimom'))
os.symlink(COLLECTION, os.path.join(_collections, 'ansible_collections', 'cimom', 'homedir'))
sys.path.insert(0, _collections)

from ansible.module_utils import basic  # noqa: E402
from ansible_collections.cimom.homedir.plugins.modules import home_directory  # noqa: E402

PASSWORD = 'pw & <secret>'
FLAGS = ('homeDirForceModify', 'homeDirAllowModifyServer')
PERMS = ('ownerPerms', 'groupPerms', 'worldPerms')


class FakeHost(object):
    """The homes of one host (path -> mode text), the requests it received
    (method, properties by name) and the refusals it is told to make."""

    def __init__(self):
        self.homes = {}
        self.requests = []
        self.refusals = {}  # method -> (code, description)

    def methods(self):
        return [m for m, _ in self.requests]


def _key_name(call):
    for binding in call.iter('KEYBINDING'):
        if binding.get('NAME') == 'Name':
            return binding.find('KEYVALUE').text
    return None


def _instance_props(call):
    instance = call.find('.//INSTANCE')
    if instance is None:
        return {}
    return dict((p.get('NAME'), p.find('VALUE').text or '') for p in instance.findall('PROPERTY'))


def _answer(method, inner):
    return ('<?xml version="1.0" encoding="utf-8"?><CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1" '
            'PROTOCOLVERSION="1.0"><SIMPLERSP><IMETHODRESPONSE NAME="%s">%s</IMETHODRESPONSE></SIMPLERSP>'
            '</MESSAGE></CIM>' % (method, inner)).encode('utf-8')


def _instance_answer(path, mode):
    flag = 'FALSE' if mode else 'TRUE'
    props = [('Name', path)] + [(n, flag) for n in FLAGS] + list(zip(PERMS, mode or '750'))
    text = ''.join('<PROPERTY NAME="%s" TYPE="string"><VALUE>%s</VALUE></PROPERTY>'
                   % (n, v.replace('&', '&amp;').replace('<', '&lt;')) for n, v in props)
    return '<IRETURNVALUE><INSTANCE CLASSNAME="Vellmar_UserHomeDirectory">%s</INSTANCE></IRETURNVALUE>' % text


def _act(host, method, call):
    """What the host does with one call: the XML inside IMETHODRESPONSE."""
    props = _instance_props(call)
    if method in host.refusals:
        code, description = host.refusals[method]
        return '<ERROR CODE="%d" DESCRIPTION="%s"></ERROR>' % (code, description)
    if method == 'GetInstance':
        path = _key_name(call)
        return _instance_answer(path, host.homes.get(path))
    if method == 'CreateInstance':
        host.homes[props['Name']] = ''.join(props.get(n, '') for n in PERMS) or '750'
        return '<IRETURNVALUE></IRETURNVALUE>'
    if method == 'ModifyInstance':
        del host.homes[props['Name']]
        host.homes[props.get('newPathName') or props['Name']] = ''.join(props[n] for n in PERMS)
        return ''
    del host.homes[_key_name(call)]
    return ''


def handler_for(host):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers['Content-Length']))
            expected = 'Basic ' + base64.b64encode(('admin:' + PASSWORD).encode()).decode()
            if self.headers['Authorization'] != expected:
                self.send_response(401)
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            method = self.headers['CIMMethod']
            call = ET.fromstring(body).find('.//IMETHODCALL')
            host.requests.append((method, _instance_props(call) or {'Name': _key_name(call)}))
            answer = _answer(method, _act(host, method, call))
            self.send_response(200)
            self.send_header('Content-Type', 'application/xml; charset="utf-8"')
            self.send_header('Content-Length', str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
    return Handler


class ModuleExit(Exception):
    def __init__(self, result):
        super(ModuleExit, self).__init__(result)
        self.result = result


def _exit(module, **result):
    raise ModuleExit(dict(result, failed=False))


def _fail(module, **result):
    raise ModuleExit(dict(result, failed=True))


class HomeDirectoryTest(unittest.TestCase):

    def setUp(self):
        self.host = FakeHost()
        self.server = ThreadingHTTPServer(('127.0.0.1', 0), handler_for(self.host))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def run_module(self, check_mode=False, **args):
        task = dict(host='127.0.0.1', port=self.server.server_address[1], scheme='http', username='admin',
                    password=PASSWORD, uid=1001, user='joe', group='staff', path='/home/joe',
                    _ansible_check_mode=check_mode, _ansible_diff=True)
        task.update(args)
        self.host.requests = []
        basic._ANSIBLE_ARGS = json.dumps({'ANSIBLE_MODULE_ARGS': task}).encode('utf-8')
        with contextlib.redirect_stdout(io.StringIO()):
            with unittest.mock.patch.object(basic.AnsibleModule, 'exit_json', _exit), \
                    unittest.mock.patch.object(basic.AnsibleModule, 'fail_json', _fail):
                with self.assertRaises(ModuleExit) as caught:
                    home_directory.main()
        return caught.exception.result

    def test_create_then_nothing_more(self):
        first = self.run_module(mode='700')
        self.assertEqual((first['changed'], first['mode'], first['exists']), (True, '700', True))
        self.assertEqual(self.host.methods(), ['GetInstance', 'CreateInstance'])
        created = self.host.requests[1][1]
        self.assertEqual((created['uid'], created['userName'], created['primaryGroup']), ('1001', 'joe', 'staff'))
        self.assertEqual(first['diff']['before'], {'path': '/home/joe', 'exists': False})
        again = self.run_module(mode='700')
        self.assertEqual((again['changed'], self.host.methods()), (False, ['GetInstance']))
        self.assertEqual(again['diff']['before'], again['diff']['after'])

    def test_owner_left_out_is_left_to_the_host(self):
        # (task's owner, properties sent, owner in the diff)
        cases = (
            (dict(uid=None, group=None), {'userName': 'joe'}, 'joe'),
            (dict(user=None), {'userName': '', 'uid': '1001', 'primaryGroup': 'staff'}, '1001:staff'),
            (dict(), {'userName': 'joe', 'uid': '1001', 'primaryGroup': 'staff'}, 'joe:staff'),
        )
        for owner, sent, shown in cases:
            self.host.homes = {}
            result = self.run_module(**owner)
            created = self.host.requests[1][1]
            self.assertEqual(dict((k, created[k]) for k in ('userName', 'uid', 'primaryGroup') if k in created), sent)
            self.assertEqual(result['diff']['after']['owner'], shown)

    def test_check_mode_only_reads(self):
        for homes, args in (({}, {}), ({'/home/joe': '755'}, {'mode': '700'}), ({'/home/joe': '755'},
                                                                                  {'state': 'absent'})):
            self.host.homes = dict(homes)
            result = self.run_module(check_mode=True, **args)
            self.assertTrue(result['changed'], args)
            self.assertEqual(self.host.methods(), ['GetInstance'], args)
            self.assertEqual(self.host.homes, homes, args)
            self.assertNotEqual(result['diff']['before'], result['diff']['after'], args)

    def test_mode_is_fixed_and_kept(self):
        self.host.homes = {'/home/joe': '755'}
        result = self.run_module(mode='0700')
        self.assertEqual(self.host.methods(), ['GetInstance', 'ModifyInstance'])
        self.assertEqual((result['mode'], self.host.homes), ('700', {'/home/joe': '700'}))
        self.assertEqual((result['diff']['before']['mode'], result['diff']['after']['mode']), ('755', '700'))
        unasked = self.run_module()
        self.assertEqual((unasked['changed'], unasked['mode']), (False, '700'))

    def test_moved_from(self):
        # (homes before, mode asked, requests, homes after or None for a failure)
        cases = (
            ({'/home/old': '751'}, None, ['GetInstance', 'GetInstance', 'ModifyInstance'], {'/home/joe': '751'}),
            ({'/home/old': '751'}, '700', ['GetInstance', 'GetInstance', 'ModifyInstance'], {'/home/joe': '700'}),
            ({'/home/joe': '751'}, None, ['GetInstance', 'GetInstance'], {'/home/joe': '751'}),
            ({'/home/joe': '751', '/home/old': '700'}, None, ['GetInstance', 'GetInstance'], None),
            ({}, None, ['GetInstance', 'GetInstance'], None),
        )
        for homes, mode, requests, after in cases:
            self.host.homes = dict(homes)
            result = self.run_module(moved_from='/home/old', mode=mode)
            self.assertEqual(self.host.methods(), requests, homes)
            self.assertEqual(result['failed'], after is None, result)
            self.assertEqual(self.host.homes, after or homes, homes)

    def test_move_names_both_paths(self):
        self.host.homes = {'/home/old': '750'}
        result = self.run_module(moved_from='/home/old')
        modify = self.host.requests[-1][1]
        self.assertEqual((modify['Name'], modify['newPathName']), ('/home/old', '/home/joe'))
        self.assertEqual((result['diff']['before']['path'], result['diff']['after']['path']),
                         ('/home/old', '/home/joe'))

    def test_delete_then_absent(self):
        self.host.homes = {'/home/joe': '750'}
        gone = self.run_module(state='absent', uid=None, user=None, group=None)
        self.assertEqual((gone['changed'], gone['exists'], self.host.methods()),
                         (True, False, ['GetInstance', 'DeleteInstance']))
        again = self.run_module(state='absent')
        self.assertEqual((again['changed'], self.host.methods()), (False, ['GetInstance']))

    def test_refusals_say_what_and_why(self):
        cases = (
            ('CreateInstance', 2, 'Access denied: the home /home/joe lies outside every scope of admin&apos;s '
             'vellmar.admin.usermgr.manage (under /srv)', 'refused to create /home/joe: permission denied to admin'),
            ('CreateInstance', 4, "uid '1001' names no user", "the owner's uid names no user on the host"),
            ('CreateInstance', 4, "primaryGroup 'staff' names no group", "the home's group is none the host knows"),
            ('CreateInstance', 4, "userName 'joe' names no user, and no uid is given", 'user joe names no account'),
            ('DeleteInstance', 4, 'Attempting to delete an important directory [provider function: deleteHomeDir]',
             'refused to delete /home/joe: it is a protected system directory'),
            ('GetInstance', 5, 'Class not served', 'does not serve the home directory class'),
            ('CreateInstance', 1, 'Skeleton directory not found', 'the template /srv/skel is not on the host'),
        )
        for method, code, description, words in cases:
            self.host.homes = {'/home/joe': '750'} if method == 'DeleteInstance' else {}
            self.host.refusals = {method: (code, description)}
            result = self.run_module(state='absent' if method == 'DeleteInstance' else 'present', skel='/srv/skel')
            self.assertTrue(result['failed'])
            self.assertEqual(result['cim_status'], code)
            self.assertIn(words, result['msg'])
            self.assertIn(description.replace('&apos;', "'"), result['msg'])

    def test_no_answer_is_a_failure_without_status(self):
        wrong = self.run_module(password='guess')
        self.assertIn('HTTP 401', wrong['msg'])
        self.server.shutdown()
        self.server.server_close()
        gone = self.run_module()
        self.assertIn('cannot reach cimom serve at http://127.0.0.1:', gone['msg'])
        for result in (wrong, gone):
            self.assertTrue(result['failed'])
            self.assertNotIn('cim_status', result)
            self.assertNotIn(PASSWORD, json.dumps(result))

    def test_refused_before_sending(self):
        cases = (
            (dict(mode=750), None),
            (dict(mode=488), "mode 488 is not three octal digits"),
            (dict(mode='7777'), "mode '7777' is not three octal digits"),
            (dict(path='home/joe'), "path 'home/joe' is not an absolute path"),
            (dict(uid=None, user=None), 'state present needs the owner'),
            (dict(state='absent', moved_from='/home/old'), 'moved_from needs state present'),
        )
        for args, words in cases:
            result = self.run_module(**args)
            if words is None:
                self.assertFalse(result['failed'], result)
                continue
            self.assertTrue(result['failed'], args)
            self.assertIn(words, result['msg'])
            self.assertEqual(self.host.requests, [], args)

    def test_paths_are_escaped(self):
        path = '/home/a&b <c>'
        result = self.run_module(path=path, skel='/etc/sk&el')
        self.assertEqual(self.host.requests[1][1]['Name'], path)
        self.assertEqual(self.host.requests[1][1]['initFilePath'], '/etc/sk&el')
        self.assertEqual((result['changed'], list(self.host.homes)), (True, [path]))


if __name__ == '__main__':
    unittest.main()
