"""tools/figures.py fed known differences: a quote that differs, a name the build lacks, and
the rewrite that makes a tree agree again."""

import os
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
        with open(path, "w") as stream:
            stream.write(text)
        return path

    def run_tool(self, action):
        return subprocess.run([sys.executable, FIGURES, action, self.figures, "--root", self.root],
                              capture_output=True, text=True)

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

    def test_bad_figures_file_is_one_line(self):
        with open(self.figures, "w") as stream:
            stream.write("image.bytes twenty\n")
        run = self.run_tool("check")
        self.assertEqual(run.returncode, 2)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)


if __name__ == "__main__":
    unittest.main()
