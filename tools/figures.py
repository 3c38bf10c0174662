#!/usr/bin/env python3
"""Checks or rewrites the build figures that the documents quote.

A document quotes a figure as <!--fig:NAME-->VALUE, VALUE written with thousands separators.
A figures file (figures.txt of a build) holds "NAME VALUE" lines. check fails, one line each,
on every quote whose value differs from its figures file, and on quotes of a name that no
given file has while a file has others of its group (the part before the first dot);
update rewrites those values in place.

  tools/figures.py check build/firmware/figures.txt
  tools/figures.py update build/firmware/figures.txt     # after a change moved the figures
Exit status: 0 all quotes agree (or were rewritten), 1 a quote differs, 2 bad input, 5 a
document could not be rewritten (it is left as it was).
"""

import argparse
import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCUMENTS = ("README.md", "bench/README.md", "image/README.md", "fuzz/README.md", "docs/*.md")
QUOTE = re.compile(r"<!--fig:([\w.]+)-->([0-9][0-9,]*)")


def refuse(message):
    print(f"figures: {message}", file=sys.stderr)
    sys.exit(2)


def read_figures(paths):
    figures = {}
    for path in paths:
        try:
            with open(path) as stream:
                for number, line in enumerate(stream, 1):
                    words = line.split()
                    if len(words) != 2 or not words[1].isdigit():
                        refuse(f"{path}:{number}: not a 'name value' line")
                    figures[words[0]] = int(words[1])
        except OSError as error:
            refuse(f"{path}: {error.strerror}")
    return figures


def documents(root):
    for pattern in DOCUMENTS:
        yield from sorted(glob.glob(os.path.join(root, pattern)))


def rewrite(path, text):
    """Writes `text` beside `path`, reads it back and renames it over `path`."""
    temporary = path + ".tmp"
    try:
        with open(temporary, "w") as stream:
            stream.write(text)
        with open(temporary) as stream:
            if stream.read() != text:
                raise OSError(0, "the rewritten text did not read back")
        os.replace(temporary, path)
    except OSError as error:
        if os.path.exists(temporary):
            os.remove(temporary)
        print(f"figures: cannot rewrite {path}: {error.strerror}", file=sys.stderr)
        sys.exit(5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=("check", "update"))
    parser.add_argument("figures", nargs="+", help="figures.txt of a build")
    parser.add_argument("--root", default=ROOT, help="the tree whose documents quote the figures")
    args = parser.parse_args()
    figures = read_figures(args.figures)
    groups = {name.split(".", 1)[0] for name in figures}
    problems, quoted = [], 0
    root = args.root
    for path in documents(root):
        try:
            with open(path) as stream:
                text = stream.read()
        except OSError as error:
            refuse(f"{path}: {error.strerror}")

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
    for problem in problems:
        print(f"figures: {problem}", file=sys.stderr)
    if problems:
        if args.action == "check":
            print("figures: rewrite them with tools/figures.py update " + " ".join(args.figures),
                  file=sys.stderr)
        sys.exit(1)
    print(f"{quoted} quoted figures {'agree' if args.action == 'check' else 'up to date'}")


if __name__ == "__main__":
    main()
