"""tools/output.py, the output writer and signal handling of the firmware-file tools, figures.py
and the QEMU tools: an output reaches the disk with the target's mode before it is renamed into
place, a write that fails or is ended by a signal leaves the target as it was and no temporary
file behind, and a signal ignored when a tool starts stays ignored."""

import contextlib
import os
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import output  # noqa: E402

# Writes argv[2] over argv[1] in the signal handling a tool has, sending itself the signal
# argv[3] while the temporary file is synced; prints how it ended.
SIGNAL_DRIVER = """
import os, signal, sys
sys.path.insert(0, sys.argv[4])
import output
number = getattr(signal, sys.argv[3])
sync = os.fsync
def interrupted_sync(descriptor):
    os.kill(os.getpid(), number)
    sync(descriptor)
os.fsync = interrupted_sync
try:
    with output.signals_interrupt():
        output.write(sys.argv[1], sys.argv[2].encode())
    print("written")
except KeyboardInterrupt as error:
    print("interrupted by", signal.Signals(output.signal_number(error)).name)
"""


class WriteTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = self.scratch.name
        self.target = os.path.join(self.folder, "out")

    def tearDown(self):
        self.scratch.cleanup()

    def clear(self):
        for entry in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, entry))

    def put(self, path, data, mode=0o644):
        with open(path, "wb") as stream:
            stream.write(data)
        os.chmod(path, mode)

    def read(self, path):
        with open(path, "rb") as stream:
            return stream.read()

    def test_an_output_is_synced_with_the_target_mode_before_the_rename_and_the_folder_after(self):
        data = bytes(range(256)) * 16
        cases = (("new file, umask 027", None, "out", 0o640),
                 ("target 0604", 0o604, "out", 0o604),
                 ("symbolic link to a 0600 target", 0o600, "link", 0o600))
        for label, mode, name, wanted in cases:
            with self.subTest(label):
                self.clear()
                if mode is not None:
                    self.put(self.target, b"old", mode)
                os.symlink("out", os.path.join(self.folder, "link"))
                events, sync, rename = [], os.fsync, os.replace

                def record_sync(descriptor):
                    status = os.fstat(descriptor)
                    events.append(("folder" if stat.S_ISDIR(status.st_mode) else
                                   (status.st_ino, stat.S_IMODE(status.st_mode), status.st_size)))
                    sync(descriptor)

                def record_rename(source, target):
                    events.append("rename")
                    rename(source, target)

                umask = os.umask(0o027)
                try:
                    with mock.patch.object(os, "fsync", record_sync), \
                            mock.patch.object(os, "replace", record_rename):
                        output.write(os.path.join(self.folder, name), data)
                finally:
                    os.umask(umask)
                final = os.stat(self.target)
                self.assertEqual(stat.S_IMODE(final.st_mode), wanted)
                self.assertEqual(self.read(self.target), data)
                self.assertEqual(events, [(final.st_ino, wanted, len(data)), "rename", "folder"])
                self.assertTrue(os.path.islink(os.path.join(self.folder, "link")))
                self.assertEqual(sorted(os.listdir(self.folder)), ["link", "out"])

    def test_a_write_that_fails_leaves_the_target_and_no_temporary_file(self):
        """The read-back, a check, and the last look before the rename each stop the write."""
        class Refused(Exception):
            pass

        def refuse(*_):
            raise Refused("planted")

        lossy_disk = mock.patch.object(os, "fsync", lambda descriptor: os.ftruncate(descriptor, 1))
        cases = (("read back differs", {}, lossy_disk, output.WriteError,
                  "the file read back differs from what was written"),
                 ("check refuses", {"check": refuse}, contextlib.nullcontext(), Refused, "planted"),
                 ("before_rename refuses", {"before_rename": refuse}, contextlib.nullcontext(),
                  Refused, "planted"))
        for label, hooks, patch, error, message in cases:
            with self.subTest(label):
                self.put(self.target, b"before")
                with patch, self.assertRaisesRegex(error, message):
                    output.write(self.target, b"data", **hooks)
                self.assertEqual(self.read(self.target), b"before")
                self.assertEqual(os.listdir(self.folder), ["out"])

    def test_targets_that_cannot_be_written_are_refused_before_anything_is_made(self):
        os.mkdir(os.path.join(self.folder, "directory"))
        cases = (("missing folder", os.path.join(self.folder, "gone", "out"), "does not exist"),
                 ("a directory", os.path.join(self.folder, "directory"),
                  "is a directory, and outputs replace regular files only"),
                 ("a device", "/dev/null", "is a device"))
        for label, path, message in cases:
            with self.subTest(label):
                with self.assertRaises(output.WriteError) as raised:
                    output.write(path, b"data")
                self.assertIn(message, raised.exception.strerror)
                self.assertEqual(raised.exception.filename, path)
                self.assertEqual(os.listdir(self.folder), ["directory"])

    def test_a_signal_ends_the_write_unless_it_was_ignored_at_start(self):
        cases = ((signal.SIGTERM, signal.SIG_DFL, "interrupted by SIGTERM"),
                 (signal.SIGHUP, signal.SIG_DFL, "interrupted by SIGHUP"),
                 (signal.SIGINT, signal.SIG_DFL, "interrupted by SIGINT"),
                 (signal.SIGTERM, signal.SIG_IGN, "written"),
                 (signal.SIGINT, signal.SIG_IGN, "written"))
        for number, disposition, ending in cases:
            name = signal.Signals(number).name
            with self.subTest(f"{name} {'ignored' if disposition == signal.SIG_IGN else ''}"):
                self.clear()
                self.put(self.target, b"before")
                run = subprocess.run([sys.executable, "-c", SIGNAL_DRIVER, self.target, "after",
                                      name, TOOLS], capture_output=True, text=True, timeout=60,
                                     preexec_fn=lambda: signal.signal(number, disposition))
                self.assertEqual((run.stdout, run.stderr), (ending + "\n", ""))
                self.assertEqual(self.read(self.target),
                                 b"after" if ending == "written" else b"before")
                self.assertEqual(os.listdir(self.folder), ["out"])


if __name__ == "__main__":
    unittest.main()
