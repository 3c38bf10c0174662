#!/usr/bin/env python3
"""Compiles a scenario's steps into the test host PEIM's step table (C++ source).

The input is what `hwmsim run --steps-json SCENARIO` prints, so the steps are read by hwmsim's
own rules. The scenario must start with one "load" (the PEI core's dispatch of the provider) and
may then hold "init", "read", "write" and "call" steps: those a host can make on a real machine.
The table carries a digest of the steps, which the test host reports first, so that the runner
can tell a host built from other steps. Exit status: 0 written, 2 input this host cannot run.
"""

import argparse
import hashlib
import json
import os
import stat
import sys

# As hwmsim's bound on a scenario file.
MAX_INPUT_BYTES = 64 << 20
ACTIONS = {"init": "HwmTestInit", "read": "HwmTestRead", "write": "HwmTestWrite",
           "call": "HwmTestCall"}
RANGES = {"slot": (0, 6), "id": (-2**31, 2**31 - 1), "value": (0, 2**64 - 1),
          "scale": (0, 2**32 - 1)}


class Refused(Exception):
    pass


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


def source(steps, origin):
    table = rows(steps)
    lines = [f"    {{{index}, {action}, {slot}, {sensor}, 0x{value:X}ULL, 0x{scale:X}u}},"
             for index, action, slot, sensor, value, scale in table]
    if not lines:
        # C++ has no empty arrays: one unused row, and a count of 0.
        lines = ["    {0, HwmTestInit, 0, 0, 0, 0},"]
    return ("// Generated from " + origin + " by make_steps.py.\n"
            "#include \"HwmTestHost.h\"\n\n"
            "CONST HWM_TEST_STEP mHwmTestSteps[] = {\n" + "\n".join(lines) + "\n};\n"
            f"CONST UINT32 mHwmTestStepCount = {len(table)};\n"
            f"CONST CHAR8 mHwmTestDigest[] = \"{digest(steps)}\";\n")


def write_checked(path, data):
    """Writes through a temporary file renamed into place, and reads it back."""
    part = f"{path}.{os.getpid()}.part"
    try:
        with open(part, "wb") as stream:
            stream.write(data)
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
    try:
        data = read_regular(args.steps_json, "steps file")
        try:
            document = json.loads(data)
            if not isinstance(document, dict):
                raise Refused("not the output of hwmsim run --steps-json")
            text = source(document.get("steps"), os.path.basename(args.steps_json))
        except (ValueError, Refused) as error:
            raise Refused(f"{args.steps_json}: {error}")
        write_checked(args.output, text.encode())
    except Refused as error:
        print(f"make_steps: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"make_steps: {args.output}: {error.strerror}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
