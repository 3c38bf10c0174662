#!/usr/bin/env python3
"""Measures how the simulated platform scales: `hwmsim run` on scenarios of
1,000, 10,000 and 100,000 steps (time per step, peak memory), and the platform
fuzzer's executions per second from the seed corpus (sanitized build, one
process), with the cost of its invariants as a ratio to a run without them.
With --before TREE the same figures are taken, in the same run, on another
checkout of the repository (built there), for a before-and-after table.
Prints the table of bench/README.md in Markdown.

Usage: bench/scale.py [--before TREE] [--fuzz-seconds N]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STEPS = (1_000, 10_000, 100_000)
# Scenario ids cycle through every id the host may name, read then written.
IDS = 262
# The seed corpus is replayed this many times for the checks' cost.
REPLAYS = 100


def build(tree, preset, target):
    subprocess.run(["cmake", "--preset", preset], cwd=tree, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", preset, "-j6", "--target", target], cwd=tree,
                   check=True, stdout=subprocess.DEVNULL)


def write_scenario(path, steps):
    """The default board, load, init, then reads and writes of ids 0 to 261 in turn."""
    listed = [{"do": "load"}, {"do": "init"}]
    round_ = 0
    while len(listed) < steps:
        for sensor in range(IDS):
            listed.append({"do": "read", "id": sensor})
            listed.append({"do": "write", "id": sensor, "value": round_})
        round_ += 1
    with open(path, "w") as stream:
        json.dump({"steps": listed[:steps]}, stream, indent=0)


def timed(command, env=None):
    """Wall time (s) and peak resident memory (MiB) of command, its output dropped.
    GNU time reports the memory: the rusage of a child forked from Python counts
    Python's own pages from before the exec."""
    with tempfile.TemporaryDirectory() as work:
        log, usage = os.path.join(work, "stderr"), os.path.join(work, "time")
        with open(log, "w") as stderr:
            start = time.monotonic()
            status = subprocess.run(["/usr/bin/time", "-o", usage, "-f", "%M"] + command,
                                    stdout=subprocess.DEVNULL, stderr=stderr, env=env).returncode
            elapsed = time.monotonic() - start
        with open(log) as stream:
            text = stream.read()
        with open(usage) as stream:
            peak_kib = int(stream.read().split()[-1])
    if status != 0:
        raise RuntimeError(" ".join(command) + " failed:\n" + text[-2000:])
    return elapsed, peak_kib / 1024, text


def fuzz_env(unchecked=False):
    env = dict(os.environ, ASAN_OPTIONS="abort_on_error=1:detect_leaks=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    if unchecked:
        env["HWM_FUZZ_UNCHECKED"] = "1"
    return env


def fuzz_rate(fuzzer, seconds):
    """Executions and executions per second of a bounded run from the seeds."""
    work = tempfile.mkdtemp()
    try:
        _, rss, log = timed([fuzzer, f"-max_total_time={seconds}", "-timeout=30",
                             "-print_final_stats=1", work,
                             os.path.join(ROOT, "fuzz", "corpus", "platform")], fuzz_env())
    finally:
        shutil.rmtree(work)
    stats = dict(re.findall(r"^stat::(\w+):\s+(\d+)", log, re.MULTILINE))
    return int(stats["number_of_executed_units"]), int(stats["average_exec_per_sec"]), rss


def checks_ratio(fuzzer):
    """Time of REPLAYS replays of the seed corpus with the invariants over without them."""
    seeds = sorted(os.path.join(ROOT, "fuzz", "corpus", "platform", name)
                   for name in os.listdir(os.path.join(ROOT, "fuzz", "corpus", "platform")))
    command = [fuzzer] + seeds * REPLAYS
    checked = min(timed(command, fuzz_env())[0] for _ in range(3))
    unchecked = min(timed(command, fuzz_env(unchecked=True))[0] for _ in range(3))
    return checked / unchecked


def measure(tree, scenarios, fuzz_seconds, with_ratio):
    build(tree, "host", "hwmsim")
    build(tree, "fuzz", "platform_fuzzer")
    hwmsim = os.path.join(tree, "build", "host", "bin", "hwmsim")
    figures = {}
    for steps, path in scenarios:
        elapsed, rss, _ = min((timed([hwmsim, "run", path]) for _ in range(5)),
                              key=lambda result: result[0])
        figures[steps] = (elapsed, rss)
    fuzzer = os.path.join(tree, "build", "fuzz", "bin", "platform_fuzzer")
    figures["fuzz"] = fuzz_rate(fuzzer, fuzz_seconds)
    figures["ratio"] = checks_ratio(fuzzer) if with_ratio else None
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="another checkout to measure the same way")
    parser.add_argument("--fuzz-seconds", type=int, default=45,
                        help="length of the bounded fuzz run (default 45, as fuzz/run.sh)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        scenarios = []
        for steps in STEPS:
            path = os.path.join(work, f"steps-{steps}.json")
            write_scenario(path, steps)
            scenarios.append((steps, path))
        columns = [("after" if args.before else "this tree",
                    measure(ROOT, scenarios, args.fuzz_seconds, True))]
        if args.before:
            columns.insert(0, ("before", measure(os.path.abspath(args.before), scenarios,
                                                 args.fuzz_seconds, False)))

    print("| figure | " + " | ".join(name for name, _ in columns) + " |")
    print("|---|" + "---:|" * len(columns))
    for steps in STEPS:
        cells = [f"{figures[steps][0] / steps * 1e6:,.1f} µs, {figures[steps][1]:,.0f} MiB"
                 for _, figures in columns]
        print(f"| `hwmsim run`, {steps:,} steps: time per step, peak memory | " +
              " | ".join(cells) + " |")
    cells = [f"{figures[STEPS[2]][0] / STEPS[2] / (figures[STEPS[1]][0] / STEPS[1]):.2f}x"
             for _, figures in columns]
    print("| time per step at 100,000 steps / at 10,000 steps | " + " | ".join(cells) + " |")
    cells = [f"{figures['fuzz'][1]:,} ({figures['fuzz'][0]:,} in {args.fuzz_seconds} s, "
             f"{figures['fuzz'][2]:,.0f} MiB)" for _, figures in columns]
    print("| platform fuzzer: executions per second from the seeds | " + " | ".join(cells) +
          " |")
    cells = [f"{figures['ratio']:.2f}" if figures["ratio"] else "" for _, figures in columns]
    print("| platform fuzzer: time with the invariants / without | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
