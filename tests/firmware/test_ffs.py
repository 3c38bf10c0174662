"""HwmProvider.ffs read by the project's own reader, and that reader's refusals."""

import os
import struct
import subprocess
import sys
import unittest

import firmware_build as fb
import fv
import hwmffs

FILE_GUID = os.environ["HWM_PROVIDER_FILE_GUID"]
HOST_PPI_GUID = os.environ["HWM_HOST_PPI_GUID"]
UI_NAME = os.environ["HWM_PROVIDER_UI_NAME"]


def header_checksum(raw):
    """The byte that makes the header sum to zero, State and the file checksum taken as zero."""
    header = bytearray(raw[:24])
    header[16] = header[17] = header[23] = 0
    return -sum(header) & 0xFF


def file_checksum(raw):
    """The byte that makes the file data sum to zero."""
    return -sum(raw[24:]) & 0xFF


class ProviderFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.raw = fb.read_bytes(fb.FFS)
        cls.info = fv.read_file(cls.raw)
        cls.sections = {entry["type_name"]: entry for entry in cls.info["sections"]}

    def test_peim_file_with_the_fixed_name(self):
        self.assertEqual(self.info["type"], 0x06)
        self.assertEqual(self.info["name"], FILE_GUID)
        self.assertEqual(self.info["size"], len(self.raw))
        self.assertEqual(self.info["state"], 0x07)
        self.assertEqual(self.info["problems"], [])

    def test_checksums(self):
        self.assertEqual(self.raw[16], header_checksum(self.raw))
        self.assertTrue(self.raw[19] & 0x40, "FFS_ATTRIB_CHECKSUM")
        self.assertEqual(self.raw[17], file_checksum(self.raw))
        print(f"header checksum {self.raw[16]:#04x}, file checksum {self.raw[17]:#04x}")

    def test_sections_in_order_and_aligned(self):
        self.assertEqual([entry["type_name"] for entry in self.info["sections"]],
                         ["PEI_DEPEX", "RAW", "PE32", "USER_INTERFACE"])
        for entry in self.info["sections"]:
            self.assertEqual(entry["offset"] % 4, 0, entry["type_name"])
        last = self.info["sections"][-1]
        self.assertEqual(last["offset"] + last["size"], len(self.raw))
        print(hwmffs.describe(self.info))

    def test_pe32_section_holds_the_image_on_its_alignment(self):
        pe32 = self.sections["PE32"]
        self.assertEqual(fv.section_body(self.raw, pe32), fb.read_bytes(fb.IMAGE))
        self.assertEqual((pe32["body_offset"] - 24) % 32, 0, "image offset in the file data")
        self.assertGreaterEqual(self.info["data_alignment"], 32)

    def test_depex_waits_for_the_ppi_the_provider_locates(self):
        self.assertEqual(self.sections["PEI_DEPEX"]["depex"], [f"PUSH {HOST_PPI_GUID}", "END"])
        image = fb.read_bytes(fb.IMAGE)
        rva = fb.LinkMap(fb.MAP).rva("?gHwmHostPpiGuid@@")
        self.assertEqual(fv.guid_text(fb.image_bytes_at(image, rva, 16)), HOST_PPI_GUID)

    def test_user_interface_name(self):
        self.assertEqual(self.sections["USER_INTERFACE"]["name"], UI_NAME)


def with_byte(raw, offset, value):
    changed = bytearray(raw)
    changed[offset] = value
    return bytes(changed)


def with_section_size(raw, offset, size):
    changed = bytearray(raw)
    changed[offset:offset + 3] = size.to_bytes(3, "little")
    return bytes(changed)


