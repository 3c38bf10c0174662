"""The TE form: HwmProvider.te holds the PE32 image's sections under a TE header that describes
the same image, HwmProvider-te.ffs places its RVA 0 on the image's alignment, and what the TE
header cannot describe is refused with one line."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import firmware_build as fb
from fv_fixtures import fv

import pe  # noqa: E402 (fv_fixtures puts tools/ffs on the path)

TE_TOOL = os.path.join(fb.SOURCE_DIR, "tools", "ffs", "hwmte.py")
TE_IMAGE = os.path.join(fb.BUILD_DIR, "HwmProvider.te")
TE_FILE = os.path.join(fb.BUILD_DIR, "HwmProvider-te.ffs")
IMAGE_ALIGNMENT = 32


def run(*command):
    return subprocess.run([sys.executable, *command], capture_output=True, text=True)


class TeImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe32 = fb.read_bytes(fb.IMAGE)
        cls.te = fb.read_bytes(TE_IMAGE)

    def test_te_header_describes_the_pe32_image(self):
        source, te = pe.Image(self.pe32), pe.Image(self.te)
        self.assertEqual(te.kind, "TE")
        for field in ("machine", "subsystem", "entry", "base_of_code", "image_base"):
            self.assertEqual(getattr(te, field), getattr(source, field), field)
        self.assertEqual(te.stripped_size, source.section_table)
        self.assertEqual(self.te[pe.TE_HEADER_SIZE:], self.pe32[source.section_table:])
        self.assertEqual(te.relocations(), source.relocations())
        # Every byte of every section lies where the RVA says, in both forms.
        for a, b in zip(source.sections, te.sections):
            self.assertEqual(self.pe32[source.offset_of(a.virtual_address, a.raw_size):][:a.raw_size],
                             self.te[te.offset_of(b.virtual_address, b.raw_size):][:b.raw_size])

    def test_firmware_file_puts_rva_0_on_the_image_alignment(self):
        raw = fb.read_bytes(TE_FILE)
        info = fv.read_file(raw)
        self.assertEqual(info["problems"], [])
        self.assertEqual([s["type_name"] for s in info["sections"]],
                         ["PEI_DEPEX", "RAW", "TE", "USER_INTERFACE"])
        te = next(s for s in info["sections"] if s["type_name"] == "TE")
        self.assertEqual(fv.section_body(raw, te), self.te)
        data_offset = te["body_offset"] - fv.FFS_HEADER_SIZE + pe.Image(self.te).adjust
        self.assertEqual(data_offset % IMAGE_ALIGNMENT, 0)
        self.assertGreaterEqual(info["data_alignment"], IMAGE_ALIGNMENT)
        # The PE32 file and the TE file differ in their image section and its padding only.
        pe32 = fv.read_file(fb.read_bytes(fb.FFS))
        self.assertEqual([s.get("depex") for s in info["sections"] if "depex" in s],
                         [s.get("depex") for s in pe32["sections"] if "depex" in s])
        self.assertEqual(info["attributes"], pe32["attributes"])

    def test_refusals(self):
        source = pe.Image(self.pe32)
        optional = source.base_offset - pe.OPTIONAL_IMAGE_BASE
        imports = bytearray(self.pe32)
        struct.pack_into("<II", imports, optional + pe.OPTIONAL_DIRECTORIES + 8, 0x1000, 0x28)
        overlapping = bytearray(self.pe32)
        struct.pack_into("<I", overlapping, source.section_table + 20, source.section_table)
        cases = (
            ("a TE image", self.te, "already a TE image"),
            ("an import directory", bytes(imports), "data directory 1 is not empty"),
            ("a section inside the headers", bytes(overlapping), "starts inside the headers"),
            ("not an image", b"MZ" + bytes(100), "no PE signature"),
        )
        with tempfile.TemporaryDirectory() as folder:
            output = os.path.join(folder, "out.te")
            for name, data, message in cases:
                with self.subTest(name):
                    source_path = os.path.join(folder, "in.efi")
                    with open(source_path, "wb") as stream:
                        stream.write(data)
                    result = run(TE_TOOL, source_path, "-o", output)
                    self.assertEqual(result.returncode, fv.EXIT_REFUSED, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertFalse(os.path.exists(output))
            pack = [fb.FFS_TOOL, "pack", "--name", os.environ["HWM_PROVIDER_FILE_GUID"],
                    "--depex-push", os.environ["HWM_HOST_PPI_GUID"], "--ui", "HwmProvider",
                    "-o", output]
            for name, arguments, message in (
                    ("TE without --align", ["--te", TE_IMAGE], "--te needs --align"),
                    ("a PE32 image as TE", ["--te", fb.IMAGE, "--align", "32"], "is not a TE image"),
                    ("--align with PE32", ["--pe32", fb.IMAGE, "--align", "32"], "--align is for --te")):
                with self.subTest(name):
                    result = run(*pack, *arguments)
                    self.assertEqual(result.returncode, fv.EXIT_REFUSED, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    unittest.main()
