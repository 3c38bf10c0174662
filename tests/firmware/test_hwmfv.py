"""hwmfv insert: files go into volumes nested in one and two LZMA sections and read back
unchanged, with everything around them rebuilt; refusals leave no output; the read-back check
refuses an output with a planted fault."""

import lzma
import os
import struct
import tempfile
import unittest
import uuid
from unittest import mock

import fv_fixtures as fx
from fv_fixtures import fv

import hwmfv  # noqa: E402 (fv_fixtures puts tools/ffs on the path)

FIRMWARE = os.environ["HWM_FIRMWARE_DIR"]
INNER = "11111111-2222-3333-4444-555555555555"
MIDDLE = "22222222-3333-4444-5555-666666666666"
OUTER = "66666666-7777-8888-9999-aaaaaaaaaaaa"
OTHER = "77777777-8888-9999-aaaa-bbbbbbbbbbbb"
HOLDER = "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"
PROVIDER_NAME = "91e7dff1-7555-4f3b-808d-2bb40b653d37"


def one_level():
    """OUTER holds INNER in an LZMA section, then a second volume OTHER with one file, then bytes
that are no volume."""
    other = fx.volume(OTHER, [fx.raw_file("0F0F0F0F-0000-0000-0000-000000000001", 0x40)], 0x1000)
    tail = b"\x90" * 0x40
    return fx.compressed(HOLDER, OUTER, fx.volume(INNER, [], 0x10000), 0x20000) + other + tail


def two_levels():
    """OUTER holds MIDDLE in an LZMA section, MIDDLE holds INNER in another."""
    middle = fx.compressed("3E21FD93-9C72-4C15-8C4B-E77F1DB2D792", MIDDLE,
                           fx.volume(INNER, [], 0x8000), 0x10000)
    return fx.compressed(HOLDER, OUTER, middle, 0x20000)


def by_name(volumes, name):
    return next(volume for volume in volumes if volume.name == uuid.UUID(name))


class InsertTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.ffs = fx.read(os.path.join(FIRMWARE, "HwmProvider.ffs"))
        self.provider = self.path("provider.ffs", self.ffs)

    def tearDown(self):
        self.folder.cleanup()

    def path(self, name, data):
        return fx.write(os.path.join(self.folder.name, name), data)

    def insert(self, image, *files, fv_name=INNER):
        output = os.path.join(self.folder.name, "out.fd")
        if os.path.exists(output):
            os.remove(output)
        before = fx.read(image)
        run = fx.run_tool("hwmfv.py", "insert", image, *files, "--fv", fv_name, "-o", output)
        self.assertEqual(fx.read(image), before, "the input image changed")
        return run, output

    def inserted(self, image_bytes):
        run, output = self.insert(self.path("image.fd", image_bytes), self.provider)
        self.assertEqual(run.returncode, 0, run.stderr)
        patched = fx.read(output)
        self.assertEqual(len(patched), len(image_bytes))
        self.assertEqual(fx.run_tool("hwmfv.py", "list", output).returncode, 0)
        return patched, fv.walk(patched)

    def assert_provider_in(self, inner):
        self.assertEqual(str(inner.file_name(inner.file_count() - 1)), PROVIDER_NAME)
        stored = bytes(inner.file_bytes(inner.file_count() - 1))
        self.assertEqual(stored[23], 0xF8)
        self.assertEqual(fv.with_state(stored, 0x07), self.ffs)
        self.assertEqual((inner.positions[-1] + 24) % 128, 0)
        self.assertEqual(inner.file_type(0), fv.FV_FILETYPE_FFS_PAD)

    def assert_holder_valid(self, volume):
        raw = bytes(volume.file_bytes(0))
        self.assertEqual(raw[16], fv.header_checksum(raw[:24]))
        packed = 24 + 24
        self.assertEqual(struct.unpack_from("<Q", raw, packed + 5)[0],
                         len(lzma.decompress(raw[packed:], format=lzma.FORMAT_ALONE)),
                         "the LZMA header carries the real size, not 'unknown'")

    def test_one_level_of_compression(self):
        image = one_level()
        patched, volumes = self.inserted(image)
        self.assert_provider_in(by_name(volumes, INNER))
        self.assert_holder_valid(by_name(volumes, OUTER))
        other = by_name(volumes, OTHER)
        self.assertEqual(patched[other.offset:], image[other.offset:])

    def test_two_levels_of_compression_are_rebuilt_inside_out(self):
        patched, volumes = self.inserted(two_levels())
        self.assertEqual([str(volume.name) for volume in volumes], [OUTER, MIDDLE, INNER])
        self.assert_provider_in(by_name(volumes, INNER))
        self.assert_holder_valid(by_name(volumes, OUTER))
        self.assert_holder_valid(by_name(volumes, MIDDLE))

    def test_volume_in_an_uncompressed_section_gets_its_file_checksum_fixed(self):
        holder = fv.build_file(HOLDER, 0x0B, 0x40,
                               fx.section(0x17, fx.volume(INNER, [], 0x8000)))
        patched, volumes = self.inserted(fx.volume(OUTER, [holder], 0x10000))
        self.assert_provider_in(by_name(volumes, INNER))
        outer = by_name(volumes, OUTER)
        self.assertEqual(fv.read_file(bytes(outer.file_bytes(0)))["problems"], [])

    def test_insertion_that_exactly_fills_the_free_space(self):
        for name, image in (("plain", fx.volume(INNER, [], 0x1000)),
                            ("compressed", fx.compressed(HOLDER, OUTER,
                                                         fx.volume(INNER, [], 0x1000), 0x4000))):
            with self.subTest(name):
                inner = by_name(fv.walk(image), INNER)
                exact = fx.raw_file("01234567-89AB-CDEF-0123-456789ABCDEF", inner.free)
                run, output = self.insert(self.path("image.fd", image),
                                          self.path("fill.ffs", exact))
                self.assertEqual(run.returncode, 0, run.stderr)
                filled = by_name(fv.walk(fx.read(output)), INNER)
                self.assertEqual(filled.free, 0)
                self.assertEqual(bytes(filled.file_bytes(0)), fx.stored(exact, 1))
                one_more = fx.raw_file("01234567-89AB-CDEF-0123-456789ABCDEF", inner.free + 8)
                run, output = self.insert(self.path("image.fd", image),
                                          self.path("over.ffs", one_more))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("bytes free", run.stderr)

    def test_compressed_file_that_is_not_last_is_refused(self):
        after = fx.raw_file("0F0F0F0F-0000-0000-0000-000000000002", 0x40)
        image = fx.compressed(HOLDER, OUTER, fx.volume(INNER, [], 0x10000), 0x20000, [after])
        run, output = self.insert(self.path("image.fd", image), self.provider)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn("is not the last file of its volume (1 after it)", run.stderr)
        self.assertFalse(os.path.exists(output))
        # The same image with the file after it gone takes the insert.
        image = fx.compressed(HOLDER, OUTER, fx.volume(INNER, [], 0x10000), 0x20000)
        self.assertEqual(self.insert(self.path("image.fd", image), self.provider)[0].returncode, 0)

    def test_refusals(self):
        bad_checksum = bytearray(self.ffs)
        bad_checksum[17] ^= 1
        bad_header = bytearray(self.ffs)
        bad_header[16] ^= 1
        big = fx.raw_file("01234567-89AB-CDEF-0123-456789ABCDEF", 0x10008)
        image = self.path("image.fd", one_level())
        cases = [
            ("volume not found", [self.provider], "01234567-0000-0000-0000-000000000000", 2,
             "no firmware volume named"),
            ("too little free space", [self.path("big.ffs", big)], INNER, 2, "bytes free"),
            ("name already present", [self.provider, self.provider], INNER, 2, "is already in"),
            ("wrong file checksum", [self.path("sum.ffs", bytes(bad_checksum))], INNER, 2,
             "file checksum"),
            ("wrong header checksum", [self.path("head.ffs", bytes(bad_header))], INNER, 2,
             "header checksum"),
            ("--fv not a GUID", [self.provider], "11111111-2222", 2, "is not a GUID"),
            ("bytes after the file", [self.path("long.ffs", self.ffs + b"\xff" * 8)], INNER, 2,
             f"file size {len(self.ffs):#x} but {len(self.ffs) + 8:#x} bytes given"),
        ]
        for label, files, fv_name, status, message in cases:
            with self.subTest(label):
                run, output = self.insert(image, *files, fv_name=fv_name)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1)
                self.assertFalse(os.path.exists(output))


    def test_volume_named_twice_is_refused(self):
        image = fx.volume(INNER, [], 0x10000) + fx.volume(INNER, [], 0x10000)
        run, output = self.insert(self.path("twice.fd", image), self.provider)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(f"2 firmware volumes are named {INNER}", run.stderr)
        self.assertFalse(os.path.exists(output))


