"""What the stand-ins for desktop services on the test's session bus share:
owning the service's name with one object, and running until told to end.

A stand-in started by path finds this module with
sys.path.insert(0, <the folder of this file>)."""
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def serve(name, path, xml, on_call, get_property=None, on_owned=None):
    """Owns NAME on the session bus with the object PATH (the interface in XML)
    and answers its calls until SIGTERM or SIGINT (exit 0) or until the name is
    lost or cannot be had (exit 1). ON_OWNED runs once the name is owned."""
    node = Gio.DBusNodeInfo.new_for_xml(xml)
    loop = GLib.MainLoop()
    lost = []

    def on_bus(conn, _name):
        # Registered before the name is owned, so a caller that sees the owner finds the object.
        conn.register_object(path, node.interfaces[0], on_call, get_property, None)

    def on_lost(conn, _name):
        lost.append(True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, on_bus,
                     (lambda conn, _name: on_owned()) if on_owned else None, on_lost)
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    loop.run()
    sys.exit(1 if lost else 0)


def say_ready():
    """The line a starter that reads standard output waits for."""
    print("READY", flush=True)
