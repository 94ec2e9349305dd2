"""The tray item through a stand-in tray host: its menu over D-Bus, Show and
Quit; closing the window with and without a tray host; the icon when the
cache folder cannot take it."""
import subprocess
import unittest
from pathlib import Path

from harness import BINARY, IDENT, TITLE, X11_TOOL, Home, TrayHost, wait_for

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def menu_items(bus, service, menu_path):
    layout = bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, (root_id, props, children) = layout.unpack()
    return [(c[0], c[1].get("label")) for c in children if c[1].get("type") != "separator"]


def click(bus, service, menu_path, item_id):
    bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)), None,
                  Gio.DBusCallFlags.NONE, 5000, None)


def window(action):
    return subprocess.run([str(X11_TOOL), action, TITLE], capture_output=True, text=True, timeout=10).stdout.strip()


class Program:
    """The program started as a desktop would, without WebDriver."""

    def __init__(self, home, env=None):
        self.home = home
        self.proc = subprocess.Popen([str(BINARY)], env=home.env(env), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)

    def wait_started(self):
        wait_for(lambda: "TEZ Helper started" in self.home.log_text() or self.proc.poll() is not None,
                 timeout=30, what="start-up")
        self.check_running()
        wait_for(lambda: window("state") == "viewable", what="window shown")

    def check_running(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"program ended with {self.proc.returncode}: {self.proc.stderr.read()}")

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stderr.close()


class Tray(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.program = None

    def tearDown(self):
        if self.program:
            self.program.end()
        self.home.cleanup()

    def start(self, env=None):
        self.program = Program(self.home, env)
        return self.program

    def props(self, service, path):
        return self.bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "GetAll",
                                  GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

    def log_count(self, line):
        return self.home.log_text().count(line)

    def test_menu_show_and_quit(self):
        with TrayHost() as host:
            proc = self.start().proc
            service, path = host.next_item()
            props = self.props(service, path)
            self.assertTrue(props["IconName"].endswith("tez-helper-tray.png"), props["IconName"])
            self.assertTrue(Path(props["IconName"]).is_file())
            self.assertEqual(props.get("ToolTip", ("", [], "", ""))[2], "")
            items = menu_items(self.bus, service, props["Menu"])
            self.assertEqual([label for _, label in items], ["Show", "Quit"])
            ids = dict((label, i) for i, label in items)

            wait_for(lambda: "TEZ Helper started" in self.home.log_text(), what="start-up")
            click(self.bus, service, props["Menu"], ids["Show"])
            wait_for(lambda: "[DEBUG][helper] Tray menu: Show" in self.home.log_text(), what="show line")
            click(self.bus, service, props["Menu"], ids["Quit"])
            self.assertEqual(proc.wait(15), 0)
            self.assertIn("[INFO][helper] Tray menu: Quit", self.home.log_text())

    def test_close_quits_without_a_tray_host_and_hides_while_one_is_there(self):
        quit_line = "[INFO][helper] Window closed with no tray host to return from, quitting"
        present, gone = "Tray host present, closing the window hides it", "Tray host gone, closing the window quits"
        # No tray host from the start: closing ends the program.
        program = self.start()
        program.wait_started()
        window("close")
        self.assertEqual(program.proc.wait(20), 0)
        self.assertIn(quit_line, self.home.log_text())
        program.end()

        # A tray host that appears later brings close-to-tray back; when it goes, closing quits again.
        program = self.start()
        program.wait_started()
        with TrayHost() as host:
            host.next_item()
            wait_for(lambda: present in self.home.log_text(), what="tray host seen")
            window("close")
            wait_for(lambda: window("state") == "unmapped", what="window hidden to the tray")
            program.check_running()
            self.assertEqual(self.log_count(quit_line), 1)
        wait_for(lambda: gone in self.home.log_text(), what="tray host gone")
        # With nothing in the tray, a second launch is the way back.
        subprocess.run([str(BINARY)], env=self.home.env(), capture_output=True, timeout=20, check=True)
        wait_for(lambda: window("state") == "viewable", what="window shown by a second launch")
        window("close")
        self.assertEqual(program.proc.wait(20), 0)
        self.assertEqual(self.log_count(quit_line), 2)

    def test_icon_without_a_writable_cache_folder(self):
        """Start-up never fails for the tray icon: the runtime folder takes the
        file, or else the tray shows the theme icon of the application's name."""
        not_a_folder = self.home.root / "not-a-folder"
        not_a_folder.write_text("x")
        runtime = self.home.root / "run"
        runtime.mkdir(mode=0o700)
        cases = [
            ("runtime folder", {"XDG_CACHE_HOME": str(not_a_folder), "XDG_RUNTIME_DIR": str(runtime)},
             str(runtime / IDENT / "tez-helper-tray.png")),
            ("theme icon", {"XDG_CACHE_HOME": str(not_a_folder), "XDG_RUNTIME_DIR": str(not_a_folder)}, IDENT),
        ]
        for name, env, icon in cases:
            with self.subTest(name), TrayHost() as host:
                program = self.start(env)
                service, path = host.next_item()
                program.wait_started()
                self.assertEqual(self.props(service, path)["IconName"], icon)
                if icon == IDENT:
                    self.assertIn(f"[WARN][helper] tray icon: {not_a_folder}/{IDENT}/tray: Not a directory; "
                                  f"{not_a_folder}/{IDENT}: Not a directory; using the theme icon {IDENT}",
                                  self.home.log_text())
                else:
                    self.assertTrue(Path(icon).is_file())
                program.end()


if __name__ == "__main__":
    unittest.main()
