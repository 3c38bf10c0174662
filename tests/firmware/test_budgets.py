"""Size and stack budgets of the firmware image, printed with their figures."""

import os
import re
import unittest

import firmware_build as fb
import FirmwareReport

IMAGE_BUDGET = int(os.environ["HWM_IMAGE_BUDGET"])
FRAME_BUDGET = int(os.environ["HWM_FRAME_BUDGET"])


class BudgetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.frames = FirmwareReport.stack_frames(fb.OBJECT_LIST, fb.SOURCE_DIR)

    def test_image_size(self):
        size = os.path.getsize(fb.IMAGE)
        print(f"HwmProvider.efi: {size} bytes of {IMAGE_BUDGET}")
        self.assertLessEqual(size, IMAGE_BUDGET)

    def test_stack_frames(self):
        self.assertTrue(self.frames)
        size, _, location, name = max(self.frames)
        print(f"largest frame: {size} bytes of {FRAME_BUDGET}, {name} at {location}; "
              f"{len(self.frames)} functions")
        over = [frame for frame in self.frames if frame[0] > FRAME_BUDGET]
        self.assertEqual(over, [])

    def test_every_frame_is_static(self):
        self.assertEqual([frame for frame in self.frames if frame[1] != "static"], [])

    def test_report_is_that_of_this_image(self):
        with open(fb.REPORT) as stream:
            report = stream.read()
        size = re.search(r"^Image size\s+(\d+) bytes", report, re.MULTILINE)
        self.assertEqual(int(size.group(1)), os.path.getsize(fb.IMAGE))
        listed = re.findall(r"^\s*(\d+)  \S+\s+(\S+:\d+)\s", report, re.MULTILINE)
        self.assertEqual(sorted((int(bytes_), place) for bytes_, place in listed),
                         sorted((frame[0], frame[2]) for frame in self.frames))


if __name__ == "__main__":
    unittest.main(verbosity=2)
