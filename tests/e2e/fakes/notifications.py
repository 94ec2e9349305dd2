#!/usr/bin/env python3
"""A stand-in desktop notification service (org.freedesktop.Notifications, which
a desktop session provides). It prints "READY" once it owns its name, then one
JSON line per notification it is asked to show."""
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from bus_fake import GLib, say_ready, serve  # noqa: E402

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


serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", XML, on_call, on_owned=say_ready)
