"""API keys through the page's bridge, against the session's real gnome-keyring,
and the page on a session bus without any Secret Service."""
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import App, HostApp, Page, wait_for


class Keychain(unittest.TestCase):
    def test_page_sets_reads_and_deletes_a_key_and_the_log_never_holds_it(self):
        secret = "tez-e2e-Ünïcødé key 🔑 with spaces"
        with HostApp() as app:
            self.assertEqual(app.invoke("keychain_set", {"key": "tez-api-key:staging", "value": secret}), (True, None))
            self.assertEqual(app.invoke("keychain_get", {"key": "tez-api-key:staging"}), (True, secret))
            ok, status = app.invoke("secure_storage_status")
            self.assertTrue(ok)
            self.assertEqual(status, {"keychainAvailable": True, "vaultExists": False})
            self.assertEqual(app.invoke("keychain_delete", {"key": "tez-api-key:staging"}), (True, None))
            self.assertEqual(app.invoke("keychain_get", {"key": "tez-api-key:staging"}), (True, None))
            ok, err = app.invoke("keychain_get", {"key": "Tez-Api-Key:live"})
            self.assertFalse(ok)
            self.assertTrue(err.startswith("KEYCHAIN_FAILED::"), err)
            ok, err = app.invoke("keychain_set", {"key": "tez-api-key:live"})
            self.assertEqual(err, "invalid args `value` for command `keychain_set`: "
                                  "command keychain_set missing required key value")
            self.assertNotIn(secret, app.home.log_text())
            self.assertNotIn("Ünïcødé", app.home.log_text())


class WithoutSecretService(unittest.TestCase):
    """A session bus on which nothing owns org.freedesktop.secrets and nothing can be started for it."""

    def setUp(self):
        scratch = Path(tempfile.mkdtemp(prefix="tez-e2e-bus-"))
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        conf = scratch / "bus.conf"
        conf.write_text(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
            '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
            '<allow own="*"/></policy></busconfig>\n')
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.end_bus)
        self.address = self.bus.stdout.readline().strip()
        self.assertTrue(self.address, "the private bus did not start")

    def end_bus(self):
        self.bus.terminate()
        self.bus.wait(5)
        self.bus.stdout.close()

    def test_settings_says_at_once_that_keys_are_in_the_legacy_vault_and_a_key_saved_goes_there(self):
        with App(env={"DBUS_SESSION_BUS_ADDRESS": self.address}) as app:
            page = Page(app)
            page.click('[data-testid="nav-settings"]')
            page.wait_text('[data-testid="key-vault-note"]',
                           "Keys are kept in the legacy vault for this run: "
                           "no system keyring (Secret Service) is available.")
            page.click('[data-testid="key-add"]')
            page.type('[data-testid="key-input"] input', "vault-key-0123456789")
            page.click('[data-testid="key-save"]')
            page.wait_text('[data-testid="key-masked"]', "vaul...6789")
            wait_for(lambda: (app.home.app_data / "vault.hold").exists(), what="vault.hold written")
            log = app.home.log_text()
            self.assertIn("no Secret Service on the session bus", log)
            self.assertIn("OS keychain unavailable; using the legacy key vault for this run", log)
            self.assertNotIn("vault-key-0123456789", log)


if __name__ == "__main__":
    unittest.main()
