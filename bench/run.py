#!/usr/bin/env python3
"""Builds the host preset and measures every benchmark path twice: its time
with Google Benchmark and its instruction count under callgrind (repeatable
where times are not). Prints the table of bench/README.md in Markdown.

Usage: bench/run.py [--repetitions N]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "host")
BIN = os.path.join(BUILD, "bin")
# Operations per callgrind run; the count per operation is the total / this.
CALLGRIND_COUNT = 1000


def run(command, **kwargs):
    return subprocess.run(command, check=True, text=True, cwd=ROOT, **kwargs)


def build():
    run(["cmake", "--preset", "host"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", "--preset", "host", "-j", str(os.cpu_count() or 1), "--target",
         "hwm_provider_bench", "hwm_callgrind_paths", "hwm_platform_bench", "hwmsim"],
        stdout=subprocess.DEVNULL)


def google_benchmark(program, repetitions):
    """Median time (ns) and counters of each benchmark of a program."""
    output = run([os.path.join(BIN, program), "--benchmark_format=json",
                  f"--benchmark_repetitions={repetitions}",
                  "--benchmark_report_aggregates_only=true"],
                 stdout=subprocess.PIPE).stdout
    results = {}
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
        results[entry["run_name"]] = dict(entry, real_ns=entry["real_time"] * scale)
    return results


def callgrind_instructions(command):
    """Instructions callgrind collected while running command."""
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + command,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as profile:
            for line in profile:
                match = re.match(r"(?:totals|summary): (\d+)", line)
                if match:
                    return int(match.group(1))
    raise RuntimeError("no instruction total in the callgrind output of " + " ".join(command))


def path_names():
    listed = run([os.path.join(BIN, "hwm_callgrind_paths"), "--list"],
                 stdout=subprocess.PIPE).stdout
    return [line.split("\t") for line in listed.splitlines()]


def large_scenario_steps(path):
    with open(path) as scenario:
        return len(json.load(scenario)["steps"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=5,
                        help="Google Benchmark repetitions; the median is shown")
    args = parser.parse_args()

    build()
    times = google_benchmark("hwm_provider_bench", args.repetitions)
    platform = google_benchmark("hwm_platform_bench", args.repetitions)

    print("| path | what | time per op | instructions per op | port I/O | window | TSC reads |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for name, what in path_names():
        instructions = callgrind_instructions(
            ["--collect-atstart=no", os.path.join(BIN, "hwm_callgrind_paths"), name,
             str(CALLGRIND_COUNT)]) / CALLGRIND_COUNT
        timed = times[name]
        print(f"| `{name}` | {what} | {timed['real_ns']:,.0f} ns | {instructions:,.0f} | "
              f"{timed['ports']:,.0f} | {timed['memory']:,.0f} | {timed['tsc']:,.0f} |")

    scenario = os.path.join(BUILD, "bench", "large-scenario.json")
    steps = large_scenario_steps(scenario)
    instructions = callgrind_instructions([os.path.join(BIN, "hwmsim"), "run", scenario])
    timed = platform["hwmsim_run_large"]
    print(f"| `hwmsim_run_large` | `hwmsim run` of {steps:,} steps (whole program under "
          f"callgrind) | {timed['real_ns'] / 1e6:,.1f} ms | {instructions:,} "
          f"({instructions / steps:,.0f} per step) | | | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
