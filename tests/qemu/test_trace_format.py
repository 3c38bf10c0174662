"""The trace line reader of tools/trace_format.py: every line hwmsim prints for the scenario
corpora reads and writes back the same, and lines out of the format are refused."""

import glob
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import trace_format  # noqa: E402


class TraceFormatTest(unittest.TestCase):
    def test_every_corpus_line_reads_and_writes_back_the_same(self):
        seen = set()
        for path in glob.glob(os.path.join(ROOT, "tests", "scenarios", "*.expected.jsonl")) + \
                glob.glob(os.path.join(ROOT, "tools", "qemu", "scenarios", "*.expected.jsonl")):
            with open(path) as stream:
                for line in stream:
                    for entry in json.loads(line)["trace"]:
                        access = trace_format.parse(entry)
                        seen.add(access.op)
                        self.assertEqual(trace_format.line(access), entry)
        # Every kind of line the format has is in the corpora but wr32: the module makes no
        # 32-bit write.
        self.assertEqual({*trace_format.PORT_OPS, *trace_format.MEMORY_OPS, "cpuid", "rdtsc",
                          *trace_format.CALL_OPS} - seen, {"wr32"})

    def test_fields_are_read_as_numbers_of_their_width(self):
        cases = [
            ("in8 0x0b16 0x6e", ("in8", 0xB16, 0x6E, 1)),
            ("wr16 0xfc010954 0xbeef", ("wr16", 0xFC010954, 0xBEEF, 2)),
            ("rd32 0xfc000000 0x00000001", ("rd32", 0xFC000000, 1, 4)),
            ("rdtsc 0x0000000000004000", ("rdtsc", None, 0x4000, None)),
        ]
        for line, fields in cases:
            with self.subTest(line):
                self.assertEqual(tuple(trace_format.parse(line))[:4], fields)
        self.assertEqual(trace_format.line(trace_format.memory(True, 2, 0xFC010955),
                                           with_value=False), "wr16 0xfc010955")

    def test_lines_out_of_the_format_are_refused(self):
        for line in ("in8 0xb16 0x6e", "in8 0x0b16 0x6e ", "in8 0x0B16 0x6e", "in16 0x0b16 0x6e",
                     "rd16 0xfc010954 0xbe", "wr8 0xfc010954", "rdtsc 0x4000",
                     "cpuid 0x00000015 0x00000000", "LocatePpi not-a-guid EFI_SUCCESS",
                     "HostQuery 1 success", "ServiceCall context-ok 0x00", ""):
            with self.subTest(line):
                with self.assertRaises(trace_format.TraceFormatError):
                    trace_format.parse(line)


if __name__ == "__main__":
    unittest.main()
