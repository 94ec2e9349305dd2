"""The keyboard alone, in the real program's page: Tab to a control, then Enter
or Space as its role says. The folder picker goes through the stand-in portal."""
import json
import unittest
from urllib.parse import quote

from harness import App, Home, Page, wait_for
from test_data_dir import FAKE_PORTAL, FakeService, lines

TAB, ENTER, SPACE, DOWN = "\ue004", "\ue007", "\ue00d", "\ue015"


class Keyboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.app = App(cls.home, env={"GTK_USE_PORTAL": "1"}).start()
        cls.page = Page(cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.home.cleanup()

    def press(self, *keys):
        actions = []
        for k in keys:
            actions += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self.app._request("POST", f"/session/{self.app.session}/actions",
                          {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]}, timeout=10)

    def focused(self, css):
        return self.app.execute(self.page._QUERY + "return !!e && (e === document.activeElement)", css)

    def tab_to(self, css, most=60):
        for _ in range(most):
            self.press(TAB)
            if self.focused(css):
                return
        self.fail(f"Tab never reached {css}")

    def data_dir_shown(self):
        return self.app.execute("const i = document.querySelector('[data-testid=\"data-dir\"] input');"
                                "return i ? i.value : null")

    def test_tab_to_the_data_folder_then_enter_on_the_field_and_space_on_its_icon_open_the_picker(self):
        record = self.home.root / "portal.txt"
        first, second = self.home.root / "By Enter", self.home.root / "By Space"
        first.mkdir()
        second.mkdir()
        # From the top of the page: the drawer (its list is one tab stop, walked with the arrow keys)
        # to Settings, then the field and its icon.
        self.app.execute("document.activeElement && document.activeElement.blur()")
        self.tab_to('[data-testid="nav-files"]')
        self.press(DOWN)
        self.assertTrue(self.focused('[data-testid="nav-settings"]'))
        self.press(ENTER)
        field = '[data-testid="data-dir"] input'
        self.page.find(field)
        wait_for(lambda: self.data_dir_shown() == str(self.home.home / "Documents" / "TEZ Helper"),
                 what="the first start's data folder shown")

        for target, key, folder in [(field, ENTER, first), ('[data-testid="data-dir-icon"]', SPACE, second)]:
            with FakeService(FAKE_PORTAL, "org.freedesktop.portal.Desktop", record, "file://" + quote(str(folder))):
                self.tab_to(target, most=40)
                self.press(key)
                wait_for(lambda: self.data_dir_shown() == str(folder / "TEZ Helper"), what=f"{folder.name} chosen")
        seen = [json.loads(l) for l in lines(record)]
        self.assertEqual([s["title"] for s in seen], ["Choose folder for TEZ Helper files"] * 2)
        self.assertEqual(self.app.invoke("get_data_dir"), (True, str(second / "TEZ Helper")))

    def test_enter_on_the_log_toggle_expands_the_log_panel_and_collapses_it_again(self):
        toggle = '[data-testid="log-toggle"]'
        listed = "return !!document.querySelector('.log-list')"
        self.page.find(toggle)
        for want in (True, False, True, False):
            self.app.execute(self.page._QUERY + "e.focus()", toggle)
            self.press(ENTER)
            wait_for(lambda: self.app.execute(listed) == want, what="log panel " + ("open" if want else "closed"))


if __name__ == "__main__":
    unittest.main()
