# -*- coding: utf-8 -*-
# A small CIM-XML client for the home directory class of cimom serve: builds
# the intrinsic method calls, sends them over one kept-alive HTTP(S)
# connection with Basic credentials, and reads the answers into plain Python
# values. Failures become CimError (the server answered with a CIM status)
# or TransportError (no usable answer), each with a message that says why.
# Standard library only: it runs on the controller next to the module.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import http.client
import socket
import ssl
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

CLASS_NAME = 'Vellmar_UserHomeDirectory'
NAMESPACE = ('root', 'cimv2')

# The CIM status codes an answer may carry, by number.
CIM_STATUS_NAMES = {
    1: 'CIM_ERR_FAILED',
    2: 'CIM_ERR_ACCESS_DENIED',
    3: 'CIM_ERR_INVALID_NAMESPACE',
    4: 'CIM_ERR_INVALID_PARAMETER',
    5: 'CIM_ERR_INVALID_CLASS',
    6: 'CIM_ERR_NOT_FOUND',
    7: 'CIM_ERR_NOT_SUPPORTED',
    8: 'CIM_ERR_CLASS_HAS_CHILDREN',
    9: 'CIM_ERR_CLASS_HAS_INSTANCES',
    10: 'CIM_ERR_INVALID_SUPERCLASS',
    11: 'CIM_ERR_ALREADY_EXISTS',
    12: 'CIM_ERR_NO_SUCH_PROPERTY',
    13: 'CIM_ERR_TYPE_MISMATCH',
    14: 'CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED',
    15: 'CIM_ERR_INVALID_QUERY',
    16: 'CIM_ERR_METHOD_NOT_AVAILABLE',
    17: 'CIM_ERR_METHOD_NOT_FOUND',
}


class CimError(Exception):
    """The server refused the operation with a CIM status and its description."""

    def __init__(self, operation, code, description):
        self.operation = operation
        self.code = code
        self.description = description
        super(CimError, self).__init__('%s: %s' % (self.status_name, description))

    @property
    def status_name(self):
        return CIM_STATUS_NAMES.get(self.code, 'CIM status %d' % self.code)


class TransportError(Exception):
    """No CIM answer: the host, the TLS handshake, the login or HTTP failed."""


def _value(text):
    return '<VALUE>%s</VALUE>' % escape(text)


def _bool(flag):
    return 'TRUE' if flag else 'FALSE'


def _instance_name(cs_name, path):
    keys = ''.join(
        '<KEYBINDING NAME="%s"><KEYVALUE VALUETYPE="string">%s</KEYVALUE></KEYBINDING>' % (name, escape(value))
        for name, value in (('CSName', cs_name), ('Name', path)))
    return '<INSTANCENAME CLASSNAME="%s">%s</INSTANCENAME>' % (CLASS_NAME, keys)


def _instance(properties):
    """An INSTANCE of the class; properties is a list of (name, value), a
    value being text or a bool (sent as a CIM boolean)."""
    parts = []
    for name, value in properties:
        cim_type = 'boolean' if isinstance(value, bool) else 'string'
        text = _bool(value) if isinstance(value, bool) else value
        parts.append('<PROPERTY NAME=%s TYPE="%s">%s</PROPERTY>' % (quoteattr(name), cim_type, _value(text)))
    return '<INSTANCE CLASSNAME="%s">%s</INSTANCE>' % (CLASS_NAME, ''.join(parts))


def _param(name, content):
    return '<IPARAMVALUE NAME="%s">%s</IPARAMVALUE>' % (name, content)


def request_body(method, params):
    """The XML document of one intrinsic method call with its parameters."""
    namespace = ''.join('<NAMESPACE NAME="%s"></NAMESPACE>' % n for n in NAMESPACE)
    return ('<?xml version="1.0" encoding="utf-8" ?>\n'
            '<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1" PROTOCOLVERSION="1.0"><SIMPLEREQ>'
            '<IMETHODCALL NAME="%s"><LOCALNAMESPACEPATH>%s</LOCALNAMESPACEPATH>%s</IMETHODCALL>'
            '</SIMPLEREQ></MESSAGE></CIM>' % (method, namespace, ''.join(params))).encode('utf-8')


def get_instance_body(cs_name, path):
    return request_body('GetInstance', [_param('InstanceName', _instance_name(cs_name, path))])


def create_instance_body(properties):
    return request_body('CreateInstance', [_param('NewInstance', _instance(properties))])


def modify_instance_body(cs_name, path, properties):
    named = '<VALUE.NAMEDINSTANCE>%s%s</VALUE.NAMEDINSTANCE>' % (_instance_name(cs_name, path), _instance(properties))
    return request_body('ModifyInstance', [_param('ModifiedInstance', named)])


def delete_instance_body(cs_name, path):
    return request_body('DeleteInstance', [_param('InstanceName', _instance_name(cs_name, path))])


