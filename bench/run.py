#!/usr/bin/env python3
"""Builds the host preset and measures every benchmark path twice: its time
with Google Benchmark and its instruction count under callgrind (repeatable
where times are not). Prints the table of bench/README.md in Markdown, the
instruction counts quoted as figures (tools/figures.py).

With --figures FILE it counts instructions only, on an existing build, and
writes them as a figures file: the CTest test bench_documented_figures does
so and checks the documents' quotes against it.

Usage: bench/run.py [--repetitions N]
       bench/run.py --figures FILE [--build-dir DIR]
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
# The cold lookups' cost beyond their cache hits: (figure, cold path, hit path).
LOOKUP_COSTS = (("cold_lookup_port", "port_read_cold", "port_read_hit"),
                ("cold_lookup_mmio", "mmio_read_cold", "mmio_read_hit"))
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


# The accesses of one operation, as the flat board counts them: Google Benchmark counters.
ACCESSES = ("ports", "memory", "tsc")


def instruction_figures():
    """The instruction counts and accesses of every path, by figure name: callgrind collects
    only around the path's runs, and the flat board counts each operation's accesses, so they
    are the same on every run of the same build."""
    output = run([os.path.join(BIN, "hwm_provider_bench"), "--benchmark_min_time=0",
                  "--benchmark_format=json"], stdout=subprocess.PIPE).stdout
    figures = {f"access.{entry['name']}.{counter}": round(entry[counter])
               for entry in json.loads(output)["benchmarks"] for counter in ACCESSES}
    for name, _ in path_names():
        total = callgrind_instructions(["--collect-atstart=no",
                                        os.path.join(BIN, "hwm_callgrind_paths"), name,
                                        str(CALLGRIND_COUNT)])
        figures[f"callgrind.{name}"] = round(total / CALLGRIND_COUNT)
    for figure, cold, hit in LOOKUP_COSTS:
        figures[f"callgrind.{figure}"] = figures[f"callgrind.{cold}"] - figures[f"callgrind.{hit}"]
    return figures


def quoted(figures, name):
    return f"<!--fig:{name}-->{figures[name]:,}"


def main():
    global BUILD, BIN
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=5,
                        help="Google Benchmark repetitions; the median is shown")
    parser.add_argument("--figures", help="count instructions only and write them to FILE")
    parser.add_argument("--build-dir", help="host build to use with --figures")
    args = parser.parse_args()

    if args.figures:
        if args.build_dir:
            BUILD = os.path.abspath(args.build_dir)
            BIN = os.path.join(BUILD, "bin")
        figures = instruction_figures()
        temporary = args.figures + ".tmp"
        with open(temporary, "w") as stream:
            stream.write("".join(f"{name} {value}\n" for name, value in sorted(figures.items())))
        os.replace(temporary, args.figures)
        return 0

    build()
    times = google_benchmark("hwm_provider_bench", args.repetitions)
    platform = google_benchmark("hwm_platform_bench", args.repetitions)
    figures = instruction_figures()

    print("| path | what | time per op | instructions per op | port I/O | window | TSC reads |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for name, what in path_names():
        timed = times[name]
        accesses = " | ".join(quoted(figures, f"access.{name}.{counter}") for counter in ACCESSES)
        print(f"| `{name}` | {what} | {timed['real_ns']:,.0f} ns | "
              f"{quoted(figures, 'callgrind.' + name)} | {accesses} |")
    # The whole program's count moves by some 0.1 % with its environment and working folder
    # (the loader, the C library's start-up): a measurement, not a figure of the build.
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
