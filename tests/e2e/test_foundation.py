import os
import subprocess
import time
import unittest

from harness import BINARY, App, Home, HostApp, Page, wait_for

LAUNCHER = BINARY.parent / "tez-helper-launch"


def screen_count(rgb, row_of=False):
    """Pixels of the colour RGB on the X screen; with ROW_OF, the most in one row."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    data, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
    counts = []
    for y in range(shot.get_height()):
        line = data[y * stride:y * stride + shot.get_width() * n]
        counts.append(sum(1 for x in range(0, len(line), n) if line[x:x + 3] == rgb) if rgb in line else 0)
    return max(counts) if row_of else sum(counts)


class Foundation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App().start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.app.home.cleanup()

    def test_page_shows_product_name_and_window_title_stays(self):
        text = self.app.execute("return document.querySelector('[data-testid=product-name]').textContent")
        self.assertIn("TEZ Helper", text)
        self.assertEqual(self.app.execute("return document.title"), "Helper")
        self.assertEqual(self.app.window("state"), "viewable")

    def test_start_up_line_format(self):
        lines = self.app.home.log_text().splitlines()
        started = [l for l in lines if l.endswith("[INFO][helper] TEZ Helper started")]
        self.assertEqual(len(started), 1)
        self.assertRegex(started[0], r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[helper\] TEZ Helper started$")

    def test_unknown_command_round_trip(self):
        for name in ["no_such_command", "get_data_dir ", "Get_data_dir"]:
            ok, value = self.app.invoke(name, {})
            self.assertFalse(ok)
            self.assertEqual(value, f"Command {name} not found")

    def test_assets_fallback_and_policy(self):
        r = self.app.execute_async(
            "const done = arguments[0];"
            "fetch('/index.html').then(async r => done({status: r.status, csp: r.headers.get('content-security-policy'),"
            " body: await r.text()})).catch(e => done({error: String(e)}))")
        self.assertEqual(r.get("status"), 200, r)
        self.assertIn("default-src 'self'; style-src 'self' 'unsafe-inline'", r["csp"])
        self.assertRegex(r["csp"], r"script-src 'self' 'sha256-[A-Za-z0-9+/=]{44}'")
        self.assertIn('<div id="app"></div>', r["body"])
        # A route without a file of its own falls back to index.html.
        r = self.app.execute_async(
            "const done = arguments[0]; fetch('/settings').then(async r => done(await r.text()))")
        self.assertIn('<div id="app"></div>', r)
        wait_for(lambda: "Asset `settings` not found; fallback to index.html" in self.app.home.log_text(),
                 what="fallback debug line")

    def test_second_instance_forwards_deep_link(self):
        self.app.listen("deep-link://new-url")
        link = "vezovaded://open?id=42&host=example.test&coll=jobs&ref=7&mode=edit"
        code, out, _ = self.app.launch_second(link)
        self.assertEqual(code, 0)
        self.assertNotIn("TEZ Helper started", out)
        wait_for(lambda: self.app.events("deep-link://new-url"), what="deep-link event")
        self.assertEqual(self.app.events("deep-link://new-url"), [[link]])
        self.assertIn("Second instance launched, focusing existing window", self.app.home.log_text())

    def test_launcher_hands_a_link_to_the_running_instance(self):
        self.app.listen("deep-link://new-url")
        p = subprocess.run([str(LAUNCHER), "vezovaded://by-launcher"], env=self.app.home.env(self.app.extra_env),
                           capture_output=True, text=True, timeout=20)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        wait_for(lambda: self.app.events("deep-link://new-url"), what="deep-link event")
        self.assertEqual(self.app.events("deep-link://new-url"), [["vezovaded://by-launcher"]])
        self.assertEqual(self.app.home.log_text().count("TEZ Helper started"), 1)

    def test_second_instance_hands_over_without_a_display(self):
        self.app.listen("deep-link://new-url")
        env = self.app.home.env({**self.app.extra_env, "DISPLAY": ":4242"})
        p = subprocess.run([str(BINARY), "vezovaded://no-display"], env=env, capture_output=True, text=True, timeout=20)
        self.assertEqual(p.returncode, 0, p.stderr)
        wait_for(lambda: self.app.events("deep-link://new-url"), what="deep-link event")
        self.assertEqual(self.app.events("deep-link://new-url"), [["vezovaded://no-display"]])

    def test_second_instance_without_single_link_emits_nothing(self):
        self.app.listen("deep-link://new-url")
        for args in [(), ("vezovaded://a", "extra"), ("https://example.test/",), ("not a url",)]:
            code, _, _ = self.app.launch_second(*args)
            self.assertEqual(code, 0)
        # A last valid link proves the earlier ones were handled (in order) and dropped.
        self.app.launch_second("vezovaded://last")
        wait_for(lambda: self.app.events("deep-link://new-url"), what="deep-link event")
        self.assertEqual(self.app.events("deep-link://new-url"), [["vezovaded://last"]])

    def test_log_event_reaches_page(self):
        self.app.listen("log://log")
        self.app.launch_second()  # writes "Second instance launched ..." in the running instance
        got = wait_for(lambda: [e for e in self.app.events("log://log") if "Second instance launched" in e["message"]],
                       what="log event")
        self.assertEqual(got[0]["level"], 3)
        self.assertRegex(got[0]["message"], r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[helper\] Second")

    def test_unlisten_stops_delivery(self):
        r = self.app.execute_async(
            "const done = arguments[0]; window.__got = [];"
            "window.__TEZ_SHELL__.listen('deep-link://new-url', e => window.__got.push(e.payload))"
            ".then(un => un()).then(() => done(true), e => done(String(e)))")
        self.assertTrue(r)
        self.app.listen("deep-link://new-url")
        self.app.launch_second("vezovaded://after-unlisten")
        wait_for(lambda: self.app.events("deep-link://new-url"), what="deep-link event")
        self.assertEqual(self.app.execute("return window.__got"), [])

    def test_close_hides_and_process_stays(self):
        self.assertEqual(self.app.window("state"), "viewable")
        self.app.close_to_tray()
        self.assertTrue(self.app.pids())
        wait_for(lambda: "Window close intercepted, hiding to tray" in self.app.home.log_text(), what="close line")
        # A second launch brings it back with its page intact.
        self.app.execute("window.__marker = 'kept'")
        self.app.launch_second()
        wait_for(lambda: self.app.window("state") == "viewable", what="window shown")
        self.assertEqual(self.app.execute("return window.__marker"), "kept")

    def test_host_handler_is_out_of_reach_of_page_scripts_and_frames(self):
        r = self.app.execute_async(
            "const done = arguments[0];"
            "const f = document.createElement('iframe'); f.srcdoc = '<p>x</p>';"
            "f.onload = () => { const w = f.contentWindow;"
            " done({main: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tez),"
            "       frameShell: !!w.__TEZ_SHELL__,"
            "       frame: !!(w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.tez)}); f.remove(); };"
            "document.body.appendChild(f);")
        self.assertEqual(r, {"main": False, "frameShell": False, "frame": False})

    def test_transitions_and_scrolling_paint_on_screen(self):
        # What the X screen shows, not the view's own snapshot: the view composites
        # without the GPU, and a transition or a scroll must still reach the window.
        self.app.execute(
            "const bar = document.createElement('div'); bar.id = 'paint-bar';"
            "bar.style.cssText = 'position:fixed;left:0;top:0;height:24px;width:0;background:#ff0000;"
            "z-index:2147483647;transition:width 4s linear';"
            "const box = document.createElement('div'); box.id = 'paint-box';"
            "box.style.cssText = 'position:fixed;left:0;top:40px;width:200px;height:100px;overflow:auto;"
            "z-index:2147483647';"
            "box.innerHTML = '<div style=\"height:300px;background:#0000ff\"></div>"
            "<div style=\"height:300px;background:#00ff00\"></div>';"
            "document.body.append(bar, box); bar.getBoundingClientRect(); bar.style.width = '800px';")
        widths = []
        end = time.monotonic() + 30
        while time.monotonic() < end and (not widths or widths[-1] < 800):
            widths.append(screen_count(b"\xff\x00\x00", row_of=True))
            time.sleep(0.02)
        self.assertEqual(widths[-1], 800, widths)
        self.assertTrue(any(80 <= w <= 720 for w in widths), f"no frame in the middle of the transition: {widths}")

        self.assertGreater(screen_count(b"\x00\x00\xff"), 10000)
        self.app.execute("document.getElementById('paint-box').scrollTop = 400;")
        wait_for(lambda: screen_count(b"\x00\xff\x00") > 10000 and screen_count(b"\x00\x00\xff") == 0,
                 what="the scrolled box on screen")
        self.app.execute("document.getElementById('paint-bar').remove(); document.getElementById('paint-box').remove();")

    def test_each_page_opens_at_its_top(self):
        # In the smallest window the Files page is taller than its panel, so a
        # scroll position kept from the page before would show.
        page = Page(self.app)
        panel = "document.querySelector('[data-testid=\"page-panel\"]')"
        rect = f"/session/{self.app.session}/window/rect"
        self.app._request("POST", rect, {"width": 820, "height": 400}, timeout=10)
        self.addCleanup(self.app._request, "POST", rect, {"width": 1024, "height": 768}, timeout=10)
        wait_for(lambda: self.app.execute("return window.innerHeight") <= 400, what="window made small")
        page.click('[data-testid="nav-settings"]')
        wait_for(lambda: page.shown('[data-testid="card-connection"]'), what="Settings shown")
        self.app.execute(f"const p = {panel}; p.scrollTop = p.scrollHeight;")
        self.assertGreater(self.app.execute(f"return {panel}.scrollTop"), 0, "Settings does not scroll here")
        page.click('[data-testid="nav-files"]')
        wait_for(lambda: page.shown('[data-testid="files-subtitle"]')
                 and not page.present('[data-testid="card-connection"]'), what="Files shown")
        self.assertGreater(self.app.execute(f"const p = {panel}; return p.scrollHeight - p.clientHeight"), 0,
                           "Files does not scroll here")
        self.assertEqual(self.app.execute(f"return {panel}.scrollTop"), 0)

    def test_window_size(self):
        w, h = map(int, self.app.window("size").split())
        self.assertEqual((w, h), (1024, 768))


def theme_background(theme):
    """The page's background colour in THEME ("light" or "dark") as RGB bytes, read from the page's colour table."""
    import re
    from pathlib import Path
    table = (Path(__file__).resolve().parents[2] / "frontend" / "src" / "theme" / "colors.ts").read_text()
    block = table[table.index(f"export const {theme}Colors"):]
    return bytes.fromhex(re.search(r'"background": "#([0-9A-Fa-f]{6})"', block).group(1))


class FirstFrame(unittest.TestCase):
    """Before the page draws, the window already shows the page's background:
    the blank page draws none of its own, so the window's and the view's show."""

    def test_window_shows_the_theme_background(self):
        # Xvfb has no theme setting: light; GTK_THEME's dark variant, as a dark desktop sets it.
        for theme, env in (("light", {}), ("dark", {"GTK_THEME": "Adwaita:dark"})):
            with self.subTest(theme=theme), HostApp(env=env):
                colour = theme_background(theme)
                wait_for(lambda: screen_count(colour) > 1024 * 768 * 3 // 4, what=f"the {theme} background")


class StartupFailures(unittest.TestCase):
    def test_log_folder_that_cannot_be_made_exits_101(self):
        home = Home()
        try:
            bad = home.root / "not-a-folder"
            bad.write_text("x")
            code, _, err = _run(home, {"XDG_DATA_HOME": str(bad)})
            self.assertEqual(code, 101)
            self.assertIn("log", err)
        finally:
            home.cleanup()


    def test_display_that_cannot_be_opened_exits_101(self):
        home = Home()
        try:
            code, _, err = _run(home, {"DISPLAY": ":4242"})
            self.assertEqual(code, 101)
            self.assertEqual(err.strip().splitlines()[-1], "error while building the application: cannot open display :4242")
        finally:
            home.cleanup()


    def test_launcher_says_why_the_program_it_started_did_not_come_up(self):
        import shutil
        import tempfile
        from pathlib import Path
        alone = Path(tempfile.mkdtemp(prefix="tez-launcher-"))
        self.addCleanup(shutil.rmtree, alone, ignore_errors=True)
        shutil.copy2(LAUNCHER, alone / LAUNCHER.name)
        cases = [
            # The program's own reason, passed on, then the launcher's.
            (LAUNCHER, {"DISPLAY": ":4242"}, 101,
             ["error while building the application: cannot open display :4242",
              f"TEZ Helper did not start: {BINARY} ended with status 101"]),
            (alone / LAUNCHER.name, {}, 127,
             [f"cannot start {alone / 'tez-helper'}: No such file or directory",
              f"TEZ Helper did not start: {alone / 'tez-helper'} ended with status 127"]),
        ]
        for launcher, env, code, lines in cases:
            with self.subTest(launcher=str(launcher), env=env):
                home = Home()
                try:
                    p = subprocess.run([str(launcher), "vezovaded://not-started"], env=home.env(env),
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(p.returncode, code)
                    self.assertEqual(p.stderr.strip().splitlines()[-2:], lines)
                finally:
                    home.cleanup()


class StoppedInstance(unittest.TestCase):
    """A running instance that cannot take a launch (stopped, as a hung or
    frozen process is): the link is not lost without a word."""

    def test_the_user_is_told_and_the_launch_fails(self):
        import json
        import signal
        from pathlib import Path
        fake = Path(__file__).resolve().parent / "fakes" / "notifications.py"
        notices = subprocess.Popen(["/usr/bin/python3", str(fake)], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(notices.stdout.readline().strip(), "READY")
            with App() as app:
                app.listen("deep-link://new-url")
                pids = app.pids()
                for pid in pids:
                    os.kill(pid, signal.SIGSTOP)
                try:
                    # How long the launch waits is a figure for a benchmark; here it only must end.
                    for program in (LAUNCHER, BINARY):
                        p = subprocess.run([str(program), f"vezovaded://lost-{program.name}"],
                                           env=app.home.env(app.extra_env), capture_output=True, text=True, timeout=60)
                        self.assertNotEqual(p.returncode, 0, program.name)
                        self.assertIn("TEZ Helper is not responding", p.stderr)
                        self.assertIn(f"vezovaded://lost-{program.name}", p.stderr)
                        shown = json.loads(notices.stdout.readline())
                        self.assertEqual(shown["summary"], "TEZ Helper is not responding")
                        self.assertIn("click the link again", shown["body"])
                finally:
                    for pid in pids:
                        os.kill(pid, signal.SIGCONT)
                self.assertEqual(app.home.log_text().count("TEZ Helper started"), 1)
                # Once it runs again, the next link reaches it.
                p = subprocess.run([str(LAUNCHER), "vezovaded://after"], env=app.home.env(app.extra_env),
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                wait_for(lambda: app.events("deep-link://new-url"), what="deep-link event")
                self.assertEqual(app.events("deep-link://new-url"), [["vezovaded://after"]])
        finally:
            notices.terminate()
            notices.wait(5)
            notices.stdout.close()


def _run(home, env):
    p = subprocess.run([str(BINARY)], env=home.env(env), capture_output=True, text=True, timeout=20)
    return p.returncode, p.stdout, p.stderr


if __name__ == "__main__":
    unittest.main()
