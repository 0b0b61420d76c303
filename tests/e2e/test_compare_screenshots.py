"""The window pictures' comparison: a difference in any one channel of one pixel is found and counted,
pictures missing on one side or of another size count as different, the tolerance lets only the
differences up to it pass, and only the pixels that vary between two runs before (and those within
the spread of them) are left out.

Usage: test_compare_screenshots.py [unittest arguments]
"""

import io
import os
import sys
import tempfile
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_screenshots import compare  # noqa: E402

BASE = (8, 17, 15, 255)


def picture(folder, name, size=(4, 3), changes=()):
    """A small picture of the page's background colour with `changes`, (x, y, rgba) each."""
    image = Image.new("RGBA", size, BASE)
    for x, y, rgba in changes:
        image.putpixel((x, y), rgba)
    image.save(os.path.join(folder, name))


class CompareTest(unittest.TestCase):
    def run_compare(self, before, after, tolerance=0, varying=None, spread=0):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b, tempfile.TemporaryDirectory() as v:
            for folder, pictures in ((a, before), (b, after), (v, varying or {})):
                for name, spec in pictures.items():
                    picture(folder, name, **spec)
            out = io.StringIO()
            same = compare(a, b, tolerance, out, v if varying is not None else None, spread)
            return same, out.getvalue().replace(a, "BEFORE").replace(b, "AFTER")

    def test_cases(self):
        cases = [
            # (name, before, after, tolerance, same, line)
            ("identical", {"v.png": {}}, {"v.png": {}}, 0, True, "v.png: identical (4x3)"),
            ("one channel of one pixel", {"v.png": {}}, {"v.png": {"changes": [(3, 2, (8, 17, 16, 255))]}}, 0,
             False, "v.png: 1 of 12 pixels differ, within the box (3, 2, 4, 3)"),
            ("alpha only", {"v.png": {}}, {"v.png": {"changes": [(0, 0, (8, 17, 15, 254))]}}, 0,
             False, "v.png: 1 of 12 pixels differ, within the box (0, 0, 1, 1)"),
            ("two pixels, one box", {"v.png": {}},
             {"v.png": {"changes": [(0, 1, (0, 0, 0, 255)), (2, 2, (255, 255, 255, 255))]}}, 0,
             False, "v.png: 2 of 12 pixels differ, within the box (0, 1, 3, 3)"),
            ("within the tolerance", {"v.png": {}}, {"v.png": {"changes": [(1, 1, (10, 15, 15, 255))]}}, 2,
             True, "v.png: identical (4x3)"),
            ("beyond the tolerance", {"v.png": {}}, {"v.png": {"changes": [(1, 1, (11, 17, 15, 255))]}}, 2,
             False, "v.png: 1 of 12 pixels differ, within the box (1, 1, 2, 2)"),
            ("another size", {"v.png": {}}, {"v.png": {"size": (4, 4)}}, 0,
             False, "v.png: sizes differ, 4x3 and 4x4"),
            ("missing after", {"v.png": {}, "w.png": {}}, {"v.png": {}}, 0, False, "w.png: only in BEFORE"),
            ("missing before", {"v.png": {}}, {"v.png": {}, "w.png": {}}, 0, False, "w.png: only in AFTER"),
        ]
        for name, before, after, tolerance, same, line in cases:
            with self.subTest(name):
                got_same, report = self.run_compare(before, after, tolerance)
                self.assertEqual(got_same, same, report)
                self.assertIn(line, report.splitlines())

    def test_pixels_that_vary_between_runs_before_are_left_out(self):
        moved = (9, 9, 9, 255)
        varying = {"v.png": {"changes": [(0, 0, moved), (1, 0, moved)]}}
        beside = {"v.png": {"changes": [(2, 1, moved)]}}  # one pixel away from (1, 0)
        cases = [
            # (name, after, spread, same, line)
            ("only where the runs vary", {"v.png": {"changes": [(0, 0, (1, 2, 3, 255))]}}, 0, True,
             "v.png: identical (4x3); 1 more differ where the runs before vary"),
            ("also where they agree", {"v.png": {"changes": [(1, 0, moved), (2, 2, moved)]}}, 0, False,
             "v.png: 1 of 12 pixels differ, within the box (2, 2, 3, 3); 1 more differ where the runs before vary"),
            ("beside a varying pixel", beside, 0, False, "v.png: 1 of 12 pixels differ, within the box (2, 1, 3, 2)"),
            ("beside it, within the spread", beside, 1, True,
             "v.png: identical (4x3); 1 more differ where the runs before vary"),
            ("no difference at all", {"v.png": {}}, 1, True, "v.png: identical (4x3)"),
        ]
        for name, after, spread, same, line in cases:
            with self.subTest(name):
                got_same, report = self.run_compare({"v.png": {}}, after, varying=varying, spread=spread)
                self.assertEqual(got_same, same, report)
                self.assertIn(line, report.splitlines())

    def test_empty_folders_prove_nothing(self):
        same, report = self.run_compare({}, {})
        self.assertFalse(same)
        self.assertEqual(report.strip(), "no pictures in either folder")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
