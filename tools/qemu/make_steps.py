#!/usr/bin/env python3
"""Compiles a scenario's steps into the test host PEIM's step table (C++ source).

The scenario must start with one "load" (the PEI core's dispatch of the provider) and may then
hold "init", "read", "write" and "call" steps: those a host can make on a real machine. Exit
status: 0 written, 2 a scenario this host cannot run.
"""

import argparse
import json
import sys

ACTIONS = {"init": "HwmTestInit", "read": "HwmTestRead", "write": "HwmTestWrite",
           "call": "HwmTestCall"}
FIELDS = {"init": set(), "read": {"id", "value", "scale"}, "write": {"id", "value", "scale"},
          "call": {"slot", "id", "value", "scale"}}
RANGES = {"id": (-2**31, 2**32 - 1), "value": (0, 2**64 - 1), "scale": (0, 2**32 - 1),
          "slot": (0, 6)}


class Refused(Exception):
    pass


def number(value, where):
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise Refused(f"{where}: not a number")
    if isinstance(value, int):
        return value
    try:
        return int(value, 16) if value[:2] in ("0x", "0X") else int(value, 10)
    except ValueError:
        raise Refused(f"{where}: {value!r} is not a number")


def steps_of(scenario):
    steps = scenario.get("steps")
    if not isinstance(steps, list) or not steps or steps[0] != {"do": "load"}:
        raise Refused("steps: the first step must be a plain load")
    rows = []
    for index, step in enumerate(steps[1:], start=1):
        action = step.get("do")
        if action not in ACTIONS:
            raise Refused(f"steps[{index}]: {action!r} cannot run on QEMU "
                          f"(only load first, then {', '.join(ACTIONS)})")
        extra = set(step) - {"do"} - FIELDS[action]
        if extra:
            raise Refused(f"steps[{index}]: unknown field {sorted(extra)[0]!r}")
        values = {}
        for field in ("slot", "id", "value", "scale"):
            values[field] = number(step.get(field, 0), f"steps[{index}].{field}")
            low, high = RANGES[field]
            if not low <= values[field] <= high:
                raise Refused(f"steps[{index}].{field}: {values[field]} is out of range")
        if action in ("read", "write") and "id" not in step:
            raise Refused(f"steps[{index}]: missing field 'id'")
        if action == "write" and "value" not in step:
            raise Refused(f"steps[{index}]: missing field 'value'")
        if action == "call" and "slot" not in step:
            raise Refused(f"steps[{index}]: missing field 'slot'")
        sensor = values["id"] - 2**32 if values["id"] >= 2**31 else values["id"]
        rows.append(f"    {{{index}, {ACTIONS[action]}, {values['slot']}, {sensor}, "
                    f"0x{values['value']:X}ULL, 0x{values['scale']:X}u}},")
    return rows


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)
    try:
        with open(args.scenario) as stream:
            rows = steps_of(json.load(stream))
    except (OSError, ValueError, Refused) as error:
        print(f"make_steps: {args.scenario}: {error}", file=sys.stderr)
        return 2
    text = ("// Generated from " + args.scenario.rsplit("/", 1)[-1] + " by make_steps.py.\n"
            "#include \"HwmTestHost.h\"\n\n"
            "CONST HWM_TEST_STEP mHwmTestSteps[] = {\n" + "\n".join(rows) + "\n};\n"
            f"CONST UINT32 mHwmTestStepCount = {len(rows)};\n")
    with open(args.output, "w") as stream:
        stream.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
