"""The legacy vault's secret-store plugin in the real program, called as the page calls it."""
import unittest

from harness import HostApp as App, Home

PASS = "net.zurazir.zor-erevav"
CLIENT = "tez-helper"


class SecretStoreTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.vault = str(self.home.app_data / "vault.hold")
        self.salt = self.home.app_data / "salt.txt"

    def call(self, app, cmd, **args):
        ok, value = app.invoke("plugin:stronghold|" + cmd, dict(snapshotPath=self.vault, **args))
        # A plugin missing from the build is a failure, never a reason to pass.
        self.assertFalse(not ok and ("not allowed by ACL" in value or f"Command plugin:stronghold|{cmd} not found" in value),
                         f"the secret-store plugin is not wired into this build: {value}")
        return ok, value

    def must(self, app, cmd, **args):
        ok, value = self.call(app, cmd, **args)
        self.assertTrue(ok, f"{cmd}: {value}")
        return value

    def test_records_survive_a_restart_and_need_the_pass_phrase(self):
        with App(self.home) as app:
            self.assertFalse(self.salt.exists(), "registering the plugin made the salt file")
            self.must(app, "initialize", password=PASS)
            self.assertEqual(self.salt.stat().st_size, 32)
            ok, _ = self.call(app, "load_client", client=CLIENT)
            self.assertFalse(ok)
            self.must(app, "create_client", client=CLIENT)
            self.must(app, "save_store_record", client=CLIENT, key="tez-api-key:live", value=list("ключ".encode()))
            self.must(app, "save")
        with App(self.home) as app:
            ok, err = self.call(app, "initialize", password="another pass phrase")
            self.assertFalse(ok)
            self.assertIn("wrong pass phrase or damaged file", err)
            self.must(app, "initialize", password=PASS)
            self.must(app, "load_client", client=CLIENT)
            got = self.must(app, "get_store_record", client=CLIENT, key="tez-api-key:live")
            self.assertEqual(bytes(got).decode(), "ключ")
            self.assertIsNone(self.must(app, "get_store_record", client=CLIENT, key="tez-api-key:dev"))

    def test_host_removes_both_files(self):
        with App(self.home) as app:
            self.must(app, "initialize", password=PASS)
            self.must(app, "create_client", client=CLIENT)
            self.must(app, "save")
            self.must(app, "destroy")
            self.assertEqual(app.invoke("delete_stronghold_files"), (True, None))
            self.assertFalse((self.home.app_data / "vault.hold").exists())
            self.assertFalse(self.salt.exists())

    def test_only_the_vault_file_is_opened(self):
        settings = self.home.app_data / "settings.json"
        settings.parent.mkdir(parents=True, exist_ok=True)
        settings.write_text("{}")
        with App(self.home) as app:
            self.must(app, "initialize", password=PASS)
            ok, err = app.invoke("plugin:stronghold|initialize", {"snapshotPath": str(settings), "password": PASS})
            self.assertFalse(ok)
            self.assertIn("vault path not allowed", err)
            self.must(app, "create_client", client=CLIENT)
            ok, _ = app.invoke("plugin:stronghold|save", {"snapshotPath": str(settings)})
            self.assertFalse(ok)
        self.assertEqual(settings.read_text(), "{}")


if __name__ == "__main__":
    unittest.main()
