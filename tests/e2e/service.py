"""The stand-in service (tests/support/test-service) for end-to-end runs."""
import json
import subprocess
import tempfile
import urllib.request
from pathlib import Path

from harness import BUILD, wait_for

SERVICE = BUILD / "tests" / "support" / "test-service" / "tez-test-service"


class Service:
    def __init__(self, fixtures=None):
        self.dir = Path(tempfile.mkdtemp(prefix="tez-service-"))
        self.fixtures = Path(fixtures) if fixtures else self.dir / "fixtures"
        self.fixtures.mkdir(parents=True, exist_ok=True)
        self.proc = None
        self.port = None

    def add_document(self, att_id, name, data):
        d = self.fixtures / "attachments" / str(att_id)
        d.mkdir(parents=True, exist_ok=True)
        (d / name).write_bytes(data)

    def document(self, att_id, name):
        return (self.fixtures / "attachments" / str(att_id) / name).read_bytes()

    def add_zip(self, coll, ref, data):
        d = self.fixtures / "zips" / coll
        d.mkdir(parents=True, exist_ok=True)
        (d / f"{ref}.zip").write_bytes(data)

    def __enter__(self):
        ports = self.dir / "ports.json"
        self.proc = subprocess.Popen([str(SERVICE), "--fixtures", str(self.fixtures), "--port-file", str(ports)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(ports.exists, timeout=10, what="test service")
        self.port = json.loads(ports.read_text())["http"]
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(5)

    @property
    def base(self):
        return f"http://localhost:{self.port}"

    def requests(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/__control/requests", timeout=5) as r:
            return json.loads(r.read())

    def state(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/__control/state", timeout=5) as r:
            return json.loads(r.read())

    def behave(self, rule):
        """How one path answers from now on (see the service's README)."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/__control/behaviour", data=json.dumps(rule).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            r.read()

    def release(self, gate):
        """Lets the answers held by a behaviour's "hold": GATE go."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/__control/release", data=json.dumps({"hold": gate}).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            r.read()

    def redirect(self, path, location, status=303, times=None):
        """PATH answers with STATUS and LOCATION, as a sign-in gateway in front of
        the service does; an upload so answered is not stored."""
        rule = {"path": path, "redirect": location, "redirect_status": status}
        if times is not None:
            rule["times"] = times
        self.behave(rule)
