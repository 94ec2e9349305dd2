"""API keys through the page's bridge, against the session's real gnome-keyring."""
import unittest

from harness import HostApp as App


class Keychain(unittest.TestCase):
    def test_page_sets_reads_and_deletes_a_key_and_the_log_never_holds_it(self):
        secret = "tez-e2e-Ünïcødé key 🔑 with spaces"
        with App() as app:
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


if __name__ == "__main__":
    unittest.main()
