#!/usr/bin/env python3
"""A stand-in desktop notification service (org.freedesktop.Notifications, which
a desktop session provides). It prints "READY" once it owns its name, then one
JSON line per notification it is asked to show."""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>"""

shown = [0]


def on_call(conn, sender, path, iface, method, params, inv):
    if method == "Notify":
        app, _, icon, summary, body, _, _, _ = params.unpack()
        shown[0] += 1
        print(json.dumps({"app": app, "icon": icon, "summary": summary, "body": body}), flush=True)
        inv.return_value(GLib.Variant("(u)", (shown[0],)))
    else:
        inv.return_value(GLib.Variant("(as)", (["body"],)))


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)


def on_name(conn, name):
    print("READY", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: sys.exit(1))
GLib.MainLoop().run()
