#!/usr/bin/env python3
"""Runs a command and exits with its status, or with status 1 and a line on
standard error when its resident memory at its peak went above a bound.

The bound of a build whose AddressSanitizer cannot start under an
address-space limit (ulimit -v): it is checked on what the process held.

Usage: within-resident-bound.py KIB COMMAND [ARGUMENT...]
"""
import resource
import subprocess
import sys


def main(argv):
    if len(argv) < 3 or not argv[1].isdigit():
        sys.stderr.write("usage: within-resident-bound.py KIB COMMAND [ARGUMENT...]\n")
        return 2
    bound = int(argv[1])
    status = subprocess.call(argv[2:])
    # ru_maxrss of the children is in KiB on Linux.
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    if peak > bound:
        sys.stderr.write(f"within-resident-bound.py: {argv[2]} held {peak} KiB at its peak, "
                         f"above the bound of {bound} KiB\n")
        return 1
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
