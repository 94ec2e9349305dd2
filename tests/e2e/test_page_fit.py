"""The page fits its window: at start nothing reaches past the view's bottom,
so the document never scrolls and no overlay scrollbar shows and fades."""
import unittest

from harness import App, wait_for

# Whatever the document's height, and the lowest edge of any element of the
# log bar, the splitter's handle at the window's bottom.
MEASURE = r"""
const bar = document.querySelector('.log-bar');
const lowest = bar ? Math.max(...[bar, ...bar.querySelectorAll('*')].map((e) => e.getBoundingClientRect().bottom)) : null;
const root = document.scrollingElement;
return {view: window.innerHeight, document: root.scrollHeight, scrolls: root.scrollHeight > root.clientHeight,
        lowest};
"""


class PageFitsItsWindow(unittest.TestCase):
    def test_nothing_reaches_past_the_view_at_start(self):
        with App() as app:
            wait_for(lambda: "Deep link listener started" in app.home.log_text(), what="the page's start-up")
            m = app.execute(MEASURE)
            self.assertIsNotNone(m["lowest"], m)
            self.assertFalse(m["scrolls"], m)
            self.assertLessEqual(m["document"], m["view"], m)
            self.assertLessEqual(m["lowest"], m["view"], m)


if __name__ == "__main__":
    unittest.main()
