"""Size and stack budgets of the firmware image, printed with their figures, and the report's
stack figures checked against the image's code. The host32 image test checks the figures
against the stack the running image uses."""

import os
import re
import unittest

import firmware_build as fb
import FirmwareReport

IMAGE_BUDGET = int(os.environ["HWM_IMAGE_BUDGET"])
FRAME_BUDGET = int(os.environ["HWM_FRAME_BUDGET"])


def analyse(image_path, map_path):
    image = fb.read_bytes(image_path)
    layout = FirmwareReport.pe_layout(image)
    return FirmwareReport.stack_analysis(image, layout, map_path, os.environ["HWM_LLVM_OBJDUMP"],
                                         os.environ["HWM_LLVM_UNDNAME"], image_path)


class BudgetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.functions, cls.analysed, cls.deepest, cls.roots, cls.entry = analyse(fb.IMAGE, fb.MAP)

    def test_image_size(self):
        size = os.path.getsize(fb.IMAGE)
        print(f"HwmProvider.efi: {size} bytes of {IMAGE_BUDGET}")
        self.assertLessEqual(size, IMAGE_BUDGET)

    def test_stack_frames(self):
        frames = {start: entry[0] for start, entry in self.analysed.items()}
        largest = max(frames, key=frames.get)
        print(f"largest frame: {frames[largest]} bytes of {FRAME_BUDGET}, "
              f"{self.functions[largest][0]}; {len(frames)} functions")
        self.assertEqual([self.functions[start][0] for start, size in frames.items()
                          if size > FRAME_BUDGET], [])

    def test_every_hook_and_the_entry_point_are_roots(self):
        names = {self.functions[root][0] for root in self.roots}
        self.assertIn("_HwmProviderEntryPoint", names)
        for hook in ("?HwmInitHook@@", "?HwmReadHook@@", "?HwmWriteHook@@"):
            self.assertTrue(any(name.startswith(hook) for name in names), hook)
        # A family operation is reached through the device tables, not called by the host.
        self.assertFalse(any(name.startswith("?PortFamilyRead@@") for name in names))

    def test_report_is_that_of_this_image(self):
        with open(fb.REPORT) as stream:
            report = stream.read()
        size = re.search(r"^Image size\s+(\d+) bytes", report, re.MULTILINE)
        self.assertEqual(int(size.group(1)), os.path.getsize(fb.IMAGE))
        listed = re.findall(r"^\s*(\d+)\s+(\d+)  ([0-9a-f]{6})  ", report, re.MULTILINE)
        base = FirmwareReport.pe_layout(fb.read_bytes(fb.IMAGE))["base"]
        self.assertEqual(sorted((int(rva, 16), int(frame), int(deep)) for frame, deep, rva in listed),
                         sorted((start - base, self.analysed[start][0], self.deepest[start][0])
                                for start in self.functions))


if __name__ == "__main__":
    unittest.main(verbosity=2)
