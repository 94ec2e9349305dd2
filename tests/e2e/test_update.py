"""A signed update installed through the real page: the start-up check finds
it, the banner's button installs it, the program file is replaced and the
program restarts into the new file; a package whose signature does not verify
is refused and the program file stays as it was.

Needs a test build (TEZ_UPDATE_BUILD_DIR) configured with the test root
(TEZ_TEST_EXTRA_ROOT), an endpoint on localhost and the fixture public key;
its certificates are in TEZ_TEST_TLS_DIR. The program runs from a copy in a
temporary folder, since the install replaces the program's own file.
"""
import base64
import filecmp
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlparse

BUILD_DIR = os.environ.get("TEZ_UPDATE_BUILD_DIR")
TLS_DIR = os.environ.get("TEZ_TEST_TLS_DIR")
FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "update-signing"
PLATFORM = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}[os.uname().machine]
NEWER = "2.1.0"

import harness
from harness import App, Page, WebDriverError, wait_for


def endpoint_of(build_dir):
    """The manifest URL the build was configured with."""
    cache = (Path(build_dir) / "CMakeCache.txt").read_text()
    return re.search(r"^TEZ_UPDATER_ENDPOINT:\w+=(.*)$", cache, re.M).group(1)


def sign(package, comment):
    """The manifest's signature text: the package's .minisig file, base64."""
    subprocess.run(["minisign", "-S", "-s", str(FIXTURES / "test-update.key"), "-m", str(package), "-t", comment],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    sig = Path(str(package) + ".minisig")
    return base64.b64encode(sig.read_bytes()).decode()


class UpdateServer:
    """The manifest and one package over HTTPS with the test root's server certificate."""

    def __init__(self, port, manifest_path):
        self.manifest = None
        self.package = b""
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                if self.path == manifest_path:
                    body, kind = json.dumps(outer.manifest).encode(), "application/json"
                elif self.path == "/package/tez-helper":
                    body, kind = outer.package, "application/octet-stream"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(Path(TLS_DIR) / "server.pem", Path(TLS_DIR) / "server.key")
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.base = f"https://localhost:{port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def offer(self, package, signature):
        self.package = package
        self.manifest = {"version": NEWER, "notes": "Test update", "pub_date": "2026-12-01T10:00:00Z",
                         "platforms": {PLATFORM: {"url": f"{self.base}/package/tez-helper", "signature": signature}}}

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@unittest.skipUnless(BUILD_DIR and TLS_DIR, "TEZ_UPDATE_BUILD_DIR and TEZ_TEST_TLS_DIR name the update test build")
class UpdateThroughThePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        url = urlparse(endpoint_of(BUILD_DIR))
        assert url.hostname == "localhost", url
        cls.server = UpdateServer(url.port, url.path)
        cls.built = Path(BUILD_DIR) / "shell" / "tez-helper"
        cls.work = Path(tempfile.mkdtemp(prefix="tez-update-"))
        (cls.work / "bin").mkdir()
        # The harness runs and finds the program by this path; only this class's tests use the copy.
        cls.saved_binary = harness.BINARY
        harness.BINARY = cls.work / "bin" / "tez-helper"

    @classmethod
    def tearDownClass(cls):
        harness.BINARY = cls.saved_binary
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @property
    def program(self):
        return harness.BINARY

    def setUp(self):
        shutil.copy2(self.built, self.program)
        self.original = self.program.read_bytes()
        self.server.requests.clear()
        self.app = App(env={"TEZ_TEST_DIALOG_ANSWERS": "Ok"})
        self.page = None

    def tearDown(self):
        # After a restart the driver no longer controls the program: end the new instance by its pid.
        for pid in self.app.pids():
            os.kill(pid, signal.SIGTERM)
        self.app.stop()
        self.app.home.cleanup()

    def log(self):
        return self.app.home.log_text()

    def wait_log(self, line, timeout=30):
        return wait_for(lambda: line in self.log(), timeout=timeout, what=f"log line {line!r}")

    def start_and_see_the_offer(self):
        self.app.start()
        self.page = Page(self.app)
        self.page.wait_text('[data-testid="update-text"]', f"Version {NEWER} is available.", timeout=30)
        self.assertIn(f"Update available: 2.0.4 → {NEWER}", self.log())

    def package(self, marker):
        """A copy of the program with a marker after its end: still the same ELF executable, but other bytes."""
        path = self.work / f"package-{marker}"
        path.write_bytes(self.original + f"\ntez-update-marker {marker}\n".encode())
        return path

    def test_signed_update_replaces_the_program_and_restarts_into_it(self):
        package = self.package("signed")
        self.server.offer(package.read_bytes(), sign(package, f"tez-helper {NEWER} {PLATFORM}"))
        self.start_and_see_the_offer()
        pid = self.app.pids()
        self.assertEqual(len(pid), 1)
        try:
            self.page.click('[data-testid="update-install"]')
        except WebDriverError:
            pass  # the program may already be restarting
        wait_for(lambda: self.log().count("TEZ Helper started") == 2, timeout=60, what="second start-up")
        self.assertIn("Downloading and installing update…", self.log())
        self.assertIn("Update installed, relaunching", self.log())
        self.assertIn("/package/tez-helper", self.server.requests)
        self.assertTrue(filecmp.cmp(self.program, package, shallow=False), "the program file is not the package")
        self.assertEqual(self.program.stat().st_mode, Path(self.built).stat().st_mode)
        self.assertEqual([p.name for p in self.program.parent.iterdir()], ["tez-helper"])  # no temporary file left
        # The restart runs the new file, not the old one the process had open.
        self.assertEqual(self.app.pids(), pid)
        self.assertEqual(os.readlink(f"/proc/{pid[0]}/exe"), str(self.program))
        self.assertTrue(filecmp.cmp(f"/proc/{pid[0]}/exe", package, shallow=False), "the running image is not the package")

    def test_package_whose_signature_does_not_verify_is_refused(self):
        package = self.package("signed")
        signature = sign(package, f"tez-helper {NEWER} {PLATFORM}")
        tampered = self.package("tampered")
        self.server.offer(tampered.read_bytes(), signature)
        self.start_and_see_the_offer()
        self.page.click('[data-testid="update-install"]')
        self.wait_log("Update install failed: ")
        self.wait_log('Test seam answers dialog "Error" with Ok')
        log = self.log()
        self.assertIn("signature verification failed", log)
        self.assertIn("Update failed to install. Please try again later.", log)
        self.assertIn("/package/tez-helper", self.server.requests)
        self.assertEqual(self.program.read_bytes(), self.original)
        self.assertEqual([p.name for p in self.program.parent.iterdir()], ["tez-helper"])
        self.assertEqual(log.count("TEZ Helper started"), 1)
        # The offer stands and can be tried again.
        self.page.wait_text('[data-testid="update-text"]', f"Version {NEWER} is available.")
        wait_for(lambda: self.page.enabled('[data-testid="update-install"]'), what="install button enabled again")


if __name__ == "__main__":
    unittest.main()
