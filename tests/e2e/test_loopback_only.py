"""The runs' guard that nothing leaves the machine: a name looked up or a
packet sent beyond loopback while the program runs fails the test."""
import socket
import unittest
from pathlib import Path

from harness import CONTACTS, HostApp, outside_contacts, wait_for


class LoopbackOnly(unittest.TestCase):
    def setUp(self):
        self.assertTrue(CONTACTS, "not run through tests/e2e/run.sh")
        self.before = outside_contacts()

    def tearDown(self):
        # What this test sent on purpose is not held against the run.
        Path(CONTACTS).write_text(self.before)

    def test_a_try_beyond_loopback_fails_the_running_test(self):
        app = HostApp().start()
        try:
            with self.assertRaises(socket.gaierror):
                socket.getaddrinfo("updates.example.com", 443, type=socket.SOCK_STREAM)
            with socket.socket() as s:
                s.setblocking(False)
                s.connect_ex(("198.51.100.7", 443))
                wait_for(lambda: "packet to 198.51.100.7 (protocol 6)" in outside_contacts(), what="packet noted")
        finally:
            with self.assertRaises(AssertionError) as caught:
                app.stop()
            app.home.cleanup()
        self.assertIn("name lookup updates.example.com", str(caught.exception))
        self.assertIn("packet to 198.51.100.7 (protocol 6)", str(caught.exception))

    def test_loopback_and_local_names_are_not_contacts(self):
        socket.getaddrinfo("localhost", 80)
        socket.getaddrinfo(socket.gethostname(), 80)
        with socket.create_server(("127.0.0.1", 0)) as srv, socket.create_connection(srv.getsockname(), timeout=5):
            pass
        self.assertEqual(outside_contacts(), self.before)


if __name__ == "__main__":
    unittest.main()
