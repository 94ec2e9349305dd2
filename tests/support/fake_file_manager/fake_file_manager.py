#!/usr/bin/python3
"""A stand-in for the desktop's file manager on the test's session bus.

Owns org.freedesktop.FileManager1 and appends one JSON line per call
({"method", "uris", "startup_id"}) to the record file named on the command line.
Ends on SIGTERM or SIGINT.
"""
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bus_fake import serve  # noqa: E402

# The interface's three calls take the same arguments: the items' URIs and a startup id.
XML = ('<node><interface name="org.freedesktop.FileManager1">' + "".join(
    f'<method name="{method}"><arg type="as" name="URIs" direction="in"/>'
    '<arg type="s" name="StartupId" direction="in"/></method>'
    for method in ("ShowFolders", "ShowItems", "ShowItemProperties")) + "</interface></node>")


def main():
    record = sys.argv[1]

    def on_call(conn, sender, path, iface, method, params, invocation):
        uris, startup_id = params.unpack()
        with open(record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": method, "uris": uris, "startup_id": startup_id}) + "\n")
        invocation.return_value(None)

    serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", XML, on_call)


if __name__ == "__main__":
    main()
