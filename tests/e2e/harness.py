"""End-to-end harness: the real tez-helper in a real window (Xvfb), driven
through WebKitWebDriver, each App with its own HOME and XDG folders, inside
the private D-Bus session that tests/e2e/run.sh starts.

Later test modules add their checks with the same App class, and Page for
the page's elements:

    with App() as app:
        ok, value = app.invoke("get_data_dir")
        Page(app).click('[data-testid="nav-settings"]')
"""
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path
from urllib.parse import urlsplit

BUILD = Path(os.environ.get("TEZ_BUILD_DIR", Path(__file__).resolve().parents[2] / "build-test"))
BINARY = Path(os.environ.get("TEZ_BIN", BUILD / "shell" / "tez-helper"))
X11_TOOL = BUILD / "tests" / "support" / "x11-tool" / "x11-tool"
IDENT = "com.korvash.tez-helper"
TITLE = "TEZ Helper"
STARTED_LINE = "TEZ Helper started"

# Bounds of a start that fit a busy 2-core machine (alone, a start takes about
# 4 s): the driver listening, its new session (started afresh if it gets no
# answer at all, up to SESSION_ATTEMPTS times), then the program's start-up
# line and the page's load.
DRIVER_START_TIMEOUT = 30.0
SESSION_START_TIMEOUT = 90.0
SESSION_ATTEMPTS = 3
START_TIMEOUT = 60.0


# Where tests/e2e/run.sh's outside watch notes every try to reach beyond loopback.
CONTACTS = os.environ.get("TEZ_E2E_CONTACTS")


def _check_update_endpoint():
    """A test build asks its update manifest on loopback, never the real service."""
    try:
        cache = (BUILD / "CMakeCache.txt").read_text()
    except OSError:
        return
    for line in cache.splitlines():
        if line.startswith("TEZ_UPDATER_ENDPOINT:"):
            url = line.split("=", 1)[1]
            host = urlsplit(url).hostname or ""
            if not (host in ("localhost", "::1") or host.startswith("127.")):
                raise RuntimeError(f"{BUILD}: the update endpoint {url} is not on loopback; configure the build with "
                                   "-DTEZ_UPDATER_ENDPOINT=https://127.0.0.1:9/valuation/helper/update.json "
                                   "(as scripts/test.sh does)")


_check_update_endpoint()


def outside_contacts():
    """What tried to reach beyond loopback so far in this run, as the outside watch noted it."""
    if not CONTACTS:
        return ""
    try:
        return Path(CONTACTS).read_text()
    except FileNotFoundError:
        return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pids_in_home(pattern, home):
    """The processes whose command line matches the pgrep pattern and that run with HOME=home."""
    out = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout.split()
    mine = []
    for pid in out:
        try:
            if f"HOME={home}".encode() in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
                mine.append(int(pid))
        except OSError:
            pass
    return mine


def end_process(proc, grace=5):
    """Ends a child: SIGTERM, SIGKILL if it is still there after GRACE seconds; reaped either way."""
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(grace)


def wait_for(pred, timeout=20.0, interval=0.05, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what}")


class Home:
    """A fresh user: HOME and XDG folders under one temporary root."""

    def __init__(self, root=None):
        self.root = Path(root or tempfile.mkdtemp(prefix="tez-e2e-"))
        self.home = self.root / "home"
        self.data = self.home / ".local" / "share"
        self.config = self.home / ".config"
        self.cache = self.home / ".cache"
        for p in (self.data, self.config, self.cache):
            p.mkdir(parents=True, exist_ok=True)

    @property
    def app_data(self):
        return self.data / IDENT

    @property
    def log_file(self):
        return self.app_data / "logs" / "helper.log"

    def env(self, extra=None):
        env = dict(os.environ)
        env.update(HOME=str(self.home), XDG_DATA_HOME=str(self.data), XDG_CONFIG_HOME=str(self.config),
                   XDG_CACHE_HOME=str(self.cache), GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        env.update(extra or {})
        return env

    def log_text(self):
        try:
            return self.log_file.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def install_default_program(self, name, script, types, arg="%f"):
        """Makes the shell script SCRIPT (its body after "#!/bin/sh") this user's
        default program for each of TYPES (content types, x-scheme-handler/...)."""
        program = self.root / f"{name}.sh"
        program.write_text("#!/bin/sh\n" + script)
        program.chmod(0o755)
        apps = self.data / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / f"{name}.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName={name}\nExec={program} {arg}\n"
            f"MimeType={';'.join(types)};\nNoDisplay=true\n")
        (self.config / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join(f"{t}={name}.desktop\n" for t in types))

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class TrayHost:
    """The stand-in tray host (fakes/sni_watcher.py) on the session bus for as
    long as it is entered; items() reads the items that registered with it."""

    SCRIPT = Path(__file__).resolve().parent / "fakes" / "sni_watcher.py"

    def __enter__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(self.SCRIPT)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "READY":
            self.__exit__()
            raise RuntimeError(f"tray host did not start: {line!r}")
        return self

    def next_item(self):
        """Waits for the next registered item; returns (bus name, object path)."""
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "ITEM":
            raise RuntimeError(f"tray host: expected an item, got {line!r}")
        return line[1], line[2]

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