class ReaderTest(unittest.TestCase):
    """The reader must notice what is wrong with a file, not only read a good one."""

    @classmethod
    def setUpClass(cls):
        cls.raw = fb.read_bytes(fb.FFS)
        cls.info = fv.read_file(cls.raw)
        cls.depex, _, cls.pe32, cls.ui = cls.info["sections"]

    def test_integrity_problems_are_listed(self):
        image_byte = self.pe32["body_offset"] + 0x80
        bad_image = with_byte(self.raw, image_byte, self.raw[image_byte] ^ 0x10)
        retyped = with_byte(self.raw, 18, 0x07)
        cases = [
            ("header checksum", with_byte(self.raw, 16, self.raw[16] ^ 1),
             f"header checksum {self.raw[16] ^ 1:#04x} is wrong, expected {self.raw[16]:#04x}"),
            ("image byte", bad_image, f"file checksum {self.raw[17]:#04x} is wrong, "
                                      f"expected {file_checksum(bad_image):#04x}"),
            ("type changed, header checksum stale", retyped,
             f"header checksum {self.raw[16]:#04x} is wrong, "
             f"expected {header_checksum(retyped):#04x}"),
            ("state", with_byte(self.raw, 23, 0x03), "state 0x03 is not a complete, valid file"),
            # The three state bits of a valid file, with a later state change on top.
            ("marked for update", with_byte(self.raw, 23, 0x0F),
             "state 0x0f is not a complete, valid file"),
            ("header invalid", with_byte(self.raw, 23, 0x17),
             "state 0x17 is not a complete, valid file"),
            ("deleted", with_byte(self.raw, 23, 0x27), "state 0x27 is not a complete, valid file"),
            ("deleted, stored for erase polarity 1", with_byte(self.raw, 23, 0x27 ^ 0xFF),
             "state 0xd8 is not a complete, valid file"),
        ]
        for name, raw, problem in cases:
            with self.subTest(name):
                self.assertEqual(fv.read_file(raw)["problems"], [problem])

    def test_structural_faults_are_refused(self):
        body = self.depex["body_offset"]
        cases = [
            ("truncated header", self.raw[:20], "shorter than a firmware file header"),
            ("size 0", with_section_size(self.raw, 20, 0), "size 0x0 is less than its 24-byte"),
            ("size one below the header", with_section_size(self.raw, 20, 23),
             "size 0x17 is less than its 24-byte header"),
            ("truncated file", self.raw[:-1], "does not fit"),
            ("section beyond the file", with_section_size(self.raw, self.ui["offset"], 0x100),
             "has size 0x100, more than the 0x.* bytes left"),
            ("section smaller than its header", with_section_size(self.raw, self.ui["offset"], 2),
             "less than its 4-byte header"),
            ("unknown depex opcode", with_byte(self.raw, body, 0x42), "unknown opcode 0x42"),
            ("depex without END", with_byte(self.raw, body + 17, 0x06), "no END"),
            ("UI name without NUL", with_byte(self.raw, len(self.raw) - 2, 0x41),
             "NUL-terminated"),
            ("large-file header", with_byte(self.raw, 19, self.raw[19] | 0x01), "large-file"),
        ]
        for name, raw, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(fv.FfsError, message):
                    fv.read_file(raw)

    def test_dependency_expressions(self):
        push = bytes([0x02]) + bytes(range(16))
        cases = [
            ("PUSH, END", push + b"\x08", None),
            ("TRUE, END", b"\x06\x08", None),
            ("unknown opcode", b"\x42\x08", "unknown opcode 0x42"),
            ("cut inside a GUID", push[:10], "ends inside a GUID"),
            ("no END", push, "no END"),
            ("a byte after END", b"\x06\x08\x00", "bytes after END"),
            ("empty", b"", "no END"),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                if message is None:
                    self.assertEqual(fv.parse_depex(body)[-1], "END")
                else:
                    with self.assertRaisesRegex(fv.FfsError, message):
                        fv.parse_depex(body)

    def test_show_fails_on_a_bad_file(self):
        path = os.path.join(fb.BUILD_DIR, "tests", "firmware", "bad-checksum.ffs")
        with open(path, "wb") as stream:
            stream.write(with_byte(self.raw, 17, self.raw[17] ^ 0xFF))
        result = subprocess.run([sys.executable, fb.FFS_TOOL, "show", path],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("file checksum", result.stdout)
        self.assertIn("INVALID", result.stdout)


class SectionHeaderTest(unittest.TestCase):
    """A section takes the extended header exactly when its size does not fit the 24-bit Size
    below 0xFFFFFF, which marks the extended header; writer and walker keep the same rule."""

    def test_sizes_around_the_extended_header(self):
        # body size, header size: 0xFFFFFB bytes of body make a 0xFFFFFF-byte common section.
        for body_size, header_size in ((0, 4), (0xFFFFFA, 4), (0xFFFFFB, 8), (0xFFFFFC, 8)):
            with self.subTest(f"{body_size:#x}"):
                written = fv.section(0x19, bytes(body_size))
                self.assertEqual(len(written), header_size + body_size)
                entries = list(fv.sections_in(written, 0, len(written), lambda: "stream"))
                self.assertEqual(entries, [(0, len(written), header_size, 0x19)])

    def test_extended_header_where_the_common_one_holds_the_size_is_refused(self):
        extended = struct.pack("<II", 0xFFFFFF | 0x19 << 24, 8 + 16) + bytes(16)
        with self.assertRaisesRegex(fv.FfsError, "extended header but a size 0x18"):
            list(fv.sections_in(extended, 0, len(extended), lambda: "stream"))

    def test_stream_that_ends_inside_a_header_is_refused(self):
        stream = fv.section(0x19, bytes(4)) + b"\0\0"
        with self.assertRaisesRegex(fv.FfsError, "section at 0x8: the stream ends inside"):
            list(fv.sections_in(stream, 0, len(stream), lambda: "stream"))


class WriterTest(unittest.TestCase):
    def test_pack_refuses_what_is_not_a_pe32_image(self):
        image = fb.read_bytes(fb.IMAGE)
        pe_offset = struct.unpack_from("<I", image, 0x3C)[0]
        pe32_plus = with_byte(with_byte(image, pe_offset + 24, 0x0B), pe_offset + 25, 0x02)
        cases = [("not MZ", b"\x7fELF" + image[4:], "no MZ header"),
                 ("no PE signature", with_byte(image, pe_offset, 0x50 ^ 0xFF), "no PE signature"),
                 ("PE32+", pe32_plus, "not PE32")]
        for name, data, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(fv.FfsError, message):
                    fv.build_peim(FILE_GUID, HOST_PPI_GUID, data, UI_NAME)


if __name__ == "__main__":
    unittest.main(verbosity=2)
