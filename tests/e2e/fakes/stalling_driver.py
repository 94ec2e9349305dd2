"""A stand-in for WebKitWebDriver on loopback whose new session does what a
plan file says, one line per start of the driver: "silent" never answers
(and, as a program that ran would, leaves a file in $HOME), "ends" starts the
session's binary with the argument 1, as a program that ends at once, and
never answers, "ok" answers a session, "error" answers a WebDriver error. Each start and each request is
appended to the log file.

Usage: stalling_driver.py PLAN LOG --port=N
"""
import json
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

plan_file, log_file = Path(sys.argv[1]), Path(sys.argv[2])
port = int(sys.argv[3].split("=", 1)[1])
with log_file.open("a") as f:
    f.write("start\n")
starts = log_file.read_text().splitlines().count("start")
plan = plan_file.read_text().split()
step = plan[starts - 1] if starts <= len(plan) else "ok"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _answer(self, status, value):
        body = json.dumps({"value": value}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._answer(200, {"ready": True})

    def do_DELETE(self):
        self._answer(200, None)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with log_file.open("a") as f:
            f.write(f"POST {self.path} {step}\n")
        if step == "ends":
            binary = json.loads(body)["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["binary"]
            subprocess.Popen([binary, "1"])
            threading.Event().wait()
        elif step == "silent":
            (Path(os.environ["HOME"]) / "left-by-a-silent-start").write_text("")
            threading.Event().wait()
        elif step == "error":
            self._answer(500, {"error": "session not created", "message": "no such binary"})
        else:
            self._answer(200, {"sessionId": f"session-{starts}"})


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
