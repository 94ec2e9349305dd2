"""The tray item through a stand-in tray host: its menu over D-Bus, Show and Quit."""
import subprocess
import sys
import unittest
from pathlib import Path

from harness import App, Home, BINARY, wait_for

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

FAKES = Path(__file__).resolve().parent / "fakes"


def menu_items(bus, service, menu_path):
    layout = bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, (root_id, props, children) = layout.unpack()
    return [(c[0], c[1].get("label")) for c in children if c[1].get("type") != "separator"]


def click(bus, service, menu_path, item_id):
    bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)), None,
                  Gio.DBusCallFlags.NONE, 5000, None)


class Tray(unittest.TestCase):
    def setUp(self):
        self.watcher = subprocess.Popen(["/usr/bin/python3", str(FAKES / "sni_watcher.py")], stdout=subprocess.PIPE,
                                        text=True)
        self.assertEqual(self.watcher.stdout.readline().strip(), "READY")
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def tearDown(self):
        self.watcher.terminate()
        self.watcher.wait(5)
        self.watcher.stdout.close()

    def item(self):
        line = self.watcher.stdout.readline().split()
        self.assertEqual(line[0], "ITEM")
        service, path = line[1], line[2]
        props = self.bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "GetAll",
                                   GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                                   Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        return service, props

    def test_menu_show_and_quit(self):
        home = Home()
        proc = subprocess.Popen([str(BINARY)], env=home.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            service, props = self.item()
            self.assertTrue(props["IconName"].endswith("tez-helper-tray.png"), props["IconName"])
            self.assertTrue(Path(props["IconName"]).is_file())
            self.assertEqual(props.get("ToolTip", ("", [], "", ""))[2], "")
            items = menu_items(self.bus, service, props["Menu"])
            self.assertEqual([label for _, label in items], ["Show", "Quit"])
            ids = dict((label, i) for i, label in items)

            wait_for(lambda: "TEZ Helper started" in home.log_text(), what="start-up")
            click(self.bus, service, props["Menu"], ids["Show"])
            wait_for(lambda: "[DEBUG][helper] Tray menu: Show" in home.log_text(), what="show line")
            click(self.bus, service, props["Menu"], ids["Quit"])
            self.assertEqual(proc.wait(15), 0)
            self.assertIn("[INFO][helper] Tray menu: Quit", home.log_text())
        finally:
            if proc.poll() is None:
                proc.kill()
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
