"""tools/figures.py fed known differences: a quote that differs, a name the build lacks, and
the rewrite that makes a tree agree again."""

import os
import resource
import stat
import subprocess
import sys
import tempfile
import unittest

FIGURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                       "figures.py")


class FiguresTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.root = self.scratch.name
        os.mkdir(os.path.join(self.root, "docs"))
        self.figures = os.path.join(self.root, "figures.txt")
        with open(self.figures, "w") as stream:
            stream.write("image.bytes 20640\nimage.lzma 8219\n")

    def tearDown(self):
        self.scratch.cleanup()

    def document(self, text):
        path = os.path.join(self.root, "docs", "a.md")
        with open(path, "wb") as stream:
            stream.write(text.encode("utf-8") if isinstance(text, str) else text)
        return path

    def read(self, path):
        with open(path, "rb") as stream:
            return stream.read()

    def run_tool(self, action, **options):
        return subprocess.run([sys.executable, FIGURES, action, self.figures, "--root", self.root],
                              capture_output=True, text=True, timeout=60, **options)

    def test_each_difference_is_named_and_fails(self):
        cases = [
            ("a changed value", "<!--fig:image.bytes-->20,641", 1,
             "docs/a.md: image.bytes is quoted as 20,641, the build says 20,640"),
            ("a value without separators", "<!--fig:image.lzma-->8219", 1,
             "docs/a.md: image.lzma is quoted as 8219, the build says 8,219"),
            ("a name the build does not have", "<!--fig:image.nothing-->1", 1,
             "docs/a.md: image.nothing: no such figure"),
            ("agreeing quotes", "<!--fig:image.bytes-->20,640 and <!--fig:image.lzma-->8,219", 0,
             ""),
            ("agreeing quote followed by a comma", "<!--fig:image.bytes-->20,640, and", 0, ""),
            ("a value whose groups run on", "<!--fig:image.bytes-->20,6401", 1,
             "image.bytes is quoted as 20,6401, the build says 20,640"),
        ]
        for name, text, status, message in cases:
            with self.subTest(name):
                self.document(text)
                run = self.run_tool("check")
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(message, run.stderr)

    def test_update_rewrites_the_quotes_and_check_then_agrees(self):
        path = self.document("size <!--fig:image.bytes-->1 and text around it\n")
        self.assertEqual(self.run_tool("update").returncode, 0)
        with open(path) as stream:
            self.assertEqual(stream.read(), "size <!--fig:image.bytes-->20,640 and text around it\n")
        self.assertEqual(self.run_tool("check").returncode, 0)
        self.assertEqual(os.listdir(os.path.join(self.root, "docs")), ["a.md"])

    def test_update_keeps_what_surrounds_the_quotes(self):
        cases = [
            ("a comma after the value", b"size <!--fig:image.bytes-->1, then more\n",
             b"size <!--fig:image.bytes-->20,640, then more\n"),
            ("CR LF line ends", b"a\r\n<!--fig:image.bytes-->20,641\r\nb\r\n",
             b"a\r\n<!--fig:image.bytes-->20,640\r\nb\r\n"),
            ("UTF-8 around the quote", "\u00b2 <!--fig:image.lzma-->8 \u2014\n".encode("utf-8"),
             "\u00b2 <!--fig:image.lzma-->8,219 \u2014\n".encode("utf-8")),
        ]
        for name, text, rewritten in cases:
            with self.subTest(name):
                path = self.document(text)
                os.chmod(path, 0o640)
                run = self.run_tool("update")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.read(path), rewritten)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)

    def test_bad_input_is_one_line(self):
        cases = [
            ("a word for a value", "figures", b"image.bytes twenty\n"),
            ("a superscript digit", "figures", "image.bytes \u00b2\n".encode("utf-8")),
            ("three words", "figures", b"image.bytes 20640 bytes\n"),
            ("a Latin-1 figures file", "figures", b"image.bytes 20640 \xe9\n"),
            ("a Latin-1 document", "document", b"caf\xe9 <!--fig:image.bytes-->20,640\n"),
        ]
        for name, where, data in cases:
            with self.subTest(name):
                self.document("<!--fig:image.bytes-->20,640\n")
                with open(self.figures, "wb") as stream:
                    stream.write(b"image.bytes 20640\n" if where == "document" else data)
                if where == "document":
                    self.document(data)
                run = self.run_tool("check")
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertNotIn("Traceback", run.stderr)

    def test_a_rewrite_that_fails_leaves_the_document(self):
        """The file-size limit stops the rewrite after 16 KiB of the 64 KiB document."""
        text = "<!--fig:image.bytes-->1\n" + "x" * (64 << 10) + "\n"
        path = self.document(text)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (16 << 10, 16 << 10))

        run = self.run_tool("update", preexec_fn=limit)
        self.assertEqual(run.returncode, 5, run.stderr)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertEqual(self.read(path), text.encode("utf-8"))
        self.assertEqual(os.listdir(os.path.join(self.root, "docs")), ["a.md"])

    def test_signals_end_an_update_and_remove_its_temporary_file(self):
        driver = ("import os, runpy, signal, sys\n"
                  "number = getattr(signal, sys.argv[1])\n"
                  "sys.argv = sys.argv[2:]\n"
                  "signal.signal(number, signal.SIG_DFL)\n"
                  "sync = os.fsync\n"
                  "def interrupted(descriptor):\n"
                  "    os.kill(os.getpid(), number)\n"
                  "    sync(descriptor)\n"
                  "os.fsync = interrupted\n"
                  "runpy.run_path(sys.argv[0], run_name='__main__')\n")
        for name in ("SIGTERM", "SIGHUP"):
            with self.subTest(name):
                path = self.document("<!--fig:image.bytes-->1\n")
                run = subprocess.run([sys.executable, "-c", driver, name, FIGURES, "update",
                                      self.figures, "--root", self.root], capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual((run.returncode, run.stderr),
                                 (7, f"figures: interrupted by {name}\n"))
                self.assertEqual(self.read(path), b"<!--fig:image.bytes-->1\n")
                self.assertEqual(os.listdir(os.path.join(self.root, "docs")), ["a.md"])


if __name__ == "__main__":
    unittest.main()
