#!/usr/bin/env python3
"""Runs a scenario on the provider's firmware file under QEMU and OVMF, and compares with hwmsim.

  run.py SCENARIO.json [--ovmf ia32|x64|both] [--expect FILE] [--work DIR] [--keep]

hwmsim reads the scenario (`hwmsim run --steps-json`: its steps, its "qemu" board, the window
bases and device ports), so the runner reads it exactly as hwmsim does. The runner then builds,
into the work folder, the test host PEIM with the scenario's steps (the firmware build's compiler,
flags, link rule and test-host object), the firmware image (Debian's OVMF with the test host and
the provider inserted into its PEI volume; cached by a digest of its inputs, at most
IMAGE_CACHE_ENTRIES kept), writes the memory windows' backing files from the board, boots QEMU
under a time limit until the test host ends it, and writes for each OVMF form:
  NAME-FORM.jsonl   the step results as `hwmsim run` JSON lines (the load is the PEI core's and
                    has no line); `trace` holds the step's accesses that QEMU records, window
                    reads and writes without values; `violations` is empty
  NAME-FORM.trace   the module's hardware accesses as trace lines, one per line
  NAME-FORM.mmio, NAME-FORM.port_window   the windows' backing files after the run (memory
                    windows only)
QEMU's own trace is deleted once reduced (--keep keeps it as NAME-FORM.qemu-trace, with the
debug console log). The test host reports the digest of the steps it was built from; a host
that does not carry this scenario's digest is refused.

hwmsim runs the same scenario; with --expect its lines must equal FILE. Its lines are reduced to
what QEMU records (RDTSC, CPUID and host calls left out; window values left out, or window
accesses left out when the windows are plain memory, which QEMU does not trace) and compared step
by step, and the backing files are compared byte by byte with the simulator's final windows.

Exit status: 0 equal, 1 a difference, 2 bad input, a host of other steps, or QEMU failed.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import make_steps  # noqa: E402
from make_steps import Refused  # noqa: E402

HWMFV = os.path.join(ROOT, "tools", "ffs", "hwmfv.py")
# The firmware-volume library that hwmfv.py and the packer both stand on.
FV_LIBRARY = os.path.join(ROOT, "tools", "ffs", "fv.py")
PEI_VOLUME = "6938079b-b503-4e3d-9d24-b28337a25806"
# Patched images are 4 MiB each; more than the QEMU stage's concurrent boots.
IMAGE_CACHE_ENTRIES = 16
HOST_CACHE_ENTRIES = 64
WINDOW_ACCESSES = ("rd8", "rd16", "rd32", "wr8", "wr16", "wr32")
# The test host's report lines (TestHost.cpp) and QEMU's machine around it.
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
IO_LINE = re.compile(r"memory_region_ops_(read|write) cpu \d+ mr 0x[0-9a-f]+ addr (0x[0-9a-f]+) "
                     r"value (0x[0-9a-f]+) size (\d) name '([^']*)'")
INVALID_LINE = re.compile(r"Invalid (read|write) at addr (0x[0-9A-Fa-f]+), size (\d)")
REPORT_LINE = re.compile(r"hwm-(digest|step)((?: \S+)*)")
# At most this many differences are listed; the count of the rest follows.
SHOWN_DIFFERENCES = 8


def status_name(code, names):
    """hwmsim's name of a status: its own name (from hwmsim), else WARN(n) or ERROR(n)."""
    if str(code) in names:
        return names[str(code)]
    return f"ERROR({code & 0x7FFFFFFF})" if code & 0x80000000 else f"WARN({code})"


def qemu_value(text):
    """A path or name inside a QEMU option value: commas are doubled."""
    return text.replace(",", ",,")


