#!/usr/bin/env python3
"""Runs a scenario on the provider's firmware file under QEMU and OVMF, and compares with hwmsim.

Builds the firmware image (Debian's OVMF with the test host PEIM and the provider inserted into
its PEI volume), writes the memory windows' backing files from the scenario's "qemu" board,
boots QEMU under a time limit until the test host ends it, and writes into the work folder:
  NAME.jsonl        the step results as `hwmsim run` JSON lines (the load is the PEI core's and
                    has no line); `trace` holds the step's accesses that QEMU records, window
                    reads and writes without values; `violations` is empty
  NAME.trace        the module's hardware accesses as trace lines, one per line
  NAME.mmio, NAME.port_window   the windows' backing files after the run (memory windows only)
With --hwmsim, the same scenario is run by hwmsim, its lines must equal NAME.expected.jsonl
beside the scenario, and they are reduced to what QEMU records
(RDTSC, CPUID and host calls left out; window values left out, or window accesses left out
when the windows are plain memory, which QEMU does not trace) and compared whole, and the
backing files are compared with the simulator's final window contents.

Exit status: 0 equal (or run without --hwmsim), 1 a difference, 2 bad input or QEMU failed.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HWMFV = os.path.join(HERE, "..", "ffs", "hwmfv.py")
PEI_VOLUME = "6938079b-b503-4e3d-9d24-b28337a25806"
WINDOW_BYTES = 0x10000
WINDOWS = {"mmio": 0xFC000000, "port_window": 0xFC010000}
WINDOW_ACCESSES = ("rd8", "rd16", "rd32", "wr8", "wr16", "wr32")
COMPARED_PORTS = {0xB15, 0xB16, 0xB18, 0xB19, 0x2E, 0x2F}
DEBUG_CONSOLE = 0x402
# isa-debug-exit returns (value << 1) | 1; the test host writes 0.
HOST_EXIT_STATUS = 1
OVMF = {
    "ia32": {"qemu": "qemu-system-i386", "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
             "vars": "/usr/share/OVMF/OVMF32_VARS_4M.fd",
             "machine": ["-machine", "q35,smm=on", "-global",
                         "driver=cfi.pflash01,property=secure,value=on"]},
    "x64": {"qemu": "qemu-system-x86_64", "code": "/usr/share/OVMF/OVMF_CODE_4M.fd",
            "vars": "/usr/share/OVMF/OVMF_VARS_4M.fd", "machine": ["-machine", "pc"]},
}
STATUS_NAMES = {0: "EFI_SUCCESS", 0x80000002: "EFI_INVALID_PARAMETER",
                0x80000003: "EFI_UNSUPPORTED", 0x80000006: "EFI_NOT_READY",
                0x80000007: "EFI_DEVICE_ERROR", 0x80000009: "EFI_OUT_OF_RESOURCES",
                0x8000000E: "EFI_NOT_FOUND", 0x80000015: "EFI_ABORTED"}
IO_LINE = re.compile(r"memory_region_ops_(read|write) cpu \d+ mr 0x[0-9a-f]+ addr (0x[0-9a-f]+) "
                     r"value (0x[0-9a-f]+) size (\d) name '([^']*)'")
INVALID_LINE = re.compile(r"Invalid (read|write) at addr (0x[0-9A-Fa-f]+), size (\d)")


class Refused(Exception):
    pass


def status_name(code):
    if code in STATUS_NAMES:
        return STATUS_NAMES[code]
    return f"ERROR({code & 0x7FFFFFFF})" if code & 0x80000000 else f"WARN({code})"


def number(value):
    if isinstance(value, int):
        return value
    return int(value, 16) if value[:2] in ("0x", "0X") else int(value, 10)


def qemu_board(scenario, scenario_path):
    board = scenario.get("board", {})
    if isinstance(board, str):
        with open(os.path.join(os.path.dirname(scenario_path), board)) as stream:
            board = json.load(stream)
    if board.get("base") != "qemu":
        raise Refused("the scenario's board must have \"base\": \"qemu\"")
    qemu = board.get("qemu", {})
    windows = {}
    for space in WINDOWS:
        contents = bytearray(WINDOW_BYTES)
        for key, value in board.get(space, {}).items():
            contents[number(key)] = number(value)
        windows[space] = contents
    return {"cpu": qemu.get("cpu", "qemu32"), "memory": qemu.get("windows") == "memory",
            "port_reads": {number(k): number(v) for k, v in qemu.get("port_reads", {}).items()},
            "windows": windows}


def patched_image(args, work):
    """The OVMF image with both files inserted, kept in the work folder between runs."""
    code = OVMF[args.ovmf]["code"]
    digest = hashlib.sha256()
    for path in (code, args.host, args.provider, HWMFV):
        with open(path, "rb") as stream:
            digest.update(stream.read())
    image = os.path.join(work, f"OVMF-{args.ovmf}-{digest.hexdigest()[:16]}.fd")
    if not os.path.exists(image):
        part = f"{image}.{os.getpid()}"
        subprocess.run([sys.executable, HWMFV, "insert", code, args.host, args.provider,
                        "--fv", PEI_VOLUME, "-o", part], check=True)
        os.replace(part, image)
    return image


def boot(args, board, image, base):
    ovmf = OVMF[args.ovmf]
    vars_copy = base + ".vars"
    shutil.copyfile(ovmf["vars"], vars_copy)
    debug_log, trace_log = base + ".debugcon", base + ".qemu-trace"
    for path in (debug_log, trace_log):
        if os.path.exists(path):
            os.remove(path)
    command = [ovmf["qemu"], *ovmf["machine"], "-cpu", board["cpu"], "-m", "256",
               "-display", "none", "-nodefaults", "-no-reboot",
               "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={image}",
               "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
               "-debugcon", f"file:{debug_log}", "-global", f"isa-debugcon.iobase={DEBUG_CONSOLE:#x}",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=1",
               "-d", "guest_errors,trace:memory_region_ops_read,trace:memory_region_ops_write",
               "-D", trace_log]
    for index, (port, value) in enumerate(sorted(board["port_reads"].items())):
        command += ["-chardev", f"file,id=port{index},path={base}.port-{port:04x}",
                    "-device", f"isa-debugcon,iobase={port:#x},chardev=port{index},readback={value}"]
    if board["memory"]:
        for index, space in enumerate(WINDOWS):
            path = f"{base}.{space}"
            with open(path, "wb") as stream:
                stream.write(board["windows"][space])
            command += ["-object", f"memory-backend-file,id=w{index},share=on,mem-path={path},"
                        f"size={WINDOW_BYTES}",
                        "-device", f"ivshmem-plain,memdev=w{index},addr={0x10 + index:#x}"]
    started = time.monotonic()
    try:
        result = subprocess.run(command, timeout=args.timeout, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
    except subprocess.TimeoutExpired:
        raise Refused(f"QEMU did not finish within {args.timeout} s (see {debug_log})")
    elapsed = time.monotonic() - started
    if result.returncode != HOST_EXIT_STATUS:
        raise Refused(f"QEMU exited with {result.returncode}, not through the test host: "
                      f"{result.stdout.decode(errors='replace').strip()}")
    return debug_log, trace_log, elapsed


def observed(trace_log, step_actions):
    """Step lines and hardware accesses from QEMU's trace, split at the host's report lines."""
    steps, accesses, pending, text = [], [], [], ""
    with open(trace_log, errors="replace") as stream:
        for line in stream:
            match = IO_LINE.match(line)
            if match:
                kind, address, value, size, _ = match.groups()
                # Open bus reads show all 64 bits set.
                address, value = int(address, 16), int(value, 16) & 0xFF
                if address == DEBUG_CONSOLE and kind == "write":
                    text += chr(value)
                    if value == 0x0A:
                        fields = text.split()
                        text = ""
                        if fields and fields[0] == "hwm-step":
                            steps.append((fields, pending))
                            pending = []
                elif address in COMPARED_PORTS and size == "1":
                    entry = f"{'in8' if kind == 'read' else 'out8'} {address:#06x} {value:#04x}"
                    pending.append(entry)
                    accesses.append(entry)
                continue
            match = INVALID_LINE.match(line)
            if match:
                kind, address, size = match.groups()
                address = int(address, 16)
                if any(0 <= address - base < WINDOW_BYTES for base in WINDOWS.values()):
                    entry = f"{'rd' if kind == 'read' else 'wr'}{8 * int(size)} {address:#010x}"
                    pending.append(entry)
                    accesses.append(entry)
    lines = []
    for fields, trace in steps:
        step = int(fields[1], 16)
        hooked, status = int(fields[2], 16), int(fields[3], 16)
        value, scale = int(fields[4], 16), int(fields[5], 16)
        entry = {"step": step, "do": step_actions[step],
                 "status": status_name(status) if hooked else "NO_HOOK"}
        if step_actions[step] != "init":
            entry.update(value=value, scale=scale)
        entry.update(trace=trace, violations=[])
        lines.append(entry)
    return lines, accesses


def reduced(line, memory):
    """An hwmsim line with its trace reduced to what QEMU records."""
    trace = []
    for entry in line["trace"]:
        fields = entry.split()
        if fields[0] in ("in8", "out8") and int(fields[1], 16) in COMPARED_PORTS:
            trace.append(entry)
        elif fields[0] in WINDOW_ACCESSES and not memory:
            # QEMU (TCG) splits an unaligned access to unassigned memory and reports the
            # pieces: a read as the aligned reads of its width that cover it, a write as
            # byte writes.
            size = int(fields[0][2:]) // 8
            address = int(fields[1], 16)
            if address % size == 0:
                trace.append(f"{fields[0]} {fields[1]}")
            elif fields[0].startswith("rd"):
                for aligned in range(address - address % size, address + size, size):
                    trace.append(f"{fields[0]} {aligned:#010x}")
            else:
                trace.extend(f"wr8 {address + offset:#010x}" for offset in range(size))
    return dict(line, trace=trace)


def final_windows(board, lines):
    """The windows after the simulator's run: its initial bytes with its writes applied."""
    windows = {space: bytearray(contents) for space, contents in board["windows"].items()}
    for line in lines:
        for entry in line["trace"]:
            fields = entry.split()
            if fields[0] not in WINDOW_ACCESSES[3:]:
                continue
            address, value = int(fields[1], 16), int(fields[2], 16)
            for offset in range(int(fields[0][2:]) // 8):
                for space, base in WINDOWS.items():
                    if 0 <= address + offset - base < WINDOW_BYTES:
                        windows[space][address + offset - base] = (value >> (8 * offset)) & 0xFF
    return windows


def first_difference(want, got):
    for key in want:
        if key == "trace" and want[key] != got.get(key):
            for index, (a, b) in enumerate(zip(want[key], got[key])):
                if a != b:
                    return f"access {index}: hwmsim {a}, QEMU {b}"
            return f"hwmsim {len(want[key])} accesses, QEMU {len(got[key])}"
        if want[key] != got.get(key):
            return f"{key}: hwmsim {want[key]}, QEMU {got.get(key)}"
    return "different keys"


def compare(args, board, lines, accesses, base):
    run = subprocess.run([args.hwmsim, "run", args.scenario], stdout=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise Refused(f"hwmsim run exited with {run.returncode}")
    expected = [json.loads(text) for text in run.stdout.splitlines()][1:]
    memory = board["memory"]
    differences = []
    golden = os.path.splitext(args.scenario)[0] + ".expected.jsonl"
    with open(golden) as stream:
        if stream.read() != run.stdout:
            differences.append(f"hwmsim's lines differ from {golden}")
    predicted = [reduced(line, memory) for line in expected]
    if len(predicted) != len(lines):
        differences.append(f"{len(lines)} step lines from QEMU, {len(predicted)} from hwmsim")
    for want, got in zip(predicted, lines):
        if want != got:
            differences.append(f"step {want['step']}: " + first_difference(want, got))
            break
    compared = sum(len(line["trace"]) for line in predicted)
    window_bytes = 0
    if memory:
        for space, contents in final_windows(board, expected).items():
            with open(f"{base}.{space}", "rb") as stream:
                actual = stream.read()
            window_bytes += len(actual)
            if actual != contents:
                first = next(i for i in range(WINDOW_BYTES) if actual[i] != contents[i])
                differences.append(f"{space} byte {first:#06x}: QEMU {actual[first]:#04x}, "
                                   f"hwmsim {contents[first]:#04x}")
    return differences, compared, window_bytes


def main(argv):
    parser = argparse.ArgumentParser(prog="run.py", description=__doc__.splitlines()[0],
                                     epilog="Exit status: 0 equal, 1 a difference, 2 bad input "
                                            "or QEMU failed.")
    parser.add_argument("scenario")
    parser.add_argument("--host", required=True, help="the test host PEIM's firmware file")
    parser.add_argument("--provider", required=True, help="HwmProvider.ffs")
    parser.add_argument("--ovmf", choices=sorted(OVMF), default="ia32")
    parser.add_argument("--work", required=True, help="folder for the image, logs and outputs")
    parser.add_argument("--hwmsim", help="compare with this hwmsim's run of the scenario and "
                                         "that with the scenario's NAME.expected.jsonl")
    parser.add_argument("--timeout", type=float, default=30, help="seconds (default 30)")
    args = parser.parse_args(argv)
    name = os.path.splitext(os.path.basename(args.scenario))[0]
    try:
        with open(args.scenario) as stream:
            scenario = json.load(stream)
        board = qemu_board(scenario, args.scenario)
        os.makedirs(args.work, exist_ok=True)
        image = patched_image(args, args.work)
        base = os.path.join(args.work, f"{name}-{args.ovmf}")
        _, trace_log, elapsed = boot(args, board, image, base)
        actions = [step["do"] for step in scenario["steps"]]
        lines, accesses = observed(trace_log, actions)
        with open(base + ".jsonl", "w") as stream:
            stream.writelines(json.dumps(line, separators=(",", ":")) + "\n" for line in lines)
        with open(base + ".trace", "w") as stream:
            stream.writelines(entry + "\n" for entry in accesses)
        summary = f"{name} ({args.ovmf}): boot {elapsed:.1f} s, {len(lines)} steps"
        if args.hwmsim:
            differences, compared, window_bytes = compare(args, board, lines, accesses, base)
            summary += f", {compared} accesses"
            if window_bytes:
                summary += f" and {window_bytes} window bytes"
            if differences:
                print(f"{summary}: DIFFERENT from hwmsim", file=sys.stderr)
                print("\n".join(differences), file=sys.stderr)
                return 1
            summary += " equal to hwmsim"
        print(summary)
    except (OSError, ValueError, KeyError, Refused, subprocess.CalledProcessError) as error:
        print(f"run.py: {name}: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
