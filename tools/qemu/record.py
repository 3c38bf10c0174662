#!/usr/bin/env python3
"""Records the boot that the host build's test qemu_runner replays, from the current builds.

  record.py [--host-build DIR] [--firmware-build DIR] [--output DIR]

Builds the firmware build (when it is a configured build folder), boots tests/qemu/recorded.json
on the ia32 OVMF form with `run.py --keep`, which must find it equal to hwmsim, and writes into
the output folder (default tests/qemu):
  recorded-ia32.qemu-trace.gz   the lines of QEMU's trace that the runner reads (the debug
                                console and the device ports), each region's host address
                                written as 0x0 so that a recording of the same boot is the same
  recorded-ia32.mmio.gz, recorded-ia32.port_window.gz   the windows' backing files after it
Each is written through a temporary file and read back, and named UPDATED when it changed.
`cmake --build build/host --target update_golden` runs it; without QEMU or a firmware build it
says so and writes nothing.

Exit status: 0 recorded (or skipped, with the reason), 1 the boot differs from hwmsim or failed,
2 bad input, 128 + N ended by signal N (SIGINT, SIGTERM, SIGHUP).
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import make_steps  # noqa: E402
import output  # noqa: E402
import run as runner  # noqa: E402
from make_steps import Refused  # noqa: E402

SCENARIO = os.path.join(ROOT, "tests", "qemu", "recorded.json")
FORM = "ia32"
REGION = re.compile(r" mr 0x[0-9a-f]+ ")


def kept_lines(trace_log, machine):
    """The lines of QEMU's trace that the runner reads, in order, regions' addresses cleared."""
    bases = list(machine["bases"].values())
    with open(trace_log, errors="replace") as stream:
        for line in stream:
            match = runner.IO_LINE.match(line)
            if match:
                kind, address, _, size, _ = match.groups()
                address = int(address, 16)
                if (address == runner.DEBUG_CONSOLE and kind == "write") or \
                        (address in machine["ports"] and size == "1"):
                    yield REGION.sub(" mr 0x0 ", line, count=1)
                continue
            match = runner.INVALID_LINE.match(line)
            if match and any(0 <= int(match.group(2), 16) - base < machine["window_bytes"]
                             for base in bases):
                yield line


def store(path, data):
    """Writes a gzip file of data (no time stamp) unless it holds data already; whether written."""
    try:
        with gzip.open(path) as stream:
            if stream.read() == data:
                return False
    except (OSError, EOFError):
        pass
    output.write(path, gzip.compress(data, mtime=0))
    return True


def record(args):
    if not all(shutil.which(runner.OVMF[FORM][part]) or os.path.isfile(runner.OVMF[FORM][part])
               for part in ("qemu", "code")):
        print(f"record.py: SKIPPED the recording: {runner.OVMF[FORM]['qemu']} or "
              f"{runner.OVMF[FORM]['code']} is missing (tools/setup.sh installs them)")
        return 0
    if not os.path.isfile(os.path.join(args.firmware_build, "CMakeCache.txt")):
        print(f"record.py: SKIPPED the recording: {args.firmware_build} is no firmware build "
              f"(cmake --preset firmware, then run this again)")
        return 0
    build = subprocess.run(["cmake", "--build", args.firmware_build], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    if build.returncode != 0:
        lines = build.stdout.strip().splitlines()
        raise Refused(f"the firmware build failed: {lines[-1] if lines else build.returncode}")
    hwmsim = os.path.join(args.host_build, "bin", "hwmsim")
    with tempfile.TemporaryDirectory(prefix="record-", dir=args.firmware_build) as work:
        boot = subprocess.run([sys.executable, os.path.join(HERE, "run.py"), SCENARIO, "--ovmf",
                               FORM, "--keep", "--work", work, "--hwmsim", hwmsim,
                               "--firmware-build", args.firmware_build],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if boot.returncode != 0:
            print(f"record.py: not recorded, the boot gave exit status {boot.returncode}:\n"
                  f"{boot.stdout.strip()}", file=sys.stderr)
            return 1
        machine = runner.machine_of(runner.read_scenario(hwmsim, SCENARIO))
        base = os.path.join(work, f"recorded-{FORM}")
        files = {"qemu-trace": "".join(kept_lines(base + ".qemu-trace", machine)).encode()}
        for space in machine["bases"]:
            files[space] = make_steps.read_regular(f"{base}.{space}", "window file")
    for suffix, data in files.items():
        path = os.path.join(args.output, f"recorded-{FORM}.{suffix}.gz")
        print(f"{'UPDATED' if store(path, data) else 'unchanged'} {os.path.relpath(path, ROOT)}")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="record.py", description=__doc__.splitlines()[0],
                                     epilog="Exit status: 0 recorded or skipped, 1 the boot "
                                            "failed or differs, 2 bad input, 128+N signal N.")
    parser.add_argument("--host-build", default=os.path.join(ROOT, "build", "host"))
    parser.add_argument("--firmware-build", default=os.path.join(ROOT, "build", "firmware"))
    parser.add_argument("--output", default=os.path.join(ROOT, "tests", "qemu"))
    args = parser.parse_args(argv)
    args.firmware_build = os.path.abspath(args.firmware_build)
    with output.signals_interrupt():
        try:
            return record(args)
        except (OSError, Refused) as error:
            print(f"record.py: {make_steps.one_line(error)}", file=sys.stderr)
            return 2
        except KeyboardInterrupt as interrupted:
            return output.report_interrupt("record.py", interrupted)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
