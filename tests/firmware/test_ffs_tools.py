"""hwmfv, hwmffs and hwminf on hostile input, as an integrator runs them: each case ends in its
documented exit status with one line on standard error, within 10 s and 1 GiB of address space,
and leaves its input as it was; a write that fails part-way leaves the target untouched."""

import fcntl
import lzma
import os
import resource
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import fv_fixtures as fx
from fv_fixtures import fv

import hwmfv  # noqa: E402 (fv_fixtures puts tools/ffs on the path)

FIRMWARE = os.environ["HWM_FIRMWARE_DIR"]
NAME = "11111111-2222-3333-4444-555555555555"
FILE = "01234567-89AB-CDEF-0123-456789ABCDEF"
PROVIDER_GUID = "91E7DFF1-7555-4F3B-808D-2BB40B653D37"
# Each case must end well inside these, on a machine that runs other builds too.
CASE_SECONDS = 10
CASE_MEMORY = 1 << 30


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (CASE_MEMORY, CASE_MEMORY))


def patched(data, offset, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def with_header_checksum(data):
    """data with the header checksum of its volume at offset 0 made right again."""
    data = patched(data, 50, "<H", 0)
    length = struct.unpack_from("<H", data, 48)[0]
    return patched(data, 50, "<H", -sum(struct.unpack(f"<{length // 2}H", data[:length])) & 0xFFFF)


def nested(levels):
    """levels volumes each inside an FV section of a file of the next."""
    image = fx.volume(NAME, [], 0x100)
    for _ in range(levels - 1):
        holder = fx.fv_file(FILE, fx.section(0x17, image))
        image = fx.volume(NAME, [holder], fx.FIRST_FILE + len(holder) + (-len(holder) % 8))
    return image


def in_lzma(section):
    return fx.volume(NAME, [fx.fv_file(FILE, section)], 0x1000)


def quick_lzma(body):
    """An LZMA section of body compressed fast, with its size in the LZMA header."""
    packed = bytearray(lzma.compress(body, format=lzma.FORMAT_ALONE,
                                     filters=[{"id": lzma.FILTER_LZMA1, "preset": 0}]))
    struct.pack_into("<Q", packed, 5, len(body))
    return fx.lzma_section(b"", packed=bytes(packed))


def end_to_end(count):
    """count empty volumes of 72 bytes laid end to end."""
    return fx.volume_header(fx.HEADER_LENGTH, block=fx.HEADER_LENGTH) * count


def bomb(declared):
    """An LZMA section of 16 MiB of zeros whose header states the given size."""
    return in_lzma(fx.lzma_section(bytes(16 << 20), declared=declared))


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def path(self, name, data=None):
        path = os.path.join(self.folder.name, name)
        return path if data is None else fx.write(path, data)

    def assert_cases(self, tool, cases):
        """cases: (label, arguments, status, text on stderr, or on stdout for status 0 and 1)."""
        for label, arguments, status, text in cases:
            with self.subTest(label):
                inputs = {path: fx.read(path) for path in arguments
                          if os.path.isfile(path) and path.startswith(self.folder.name)}
                start = time.monotonic()
                run = fx.run_tool(tool, *arguments, preexec_fn=limit_memory)
                self.assertLess(time.monotonic() - start, CASE_SECONDS)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertNotIn("Traceback", run.stderr)
                if status > 1:
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                    self.assertTrue(run.stderr.startswith(tool.replace(".py", ": ")), run.stderr)
                    self.assertIn(text, run.stderr)
                else:
                    self.assertIn(text, run.stdout)
                for path, data in inputs.items():
                    self.assertEqual(fx.read(path), data, f"{path} changed")


class HwmfvHostileTest(ToolCase):
    def test_hostile_images(self):
        plain = fx.volume(NAME, [], 0x1000)
        short_header = fx.volume_header(0, header_length=0)
        short_header += b"\xff" * (136 - len(short_header))
        inner = patched(fx.volume(NAME, [], 0x1000), 32, "<Q", 0x2000)
        too_big_inner = fx.volume(NAME, [fx.fv_file(FILE, fx.section(0x17, with_header_checksum(
            inner)))], 0x4000)
        file_past = patched(fx.volume(NAME, [fx.raw_file(FILE, 0x40)], 0x1000),
                            fx.FIRST_FILE + 20, "<I", 0x2000)
        section_past = fx.volume(NAME, [fv.build_file(FILE, 0x0B, 0, struct.pack(
            "<I", 0x100 | 0x17 << 24) + bytes(12))], 0x1000)
        cut = fx.lzma_section(bytes(range(256)) * 16)[24:][:-100]
        # All the data there, the end marker after it cut short.
        marker_cut = fx.lzma_section(bytes(range(256)) * 16)[24:][:-1]
        # An LZMA section whose body holds a second one: 40 MiB each, 80 MiB together.
        forty = fv.section(0x19, bytes((40 << 20) - 8))
        twice_40_mib = forty + quick_lzma(forty)
        many_nested = fv.build_file(FILE, 0x0B, 0, b"".join(
            fx.section(0x17, end_to_end(1)) for _ in range(600)))
        guided = bytearray(fx.lzma_section(b"x" * 64))
        struct.pack_into("<H", guided, 20, 0x800)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        huge = self.path("huge.fd")
        with open(huge, "wb") as stream:
            stream.truncate(fv.MAX_INPUT_SIZE + 1)
        cases = [
            ("volume of length 0 and header length 0", short_header, "HeaderLength 0x0"),
            ("volume of length 0", with_header_checksum(patched(plain, 32, "<Q", 0)),
             "FvLength 0x0 is shorter than its HeaderLength"),
            ("volume longer than the image", plain[:0x800], "runs past its container"),
            ("header checksum", patched(plain, 54, "<B", 1), "header checksum"),
            ("ExtHeaderOffset past the volume", with_header_checksum(
                patched(plain, 52, "<H", 0x2000)), "ExtHeaderOffset 0x2000"),
            ("ExtHeaderSize 0xFFFFFFF0", fx.volume(NAME, [], 0x1000, ext_size=0xFFFFFFF0),
             "ExtHeaderSize 0xfffffff0"),
            ("file past the volume", file_past,
             "file at 0x60: file size 0x2000 does not fit the 0xfa0 bytes left in the volume"),
            ("bytes after the last file", patched(plain, 0x800, "<B", 0), "not erased"),
            ("nested volume longer than its section", too_big_inner,
             "FvLength 0x2000 runs past its container, which holds 0x1000"),
            ("section past its file", section_past,
             "section at 0x0 has size 0x100, more than the 0x10 bytes left"),
            ("GUIDed DataOffset past the section", in_lzma(bytes(guided)),
             "DataOffset 0x800 lies outside"),
            ("LZMA bomb of unstated size", bomb(fv.LZMA_SIZE_UNKNOWN),
             "does not state the uncompressed size"),
            ("LZMA bomb stating 1 GiB", bomb(1 << 30), "states 0x40000000 uncompressed bytes"),
            ("LZMA data ending early", in_lzma(fx.lzma_section(b"", packed=cut)),
             "does not end at the stated size 0x1000"),
            ("LZMA data that is not LZMA", in_lzma(fx.lzma_section(b"", packed=b"\x5d" + bytes(
                4) + struct.pack("<Q", 64) + b"\xff" * 32)), "does not decompress"),
            ("2,000 nested volumes", nested(2000), "nest deeper than 16 levels"),
            ("ExtHeaderSize 4", fx.volume(NAME, [], 0x1000, ext_size=4), "ExtHeaderSize 0x4"),
            ("file size below its header", patched(file_past, fx.FIRST_FILE + 20, "<I", 0x10),
             "file at 0x60: file size 0x10 is less than its 24-byte header"),
            ("block map longer than the volume", with_header_checksum(patched(plain, 56, "<I", 2)),
             "the block map holds 0x2000 bytes, FvLength is 0x1000"),
            ("block map without its (0, 0) entry", with_header_checksum(
                patched(plain, 64, "<Q", 0x10 << 32 | 1)),
             "no (0, 0) entry within HeaderLength 0x48"),
            ("block map entry of 0 blocks", with_header_checksum(patched(plain, 56, "<I", 0)),
             "block map entry at 0x38 has 0 blocks of 0x1000 bytes"),
            ("large file in an FFS2 volume", fx.volume(NAME, [fx.large_file(FILE, 0x40)], 0x1000),
             "file at 0x60: large-file header (FFS_ATTRIB_LARGE_FILE) outside an FFS3 volume"),
            ("two LZMA sections of 40 MiB", fx.volume(NAME, [fx.fv_file(FILE, quick_lzma(
                twice_40_mib))], 0x10000),
             "states 0x2800000 uncompressed bytes, more than the 0x17fe"),
            ("LZMA end marker cut short", in_lzma(fx.lzma_section(b"", packed=marker_cut)),
             "does not end at the stated size 0x1000"),
            ("LZMA data running past its stated size", in_lzma(fx.lzma_section(
                bytes(128), declared=64)), "does not decompress"),
            ("1,025 volumes", end_to_end(1025), "more than 1024 volumes"),
            ("1,201 volumes, 600 in each of two files", fx.volume(NAME, [many_nested] * 2,
                                                                   0x30000),
             "more than 1024 volumes"),
        ]
        table = [(label, ["list", self.path(f"case{index}.fd", image)], 2, text)
                 for index, (label, image, text) in enumerate(cases)]
        table += [
            ("a directory", ["list", self.folder.name], 2, "is a directory, not a regular file"),
            ("/dev/zero", ["list", "/dev/zero"], 2, "/dev/zero: is a device"),
            ("a FIFO", ["list", fifo], 2, "is a FIFO"),
            ("an image over 64 MiB", ["list", huge], 2, "is more than the 64 MiB"),
            ("a missing image", ["list", self.path("missing.fd")], 2, "No such file"),
            ("16 nested volumes", ["list", self.path("deep.fd", nested(16))], 0, "image@0x0"),
            ("17 nested volumes", ["list", self.path("deeper.fd", nested(17))], 2,
             "nest deeper than 16 levels"),
            ("large file in an FFS3 volume", ["list", self.path("ffs3.fd", fx.volume(
                NAME, [fx.large_file(FILE, 0x40)], 0x1000, file_system=fx.FFS3))], 0, "files 1"),
            ("1,024 volumes", ["list", self.path("many.fd", end_to_end(1024))], 0,
             "image@0x11fb8  size 0x48"),
        ]
        self.assert_cases("hwmfv.py", table)

    def test_outputs_that_cannot_be_written(self):
        image = self.path("image.fd", fx.volume(NAME, [], 0x10000))
        provider = os.path.join(FIRMWARE, "HwmProvider.ffs")
        surrogate = fv.build_file(FILE, 0x01, 0, fx.section(0x15, b"\x00\xd8A\x00\x00\x00"))
        cases = [
            ("a directory", self.folder.name, "is a directory"),
            ("/dev/full", "/dev/full", "is a device"),
            ("a missing folder", self.path("missing/out.fd"), "does not exist"),
        ]
        table = [(label, ["insert", image, provider, "--fv", NAME, "-o", output], 5, text)
                 for label, output, text in cases]
        table.append(("a UI name with an unpaired surrogate goes in",
                      ["insert", image, self.path("ui.ffs", surrogate), "--fv", NAME, "-o",
                       self.path("out.fd")], 0, ""))
        self.assert_cases("hwmfv.py", table)


class HwmffsHostileTest(ToolCase):
    def test_hostile_inputs(self):
        provider = fx.read(os.path.join(FIRMWARE, "HwmProvider.ffs"))
        in_volume = self.path("in-volume.ffs", fx.stored(provider, 1))
        damaged = bytearray(fx.stored(provider, 1))
        damaged[0x200] ^= 1
        surrogate = fv.build_file(FILE, 0x01, 0, fx.section(0x15, b"\x00\xd8A\x00\x00\x00"))
        good = self.path("good.ffs", provider)
        image = os.path.join(FIRMWARE, "HwmProvider.efi")
        pack = ["pack", "--name", PROVIDER_GUID, "--depex-push", PROVIDER_GUID, "--ui", "Hwm",
                "--pe32", image, "-o"]
        table = [
            ("State 0xF8 of erase polarity 1", ["show", in_volume], 0,
             "state            0xf8 (erase polarity 1: stored inverted)"),
            ("polarity 1 and a wrong checksum", ["show", self.path("bad.ffs", bytes(damaged))],
             1, "file checksum    0x"),
            ("unpaired surrogate in the UI name", ["show", self.path("ui.ffs", surrogate)], 0,
             '"\\ud800A"'),
            ("truncated file", ["show", self.path("short.ffs", provider[:100])], 2,
             "short.ffs: file size"),
            ("a directory", ["show", self.folder.name], 2, "is a directory"),
            ("/dev/zero", ["show", "/dev/zero"], 2, "is a device"),
            ("pack into a directory", pack + [self.folder.name], 5, "is a directory"),
            ("pack into /dev/full", pack + ["/dev/full"], 5, "is a device"),
            ("pack with a bad --name", pack[:2] + ["91e7dff1"] + pack[3:] + [self.path("x")], 2,
             "--name '91e7dff1' is not a GUID"),
            ("pack from what is not PE32", pack[:-2] + [good, "-o", self.path("x")], 2,
             "no MZ header"),
        ]
        for size in ("0", "-8", "0x100000000", "3", "0x18", "four"):
            table.append((f"--block-size {size}", ["volume", good, "--block-size", size, "-o",
                                                    self.path("out.fv")], 2, "--block-size"))
        table.append(("--block-size 0x200", ["volume", in_volume, "--block-size", "0x200", "-o",
                                             self.path("out.fv")], 0, ""))
        memory = "F894643D-C449-42D1-8EA8-85BDD8C65BDE"
        table += [
            ("depex of two PPIs", ["depex", "--push", PROVIDER_GUID, "--push", memory.lower(),
                                   "-o", self.path("two.depex")], 0, ""),
            ("depex of a bad GUID", ["depex", "--push", "F894643D", "-o", self.path("x")], 2,
             "--push 'F894643D' is not a GUID"),
        ]
        self.assert_cases("hwmffs.py", table)
        self.assertEqual(fv.parse_depex(fx.read(self.path("two.depex"))),
                         [f"PUSH {PROVIDER_GUID}", f"PUSH {memory}", "AND", "END"])
        volume = fv.walk(fx.read(self.path("out.fv")))[0]
        self.assertEqual(volume.length % 0x200, 0)
        self.assertEqual(bytes(volume.file_bytes(volume.file_count() - 1)), fx.stored(provider, 1))


class HwminfTest(ToolCase):
    def inf(self, name=PROVIDER_GUID, version="1.0", ui="HwmProvider"):
        return ["--name", name, "--depex-push", PROVIDER_GUID, "--ui", ui, "--version", version,
                "--pe32", self.path("HwmProvider.efi"), "--depex-output", self.path("m.depex"),
                "--ui-output", self.path("m.ui"), "-o", self.path("m.inf")]

    def test_guid_spellings_are_written_in_registry_form(self):
        for spelling in ("91e7dff1-7555-4f3b-808d-2bb40b653d37", "91e7dff175554f3b808d2bb40b653d37",
                         "{91E7DFF1-7555-4F3B-808D-2BB40B653D37}",
                         "urn:uuid:91e7dff1-7555-4f3b-808d-2bb40b653d37",
                         "{urn:uuid:91e7dff1-7555-4f3b-808d-2bb40b653d37}"):
            with self.subTest(spelling):
                run = fx.run_tool("hwminf.py", *self.inf(name=spelling))
                self.assertEqual(run.returncode, 0, run.stderr)
                text = fx.read(self.path("m.inf")).decode("ascii")
                self.assertIn(f"FILE_GUID      = {PROVIDER_GUID}\n", text)

    def test_inf_syntax_in_a_value_is_refused(self):
        table = [
            ("newline in --version", self.inf(version="1.0\n[Binaries.X64]"), 2, "--version"),
            ("| in --version", self.inf(version="1|0"), 2, "--version '1|0'"),
            ("# in --ui", self.inf(ui="Hwm#x"), 2, "--ui 'Hwm#x'"),
            ("space in --ui", self.inf(ui="Hwm Provider"), 2, "--ui"),
            ("= in --ui", self.inf(ui="A=B"), 2, "--ui"),
            ("GUID one digit short", self.inf(name=PROVIDER_GUID[:-1]), 2, "is not a GUID"),
            ("GUID with its dashes elsewhere", self.inf(name="91E7-DFF17555-4F3B-808D2BB40B653D37"),
             2, "is not a GUID"),
        ]
        self.assert_cases("hwminf.py", table)
        self.assertEqual(os.listdir(self.folder.name), [])
        output = self.inf()
        output[-1] = self.folder.name
        self.assert_cases("hwminf.py", [("INF into a directory", output, 5, "is a directory")])


class TopLevelTest(ToolCase):
    def test_unexpected_failures_are_one_line_with_their_own_status(self):
        image = self.path("image.fd", fx.volume(NAME, [], 0x1000))
        with open("/dev/full", "w") as full:
            run = fx.run_tool("hwmfv.py", "list", image, stdout=full, stderr=subprocess.PIPE)
        self.assertEqual((run.returncode, run.stderr),
                         (5, "hwmfv: standard output could not be written: No space left on "
                             "device\n"))
        with mock.patch.object(fv, "walk", side_effect=ZeroDivisionError("planted")), \
                mock.patch("sys.stderr") as stderr:
            status = fv.run("hwmfv", hwmfv.main, ["list", image])
        self.assertEqual(status, fv.EXIT_INTERNAL)
        printed = "".join(call.args[0] for call in stderr.write.call_args_list)
        self.assertEqual(printed, "hwmfv: internal error: ZeroDivisionError: planted\n")


class AtomicWriteTest(ToolCase):
    def test_write_that_fails_part_way_leaves_the_input(self):
        """-o names the input, and the file-size limit stops the write of the output after
        64 KiB of its 256 KiB: the input is the same byte for byte and no part is left."""
        image = self.path("image.fd", fx.volume(NAME, [fx.raw_file(FILE, 0x1000)], 0x40000))
        before = fx.read(image)
        provider = os.path.join(FIRMWARE, "HwmProvider.ffs")

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (0x10000, 0x10000))

        run = fx.run_tool("hwmfv.py", "insert", image, provider, "--fv", NAME, "-o", image,
                          preexec_fn=limit)
        self.assertEqual(run.returncode, 5, run.stderr)
        self.assertEqual(run.stderr.count("\n"), 1)
        self.assertIn("File too large", run.stderr)
        self.assertEqual(fx.read(image), before)
        self.assertEqual(os.listdir(self.folder.name), ["image.fd"])
        run = fx.run_tool("hwmfv.py", "insert", image, provider, "--fv", NAME, "-o", image)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotEqual(fx.read(image), before)


