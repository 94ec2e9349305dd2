"""Hosts from a link or typed in Settings, through the real page: checked in
full before anything is asked, saved or sent, and a question about a host that
can always be read on the screen."""
import json
import re
import subprocess
import unittest

from editing import EditTest, deep_link, window_named, xdotool
from harness import BUILD, X11_TOOL, wait_for

DOMAIN = (BUILD / "generated" / "frontend-settings.txt").read_text().split("TEZ_SERVICE_DOMAIN=.", 1)[1].split()[0]
QUESTION = "Switch Dev server"


def longest_service_host():
    """A name below the service's domain of 253 characters, the most a host name may have."""
    left = 253 - len(DOMAIN) - 1
    labels = []
    while left > 64:
        labels.append("a" * 63)
        left -= 64
    labels.append("b" * left)
    host = ".".join(labels) + "." + DOMAIN
    assert len(host) == 253 and all(0 < len(label) <= 63 for label in host.split(".")), host
    return host


def geometry(window):
    """X, Y, width and height of a window on the screen, and the screen's width and height."""
    shell = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).stdout.split())
    screen = [int(n) for n in xdotool("getdisplaygeometry").stdout.split()]
    return int(shell["X"]), int(shell["Y"]), int(shell["WIDTH"]), int(shell["HEIGHT"]), screen[0], screen[1]


class HostChecks(EditTest):
    def settings(self):
        return json.loads((self.home.app_data / "settings.json").read_text())

    def test_links_to_hosts_the_client_cannot_use_are_refused_before_any_question(self):
        self.start(answers=",".join(["Ok"] * 8))
        self.wait_log("Deep link listener started")
        before = self.settings()
        hosts = [
            "localhost:99999",
            "localhost:0",
            "localhost:03000",
            f"localhost:{'0' * 2000}{self.svc.port}",  # another local port behind 2,000 zeros
            "10.999.0.1",
            "10.0.0.256",
            f"..korvash.{DOMAIN}",
            "a." * ((1865 - len(DOMAIN)) // 2) + DOMAIN,  # a name far over 253 characters
        ]
        for n, host in enumerate(hosts):
            link = deep_link(id=80 + n, host=host, coll="jobs", ref="J-80")
            self.assertEqual(self.app.launch_second(link)[0], 0)
            self.wait_log(f"Deep link refused: Host not allowed: {host}: {link}")
        self.assertIn('Test seam answers dialog "Error" with Ok', self.log())
        self.assertNotIn(f'dialog "{QUESTION}"', self.log())
        self.assertEqual(self.svc.requests(), [])
        self.assertEqual(self.settings(), before)

    def test_a_dev_host_typed_in_settings_gets_a_links_refusal_and_is_never_saved(self):
        self.start()
        self.wait_log("Deep link listener started")
        p = self.page
        p.click('[data-testid="nav-settings"]')
        p.click('[data-testid="env-dev"]')
        wait_for(lambda: self.settings().get("serverMode") == "dev", what="the Dev server chosen")
        # The field holds the saved host; two more digits make a port over 65535.
        self.assertGreater(self.svc.port, 6553)
        typed = f"{self.host}99"
        p.type('[data-testid="dev-host"] input', "99")
        refusal = f"Host not allowed: {typed}"
        p.wait_text('[data-testid="dev-host"]', refusal)
        p.click('[data-testid="test-connection"]')
        p.wait_text('[data-testid="test-result"]', refusal)
        self.assertEqual(self.settings()["devApiHost"], self.host)
        self.assertEqual(self.svc.requests(), [])

        # Back to a host the client takes: saved, and the test reaches it.
        p.type('[data-testid="dev-host"] input', "\ue003\ue003")  # Backspace twice
        wait_for(lambda: p.text('[data-testid="dev-host"]') is not None
                 and "not allowed" not in p.text('[data-testid="dev-host"]'), what="the refusal gone")
        p.click('[data-testid="test-connection"]')
        wait_for(lambda: self.svc.requests(), what="the connection test sent")
        self.assertEqual([r["path"] for r in self.svc.requests()], ["/api/helper/ping"])
        self.assertEqual(self.settings()["devApiHost"], self.host)


class ReadableQuestion(EditTest):
    """No answers queued: each question stays on screen until the test closes it."""

    def close(self, title):
        subprocess.run([str(X11_TOOL), "close", title], capture_output=True, text=True, timeout=10, check=True)

    def assert_on_screen(self, window, widest):
        x, y, w, h, sw, sh = geometry(window)
        self.assertGreaterEqual(x, 0)
        self.assertGreaterEqual(y, 0)
        self.assertLessEqual(x + w, sw, (x, y, w, h))
        self.assertLessEqual(y + h, sh, (x, y, w, h))
        self.assertLessEqual(w, widest, (x, y, w, h))

    def test_the_question_about_the_longest_host_shows_all_of_it_on_screen(self):
        host = longest_service_host()
        self.start()
        self.wait_log("Deep link listener started")
        link = deep_link(id=90, host=host, coll="jobs", ref="J-90")
        self.assertEqual(self.app.launch_second(link)[0], 0)
        window = wait_for(lambda: window_named(QUESTION), what="the question on screen")
        self.assert_on_screen(window, 800)
        # Wrapped, never cut: the words, the scheme and the whole host are there.
        line = wait_for(lambda: re.search(rf'Dialog "{QUESTION}" shows its text in (\d+) lines(.*)', self.log()),
                        what="the question's layout")
        self.assertGreater(int(line.group(1)), 2)
        self.assertEqual(line.group(2), "")
        self.close(QUESTION)
        self.wait_log(f"Dev server not switched to {host}")
        self.assertEqual(self.svc.requests(), [])

    def test_a_message_of_any_length_stays_on_screen_with_both_its_ends(self):
        self.start()
        self.wait_log("Deep link listener started")
        text = f"Switch the Dev server to http://localhost:{'0' * 20000}3000?"
        self.app.execute(
            "window.__answer = null; window.__TEZ_SHELL__.invoke('plugin:dialog|message',"
            " {message: arguments[0], title: 'Long question', kind: 'warning', buttons: 'YesNo'})"
            ".then(v => window.__answer = v, e => window.__answer = 'error: ' + e);", text)
        window = wait_for(lambda: window_named("Long question"), what="the long question on screen")
        self.assert_on_screen(window, 800)
        self.assertRegex(self.log(), r'Dialog "Long question" shows its text in \d+ lines, cut short')
        self.close("Long question")
        self.assertEqual(wait_for(lambda: self.app.execute("return window.__answer"), what="the answer"), "No")


if __name__ == "__main__":
    unittest.main()
