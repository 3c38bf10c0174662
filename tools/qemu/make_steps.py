#!/usr/bin/env python3
"""Compiles a scenario's steps into the test host PEIM's step table (C++ source).

The input is what `hwmsim run --steps-json SCENARIO` prints, so the steps are read by hwmsim's
own rules. The scenario must start with one "load" (the PEI core's dispatch of the provider) and
may then hold "init", "read", "write" and "call" steps: those a host can make on a real machine.
The table carries a digest of the steps, which the test host reports first, so that the runner
can tell a host built from other steps; nothing of the input's text but its numbers reaches the
source. Exit status: 0 written, 2 input this host cannot run (or JSON nested deeper than
MAX_NESTING levels), 128 + N ended by signal N (SIGINT, SIGTERM, SIGHUP), the output not written.
"""

import argparse
import contextlib
import hashlib
import json
import os
import re
import signal
import stat
import sys

# As hwmsim's bound on a scenario file.
MAX_INPUT_BYTES = 64 << 20
# As hwmsim's bound on nesting.
MAX_NESTING = 64
ACTIONS = {"init": "HwmTestInit", "read": "HwmTestRead", "write": "HwmTestWrite",
           "call": "HwmTestCall"}
RANGES = {"slot": (0, 6), "id": (-2**31, 2**31 - 1), "value": (0, 2**64 - 1),
          "scale": (0, 2**32 - 1)}


class Refused(Exception):
    pass


class Interrupted(BaseException):
    """A signal that ends the tool as Ctrl-C does: what is being written is removed."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


@contextlib.contextmanager
def signals_interrupt():
    """SIGINT, SIGTERM and SIGHUP raise Interrupted while the block runs."""
    def handler(signum, _):
        raise Interrupted(signum)
    ended = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    previous = {signum: signal.signal(signum, handler) for signum in ended}
    try:
        yield
    finally:
        for signum, action in previous.items():
            signal.signal(signum, action)


def one_line(error):
    """An error's text on one line."""
    return " ".join(str(error).split())


def nesting(text):
    """The deepest nesting of arrays and objects in JSON text, strings skipped."""
    depth = deepest = 0
    for match in re.finditer(r'"(?:[^"\\]|\\.)*"|[\[{]|[\]}]', text):
        bracket = match.group()
        if bracket in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif bracket in "]}":
            depth -= 1
    return deepest


def read_json(data, what):
    """JSON text, refused when it is malformed or nested deeper than MAX_NESTING."""
    text = data.decode(errors="replace") if isinstance(data, bytes) else data
    if nesting(text) > MAX_NESTING:
        raise Refused(f"the {what} is nested deeper than {MAX_NESTING} levels")
    try:
        return json.loads(text)
    except ValueError as error:
        raise Refused(f"the {what} is not JSON: {error}")


def read_regular(path, what):
    """The bytes of a regular file of at most MAX_INPUT_BYTES, its type checked before opening."""
    try:
        info = os.stat(path)
    except OSError as error:
        raise Refused(f"{path}: {error.strerror}")
    if not stat.S_ISREG(info.st_mode):
        raise Refused(f"{path}: the {what} is not a regular file")
    if info.st_size > MAX_INPUT_BYTES:
        raise Refused(f"{path}: the {what} is larger than {MAX_INPUT_BYTES >> 20} MiB")
    try:
        with open(path, "rb") as stream:
            data = stream.read(MAX_INPUT_BYTES + 1)
    except OSError as error:
        raise Refused(f"{path}: {error.strerror}")
    if len(data) > MAX_INPUT_BYTES:
        raise Refused(f"{path}: the {what} is larger than {MAX_INPUT_BYTES >> 20} MiB")
    return data


def digest(steps):
    """The digest of the steps as hwmsim printed them: the host's and the runner's alike."""
    text = json.dumps(steps, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode()).hexdigest()


def rows(steps):
    """The table rows (step, action, slot, id, value, scale) of the steps after the load."""
    if not isinstance(steps, list) or not steps or steps[0] != {"do": "load"}:
        raise Refused("steps[0]: the first step must be a load (the PEI core's dispatch)")
    table = []
    for index, step in enumerate(steps[1:], start=1):
        action = step.get("do") if isinstance(step, dict) else None
        if action not in ACTIONS:
            raise Refused(f"steps[{index}] ({action}): cannot run on QEMU: after the one load "
                          f"the test host makes only {', '.join(ACTIONS)} steps")
        values = []
        for field, (low, high) in RANGES.items():
            # hwmsim gives an init no fields.
            value = step.get(field, 0 if action == "init" else None)
            if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
                raise Refused(f"steps[{index}] ({action}).{field}: {value!r} is not a number "
                              f"from {low} to {high}")
            values.append(value)
        table.append((index, ACTIONS[action], *values))
    return table


def source(steps):
    """The step table's C++ source: numbers from the steps, and their digest in hex."""
    table = rows(steps)
    lines = [f"    {{{index}, {action}, {slot}, {sensor}, 0x{value:X}ULL, 0x{scale:X}u}},"
             for index, action, slot, sensor, value, scale in table]
    if not lines:
        # C++ has no empty arrays: one unused row, and a count of 0.
        lines = ["    {0, HwmTestInit, 0, 0, 0, 0},"]
    return ("// Generated by make_steps.py.\n"
            "#include \"HwmTestHost.h\"\n\n"
            "CONST HWM_TEST_STEP mHwmTestSteps[] = {\n" + "\n".join(lines) + "\n};\n"
            f"CONST UINT32 mHwmTestStepCount = {len(table)};\n"
            f"CONST CHAR8 mHwmTestDigest[] = \"{digest(steps)}\";\n")


def write_checked(path, data):
    """Writes through a temporary file, flushed to the disk, read back and renamed into place."""
    part = f"{path}.{os.getpid()}.part"
    try:
        with open(part, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        with open(part, "rb") as stream:
            if stream.read() != data:
                raise OSError(f"{part}: read back differs from what was written")
        os.replace(part, path)
    finally:
        if os.path.exists(part):
            os.remove(part)


def main(argv):
    parser = argparse.ArgumentParser(
        prog="make_steps.py", description=__doc__.splitlines()[0],
        epilog="Exit status: 0 written, 2 input the test host cannot run.")
    parser.add_argument("steps_json", metavar="STEPS.json",
                        help="the output of hwmsim run --steps-json SCENARIO")
    parser.add_argument("-o", "--output", required=True, metavar="STEPS.cpp")
    args = parser.parse_args(argv)
    with signals_interrupt():
        try:
            data = read_regular(args.steps_json, "steps file")
            try:
                document = read_json(data, "steps file")
                if not isinstance(document, dict):
                    raise Refused("not the output of hwmsim run --steps-json")
                text = source(document.get("steps"))
            except Refused as error:
                raise Refused(f"{args.steps_json}: {error}")
            write_checked(args.output, text.encode())
        except Refused as error:
            print(f"make_steps: {one_line(error)}", file=sys.stderr)
            return 2
        except OSError as error:
            print(f"make_steps: {args.output}: {error.strerror}", file=sys.stderr)
            return 2
        except Interrupted as interrupted:
            print(f"make_steps: interrupted by {signal.Signals(interrupted.signum).name}",
                  file=sys.stderr)
            return 128 + interrupted.signum
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