def parse_response(operation, data):
    """The answer's IRETURNVALUE element (None when there is none); raises
    CimError for an ERROR, TransportError for what is no CIM answer."""
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        raise TransportError('the answer to %s is not XML (%s)' % (operation, e))
    answer = root.find('./MESSAGE/SIMPLERSP/IMETHODRESPONSE')
    if answer is None:
        raise TransportError('the answer to %s holds no method response' % operation)
    error = answer.find('ERROR')
    if error is not None:
        try:
            code = int(error.get('CODE', ''))
        except ValueError:
            raise TransportError('the answer to %s has an error without a status code' % operation)
        raise CimError(operation, code, error.get('DESCRIPTION', ''))
    return answer.find('IRETURNVALUE')


def instance_properties(return_value):
    """The properties of the INSTANCE in an answer: name -> text, None for a
    property sent without a value."""
    instance = return_value.find('INSTANCE') if return_value is not None else None
    if instance is None:
        raise TransportError('the answer to GetInstance holds no instance')
    props = {}
    for prop in instance.findall('PROPERTY'):
        value = prop.find('VALUE')
        props[prop.get('NAME')] = None if value is None else (value.text or '')
    return props


class Client(object):
    """One server: its address, credentials and TLS settings, and the
    connection kept open between the calls of one module run."""

    def __init__(self, host, port, username, password, scheme='https', validate_certs=True, ca_path=None,
                 timeout=30):
        self.host = host
        self.port = port
        self.scheme = scheme
        self.timeout = timeout
        credentials = ('%s:%s' % (username or '', password or '')).encode('utf-8')
        self._authorization = 'Basic ' + base64.b64encode(credentials).decode('ascii')
        self._context = self._tls_context(validate_certs, ca_path) if scheme == 'https' else None
        self._connection = None
        self.sent = []  # the operations sent, in order

    @staticmethod
    def _tls_context(validate_certs, ca_path):
        if not validate_certs:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            return context
        try:
            return ssl.create_default_context(cafile=ca_path)
        except (IOError, OSError, ssl.SSLError) as e:
            raise TransportError('cannot use the CA certificates %s: %s' % (ca_path, e))

    @property
    def url(self):
        return '%s://%s:%d' % (self.scheme, self.host, self.port)

    def _connect(self):
        if self._context is not None:
            return http.client.HTTPSConnection(self.host, self.port, timeout=self.timeout, context=self._context)
        return http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)

    def close(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def _post(self, operation, body):
        headers = {
            'Content-Type': 'application/xml; charset="utf-8"',
            'CIMProtocolVersion': '1.0',
            'CIMOperation': 'MethodCall',
            'CIMMethod': operation,
            'CIMObject': '/'.join(NAMESPACE).replace('/', '%2F'),
            'Authorization': self._authorization,
        }
        if self._connection is None:
            self._connection = self._connect()
        self._connection.request('POST', '/cimom', body, headers)
        response = self._connection.getresponse()
        data = response.read()
        if response.getheader('Connection', '').lower() == 'close':
            self.close()
        return response, data

    def _exchange(self, operation, body):
        # A kept-alive connection that the server closed while it was idle is
        # opened once more; a fresh one that fails is the host's failure.
        reused = self._connection is not None
        try:
            return self._post(operation, body)
        except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
            self.close()
            if not reused:
                raise
        return self._post(operation, body)

    def call(self, operation, body):
        """Sends one method call; the answer's IRETURNVALUE, or an error."""
        self.sent.append(operation)
        try:
            response, data = self._exchange(operation, body)
        except ssl.SSLCertVerificationError as e:
            self.close()
            raise TransportError('TLS verification of %s failed: %s (give ca_path, or validate_certs: false '
                                 'for a test host)' % (self.url, e.verify_message or e.reason))
        except ssl.SSLError as e:
            self.close()
            raise TransportError('TLS with %s failed: %s' % (self.url, e.reason or e))
        except socket.timeout:
            self.close()
            raise TransportError('%s did not answer %s within %s s' % (self.url, operation, self.timeout))
        except (OSError, http.client.HTTPException) as e:
            self.close()
            raise TransportError('cannot reach cimom serve at %s: %s' % (self.url, getattr(e, 'strerror', None) or e))
        return self._answer(operation, response, data)

    def _answer(self, operation, response, data):
        if response.status == 401:
            raise TransportError('the login was refused by %s (HTTP 401): wrong username or password, or the '
                                 'account may not log in there' % self.url)
        if response.status != 200:
            cim_error = response.getheader('CIMError')
            raise TransportError('%s answered %s with HTTP %d %s%s' % (
                self.url, operation, response.status, response.reason,
                ' (CIMError: %s)' % cim_error if cim_error else ''))
        return parse_response(operation, data)