class WebDriverError(RuntimeError):
    pass


def held_keys():
    """The keys the display holds down now, by keysym name (XQueryKeymap)."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XKeycodeToKeysym.restype = ctypes.c_ulong
    x11.XKeysymToString.restype = ctypes.c_char_p
    display = x11.XOpenDisplay(None)
    if not display:
        return []
    try:
        keymap = (ctypes.c_ubyte * 32)()
        x11.XQueryKeymap(ctypes.c_void_p(display), keymap)
        names = []
        for code in range(8, 256):
            if keymap[code // 8] & (1 << (code % 8)):
                name = x11.XKeysymToString(x11.XKeycodeToKeysym(ctypes.c_void_p(display), code, 0))
                if name:
                    names.append(name.decode())
        return names
    finally:
        x11.XCloseDisplay(ctypes.c_void_p(display))


def let_go_of_held_keys():
    """Releases what an earlier xdotool left held: a window that closes on a key's
    press takes the release with it, a held Alt turns typing into menus, and a held
    Return repeats into the next program's page."""
    keys = held_keys()
    if keys:
        subprocess.run(["xdotool", "keyup", *keys], capture_output=True, timeout=30)


class App:
    """One running instance of the program under WebKitWebDriver."""

    binary = None  # a benchmark may run another build; None runs BINARY as it stands now
    driver_command = ["WebKitWebDriver"]

    @property
    def executable(self):
        # Read at each start, so a test that points BINARY elsewhere is obeyed.
        return self.binary or BINARY

    def __init__(self, home=None, args=(), env=None, timeout=START_TIMEOUT):
        self.home = home or Home()
        self._own_home = home is None
        self.args = list(args)
        self.extra_env = env or {}
        self.timeout = timeout
        self.driver = None
        self.session = None
        self.port = None

    # -- life cycle --
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        if self._own_home:
            self.home.cleanup()

    def start(self, wait_started=True):
        self._contacts_mark = len(outside_contacts())
        let_go_of_held_keys()
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": str(self.executable), "args": ["--automation", *self.args]}}}}
        # This start's own line: a home started before holds older ones (unless the log was rotated since).
        before = self.home.log_text()
        self.session = self._new_session(caps)
        if wait_started:
            def started():
                log = self.home.log_text()
                return log.count(STARTED_LINE) > before.count(STARTED_LINE) or (
                    len(log) < len(before) and STARTED_LINE in log)
            wait_for(started, timeout=self.timeout, what="start-up line")
            wait_for(lambda: self.execute("return document.readyState") == "complete", timeout=self.timeout,
                     what="page load")
        return self

    def _new_session(self, caps):
        """POST /session; started afresh, up to SESSION_ATTEMPTS times, after one
        that got no answer at all, with what was seen of it logged.

        On a loaded machine WebKitWebDriver's new session (it starts the program
        and connects to it) now and then never answers; a new start with a fresh
        driver does. An answer that is an error is never retried."""
        # The program of a start that got no answer may have run and written
        # its files: the next start begins from the home as it was.
        snapshot = Path(tempfile.mkdtemp(prefix="tez-e2e-home-"))
        try:
            subprocess.run(["cp", "-a", f"{self.home.home}/.", str(snapshot)], check=True)
            for attempt in range(1, SESSION_ATTEMPTS + 1):
                self._start_driver()
                try:
                    return self._post_session(caps)["sessionId"]
                except TimeoutError as e:
                    self._end_driver()
                    if attempt == SESSION_ATTEMPTS:
                        raise TimeoutError(f"WebKitWebDriver's new session got no answer, {SESSION_ATTEMPTS} times; "
                                           f"the last: {e}") from None
                    print(f"harness: WebKitWebDriver's new session got no answer ({e}); starting it once more",
                          file=sys.stderr, flush=True)
                    shutil.rmtree(self.home.home)
                    subprocess.run(["cp", "-a", str(snapshot), str(self.home.home)], check=True)
        finally:
            shutil.rmtree(snapshot, ignore_errors=True)

    def _post_session(self, caps):
        """The new session's answer. No answer is a TimeoutError that says what
        was seen: after SESSION_START_TIMEOUT, or at once when the program the
        driver started has ended, since the driver then never answers."""
        done = {}

        def post():
            try:
                done["value"] = self._request("POST", "/session", caps, timeout=SESSION_START_TIMEOUT + 30)
            except BaseException as e:  # handed to the waiting thread
                done["error"] = e

        poster = threading.Thread(target=post, daemon=True)
        poster.start()
        end = time.monotonic() + SESSION_START_TIMEOUT
        seen = set()
        while poster.is_alive():
            poster.join(0.1)
            if not poster.is_alive():
                break
            now = set(self.pids())
            if seen and not now:
                raise TimeoutError(f"the program ({', '.join(map(str, sorted(seen)))}) ended before the session "
                                   f"came up; {self._start_seen()}")
            seen |= now
            if time.monotonic() > end:
                raise TimeoutError(f"no answer in {SESSION_START_TIMEOUT} s; {self._start_seen(seen)}")
        if "error" in done:
            raise done["error"]
        return done["value"]

    def _start_seen(self, pids=()):
        """What a start that got no answer left to see: the program's processes,
        its inspector server and the driver's connection to it, its last log line."""
        parts = []
        for pid in sorted(pids):
            try:
                state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
                env = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            except OSError:
                parts.append(f"program {pid} gone")
                continue
            server = next((e.split(b"=", 1)[1].decode() for e in env if e.startswith(b"WEBKIT_INSPECTOR_SERVER=")), "")
            port = server.rsplit(":", 1)[-1]
            sockets = subprocess.run(["ss", "-Htan", f"( sport = :{port} or dport = :{port} )"], capture_output=True,
                                     text=True).stdout.split("\n") if port else []
            sockets = [" ".join(line.split()[:1] + line.split()[3:5]) for line in sockets if line.strip()]
            parts.append(f"program {pid} state {state}, inspector server {server or 'not named'}: "
                         f"{'; '.join(sockets) or 'no socket'}")
        lines = self.home.log_text().splitlines()
        parts.append(f"last log line: {lines[-1] if lines else '(none)'}")
        return ", ".join(parts)

    def attach(self, pid):
        """Drives the program's process PID, which the driver did not start (an
        image that a restart under --automation put in place of the first): a
        new driver attached to its inspector server."""
        env = dict(e.split(b"=", 1) for e in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0") if b"=" in e)
        target = env[b"WEBKIT_INSPECTOR_SERVER"].decode()
        self._stop_driver()
        self._start_driver(["--target=" + target])
        self.session = self._request("POST", "/session", {"capabilities": {}}, timeout=SESSION_START_TIMEOUT)["sessionId"]
        wait_for(lambda: self.execute("return document.readyState") == "complete", timeout=self.timeout,
                 what="page load")

    def _start_driver(self, extra=()):
        self.port = free_port()
        self.driver = subprocess.Popen([*self.driver_command, f"--port={self.port}", *extra],
                                       env=self.home.env(self.extra_env),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._driver_up, timeout=DRIVER_START_TIMEOUT, what="WebKitWebDriver")

    def _stop_driver(self):
        if self.driver:
            end_process(self.driver)
            self.driver = None

    def _end_driver(self):
        self._stop_driver()
        # A program the driver started but never reached is ended here: it
        # would hold the single-instance name and the next start would hand over to it.
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: not self.pids(), timeout=10, what="program exit")

    def stop(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
            self.session = None
        self._stop_driver()
        # The driver ends the program; make sure no instance is left holding the name.
        wait_for(lambda: not self.pids(), timeout=10, what="program exit")
        tried = outside_contacts()[getattr(self, "_contacts_mark", 0):]
        if tried:
            self._contacts_mark += len(tried)
            raise AssertionError("tried to reach beyond loopback while the program ran:\n" + tried)

    def pids(self):
        return pids_in_home(f"^{self.executable}", self.home.home)

    # -- WebDriver --
    def _driver_up(self):
        try:
            self._request("GET", "/status", timeout=1)
            return True
        except Exception:
            return False

    def _request(self, method, path, body=None, timeout=30.0):
        """One WebDriver call; no answer within TIMEOUT raises TimeoutError, an error answer WebDriverError."""
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None
        except urllib.error.URLError as e:
            if isinstance(e.reason, TimeoutError):
                raise TimeoutError(f"{method} {path}: no answer in {timeout} s") from None
            raise
        return payload.get("value")

    def execute(self, script, *args, timeout=30.0):
        return self._request("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)},
                             timeout=timeout)

    def execute_async(self, script, *args, timeout=30.0):
        return self._request("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)},
                             timeout=timeout)

    def invoke(self, cmd, args=None, timeout=30.0):
        """Calls a command through the page's bridge; returns (ok, value or error text)."""
        r = self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TEZ_SHELL__.invoke(arguments[0], arguments[1]).then("
            "v => done({ok: true, value: v === undefined ? null : v}), e => done({ok: false, error: String(e)}));",
            cmd, {} if args is None else args, timeout=timeout)
        return (True, r["value"]) if r["ok"] else (False, r["error"])

    def listen(self, event):
        """Starts collecting an event's payloads in the page (read them with events())."""
        ok, err = self.execute_async(
            "const done = arguments[arguments.length - 1]; const name = arguments[0];"
            "window.__tezEvents = window.__tezEvents || {};"
            "if (name in window.__tezEvents) { window.__tezEvents[name] = []; done([true, null]); return; }"
            "window.__tezEvents[name] = [];"
            "window.__TEZ_SHELL__.listen(name, e => window.__tezEvents[name].push(e.payload))"
            ".then(() => done([true, null]), e => done([false, String(e)]));", event)
        if not ok:
            raise WebDriverError(err)

    def events(self, event):
        return self.execute("return (window.__tezEvents || {})[arguments[0]] || []", event)

    def screenshot(self, path):
        import base64
        Path(path).write_bytes(base64.b64decode(self._request("GET", f"/session/{self.session}/screenshot")))

    # -- outside the page --
    def launch_second(self, *args, timeout=20):
        """Runs another launch of the program as a browser would; returns (exit code, stdout, stderr)."""
        p = subprocess.run([str(BINARY), *args], env=self.home.env(self.extra_env), capture_output=True, text=True,
                           timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def close_to_tray(self):
        """Closes the window as on a desktop with a tray: a tray host is there
        while it closes, so the window hides and the program stays."""
        seen = "Tray host present, closing the window hides it"
        before = self.home.log_text().count(seen)
        with TrayHost():
            wait_for(lambda: self.home.log_text().count(seen) > before, what="tray host seen")
            self.window("close")
            wait_for(lambda: self.window("state") == "unmapped", what="window hidden to the tray")

    def window(self, action):
        return subprocess.run([str(X11_TOOL), action, TITLE], capture_output=True, text=True, timeout=10).stdout.strip()


class HostApp(App):
    """The program with a blank page in place of the front end (TEZ_TEST_BLANK_PAGE,
    honoured only under --automation): for tests of the host's commands and
    plugins, which the page's own start-up (settings, data folder, key loading)
    would otherwise race."""

    def __init__(self, home=None, args=(), env=None, timeout=START_TIMEOUT):
        super().__init__(home=home, args=args, env={"TEZ_TEST_BLANK_PAGE": "1", **(env or {})}, timeout=timeout)


class Page:
    """WebDriver element commands on the running page."""

    def __init__(self, app):
        self.app = app

    def _el(self, css):
        using = "xpath" if css.startswith("/") else "css selector"
        try:
            r = self.app._request("POST", f"/session/{self.app.session}/element", {"using": using, "value": css},
                                  timeout=10)
        except WebDriverError:
            return None
        return next(iter(r.values())) if r else None

    def find(self, css, timeout=20):
        return wait_for(lambda: self._el(css), timeout=timeout, what=f"element {css}")

    # Selectors starting with "/" are XPath, others CSS.
    _QUERY = ("const q = arguments[0]; const e = q.startsWith('/') ? document.evaluate(q, document, null, "
              "XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue : document.querySelector(q);")

    def present(self, css):
        return self.app.execute(self._QUERY + "return e !== null", css)

    def text(self, css):
        return self.app.execute(self._QUERY + "return e ? e.innerText : null", css)

    def shown(self, css):
        """On screen for the user: laid out, and no transition left it (or an ancestor) faded."""
        return self.app.execute(
            self._QUERY + "if (!e || e.getClientRects().length === 0) return false;"
            "for (let a = e; a; a = a.parentElement) if (getComputedStyle(a).opacity !== '1') return false;"
            "return true;", css)

    def enabled(self, css):
        return self.app.execute(
            self._QUERY + "return !!e && !e.disabled && !e.classList.contains('v-btn--disabled') && "
            "!e.classList.contains('v-btn--loading')", css)

    def click(self, css, timeout=20):
        # Wait until the button takes clicks: visible, enabled, not loading.
        wait_for(lambda: self.enabled(css), timeout=timeout, what=f"{css} enabled")
        el = self.find(css)
        self.app._request("POST", f"/session/{self.app.session}/element/{el}/click", {}, timeout=10)

    def type(self, css, text):
        el = self.find(css)
        self.app._request("POST", f"/session/{self.app.session}/element/{el}/value", {"text": text}, timeout=10)

    def wait_text(self, css, needle, timeout=20):
        return wait_for(lambda: needle in (self.text(css) or "") and self.shown(css), timeout=timeout,
                        what=f"{needle!r} shown in {css}")
