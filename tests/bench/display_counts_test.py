#!/usr/bin/python3
# The display benchmark's counts: the last page's controls after the page was
# made again, a page made again during the window, a control of the last page
# that had not painted yet, and the first pictures of a round with late tiles.
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import display_counts  # noqa: E402


def log(counts, noise=True):
    """A debug log with each control's lines up to (painted, taken)."""
    lines = ["vantrel: param URI of {B7F1C3A2} refused"] if noise else []
    for handle, (painted, taken) in counts.items():
        for n in range(max(1, painted - 2), painted + 1):
            lines.append("vantrel: control %d painted picture %d of %d taken in" % (handle, n, taken - painted + n))
    return "\n".join(lines) + "\n"


def sample(moment, counts, ended=0):
    lost = "vantrel: the page's process ended (terminated); showing the page again\n" * ended
    return display_counts.format_sample(moment, lost + log(counts))


class Window(unittest.TestCase):
    def test_the_last_pages_controls_are_counted_after_a_reload(self):
        # The first page's 16 controls went; the second page's are 17 to 32.
        old = {h: (40, 45) for h in range(1, 17)}
        before = sample(10.0, {**old, **{h: (100, 110) for h in range(17, 33)}})
        after = sample(15.0, {**old, **{h: (250, 260 + h) for h in range(17, 33)}})
        drawn, taken = display_counts.window(before, after)
        self.assertEqual(drawn, [30.0] * 16)
        self.assertEqual(taken, [(150 + h) / 5 for h in range(17, 33)])

    def test_reads_the_latest_line_of_each_control_among_others(self):
        text = log({3: (7, 9)}) + "vantrel: control 3: its pictures reach its X window again\n" + log({3: (12, 20)})
        self.assertEqual(display_counts.read_log(text), {3: (12, 20)})

    def test_problems_are_said_not_counted(self):
        first = {h: (100, 100) for h in range(1, 17)}
        cases = [
            # The page made again during the window: controls above the 16,
            # or, before the new page's controls paint, the old page's
            # process ended.
            ({**first, 17: (5, 5)}, 0, "made again during the measurement (controls 17 and on)"),
            ({h: (120, 120) for h in range(1, 17)}, 1, "the page's process ended during the measurement"),
        ]
        for after, ended, said in cases:
            got = display_counts.window(sample(1.0, first), sample(2.0, after, ended))
            self.assertIsInstance(got, str)
            self.assertIn(said, got)
        starts = [
            ({}, "said no picture it painted"),
            ({h: (3, 3) for h in range(1, 11)}, "10 of 16 controls painted"),
            # Control 18 of the second page had not painted: the first page's
            # 16 takes its place among the highest.
            ({**first, **{h: (3, 3) for h in range(17, 33) if h != 18}}, "control 18 of the last page"),
        ]
        for before, said in starts:
            got = display_counts.window(sample(1.0, before), sample(2.0, before))
            self.assertIsInstance(got, str)
            self.assertIn(said, got)


class FirstPictures(unittest.TestCase):
    def test_every_tile_late_tiles_and_no_result(self):
        cases = [
            ("ready\nfirst 1.00 2.50 0.75 3.00\n", "3.00 after 3.00 s (tiles 0.75-3.00)"),
            ("ready\nfirst 1.00 - 0.75 3.00\n", "- tile 2 of 4 showed no picture within 60 s"),
            ("ready\nfirst - - 0.75 -\n", "- tiles 1, 2 and 4 of 4 showed no picture within 60 s"),
            ("ready\n", "? the screen watcher gave no result"),
            ("", "? the screen watcher gave no result"),
        ]
        for text, said in cases:
            self.assertEqual(display_counts.first_pictures(text, 60), said, text)


if __name__ == "__main__":
    unittest.main()
