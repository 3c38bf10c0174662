#!/usr/bin/env python3
"""Checks or rewrites the build figures that the documents quote.

A document quotes a figure as <!--fig:NAME-->VALUE, VALUE written with thousands separators
(digits in groups joined by commas; a comma not followed by a digit ends the value). A figures
file (figures.txt of a build) holds "NAME VALUE" lines. check fails, one line each, on every
quote whose value differs from its figures file, and on quotes of a name that no given file has
while a file has others of its group (the part before the first dot); update rewrites those
values, keeping everything else of the document byte for byte (its line ends too). Documents
and figures files are UTF-8.

  tools/figures.py check build/firmware/figures.txt
  tools/figures.py update build/firmware/figures.txt     # after a change moved the figures
Exit status: 0 all quotes agree (or were rewritten), 1 a quote differs, 2 bad input (a file
that cannot be read, is not UTF-8, or is not "name value" lines), 5 a document could not be
rewritten (it is left as it was), 7 interrupted (Ctrl-C, SIGTERM, SIGHUP) or an internal error.
"""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import output  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCUMENTS = ("README.md", "bench/README.md", "image/README.md", "fuzz/README.md", "docs/*.md")
QUOTE = re.compile(r"<!--fig:([\w.]+)-->([0-9]+(?:,[0-9]+)*)")
FIGURE_LINE = re.compile(r"(\S+)[ \t]+([0-9]+)\s*")


class Refused(Exception):
    """Bad input: one line, exit status 2."""


class NotRewritten(Exception):
    """A document that could not be rewritten: one line, exit status 5."""


def read_text(path):
    """A file's text, decoded as UTF-8 with its line ends as they are."""
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except OSError as error:
        raise Refused(f"{path}: {error.strerror}") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Refused(f"{path}: is not UTF-8 text (byte {data[error.start]:#04x} at offset "
                      f"{error.start})") from None


def read_figures(paths):
    figures = {}
    for path in paths:
        for number, line in enumerate(read_text(path).splitlines(), 1):
            match = FIGURE_LINE.fullmatch(line)
            if not match:
                raise Refused(f"{path}:{number}: not a 'name value' line")
            figures[match.group(1)] = int(match.group(2))
    return figures


def documents(root):
    for pattern in DOCUMENTS:
        yield from sorted(glob.glob(os.path.join(root, pattern)))


def rewrite(path, text):
    """Writes text over path as output.write does; on any failure path is left as it was."""
    try:
        output.write(path, text.encode("utf-8"))
    except output.WriteError as error:
        raise NotRewritten(f"cannot rewrite {path}: {error.strerror}") from None


def compare(args):
    """The problems found, after rewriting the documents when updating, and the quote count."""
    figures = read_figures(args.figures)
    groups = {name.split(".", 1)[0] for name in figures}
    problems, quoted = [], 0
    root = args.root
    for path in documents(root):
        text = read_text(path)

        def replace(match):
            nonlocal quoted
            name, value = match.groups()
            if name not in figures:
                if name.split(".", 1)[0] in groups:
                    problems.append(f"{os.path.relpath(path, root)}: {name}: no such figure")
                return match.group(0)
            quoted += 1
            wanted = f"{figures[name]:,}"
            if value != wanted:
                problems.append(f"{os.path.relpath(path, root)}: {name} is quoted as {value}, "
                                f"the build says {wanted}")
            return f"<!--fig:{name}-->{wanted}"

        updated = QUOTE.sub(replace, text)
        if args.action == "update" and updated != text:
            rewrite(path, updated)
    if args.action == "update":
        problems = [problem for problem in problems if problem.endswith("no such figure")]
    return problems, quoted


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=("check", "update"))
    parser.add_argument("figures", nargs="+", help="figures.txt of a build")
    parser.add_argument("--root", default=ROOT, help="the tree whose documents quote the figures")
    args = parser.parse_args()
    try:
        with output.signals_interrupt():
            problems, quoted = compare(args)
    except Refused as error:
        print(f"figures: {error}", file=sys.stderr)
        return 2
    except NotRewritten as error:
        print(f"figures: {error}", file=sys.stderr)
        return 5
    except KeyboardInterrupt as error:
        print(f"figures: interrupted{f' by {error.args[0]}' if error.args else ''}",
              file=sys.stderr)
        return 7
    except Exception as error:  # noqa: BLE001 - the one top-level handler of the tool
        print(f"figures: internal error: {type(error).__name__}: {error}", file=sys.stderr)
        return 7
    for problem in problems:
        print(f"figures: {problem}", file=sys.stderr)
    if problems:
        if args.action == "check":
            print("figures: rewrite them with tools/figures.py update " + " ".join(args.figures),
                  file=sys.stderr)
        return 1
    print(f"{quoted} quoted figures {'agree' if args.action == 'check' else 'up to date'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
