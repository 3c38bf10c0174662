"""HwmProvider.ffs read by an independent tool, UEFIExtract, which must agree with the project's
reader on type, name, sections and checksums. UEFIExtract reads volumes, so the file is first
wrapped in a minimal firmware volume."""

import os
import re
import shutil
import subprocess
import sys
import unittest

import firmware_build as fb
import fv

WORK_DIR = os.path.join(fb.BUILD_DIR, "tests", "firmware", "uefiextract")
# UEFIExtract's note for a volume without the reset vector file, which only boot volumes have.
NO_BOOT_VOLUME = "parse: not a single Volume Top File is found, the image may be corrupted"


def read_info(path):
    """An info.txt of UEFIExtract: its "Key: value" lines in order, and any parsed expression."""
    with open(path, encoding="utf-8", errors="replace") as stream:
        lines = stream.read().splitlines()
    fields = [tuple(line.split(": ", 1)) for line in lines if ": " in line]
    expression = []
    if "Parsed expression:" in lines:
        for line in lines[lines.index("Parsed expression:") + 1:]:
            if not line.strip():
                break
            expression.append(line.strip())
    return fields, expression


def field(fields, key, occurrence=0):
    return [value for name, value in fields if name == key][occurrence]


def hex_field(text):
    """A UEFIExtract number such as "06h", "3854h (14420)" or "B2h, valid"."""
    return int(re.match(r"([0-9A-Fa-f]+)h", text).group(1), 16)


def checksum_field(text):
    """(value, expected) from "B2h, valid" or "B3h, invalid, should be B2h"."""
    value = hex_field(text)
    should = re.search(r"should be ([0-9A-Fa-f]+)h", text)
    if text.split(", ")[1] == "valid":
        return value, value
    return value, int(should.group(1), 16)


def extract(name, raw):
    """Wraps raw in a volume with the project's tool, runs UEFIExtract on it; returns its
    messages and the dump folder of the file."""
    os.makedirs(WORK_DIR, exist_ok=True)
    ffs = os.path.join(WORK_DIR, f"{name}.ffs")
    volume = os.path.join(WORK_DIR, f"{name}.fv")
    shutil.rmtree(volume + ".dump", ignore_errors=True)
    with open(ffs, "wb") as stream:
        stream.write(raw)
    fb.run(sys.executable, fb.FFS_TOOL, "volume", ffs, "-o", volume)
    tool = os.environ["HWM_UEFIEXTRACT"]
    if not os.path.isfile(tool):
        raise AssertionError("UEFIExtract was not found: install the uefitool-cli package")
    result = subprocess.run([tool, volume, "all"], capture_output=True, text=True)
    messages = [line for line in (result.stdout + result.stderr).splitlines()
                if line.strip() and line != NO_BOOT_VOLUME]
    guid = fv.guid_text(raw[:16])
    for folder, _, files in os.walk(volume + ".dump"):
        if "info.txt" in files:
            fields, _ = read_info(os.path.join(folder, "info.txt"))
            if ("File GUID", guid) in fields:
                return messages, folder, os.path.dirname(folder)
    raise AssertionError(f"UEFIExtract found no file {guid}:\n" + "\n".join(messages))


def numbered_folders(folder):
    children = [name for name in os.listdir(folder) if os.path.isdir(os.path.join(folder, name))]
    return [os.path.join(folder, name) for name in sorted(children, key=lambda n: int(n.split()[0]))]


class IndependentReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.raw = fb.read_bytes(fb.FFS)
        cls.info = fv.read_file(cls.raw)
        cls.messages, cls.folder, cls.volume_folder = extract("provider", cls.raw)
        cls.fields, _ = read_info(os.path.join(cls.folder, "info.txt"))

    def test_no_complaints(self):
        self.assertEqual(self.messages, [])
        volume, _ = read_info(os.path.join(self.volume_folder, "info.txt"))
        self.assertEqual(field(volume, "Subtype"), "FFSv2")
        self.assertTrue(field(volume, "Checksum").endswith(", valid"))

    def test_file_header_agrees(self):
        self.assertEqual(field(self.fields, "Subtype"), "PEI module")
        self.assertEqual(field(self.fields, "File GUID"), self.info["name"])
        self.assertEqual(hex_field(field(self.fields, "Type", 1)), self.info["type"])
        self.assertEqual(hex_field(field(self.fields, "Attributes")), self.info["attributes"])
        self.assertEqual(hex_field(field(self.fields, "Full size")), self.info["size"])
        # In a volume of erase polarity 1 the State bits are stored inverted.
        self.assertEqual(hex_field(field(self.fields, "State")) ^ 0xFF, self.info["state"])
        self.assertEqual(field(self.fields, "Text"), self.info["sections"][-1]["name"])

    def test_checksums_agree(self):
        for key, ours in (("Header checksum", "header_checksum"), ("Data checksum", "file_checksum")):
            with self.subTest(key):
                theirs = checksum_field(field(self.fields, key))
                self.assertEqual(theirs, (self.info[ours]["value"], self.info[ours]["expected"]))
                self.assertEqual(theirs[0], theirs[1])

    def test_sections_agree(self):
        folders = numbered_folders(self.folder)
        self.assertEqual(len(folders), len(self.info["sections"]))
        for folder, ours in zip(folders, self.info["sections"]):
            with self.subTest(ours["type_name"]):
                fields, expression = read_info(os.path.join(folder, "info.txt"))
                self.assertEqual(hex_field(field(fields, "Type", 1)), ours["type"])
                self.assertEqual(hex_field(field(fields, "Offset")), ours["offset"])
                self.assertEqual(hex_field(field(fields, "Full size")), ours["size"])
                if "depex" in ours:
                    self.assertEqual(expression, ours["depex"])
                if "name" in ours:
                    self.assertEqual(field(fields, "Text"), ours["name"])

    def test_pe32_section_is_the_image(self):
        pe32 = [folder for folder in numbered_folders(self.folder) if "PE32" in folder]
        self.assertEqual(len(pe32), 1)
        fields, _ = read_info(os.path.join(pe32[0], "info.txt"))
        self.assertEqual(field(fields, "Machine type"), "x86")
        self.assertEqual(hex_field(field(fields, "Subsystem")), 0x0B)
        self.assertEqual(fb.read_bytes(os.path.join(pe32[0], "body.bin")), fb.read_bytes(fb.IMAGE))


class CorruptedFileTest(unittest.TestCase):
    """On a damaged file both readers find the same checksum wrong and expect the same value."""

    def test_both_readers_find_the_same_fault(self):
        raw = fb.read_bytes(fb.FFS)
        image_byte = fv.read_file(raw)["sections"][2]["body_offset"] + 0x400
        cases = [("header", 16, "Header checksum", "header_checksum"),
                 ("data", image_byte, "Data checksum", "file_checksum")]
        for name, offset, key, ours in cases:
            with self.subTest(name):
                damaged = bytearray(raw)
                damaged[offset] ^= 0x01
                info = fv.read_file(bytes(damaged))
                messages, folder, _ = extract(f"damaged-{name}", bytes(damaged))
                fields, _ = read_info(os.path.join(folder, "info.txt"))
                theirs = checksum_field(field(fields, key))
                self.assertEqual(theirs, (info[ours]["value"], info[ours]["expected"]))
                self.assertNotEqual(theirs[0], theirs[1])
                self.assertEqual(len(info["problems"]), 1)
                self.assertTrue(any("invalid" in message for message in messages), messages)


if __name__ == "__main__":
    unittest.main(verbosity=2)