class RebuiltSectionTest(unittest.TestCase):
    """The recompressed LZMA section takes the header its new size needs, at the boundary where
    the common header's 24-bit size runs out, and its DataOffset moves with it."""

    def test_header_at_the_extended_header_boundary(self):
        section = by_name(fv.walk(one_level()), INNER).buffer.source
        fields = fv.GUIDED_FIELDS.size
        # Packed sizes that make a section of 0xFFFFFE bytes (common header) and 0xFFFFFF and
        # more (extended header, 4 bytes longer).
        for packed_size, header_size in ((0xFFFFFE - 4 - fields, 4), (0xFFFFFF - 4 - fields, 8),
                                         (0xFFFFFF - fields, 8)):
            with self.subTest(f"{packed_size:#x}"):
                with mock.patch.object(fv, "compress", lambda body: bytes(packed_size)):
                    rebuilt = hwmfv.rebuilt_section(section, b"")
                self.assertEqual(len(rebuilt), header_size + fields + packed_size)
                entries = list(fv.sections_in(rebuilt, 0, len(rebuilt), lambda: "rebuilt"))
                self.assertEqual(entries, [(0, len(rebuilt), header_size, fv.SECTION_GUID_DEFINED)])
                guid, data_offset = fv.guided_section(rebuilt, 0, len(rebuilt), header_size, "")
                self.assertEqual((guid, data_offset), (fv.LZMA_SECTION_GUID, header_size + fields))


class ReadBackCheckTest(unittest.TestCase):
    """The check before the rename, fed outputs with a known fault planted by the rebuild."""

    def test_planted_faults_are_refused(self):
        image = one_level()
        provider = fx.read(os.path.join(FIRMWARE, "HwmProvider.ffs"))
        volumes = fv.walk(image)
        other = by_name(volumes, OTHER)
        other_file = other.offset + other.positions[0] + 30

        def flip(offset):
            def fault(data):
                data = bytearray(data)
                data[offset] ^= 0x01
                return bytes(data)
            return fault

        def inserted_byte(body):
            # The body is the stream of one FIRMWARE_VOLUME_IMAGE section holding INNER.
            inner = fv.Volume(fv.Buffer(body, None, "body"), 4, len(body), 1, None)
            return flip(inner.offset + inner.positions[-1] + 0x200)(body)

        def corrupt_body(original):
            # The rebuilt LZMA section packs a body whose inserted file lost a byte.
            def rebuilt(section, body):
                return original(section, inserted_byte(body))
            return rebuilt

        cases = [
            ("another volume's file", "rebuild", flip(other_file), "changed"),
            ("the bytes after the volumes", "rebuild", flip(len(image) - 1), "after the last"),
            ("the inserted file", "rebuilt_section", None, "not one of the files inserted"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            path = fx.write(os.path.join(folder, "image.fd"), image)
            ffs = fx.write(os.path.join(folder, "provider.ffs"), provider)
            output = os.path.join(folder, "out.fd")
            for label, function, fault, message in cases:
                with self.subTest(label):
                    if os.path.exists(output):
                        os.remove(output)
                    original = getattr(hwmfv, function)
                    if function == "rebuild":
                        def patched(target, layout, fault=fault):
                            data, changed = original(target, layout)
                            return fault(data), changed
                    else:
                        patched = corrupt_body(original)
                    with mock.patch.object(hwmfv, function, patched), \
                            mock.patch("sys.stderr") as stderr:
                        status = fv.run("hwmfv", hwmfv.main,
                                        ["insert", path, ffs, "--fv", INNER, "-o", output])
                    self.assertEqual(status, fv.EXIT_CHECK)
                    printed = "".join(call.args[0] for call in stderr.write.call_args_list)
                    self.assertIn(message, printed)
                    self.assertFalse(os.path.exists(output))
                    self.assertEqual(sorted(os.listdir(folder)), ["image.fd", "provider.ffs"])


if __name__ == "__main__":
    unittest.main()
