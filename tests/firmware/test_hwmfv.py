"""hwmfv insert: a file goes into a volume inside an LZMA section and reads back unchanged; each
bad input is refused with exit status 2 and the image is not written."""

import lzma
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

SOURCE = os.environ["HWM_SOURCE_DIR"]
FIRMWARE = os.environ["HWM_FIRMWARE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tools", "ffs"))
import hwmffs  # noqa: E402
import hwmfv  # noqa: E402

INNER = "11111111-2222-3333-4444-555555555555"
OUTER = "66666666-7777-8888-9999-aaaaaaaaaaaa"


def volume(name, files, length):
    """A volume of erase polarity 1 with an extended header naming it."""
    ext = uuid.UUID(name).bytes_le + struct.pack("<I", 20)
    header_length = 72
    body = ext + bytes(4)
    for raw in files:
        body += raw[:23] + bytes([raw[23] ^ 0xFF]) + raw[24:]
        body += b"\xff" * (-len(body) % 8)
    body += b"\xff" * (length - header_length - len(body))
    attributes = hwmffs.FVB2_ERASE_POLARITY | hwmffs.FVB2_MEMORY_MAPPED | (7 << 16)
    header = bytearray(bytes(16) + hwmffs.FFS2_FILE_SYSTEM_GUID.bytes_le
                       + struct.pack("<Q4sIHHHBB", length, b"_FVH", attributes, header_length, 0,
                                     header_length, 0, 2)
                       + struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0))
    struct.pack_into("<H", header, 50, (-sum(struct.unpack("<36H", header))) & 0xFFFF)
    return bytes(header) + body


def compressed_image():
    """An outer volume whose one file holds an LZMA section around the inner volume."""
    inner = volume(INNER, [], 0x10000)
    body = hwmffs.section(hwmfv.SECTION_VOLUME_IMAGE, inner)
    packed = lzma.compress(body, format=lzma.FORMAT_ALONE, filters=hwmfv.LZMA_FILTERS)
    guided = (uuid.UUID(str(hwmfv.LZMA_SECTION_GUID)).bytes_le + struct.pack("<HH", 0x18, 1))
    section = struct.pack("<I", (24 + len(packed)) | (2 << 24)) + guided + packed
    outer_file = hwmffs.build_file("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792", 0x0B, 0, section)
    return volume(OUTER, [outer_file], 0x20000)


class InsertTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.image = self.path("image.fd", compressed_image())
        with open(os.path.join(FIRMWARE, "HwmProvider.ffs"), "rb") as stream:
            self.ffs = stream.read()
        self.provider = self.path("provider.ffs", self.ffs)

    def tearDown(self):
        self.folder.cleanup()

    def path(self, name, data):
        path = os.path.join(self.folder.name, name)
        with open(path, "wb") as stream:
            stream.write(data)
        return path

    def insert(self, image, *files, fv=INNER):
        output = os.path.join(self.folder.name, "out.fd")
        if os.path.exists(output):
            os.remove(output)
        run = subprocess.run([sys.executable, os.path.join(SOURCE, "tools/ffs/hwmfv.py"),
                              "insert", image, *files, "--fv", fv, "-o", output],
                             capture_output=True, text=True)
        return run, output

    def test_inserted_file_reads_back_aligned_and_unchanged(self):
        run, output = self.insert(self.image, self.provider)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(output, "rb") as stream:
            patched = stream.read()
        self.assertEqual(len(patched), len(compressed_image()))
        volumes = hwmfv.volumes_in(bytearray(patched), 0, len(patched), "image")
        inner = next(v for v in volumes if str(v.name) == INNER.lower())
        position, size, name, _ = inner.files[-1]
        self.assertEqual(str(name), "91e7dff1-7555-4f3b-808d-2bb40b653d37")
        stored = bytes(inner.data[inner.offset + position:inner.offset + position + size])
        self.assertEqual(stored[23], 0xF8)
        self.assertEqual(stored[:23] + bytes([0x07]) + stored[24:], self.ffs)
        self.assertEqual((position + 24) % 128, 0)
        self.assertEqual(inner.files[0][3], hwmffs.FV_FILETYPE_FFS_PAD)
        outer = next(v for v in volumes if str(v.name) == OUTER.lower())
        outer_file = patched[outer.offset + outer.files[0][0]:][:24]
        self.assertEqual(hwmffs.checksum8(outer_file[:16] + bytes(2) + outer_file[18:23]),
                         outer_file[16])
        # The LZMA header carries the real uncompressed size, not "unknown".
        packed = outer.offset + outer.files[0][0] + 24 + 24
        self.assertEqual(struct.unpack_from("<Q", patched, packed + 5)[0],
                         len(lzma.decompress(patched[packed:], format=lzma.FORMAT_ALONE)))

    def test_refusals(self):
        bad_checksum = bytearray(self.ffs)
        bad_checksum[17] ^= 1
        bad_header = bytearray(self.ffs)
        bad_header[16] ^= 1
        big = hwmffs.build_file("01234567-89AB-CDEF-0123-456789ABCDEF", 0x01, 0,
                                hwmffs.section(hwmffs.SECTION_RAW, bytes(0x10000)))
        cases = [
            ("volume not found", [self.provider], "01234567-0000-0000-0000-000000000000",
             "no firmware volume named"),
            ("too little free space", [self.path("big.ffs", big)], INNER, "bytes free"),
            ("name already present", [self.provider, self.provider], INNER, "is already in"),
            ("wrong file checksum", [self.path("sum.ffs", bytes(bad_checksum))], INNER,
             "file checksum"),
            ("wrong header checksum", [self.path("head.ffs", bytes(bad_header))], INNER,
             "header checksum"),
        ]
        for label, files, fv, message in cases:
            with self.subTest(label):
                run, output = self.insert(self.image, *files, fv=fv)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1)
                self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    unittest.main()
