#!/usr/bin/python3
"""A stand-in for the desktop portal's ScreenCast interface on a private session bus,
for the failure paths that the real portal cannot be made to take on purpose.

Options (all optional):
  --select-code N / --start-code N   response code of SelectSources / Start (default 0)
  --silent METHOD                    never answer METHOD's request
  --late METHOD:MS                   answer METHOD's request only after MS milliseconds
                                     (a person taking time to decide)
  --slow METHOD:MS                   return from the call METHOD itself only after MS
                                     milliseconds (a busy portal); its request's answer
                                     follows the return
  --elsewhere                        answer on another request path and return that path
  --call-error METHOD                answer METHOD with a D-Bus error
  --types N                          AvailableSourceTypes (default 1)
  --restore-token TEXT               put TEXT into Start's results
  --streams one|empty|none           Start's "streams" (default one, node 42)
Every call's options go to a log that Calls() returns as JSON.
"""
import argparse
import json

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = 'org.freedesktop.portal.ScreenCast'
BASE = '/org/freedesktop/portal/desktop'

parser = argparse.ArgumentParser()
parser.add_argument('--select-code', type=int, default=0)
parser.add_argument('--start-code', type=int, default=0)
parser.add_argument('--silent', default='')
parser.add_argument('--late', default='')
parser.add_argument('--slow', default='')
parser.add_argument('--elsewhere', action='store_true')
parser.add_argument('--call-error', default='')
parser.add_argument('--types', type=int, default=1)
parser.add_argument('--restore-token', default='')
parser.add_argument('--streams', default='one')
args = parser.parse_args()
late_method, _, late_ms = args.late.partition(':')
slow_method, _, slow_ms = args.slow.partition(':')


def plain(value):
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (int, dbus.UInt32, dbus.Int32, dbus.UInt64)):
        return int(value)
    return str(value)


class Request(dbus.service.Object):
    @dbus.service.signal('org.freedesktop.portal.Request', signature='ua{sv}')
    def Response(self, code, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, BASE)
        self.bus = bus
        self.log = []
        self.requests = []
        self.serial = 0

    def answer(self, method, reply, error, make):
        """Returns make()'s path through reply, after --slow's delay for METHOD."""
        try:
            path = make()
        except dbus.exceptions.DBusException as e:
            error(e)
            return
        if method == slow_method:
            GLib.timeout_add(int(slow_ms), lambda: (reply(path), False)[1])
        else:
            reply(path)

    def request(self, method, sender, options, code, results):
        self.log.append({'method': method, 'sender': str(sender), 'options': plain(options)})
        if args.call_error == method:
            raise dbus.exceptions.DBusException('refused by the fake portal',
                                                name='org.freedesktop.DBus.Error.AccessDenied')
        name = str(sender)[1:].replace('.', '_')
        path = '%s/request/%s/%s' % (BASE, name, options.get('handle_token', ''))
        if args.elsewhere:
            self.serial += 1
            path = '%s/request/elsewhere/r%d' % (BASE, self.serial)
        req = Request(self.bus, path)
        self.requests.append(req)
        if args.silent != method:
            # Answer after the reply went out, as the real portal does.
            delay = int(late_ms) if method == late_method else 20
            if method == slow_method:
                delay += int(slow_ms)
            GLib.timeout_add(delay, lambda: (req.Response(dbus.UInt32(code),
                                                       dbus.Dictionary(results, signature='sv')),
                                          False)[1])
        return dbus.ObjectPath(path)

    @dbus.service.method(IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def CreateSession(self, options, sender=None, reply=None, error=None):
        self.answer('CreateSession', reply, error, lambda: self.request(
            'CreateSession', sender, options, 0,
            {'session_handle': BASE + '/session/fake/' +
             str(options.get('session_handle_token', ''))}))

    @dbus.service.method(IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def SelectSources(self, session, options, sender=None, reply=None, error=None):
        self.answer('SelectSources', reply, error, lambda: self.request(
            'SelectSources', sender, options, args.select_code, {}))

    @dbus.service.method(IFACE, in_signature='osa{sv}', out_signature='o', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def Start(self, session, parent, options, sender=None, reply=None, error=None):
        self.answer('Start', reply, error, lambda: self.start(sender, options))

    def start(self, sender, options):
        results = {}
        if args.streams == 'one':
            results['streams'] = dbus.Array([dbus.Struct((dbus.UInt32(42), dbus.Dictionary(
                {'size': dbus.Struct((dbus.Int32(1280), dbus.Int32(720)))}, signature='sv')))],
                signature='(ua{sv})')
        elif args.streams == 'empty':
            results['streams'] = dbus.Array([], signature='(ua{sv})')
        if args.restore_token:
            results['restore_token'] = args.restore_token
        return self.request('Start', sender, options, args.start_code, results)

    @dbus.service.method(IFACE, in_signature='oa{sv}', out_signature='h')
    def OpenPipeWireRemote(self, session, options):
        self.log.append({'method': 'OpenPipeWireRemote'})
        if args.call_error == 'OpenPipeWireRemote':
            raise dbus.exceptions.DBusException('no remote',
                                                name='org.freedesktop.DBus.Error.Failed')
        return dbus.types.UnixFd(open('/dev/null'))

    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss',
                         out_signature='v')
    def Get(self, interface, name):
        values = {'version': dbus.UInt32(4), 'AvailableCursorModes': dbus.UInt32(1),
                  'AvailableSourceTypes': dbus.UInt32(args.types)}
        return values[str(name)]

    @dbus.service.method('org.vexora.FakePortal', out_signature='s')
    def Calls(self):
        return json.dumps(self.log)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
session = dbus.SessionBus()
portal = Portal(session)
name = dbus.service.BusName('org.freedesktop.portal.Desktop', session)
print('ready', flush=True)
GLib.MainLoop().run()
