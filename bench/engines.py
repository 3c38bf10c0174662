#!/usr/bin/env python3
"""Measures, side by side in one run, what a step costs the built-in provider
(64-bit and 32-bit builds), the native image engine (32-bit build) and the
emulated image engine (64-bit build), all on the firmware build's
HwmProvider.efi: whole `hwmsim` processes, output to /dev/null, the median of
five runs of each, on

- a scenario of 10,000 steps (the default board, load, init, then reads of
  ids 0 to 261 in turn), time per step;
- `read 15` on the 395 MHz slow board (tests/image/slow-board-395mhz.json: a
  handshake that is never ready, each of its 2,400 polls reading the TSC some
  7,900 times), the command's time.

Builds the host, host32 and firmware presets first (unless --no-build). Prints
the table of bench/README.md in Markdown, every figure quoted
(tools/figures.py); with --figures FILE also writes them as a figures file,
which the documents' quotes are checked against (bench/engines.txt is the
run they quote).

Usage: bench/engines.py [--runs N] [--figures FILE] [--no-build]
Exit status: 0 measured, 1 a command failed or the engines disagreed, 2 usage.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STEPS = 10_000
# Reads cycle through every id the host may name.
IDS = 262
SLOW_BOARD = os.path.join(ROOT, "tests", "image", "slow-board-395mhz.json")
SLOW_ID = 15
# The slow board's command: load, init and the read.
SLOW_STEPS = 3
IMAGE = os.path.join(ROOT, "build", "firmware", "HwmProvider.efi")
HWMSIM64 = os.path.join(ROOT, "build", "host", "bin", "hwmsim")
HWMSIM32 = os.path.join(ROOT, "build", "host32", "bin", "hwmsim")
# (figure name, column heading, hwmsim, options before the command)
ENGINES = (
    ("builtin", "built-in provider, 64-bit", HWMSIM64, []),
    ("builtin32", "built-in provider, 32-bit", HWMSIM32, []),
    ("native", "native engine, 32-bit", HWMSIM32, ["--image", IMAGE]),
    ("emulated", "emulated engine, 64-bit", HWMSIM64, ["--image", IMAGE, "--engine", "emulated"]),
)


class Failed(Exception):
    pass


def build():
    for preset in ("firmware", "host", "host32"):
        for command in (["cmake", "--preset", preset],
                        ["cmake", "--build", "--preset", preset, "-j4", "--target",
                         "hwm_firmware_files" if preset == "firmware" else "hwmsim"]):
            subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def write_scenario(path):
    steps = [{"do": "load"}, {"do": "init"}]
    while len(steps) < STEPS:
        steps.extend({"do": "read", "id": sensor} for sensor in range(IDS))
    with open(path, "w") as stream:
        json.dump({"steps": steps[:STEPS]}, stream, indent=0)


def timed(command):
    """Wall time of command (s) and its standard output."""
    start = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        raise Failed(" ".join(command) + f" exited with {result.returncode}: " +
                     result.stderr.decode(errors="replace").strip()[-500:])
    return elapsed, result.stdout


def measure(runs, scenario):
    """Median times of every engine on both workloads; the outputs must agree."""
    workloads = (("large", ["run", scenario]),
                 ("slow", ["read", "--board", SLOW_BOARD, str(SLOW_ID)]))
    times, outputs = {}, {}
    # Interleaved, so that a change in the machine's load touches every engine alike.
    for _ in range(runs):
        for name, _, hwmsim, options in ENGINES:
            for workload, command in workloads:
                elapsed, output = timed([hwmsim] + options + command)
                times.setdefault((name, workload), []).append(elapsed)
                outputs.setdefault(workload, {}).setdefault(output, []).append(name)
    for workload, seen in outputs.items():
        if len(seen) != 1:
            raise Failed(f"the engines' outputs differ on the {workload} workload: " +
                         " / ".join(",".join(sorted(set(names))) for names in seen.values()))
    return {key: statistics.median(values) for key, values in times.items()}


def figures_of(times):
    figures = {"engines.large.steps": STEPS}
    for name, _, _, _ in ENGINES:
        figures[f"engines.large.{name}_ns"] = round(times[name, "large"] / STEPS * 1e9)
        figures[f"engines.slow.{name}_ms"] = round(times[name, "slow"] * 1e3)
    for name in ("native", "emulated"):
        for workload in ("large", "slow"):
            figures[f"engines.{workload}.{name}_percent"] = round(
                100 * times[name, workload] / times["builtin", workload])
    return figures


def quoted(figures, name, suffix=""):
    return f"<!--fig:{name}-->{figures[name]:,}{suffix}"


def table(figures):
    lines = ["| engine | 10,000-step scenario: time per step | against built-in (64-bit) "
             "| `read 15` on the 395 MHz board | against built-in (64-bit) |",
             "|---|---:|---:|---:|---:|"]
    for name, heading, _, _ in ENGINES:
        large = quoted(figures, f"engines.large.{name}_ns", " ns")
        slow = quoted(figures, f"engines.slow.{name}_ms", " ms")
        ratios = ["", ""]
        if name in ("native", "emulated"):
            ratios = [quoted(figures, f"engines.{workload}.{name}_percent", " %")
                      for workload in ("large", "slow")]
        lines.append(f"| {heading} | {large} | {ratios[0]} | {slow} | {ratios[1]} |")
    return "\n".join(lines)


def write_figures(path, figures):
    temporary = path + ".tmp"
    text = "".join(f"{name} {value}\n" for name, value in sorted(figures.items()))
    with open(temporary, "w") as stream:
        stream.write(text)
    with open(temporary) as stream:
        if stream.read() != text:
            raise Failed(f"{temporary} did not read back")
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each command (default 5)")
    parser.add_argument("--figures", help="also write the figures to this file")
    parser.add_argument("--no-build", action="store_true", help="use the builds as they are")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be 1 or more")
    try:
        if not args.no_build:
            build()
        for program in (IMAGE, HWMSIM64, HWMSIM32):
            if not os.path.exists(program):
                raise Failed(f"{program} is missing: build the firmware, host and host32 presets")
        with tempfile.TemporaryDirectory() as work:
            scenario = os.path.join(work, "steps.json")
            write_scenario(scenario)
            figures = figures_of(measure(args.runs, scenario))
        if args.figures:
            write_figures(args.figures, figures)
    except (Failed, subprocess.CalledProcessError, OSError) as error:
        print(f"engines: {error}", file=sys.stderr)
        return 1
    print(table(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
