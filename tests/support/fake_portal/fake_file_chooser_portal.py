#!/usr/bin/python3
"""A stand-in for the desktop portal's file chooser on the test's session bus.

Owns org.freedesktop.portal.Desktop with org.freedesktop.portal.FileChooser
(version 3). Every OpenFile call is appended as one JSON line
({"title", "directory", "current_folder"}) to RECORD and answered on its request
object: with ANSWER a file URI, Response(0, {uris: [ANSWER]}); with ANSWER
"cancel", Response(1, {uris: []}). With "make" after ANSWER, the answered folder
is first created, as a chooser does for a folder name typed into it.
GtkFileChooserNative uses it when GTK_USE_PORTAL=1.

Usage: fake_file_chooser_portal.py RECORD ANSWER [make]
"""
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bus_fake import Gio, GLib, serve  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""


def main():
    record, answer = sys.argv[1], sys.argv[2]
    make = sys.argv[3:] == ["make"]

    def on_call(conn, sender, path, iface, method, params, invocation):
        parent, title, options = params.unpack()
        folder = options.get("current_folder")
        if folder is not None:
            folder = bytes(folder).rstrip(b"\0").decode("utf-8", "replace")
        with open(record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"title": title, "directory": bool(options.get("directory", False)),
                                "current_folder": folder}) + "\n")
        token = options.get("handle_token", "t")
        handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        invocation.return_value(GLib.Variant("(o)", (handle,)))

        def respond():
            # Like the real portal, a cancel still carries an (empty) uris list;
            # GTK 3 reads it unconditionally.
            if answer == "cancel":
                body = GLib.Variant("(ua{sv})", (1, {"uris": GLib.Variant("as", [])}))
            else:
                if make:
                    Gio.File.new_for_uri(answer).make_directory(None)
                body = GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant("as", [answer])}))
            conn.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response", body)
            return False

        GLib.timeout_add(50, respond)

    def get_property(conn, sender, path, iface, name):
        return GLib.Variant("u", 3) if name == "version" else None

    serve("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", XML, on_call, get_property)


if __name__ == "__main__":
    main()