# Runs a tool's main with a signal sent to itself while it syncs its temporary output.
SIGNAL_DRIVER = """
import os, signal, sys
sys.path.insert(0, sys.argv[1])
import fv
tool = __import__(sys.argv[2])
number = getattr(signal, sys.argv[3])
# As a tool started from a terminal has it, whatever this test was started with (a tool started
# with the signal ignored leaves it ignored).
signal.signal(number, signal.default_int_handler if number == signal.SIGINT else signal.SIG_DFL)
sync = os.fsync
def interrupted_sync(descriptor):
    os.kill(os.getpid(), number)
    sync(descriptor)
os.fsync = interrupted_sync
sys.exit(fv.run(sys.argv[2], tool.main, sys.argv[4:]))
"""


class OutputSafetyTest(ToolCase):
    """What a tool writes never replaces an input or another of its outputs, never loses what a
    second tool wrote to the same target, and is gone when the tool is ended by a signal."""

    def setUp(self):
        super().setUp()
        self.efi = self.path("HwmProvider.efi", fx.read(os.path.join(FIRMWARE,
                                                                     "HwmProvider.efi")))
        self.ffs = self.path("provider.ffs", fx.read(os.path.join(FIRMWARE, "HwmProvider.ffs")))
        self.image = self.path("image.fd", fx.volume(NAME, [], 0x10000))

    def listing(self):
        return {name: fx.read(self.path(name)) for name in os.listdir(self.folder.name)
                if os.path.isfile(self.path(name))}

    def inf(self, depex="m.depex", ui="m.ui", inf="m.inf"):
        return ["--name", PROVIDER_GUID, "--depex-push", PROVIDER_GUID, "--ui", "Hwm",
                "--version", "1.0", "--pe32", self.efi, "--depex-output", self.path(depex),
                "--ui-output", self.path(ui), "-o", self.path(inf)]

    def pack(self, output):
        return ["pack", "--name", PROVIDER_GUID, "--depex-push", PROVIDER_GUID, "--ui", "Hwm",
                "--pe32", self.efi, "-o", output]

    def test_outputs_that_name_an_input_or_each_other_are_refused(self):
        os.link(self.efi, self.path("hard.efi"))
        os.symlink("provider.ffs", self.path("link.ffs"))
        cases = [
            ("hwminf.py", "--depex-output names --pe32", self.inf(depex="HwmProvider.efi"),
             "--depex-output " + self.efi + " names the same file as the --pe32 input"),
            ("hwminf.py", "--ui-output a hard link of --pe32", self.inf(ui="hard.efi"),
             "names the same file as the --pe32 input"),
            ("hwminf.py", "-o names --depex-output", self.inf(inf="m.depex"),
             "names the same file as the -o output"),
            ("hwmffs.py", "pack -o names --pe32", self.pack(self.efi),
             "names the same file as the --pe32 input"),
            ("hwmffs.py", "volume -o a symbolic link to an input",
             ["volume", self.ffs, "-o", self.path("link.ffs")], "the FILE input"),
            ("hwmfv.py", "insert -o names a FILE.ffs",
             ["insert", self.image, self.ffs, "--fv", NAME, "-o", self.ffs], "the FILE.ffs input"),
        ]
        before = self.listing()
        for tool, label, arguments, message in cases:
            self.assert_cases(tool, [(label, arguments, 2, message)])
            self.assertEqual(self.listing(), before, label)

    def test_a_target_locked_by_another_tool_is_not_written(self):
        for tool, arguments, target in (
                ("hwmfv.py", ["insert", self.image, self.ffs, "--fv", NAME, "-o", self.image],
                 self.image),
                ("hwmffs.py", self.pack(self.path("out.ffs", b"old")), self.path("out.ffs"))):
            with self.subTest(tool), open(target, "rb") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                before = self.listing()
                self.assert_cases(tool, [("locked", arguments, 5, "another tool is writing it")])
                self.assertEqual(self.listing(), before)

    def test_a_target_changed_before_the_rename_is_not_replaced(self):
        """A writer that takes no lock changes the image while the insert checks its output."""

        def in_place(path):
            with open(path, "r+b") as stream:
                stream.write(b"\xaa")

        def by_rename(path):
            os.replace(fx.write(path + ".new", b"another tool's image"), path)

        for label, change in (("rewritten in place", in_place), ("replaced", by_rename)):
            with self.subTest(label):
                image = self.path("image.fd", fx.volume(NAME, [], 0x10000))
                original = hwmfv.check_output

                def check_output(*arguments):
                    change(image)
                    return original(*arguments)

                with mock.patch.object(hwmfv, "check_output", check_output), \
                        mock.patch("sys.stderr") as stderr:
                    status = fv.run("hwmfv", hwmfv.main,
                                    ["insert", image, self.ffs, "--fv", NAME, "-o", image])
                printed = "".join(call.args[0] for call in stderr.write.call_args_list)
                self.assertEqual(status, fv.EXIT_OUTPUT, printed)
                self.assertIn("changed while the output was written", printed)
                changed = fx.read(image)
                self.assertTrue(changed.startswith(b"\xaa") or changed == b"another tool's image")
                self.assertEqual(sorted(os.listdir(self.folder.name)),
                                 ["HwmProvider.efi", "image.fd", "provider.ffs"])

    def test_concurrent_inserts_lose_no_file(self):
        """Two inserts into one image at once: each either goes in or fails with status 5."""
        names = ["0F0F0F0F-0000-0000-0000-00000000000" + digit for digit in "12"]
        files = [self.path(f"{index}.ffs", fx.raw_file(name, 0x40000))
                 for index, name in enumerate(names)]
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                image = self.path("image.fd", fx.volume(NAME, [], 0x100000))
                runs = [subprocess.Popen([sys.executable, os.path.join(fx.TOOLS, "hwmfv.py"),
                                          "insert", image, path, "--fv", NAME, "-o", image],
                                         stderr=subprocess.PIPE, text=True) for path in files]
                statuses = [run.wait(timeout=CASE_SECONDS) for run in runs]
                errors = [run.stderr.read() for run in runs]
                for run in runs:
                    run.stderr.close()
                present = {str(volume.file_name(index)).upper()
                           for volume in fv.walk(fx.read(image))
                           for index in range(volume.file_count())}
                for name, status, error in zip(names, statuses, errors):
                    self.assertIn(status, (0, 5), error)
                    self.assertEqual(name in present, status == 0, error)
                    if status == 5:
                        self.assertEqual(error.count("\n"), 1, error)
                self.assertIn(0, statuses)

    def test_signals_end_a_tool_and_remove_its_temporary_file(self):
        cases = [
            ("hwmfv", "SIGTERM", ["insert", self.image, self.ffs, "--fv", NAME, "-o", self.image],
             "interrupted by SIGTERM"),
            ("hwmfv", "SIGHUP", ["insert", self.image, self.ffs, "--fv", NAME, "-o", self.image],
             "interrupted by SIGHUP"),
            ("hwmfv", "SIGINT", ["insert", self.image, self.ffs, "--fv", NAME, "-o", self.image],
             "interrupted"),
            ("hwmffs", "SIGTERM", self.pack(self.path("out.ffs")), "interrupted by SIGTERM"),
            ("hwminf", "SIGTERM", self.inf(), "interrupted by SIGTERM"),
        ]
        before = self.listing()
        for tool, name, arguments, message in cases:
            with self.subTest(f"{tool} {name}"):
                run = subprocess.run([sys.executable, "-c", SIGNAL_DRIVER, fx.TOOLS, tool, name,
                                      *arguments], capture_output=True, text=True,
                                     timeout=CASE_SECONDS)
                self.assertEqual((run.returncode, run.stderr), (7, f"{tool}: {message}\n"))
                self.assertEqual(self.listing(), before)

    def test_output_is_synced_with_the_target_mode_and_read_back(self):
        data = bytes(range(256)) * 16
        umask = os.umask(0o027)
        os.umask(umask)
        for label, mode in (("new file", None), ("target 0640", 0o640), ("target 0604", 0o604)):
            with self.subTest(label):
                path = self.path("out.bin")
                if mode is None:
                    if os.path.exists(path):
                        os.remove(path)
                else:
                    fx.write(path, b"old")
                    os.chmod(path, mode)
                synced = []
                sync = os.fsync

                def record(descriptor):
                    status = os.fstat(descriptor)
                    synced.append((status.st_ino, stat.S_IMODE(status.st_mode), status.st_size))
                    sync(descriptor)

                os.umask(0o027)
                try:
                    with mock.patch.object(os, "fsync", record):
                        fv.write_output(path, data)
                finally:
                    os.umask(umask)
                final = os.stat(path)
                wanted = 0o640 if mode is None else mode
                self.assertEqual(stat.S_IMODE(final.st_mode), wanted)
                self.assertIn((final.st_ino, wanted, len(data)), synced,
                              "the output was not synced, with its mode, before the rename")
                self.assertEqual(fx.read(path), data)
        # A write that loses its last byte on the way to the disk fails the read-back.
        fx.write(path, b"old")
        with mock.patch.object(os, "fsync", lambda descriptor: os.ftruncate(descriptor, 1)):
            with self.assertRaisesRegex(fv.OutputError, "read back differs"):
                fv.write_output(path, data)
        self.assertEqual(fx.read(path), b"old")
        self.assertEqual(sorted(os.listdir(self.folder.name)),
                         ["HwmProvider.efi", "image.fd", "out.bin", "provider.ffs"])

if __name__ == "__main__":
    unittest.main()
