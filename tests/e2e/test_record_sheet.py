"""The record sheet in the smallest window the page is made for, with a
record of three checked-out documents and many related attachments."""
import unittest

from editing import KEY, EditTest, install_editor
from harness import wait_for
import test_edit_cycle as cycle  # the module, so that its tests are not collected here again

# Whether an element lies whole inside the window and inside its scrolling section's visible box.
WHOLE = (
    "const box = (e) => e.getBoundingClientRect();"
    "const s = box(document.querySelector('[data-testid=\"attachments-section\"]'));"
    "const inside = (e) => { const r = box(e); return r.height > 0 && r.top >= Math.max(0, s.top) - 0.5"
    "  && r.bottom <= Math.min(window.innerHeight, s.bottom) + 0.5; };"
)


class RecordSheetInASmallWindow(EditTest):
    key = KEY
    checkout = cycle.EditCycle.checkout
    checkout_report = cycle.EditCycle.checkout_report

    def setUp(self):
        super().setUp()
        self.opened = self.home.root / "opened.txt"
        install_editor(self.home, self.opened)

    def test_three_editing_files_leave_the_attachments_the_filter_chips_and_several_rows(self):
        names = [f"photos/site-{i:02}.jpg" for i in range(12)] + ["plan.pdf", "survey.docx", "costs.xlsx"]
        self.svc.add_zip("jobs", "J-1", cycle.archive({n: b"x" for n in names}))
        self.start()
        self.checkout_report(31, "J-1")
        self.checkout(32, "Notes.docx", b"PK notes")
        self.checkout(33, "Letter.docx", b"PK letter")
        wait_for(lambda: len([r for r in self.records() if not r["isPrimary"]]) == len(names), what="related records")
        p = self.page
        link = '[data-testid="details-link"]'
        p.wait_text(link, "15 related files")
        # Drawn as the card's link, not as a browser's button with its outset frame.
        self.assertEqual(self.app.execute(p._QUERY + "const c = getComputedStyle(e);"
                                          "return [c.borderTopStyle, c.borderTopWidth]", link), ["none", "0px"])

        p.click(link)
        p.wait_text('[data-testid="editing-count"]', "3")
        p.wait_text('[data-testid="attachment-count"]', "15")
        self.app._request("POST", f"/session/{self.app.session}/window/rect", {"width": 820, "height": 400}, timeout=10)
        wait_for(lambda: self.app.execute("return window.innerHeight") <= 400, what="window made small")
        wait_for(lambda: self.app.execute("return document.getAnimations().every(a => a.playState !== 'running')"),
                 what="transitions ended")
        # The user scrolls the sheet down to its end.
        self.app.execute("const b = document.querySelector('.sheet-body'); b.scrollTop = b.scrollHeight;")
        seen = self.app.execute(
            WHOLE + "const rows = [...document.querySelectorAll('[data-testid=\"attachment-row\"]')];"
            "return {height: Math.round(s.height),"
            "  filter: inside(document.querySelector('[data-testid=\"attachment-filter\"]')),"
            "  chips: [...document.querySelectorAll('[data-testid^=\"type-\"]')].every(inside),"
            "  rows: rows.filter(inside).length};")
        self.assertTrue(seen["filter"] and seen["chips"], seen)
        self.assertGreaterEqual(seen["rows"], 3, seen)


if __name__ == "__main__":
    unittest.main()