def read_scenario(hwmsim, path):
    """The scenario as hwmsim reads it (`hwmsim run --steps-json`), checked for the test host."""
    make_steps.read_regular(path, "scenario")
    try:
        run = subprocess.run([hwmsim, "run", "--steps-json", path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    except OSError as error:
        raise Refused(f"{hwmsim}: {error.strerror} (build the host preset first)")
    if run.returncode != 0:
        message = run.stderr.strip().splitlines()
        raise Refused(message[0] if message else f"hwmsim exited with {run.returncode}")
    parsed = json.loads(run.stdout)
    if parsed["board"]["qemu"] is None:
        raise Refused(f"{path}: board: the scenario's board must have \"base\": \"qemu\"")
    make_steps.rows(parsed["steps"])
    return parsed


def machine_of(parsed):
    board, platform = parsed["board"], parsed["platform"]
    qemu = board["qemu"]
    return {"cpu": qemu["cpu"], "memory": qemu["windows"] == "memory",
            "port_reads": {int(port): value for port, value in qemu["port_reads"].items()},
            "windows": {space: bytes.fromhex(board[space]) for space in platform["windows"]},
            "bases": platform["windows"], "window_bytes": platform["window_bytes"],
            "ports": set(platform["ports"]), "statuses": platform["statuses"]}


def prune(folder, suffix, keep):
    """Deletes all but the `keep` most recently used files of the cache folder."""
    entries = sorted((entry for entry in os.scandir(folder) if entry.name.endswith(suffix)),
                     key=lambda entry: entry.stat().st_mtime, reverse=True)
    for entry in entries[keep:]:
        try:
            os.remove(entry.path)
        except FileNotFoundError:
            pass


def cached(folder, name, suffix, limit, make):
    """folder/name+suffix, made by make(part, scratch) unless present; `limit` files are kept."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + suffix)
    if os.path.exists(path):
        os.utime(path)
    else:
        with tempfile.TemporaryDirectory(dir=folder) as scratch:
            part = os.path.join(scratch, "part")
            make(part, scratch)
            os.replace(part, path)
    prune(folder, suffix, limit)
    return path


def built_host(args, parsed):
    """The test host's firmware file for these steps, built with the firmware build's toolchain."""
    description = os.path.join(args.firmware_build, "qemu", "test-host.json")
    try:
        with open(description, "rb") as stream:
            toolchain_text = stream.read()
    except OSError as error:
        raise Refused(f"{description}: {error.strerror} (build the firmware preset first)")
    toolchain = json.loads(toolchain_text)
    key = hashlib.sha256(toolchain_text)
    for path in (*toolchain["objects"], os.path.join(HERE, "make_steps.py"), toolchain["packer"],
                 FV_LIBRARY):
        with open(path, "rb") as stream:
            key.update(stream.read())
    key.update(make_steps.digest(parsed["steps"]).encode())

    def make(part, scratch):
        steps_cpp = os.path.join(scratch, "Steps.cpp")
        steps_obj = os.path.join(scratch, "Steps.obj")
        efi = os.path.join(scratch, "HwmTestHost.efi")
        with open(steps_cpp, "w") as stream:
            stream.write(make_steps.source(parsed["steps"], os.path.basename(args.scenario)))
        for command in ([toolchain["compiler"], *toolchain["compile_flags"], "-c", steps_cpp,
                         "-o", steps_obj],
                        [toolchain["linker"], *toolchain["link_flags"], *toolchain["objects"],
                         steps_obj, f"/out:{efi}"],
                        [sys.executable, toolchain["packer"], *toolchain["pack_flags"],
                         "--pe32", efi, "-o", part]):
            result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True)
            if result.returncode != 0:
                lines = result.stdout.strip().splitlines()
                raise Refused(f"building the test host: {os.path.basename(command[0])}: "
                              f"{lines[0] if lines else result.returncode}")
    return cached(os.path.join(args.work, "hosts"), f"HwmTestHost-{key.hexdigest()[:16]}", ".ffs",
                  HOST_CACHE_ENTRIES, make)


def patched_image(args, form, host):
    """The OVMF image with both files inserted, cached by a digest of its inputs."""
    code = OVMF[form]["code"]
    digest = hashlib.sha256()
    for path in (code, host, args.provider, HWMFV, FV_LIBRARY):
        with open(path, "rb") as stream:
            digest.update(stream.read())

    def make(part, _):
        result = subprocess.run([sys.executable, HWMFV, "insert", code, host, args.provider,
                                 "--fv", PEI_VOLUME, "-o", part], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            raise Refused(f"patching {code}: {result.stdout.strip()}")
    return cached(os.path.join(args.work, "images"), f"OVMF-{form}-{digest.hexdigest()[:16]}",
                  ".fd", IMAGE_CACHE_ENTRIES, make)


def boot(args, form, machine, image, base):
    """Boots QEMU once; the paths of its trace and of the windows' backing files."""
    ovmf = OVMF[form]
    vars_copy, debug_log, trace_log = base + ".vars", base + ".debugcon", base + ".qemu-trace"
    shutil.copyfile(ovmf["vars"], vars_copy)
    for path in (debug_log, trace_log):
        if os.path.exists(path):
            os.remove(path)
    command = [ovmf["qemu"], *ovmf["machine"], "-cpu", machine["cpu"], "-m", "256",
               "-display", "none", "-nodefaults", "-no-reboot",
               "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={qemu_value(image)}",
               "-drive", f"if=pflash,format=raw,unit=1,file={qemu_value(vars_copy)}",
               "-debugcon", f"file:{debug_log}",
               "-global", f"isa-debugcon.iobase={DEBUG_CONSOLE:#x}",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=1",
               "-d", "guest_errors,trace:memory_region_ops_read,trace:memory_region_ops_write",
               "-D", trace_log]
    scratch = [vars_copy]
    for index, (port, value) in enumerate(sorted(machine["port_reads"].items())):
        path = f"{base}.port-{port:04x}"
        scratch.append(path)
        command += ["-chardev", f"file,id=port{index},path={qemu_value(path)}",
                    "-device",
                    f"isa-debugcon,iobase={port:#x},chardev=port{index},readback={value}"]
    windows = {}
    if machine["memory"]:
        for index, space in enumerate(machine["bases"]):
            path = windows[space] = f"{base}.{space}"
            make_steps.write_checked(path, machine["windows"][space])
            command += ["-object", f"memory-backend-file,id=w{index},share=on,"
                        f"mem-path={qemu_value(path)},size={machine['window_bytes']}",
                        "-device", f"ivshmem-plain,memdev=w{index},addr={0x10 + index:#x}"]
    started = time.monotonic()
    try:
        try:
            result = subprocess.run(command, timeout=args.timeout, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        except subprocess.TimeoutExpired:
            raise Refused(f"QEMU did not finish within {args.timeout} s (see {debug_log})")
        if result.returncode != HOST_EXIT_STATUS:
            output = " ".join(result.stdout.decode(errors="replace").split())
            raise Refused(f"QEMU exited with {result.returncode}, not through the test host "
                          f"(see {debug_log}): {output}")
    except Refused:
        # The debug console log stays for the diagnosis; QEMU's trace is large.
        if not args.keep and os.path.exists(trace_log):
            os.remove(trace_log)
        raise
    finally:
        for path in scratch:
            if os.path.exists(path):
                os.remove(path)
    elapsed = time.monotonic() - started
    if not args.keep:
        os.remove(debug_log)
    return trace_log, windows, elapsed


def observed(trace_log, machine, steps):
    """The host's digest, its step lines and the hardware accesses from QEMU's trace."""
    digest, lines, accesses, pending, text = None, [], [], [], ""
    bases = list(machine["bases"].values())
    with open(trace_log, errors="replace") as stream:
        for line in stream:
            match = IO_LINE.match(line)
            if match:
                kind, address, value, size, _ = match.groups()
                # Open bus reads show all 64 bits set.
                address, value = int(address, 16), int(value, 16) & 0xFF
                if address == DEBUG_CONSOLE and kind == "write":
                    text += chr(value)
                    if value != 0x0A:
                        continue
                    report, text = REPORT_LINE.search(text), ""
                    if not report:
                        continue
                    fields = report.group(2).split()
                    if report.group(1) == "digest":
                        digest = digest or (fields[0] if fields else "")
                    else:
                        lines.append(step_line(fields, steps, pending, machine["statuses"]))
                        pending = []
                elif address in machine["ports"] and size == "1":
                    entry = f"{'in8' if kind == 'read' else 'out8'} {address:#06x} {value:#04x}"
                    pending.append(entry)
                    accesses.append(entry)
                continue
            match = INVALID_LINE.match(line)
            if match:
                kind, address, size = match.groups()
                address = int(address, 16)
                if any(0 <= address - base < machine["window_bytes"] for base in bases):
                    entry = f"{'rd' if kind == 'read' else 'wr'}{8 * int(size)} {address:#010x}"
                    pending.append(entry)
                    accesses.append(entry)
    return digest, lines, accesses


def step_line(fields, steps, trace, statuses):
    """A report "N HOOKED STATUS VALUE SCALE" as an `hwmsim run` line."""
    try:
        step, hooked, status, value, scale = (int(field, 16) for field in fields)
    except ValueError:
        return {"report": " ".join(fields), "trace": trace}
    action = steps[step]["do"] if 0 <= step < len(steps) else None
    entry = {"step": step, "do": action,
             "status": status_name(status, statuses) if hooked else "NO_HOOK"}
    if action != "init":
        entry.update(value=value, scale=scale)
    entry.update(trace=trace, violations=[])
    return entry


def reduced(line, machine):
    """An hwmsim line with its trace reduced to what QEMU records."""
    trace = []
    for entry in line["trace"]:
        fields = entry.split()
        if fields[0] in ("in8", "out8") and int(fields[1], 16) in machine["ports"]:
            trace.append(entry)
        elif fields[0] in WINDOW_ACCESSES and not machine["memory"]:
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


def final_windows(machine, lines):
    """The windows after the simulator's run: its initial bytes with its writes applied."""
    windows = {space: bytearray(contents) for space, contents in machine["windows"].items()}
    for line in lines:
        for entry in line["trace"]:
            fields = entry.split()
            if fields[0] not in WINDOW_ACCESSES[3:]:
                continue
            address, value = int(fields[1], 16), int(fields[2], 16)
            for offset in range(int(fields[0][2:]) // 8):
                for space, base in machine["bases"].items():
                    if 0 <= address + offset - base < machine["window_bytes"]:
                        windows[space][address + offset - base] = (value >> (8 * offset)) & 0xFF
    return windows


def step_difference(want, got):
    """How QEMU's line differs from hwmsim's reduced one, or None."""
    if want == got:
        return None
    for key in want:
        if key == "trace" and want[key] != got.get(key):
            for index, (a, b) in enumerate(zip(want[key], got.get(key, []))):
                if a != b:
                    return f"access {index}: hwmsim {a}, QEMU {b}"
            return f"hwmsim {len(want[key])} accesses, QEMU {len(got.get(key, []))}"
        if want[key] != got.get(key):
            return f"{key}: hwmsim {want[key]}, QEMU {got.get(key)}"
    return f"QEMU reported {got}"


def differences(machine, expected, lines, windows):
    """Every difference between hwmsim's lines (`expected`, the load left out) and QEMU's."""
    found = []
    predicted = [reduced(line, machine) for line in expected]
    for index in range(max(len(predicted), len(lines))):
        if index >= len(lines):
            found.append(f"step {predicted[index]['step']}: hwmsim has it, QEMU gave no line "
                         f"({len(lines)} step lines from QEMU, {len(predicted)} from hwmsim)")
        elif index >= len(predicted):
            found.append(f"step {lines[index].get('step')}: QEMU gave a line hwmsim does not have "
                         f"({len(lines)} step lines from QEMU, {len(predicted)} from hwmsim)")
        else:
            difference = step_difference(predicted[index], lines[index])
            if difference:
                found.append(f"step {predicted[index]['step']}: {difference}")
    for space, contents in final_windows(machine, expected).items() if machine["memory"] else ():
        actual = windows[space]
        if actual != bytes(contents):
            offsets = [i for i in range(len(contents)) if i >= len(actual)
                       or actual[i] != contents[i]]
            first = offsets[0]
            got = f"{actual[first]:#04x}" if first < len(actual) else "nothing"
            found.append(f"{space} byte {first:#06x}: QEMU {got}, hwmsim {contents[first]:#04x}"
                         f" ({len(offsets)} bytes differ)")
    return found


def hwmsim_lines(args):
    """hwmsim's lines of the scenario, checked against --expect when given."""
    run = subprocess.run([args.hwmsim, "run", args.scenario], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        message = run.stderr.strip().splitlines()
        raise Refused(f"hwmsim run exited with {run.returncode}"
                      + (f": {message[0]}" if message else ""))
    found = []
    if args.expect:
        golden = make_steps.read_regular(args.expect, "golden file").decode(errors="replace")
        if golden != run.stdout:
            want, got = golden.splitlines(), run.stdout.splitlines()
            line = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b),
                        min(len(want), len(got)))
            found.append(f"hwmsim's lines differ from {args.expect} at step {line} "
                         f"({len(got)} lines from hwmsim, {len(want)} in the file)")
    return [json.loads(text) for text in run.stdout.splitlines()][1:], found


def write_outputs(base, lines, accesses):
    make_steps.write_checked(base + ".jsonl", "".join(
        json.dumps(line, separators=(",", ":")) + "\n" for line in lines).encode())
    make_steps.write_checked(base + ".trace", "".join(entry + "\n" for entry in accesses).encode())


def run_form(args, parsed, machine, form, name):
    """One boot (or the replay of a kept one) and its comparison; the exit status."""
    if args.replay:
        base, elapsed = args.replay, 0.0
        trace_log = base + ".qemu-trace"
        if not os.path.isfile(trace_log):
            raise Refused(f"{trace_log}: not a regular file")
        windows = {space: f"{base}.{space}" for space in machine["bases"]} if machine["memory"] \
            else {}
    else:
        host = args.host or built_host(args, parsed)
        image = patched_image(args, form, host)
        base = os.path.join(args.work, f"{name}-{form}")
        for suffix in (".jsonl", ".trace"):
            if os.path.exists(base + suffix):
                os.remove(base + suffix)
        trace_log, windows, elapsed = boot(args, form, machine, image, base)
    try:
        digest, lines, accesses = observed(trace_log, machine, parsed["steps"])
    finally:
        if not args.keep and not args.replay:
            os.remove(trace_log)
    want = make_steps.digest(parsed["steps"])
    if digest != want:
        raise Refused(f"the test host was built from other steps: it reports digest "
                      f"{(digest or 'none')[:16]}, this scenario's steps have {want[:16]}")
    if not args.replay:
        write_outputs(base, lines, accesses)
    expected, found = hwmsim_lines(args)
    contents = {space: make_steps.read_regular(path, "window file")
                for space, path in windows.items()}
    found += differences(machine, expected, lines, contents)
    compared = sum(len(reduced(line, machine)["trace"]) for line in expected)
    summary = (f"{name} ({'replay' if args.replay else form}): boot {elapsed:.1f} s, "
               f"{len(lines)} steps, {compared} accesses")
    if contents:
        summary += f" and {sum(len(data) for data in contents.values())} window bytes"
    if found:
        print(f"{summary}: DIFFERENT from hwmsim", file=sys.stderr)
        print("\n".join(found[:SHOWN_DIFFERENCES]), file=sys.stderr)
        if len(found) > SHOWN_DIFFERENCES:
            print(f"... and {len(found) - SHOWN_DIFFERENCES} more", file=sys.stderr)
        return 1
    print(summary + " equal to hwmsim")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(
        prog="run.py", description=__doc__.splitlines()[0],
        epilog="Exit status: 0 equal, 1 a difference, 2 bad input, a host built from other "
               "steps, or QEMU failed.")
    parser.add_argument("scenario", help="a scenario on the \"qemu\" base, anywhere")
    parser.add_argument("--ovmf", choices=["both", *OVMF], default="both",
                        help="the OVMF form to boot (default both)")
    parser.add_argument("--expect", metavar="FILE", help="hwmsim's lines must equal this file")
    parser.add_argument("--host-build", default=os.path.join(ROOT, "build", "host"),
                        help="the host build, for hwmsim (default build/host)")
    parser.add_argument("--firmware-build", default=os.path.join(ROOT, "build", "firmware"),
                        help="the firmware build, for the provider and the test host's toolchain "
                             "(default build/firmware)")
    parser.add_argument("--hwmsim", help="this hwmsim (default HOST_BUILD/bin/hwmsim)")
    parser.add_argument("--provider", help="the provider's firmware file "
                                           "(default FIRMWARE_BUILD/HwmProvider.ffs)")
    parser.add_argument("--host", help="a test host firmware file built before, instead of "
                                       "building one; it must carry the scenario's digest")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "qemu"),
                        help="folder for the images, hosts, logs and outputs (default build/qemu)")
    parser.add_argument("--keep", action="store_true",
                        help="keep QEMU's trace and debug console log")
    parser.add_argument("--replay", metavar="BASE",
                        help="compare the QEMU output kept by --keep (BASE.qemu-trace and the "
                             "window files BASE.mmio and BASE.port_window) instead of booting")
    parser.add_argument("--timeout", type=float, default=30, help="seconds per boot (default 30)")
    args = parser.parse_args(argv)
    args.hwmsim = args.hwmsim or os.path.join(args.host_build, "bin", "hwmsim")
    args.provider = args.provider or os.path.join(args.firmware_build, "HwmProvider.ffs")
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", os.path.basename(args.scenario))
    name = name[:-5] if name.endswith(".json") else name
    status = 0
    try:
        parsed = read_scenario(args.hwmsim, args.scenario)
        machine = machine_of(parsed)
        forms = ["replay"] if args.replay else list(OVMF) if args.ovmf == "both" else [args.ovmf]
        if not args.replay:
            if not os.path.isfile(args.provider):
                raise Refused(f"{args.provider}: no such file (build the firmware preset first)")
            for path in (args.provider, *(OVMF[form]["code"] for form in forms)):
                make_steps.read_regular(path, "firmware file")
            os.makedirs(args.work, exist_ok=True)
        for form in forms:
            status = max(status, run_form(args, parsed, machine, form, name))
    except (OSError, ValueError, KeyError, Refused) as error:
        print(f"run.py: {name}: {error}", file=sys.stderr)
        return 2
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
