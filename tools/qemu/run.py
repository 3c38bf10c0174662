#!/usr/bin/env python3
"""Runs a scenario on the provider's firmware file under QEMU and OVMF, and compares with hwmsim.

  run.py SCENARIO.json [--ovmf ia32|x64|both] [--expect FILE] [--work DIR] [--keep]
  run.py SCENARIO.json --ovmf ia32|x64 --code CODE.fd --vars VARS.fd [--carries-provider]

hwmsim reads the scenario (`hwmsim run --steps-json`: its steps, its "qemu" board, the window
bases and device ports), so the runner reads it exactly as hwmsim does. The runner then builds,
into the work folder, the test host PEIM with the scenario's steps (the firmware build's compiler,
flags, link rule and test-host object), the firmware image (Debian's OVMF, or the image named by
--code, with the test host and the provider inserted into its PEI volume, or the test host alone
when the image carries the provider; cached by a digest of its inputs, at most
IMAGE_CACHE_ENTRIES kept, each checked against the digest of its contents before use), writes the
memory windows' backing files from the board, boots QEMU under a time limit until the test host
ends it, and writes for each OVMF form (LABEL is the form, or --label):
  NAME-LABEL.jsonl  the step results as `hwmsim run` JSON lines (the load is the PEI core's and
                    has no line); `trace` holds the step's accesses that QEMU records, window
                    reads and writes without values; `violations` is empty
  NAME-LABEL.trace  the module's hardware accesses as trace lines, one per line
  NAME-LABEL.mmio, NAME-LABEL.port_window   the windows' backing files after the run (memory
                    windows only)
QEMU's own trace is deleted once reduced (--keep keeps it as NAME-LABEL.qemu-trace, with the
debug console log). The test host reports the digest of the steps it was built from; a host
that does not carry this scenario's digest is refused. A boot whose provider does not announce
itself within ANNOUNCEMENT_SECONDS of the test host's PPIs (it was not dispatched, or its entry
point failed) is stopped then, with a line that says so.

hwmsim runs the same scenario; with --expect its lines must equal FILE. Its lines are reduced to
what QEMU records (RDTSC, CPUID and host calls left out; window values left out, or window
accesses left out when the windows are plain memory, which QEMU does not trace) and compared step
by step, and the backing files are compared byte by byte with the simulator's final windows.

Exit status: 0 equal, 1 a difference, 2 bad input (or a host of other steps), 3 the boot failed
(QEMU's own error, no end within the time limit, or no announcement of the provider),
7 an internal error (HWM_TRACEBACK=1 prints its traceback), 128 + N ended by signal N (SIGINT,
SIGTERM, SIGHUP). With several forms, the worst status of them.
"""

import argparse
import hashlib
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(ROOT, "tools"))
import make_steps  # noqa: E402
import output  # noqa: E402
import trace_format  # noqa: E402
from make_steps import Refused  # noqa: E402

EXIT_EQUAL, EXIT_DIFFERENT, EXIT_REFUSED, EXIT_BOOT_FAILED, EXIT_INTERNAL = 0, 1, 2, 3, 7
HWMFV = os.path.join(ROOT, "tools", "ffs", "hwmfv.py")
# The firmware-volume library that hwmfv.py and the packer both stand on, and its output writer.
FV_LIBRARY = os.path.join(ROOT, "tools", "ffs", "fv.py")
OUTPUT_LIBRARY = os.path.join(ROOT, "tools", "output.py")
PEI_VOLUME = "6938079b-b503-4e3d-9d24-b28337a25806"
# Patched images are 4 MiB each; more than the QEMU stage's concurrent boots.
IMAGE_CACHE_ENTRIES = 16
HOST_CACHE_ENTRIES = 64
# The test host's report lines and its end of the machine (TestHost.cpp names the same).
DEBUG_CONSOLE = 0x402
EXIT_PORT = 0xF4
# isa-debug-exit ends QEMU with (value << 1) | 1: the host's value 0x2A.
HOST_STEPS_DONE = 85
# The provider is dispatched as soon as the test host has installed its PPIs ("hwm-host") and
# announces itself at once ("hwm-announced"); a boot without the announcement this long after the
# host's line is stopped. How often the runner looks at the debug console while QEMU runs.
ANNOUNCEMENT_SECONDS = 5.0
POLL_SECONDS = 0.05
HOST_READY = b"hwm-host\n"
ANNOUNCED = b"hwm-announced\n"
OVMF = {
    "ia32": {"qemu": "qemu-system-i386", "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
             "vars": "/usr/share/OVMF/OVMF32_VARS_4M.fd",
             "machine": ["-machine", "q35,smm=on", "-global",
                         "driver=cfi.pflash01,property=secure,value=on"]},
    "x64": {"qemu": "qemu-system-x86_64", "code": "/usr/share/OVMF/OVMF_CODE_4M.fd",
            "vars": "/usr/share/OVMF/OVMF_VARS_4M.fd", "machine": ["-machine", "pc"]},
}
# I/O ports that the runner's machine or the firmware uses on either form (QEMU's `info mtree`
# of both machines, and the ACPI power-management blocks OVMF places): a scenario's fixed port
# read there would take the port from its device, or the runner's own exit and console.
RESERVED_PORTS = (
    (0x0000, 0x001F, "the DMA controllers"),
    (0x0020, 0x0021, "the interrupt controller"),
    (0x0040, 0x0043, "the timer"),
    (0x0060, 0x0064, "the keyboard controller and speaker"),
    (0x0070, 0x0071, "the real-time clock"),
    (0x007E, 0x008F, "the POST port and DMA page registers"),
    (0x0092, 0x0092, "port A"),
    (0x00A0, 0x00A1, "the interrupt controller"),
    (0x00B2, 0x00B3, "the APM and SMI control ports"),
    (0x00C0, 0x00DF, "the DMA controllers"),
    (0x00F0, 0x00F0, "the FPU port"),
    (EXIT_PORT, EXIT_PORT, "the test host's exit port"),
    (0x0170, 0x0177, "the IDE controller"),
    (0x01F0, 0x01F7, "the IDE controller"),
    (0x0376, 0x0376, "the IDE controller"),
    (0x03F1, 0x03F7, "the floppy and IDE controllers"),
    (DEBUG_CONSOLE, DEBUG_CONSOLE, "the test host's debug console"),
    (0x04D0, 0x04D1, "the interrupt edge/level registers"),
    (0x0510, 0x051B, "the firmware configuration device"),
    (0x0600, 0x067F, "OVMF's ACPI power-management block on q35"),
    (0x0CC0, 0x0CF7, "the ACPI hot-plug registers"),
    (0x0CF8, 0x0CFF, "PCI configuration and reset control"),
    (0x5658, 0x5658, "the VMware port"),
    (0xAE00, 0xAFE3, "the ACPI hot-plug and GPE registers"),
    (0xB000, 0xB03F, "OVMF's ACPI power-management block on pc"),
    (0xB100, 0xB13F, "the SMBus controller"),
)
IO_LINE = re.compile(r"memory_region_ops_(read|write) cpu \d+ mr 0x[0-9a-f]+ addr (0x[0-9a-f]+) "
                     r"value (0x[0-9a-f]+) size (\d) name '([^']*)'")
INVALID_LINE = re.compile(r"Invalid (read|write) at addr (0x[0-9A-Fa-f]+), size (\d)")
REPORT_LINE = re.compile(r"hwm-(digest|step)((?: \S+)*)")
# At most this many differences are listed; the count of the rest follows.
SHOWN_DIFFERENCES = 8
# At most this much of QEMU's own output is quoted in a failure.
QUOTED_OUTPUT = 400


class BootFailed(Exception):
    """The boot of one form failed: QEMU's error, the time limit, or no announcement."""


def status_name(code, names):
    """hwmsim's name of a status: its own name (from hwmsim), else WARN(n) or ERROR(n)."""
    if str(code) in names:
        return names[str(code)]
    return f"ERROR({code & 0x7FFFFFFF})" if code & 0x80000000 else f"WARN({code})"


def qemu_value(text):
    """A path or name inside a QEMU option value: commas are doubled."""
    return text.replace(",", ",,")


def seconds(text):
    """--timeout: a finite, positive number of seconds."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite, positive number of seconds")
    return value


def label(text):
    if not re.fullmatch(r"[A-Za-z0-9_.-]{1,64}", text):
        raise argparse.ArgumentTypeError(f"{text!r}: a label is 1 to 64 letters, digits, _ . -")
    return text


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
    parsed = make_steps.read_json(run.stdout, "output of hwmsim run --steps-json")
    if parsed["board"]["qemu"] is None:
        raise Refused(f"{path}: board: the scenario's board must have \"base\": \"qemu\"")
    make_steps.rows(parsed["steps"])
    return parsed


def machine_of(parsed):
    board, platform = parsed["board"], parsed["platform"]
    qemu = board["qemu"]
    port_reads = {int(port): value for port, value in qemu["port_reads"].items()}
    for port in sorted(port_reads):
        for first, last, user in RESERVED_PORTS:
            if first <= port <= last:
                raise Refused(f"board: qemu.port_reads: port {port:#06x} belongs to {user} on "
                              f"the QEMU machine")
    return {"cpu": qemu["cpu"], "memory": qemu["windows"] == "memory", "port_reads": port_reads,
            "windows": {space: bytes.fromhex(board[space]) for space in platform["windows"]},
            "bases": platform["windows"], "window_bytes": platform["window_bytes"],
            "ports": set(platform["ports"]), "statuses": platform["statuses"]}


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def prune(folder, suffix, keep):
    """Deletes all but the `keep` most recently used entries of the cache folder."""
    entries = sorted((entry for entry in os.scandir(folder) if entry.name.endswith(suffix)),
                     key=lambda entry: entry.stat().st_mtime, reverse=True)
    for entry in entries[keep:]:
        for path in (entry.path, entry.path + ".sha256"):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass


def cached(folder, name, suffix, limit, make):
    """folder/name+suffix, made by make(part, scratch) unless present with the digest of its
    contents recorded beside it (name+suffix.sha256); `limit` entries are kept."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + suffix)
    try:
        with open(path + ".sha256") as stream:
            recorded = stream.read()
        fresh = recorded == file_digest(path)
    except FileNotFoundError:
        fresh = False
    if fresh:
        os.utime(path)
    else:
        with tempfile.TemporaryDirectory(dir=folder) as scratch:
            part = os.path.join(scratch, "part")
            make(part, scratch)
            output.write(path + ".sha256", file_digest(part).encode())
            output.replace(part, path)
    prune(folder, suffix, limit)
    return path


def read_toolchain(args):
    description = os.path.join(args.firmware_build, "qemu", "test-host.json")
    try:
        with open(description, "rb") as stream:
            text = stream.read()
    except OSError as error:
        raise Refused(f"{description}: {error.strerror} (build the firmware preset first)")
    return text, make_steps.read_json(text, f"toolchain description {description}")


def built_host(args, parsed):
    """The test host's firmware file for these steps, built with the firmware build's toolchain
    and cached by what it is built from: the steps' source, the toolchain and its inputs."""
    toolchain_text, toolchain = read_toolchain(args)
    source = make_steps.source(parsed["steps"])
    key = hashlib.sha256(toolchain_text)
    for path in (*toolchain["objects"], toolchain["packer"], FV_LIBRARY, OUTPUT_LIBRARY):
        key.update(file_digest(path).encode())
    key.update(source.encode())

    def make(part, scratch):
        steps_cpp = os.path.join(scratch, "Steps.cpp")
        steps_obj = os.path.join(scratch, "Steps.obj")
        efi = os.path.join(scratch, "HwmTestHost.efi")
        with open(steps_cpp, "w") as stream:
            stream.write(source)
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
    """The firmware image with the test host (and the provider, unless the image carries it)
    inserted, cached by a digest of its inputs."""
    code = args.code or OVMF[form]["code"]
    inserted = [host] if args.carries_provider else [host, args.provider]
    digest = hashlib.sha256()
    for path in (code, *inserted, HWMFV, FV_LIBRARY, OUTPUT_LIBRARY):
        digest.update(file_digest(path).encode())

    def make(part, _):
        result = subprocess.run([sys.executable, HWMFV, "insert", code, *inserted,
                                 "--fv", PEI_VOLUME, "-o", part], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            raise Refused(f"patching {code}: {result.stdout.strip()}")
    return cached(os.path.join(args.work, "images"), f"OVMF-{form}-{digest.hexdigest()[:16]}",
                  ".fd", IMAGE_CACHE_ENTRIES, make)


def qemu_command(ovmf, cpu, code, vars_file, debug_log, trace_name):
    """QEMU's command line up to the scenario's devices. Every path is a file name to QEMU
    whatever it holds: the flash files through file.filename, the logs through chardev paths,
    QEMU's own log by its name in QEMU's working folder."""
    return [ovmf["qemu"], *ovmf["machine"], "-cpu", cpu, "-m", "256",
            "-display", "none", "-nodefaults", "-no-reboot",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file.driver=file,"
                      f"file.filename={qemu_value(os.path.abspath(code))}",
            "-drive", "if=pflash,format=raw,unit=1,file.driver=file,"
                      f"file.filename={qemu_value(os.path.abspath(vars_file))}",
            "-chardev", f"file,id=debugcon,path={qemu_value(os.path.abspath(debug_log))}",
            "-device", f"isa-debugcon,iobase={DEBUG_CONSOLE:#x},chardev=debugcon",
            "-device", f"isa-debug-exit,iobase={EXIT_PORT:#x},iosize=1",
            "-d", "guest_errors,trace:memory_region_ops_read,trace:memory_region_ops_write",
            "-D", trace_name]


def ended(returncode, output, debug_log):
    """Checks how QEMU ended: through the test host after its steps, or else a BootFailed."""
    if returncode == HOST_STEPS_DONE:
        return
    try:
        with open(debug_log, "rb") as stream:
            console = stream.read()
    except FileNotFoundError:
        console = b""
    if HOST_READY in console and ANNOUNCED not in console:
        raise BootFailed(f"the provider did not announce itself (it was not dispatched or its "
                         f"entry point failed), and QEMU exited with {returncode} (see "
                         f"{debug_log})")
    text = " ".join(output.decode(errors="replace").split())[:QUOTED_OUTPUT]
    how = f"was ended by signal {-returncode}" if returncode < 0 else \
        f"exited with {returncode}"
    raise BootFailed(f"QEMU {how}, not through the test host: "
                     + (text or f"no message (see {debug_log})"))


def watched(qemu, timeout, started, debug_log):
    """QEMU's exit status, once it has ended within the time limit and the provider announced
    itself in time; else a BootFailed."""
    announced, host_ready = False, None
    while True:
        try:
            return qemu.wait(timeout=POLL_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        if now - started > timeout:
            raise BootFailed(f"QEMU did not finish within {timeout:g} s (see {debug_log})")
        if announced:
            continue
        try:
            with open(debug_log, "rb") as stream:
                console = stream.read()
        except FileNotFoundError:
            continue
        announced = ANNOUNCED in console
        if announced:
            continue
        if host_ready is None:
            host_ready = now if HOST_READY in console else None
        elif now - host_ready > ANNOUNCEMENT_SECONDS:
            raise BootFailed(f"the provider did not announce itself within "
                             f"{ANNOUNCEMENT_SECONDS:g} s of the test host's PPIs: it was not "
                             f"dispatched or its entry point failed (see {debug_log})")


def boot(args, form, machine, image, vars_source, base):
    """Boots QEMU once; the paths of its trace and of the windows' backing files."""
    folder = os.path.dirname(os.path.abspath(base))
    vars_copy, debug_log, trace_log = base + ".vars", base + ".debugcon", base + ".qemu-trace"
    shutil.copyfile(vars_source, vars_copy)
    for path in (debug_log, trace_log):
        if os.path.exists(path):
            os.remove(path)
    command = qemu_command(OVMF[form], machine["cpu"], image, vars_copy, debug_log,
                           os.path.basename(trace_log))
    scratch = [vars_copy]
    for index, (port, value) in enumerate(sorted(machine["port_reads"].items())):
        path = os.path.abspath(f"{base}.port-{port:04x}")
        scratch.append(path)
        command += ["-chardev", f"file,id=port{index},path={qemu_value(path)}",
                    "-device",
                    f"isa-debugcon,iobase={port:#x},chardev=port{index},readback={value}"]
    windows = {}
    if machine["memory"]:
        for index, space in enumerate(machine["bases"]):
            path = windows[space] = f"{base}.{space}"
            output.write(path, machine["windows"][space])
            command += ["-object", f"memory-backend-file,id=w{index},share=on,"
                        f"mem-path={qemu_value(os.path.abspath(path))},"
                        f"size={machine['window_bytes']}",
                        "-device", f"ivshmem-plain,memdev=w{index},addr={0x10 + index:#x}"]
    qemu_output = base + ".qemu-output"
    scratch.append(qemu_output)
    started = time.monotonic()
    try:
        with open(qemu_output, "wb") as stream:
            qemu = subprocess.Popen(command, stdout=stream, stderr=subprocess.STDOUT, cwd=folder)
        try:
            returncode = watched(qemu, args.timeout, started, debug_log)
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
        with open(qemu_output, "rb") as stream:
            ended(returncode, stream.read(QUOTED_OUTPUT * 4), debug_log)
    except BaseException as error:
        # The debug console log stays for the diagnosis of a failed boot; QEMU's trace is large.
        logs = (trace_log, debug_log) if isinstance(error, KeyboardInterrupt) else (trace_log,)
        for path in logs if not args.keep else ():
            if os.path.exists(path):
                os.remove(path)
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
                    entry = trace_format.line(trace_format.port(
                        "in8" if kind == "read" else "out8", address, value))
                    pending.append(entry)
                    accesses.append(entry)
                continue
            match = INVALID_LINE.match(line)
            if match:
                kind, address, size = match.groups()
                address = int(address, 16)
                if any(0 <= address - base < machine["window_bytes"] for base in bases):
                    entry = trace_format.line(trace_format.memory(kind == "write", int(size),
                                                                  address), with_value=False)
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
    for access in line["trace"]:
        if access.op in trace_format.PORT_OPS and access.address in machine["ports"]:
            trace.append(trace_format.line(access))
        elif access.op in trace_format.MEMORY_OPS and not machine["memory"]:
            # QEMU (TCG) splits an unaligned access to unassigned memory and reports the
            # pieces: a read as the aligned reads of its width that cover it, a write as
            # byte writes.
            write, size, address = access.op.startswith("wr"), access.width, access.address
            if address % size == 0:
                pieces = [(size, address)]
            elif not write:
                pieces = [(size, aligned) for aligned in
                          range(address - address % size, address + size, size)]
            else:
                pieces = [(1, address + offset) for offset in range(size)]
            trace.extend(trace_format.line(trace_format.memory(write, width, where),
                                           with_value=False) for width, where in pieces)
    return dict(line, trace=trace)


def final_windows(machine, lines):
    """The windows after the simulator's run: its initial bytes with its writes applied."""
    windows = {space: bytearray(contents) for space, contents in machine["windows"].items()}
    for line in lines:
        for access in line["trace"]:
            if access.op not in trace_format.MEMORY_OPS or not access.op.startswith("wr"):
                continue
            for offset in range(access.width):
                for space, base in machine["bases"].items():
                    if 0 <= access.address + offset - base < machine["window_bytes"]:
                        windows[space][access.address + offset - base] = \
                            (access.value >> (8 * offset)) & 0xFF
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
            offsets = [i for i in range(max(len(contents), len(actual))) if i >= len(actual)
                       or i >= len(contents) or actual[i] != contents[i]]
            first = offsets[0]
            got = f"{actual[first]:#04x}" if first < len(actual) else "nothing"
            want = f"{contents[first]:#04x}" if first < len(contents) else "nothing"
            found.append(f"{space} byte {first:#06x}: QEMU {got}, hwmsim {want}"
                         f" ({len(offsets)} bytes differ)")
    return found


def hwmsim_lines(args):
    """hwmsim's lines of the scenario, their traces read, checked against --expect when given."""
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
    lines = []
    for number, text in enumerate(run.stdout.splitlines()[1:], start=1):
        line = make_steps.read_json(text, f"line {number} of hwmsim run")
        try:
            line["trace"] = [trace_format.parse(entry) for entry in line["trace"]]
        except trace_format.TraceFormatError as error:
            raise Refused(f"hwmsim run's line {number}: {error}")
        lines.append(line)
    return lines, found


def write_outputs(base, lines, accesses):
    output.write(base + ".jsonl", "".join(
        json.dumps(line, separators=(",", ":")) + "\n" for line in lines).encode())
    output.write(base + ".trace", "".join(entry + "\n" for entry in accesses).encode())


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
        base = os.path.join(args.work, f"{name}-{args.label or form}")
        for suffix in (".jsonl", ".trace"):
            if os.path.exists(base + suffix):
                os.remove(base + suffix)
        trace_log, windows, elapsed = boot(args, form, machine, image,
                                           args.vars or OVMF[form]["vars"], base)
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
    summary = (f"{name} ({'replay' if args.replay else args.label or form}): boot "
               f"{elapsed:.1f} s, {len(lines)} steps, {compared} accesses")
    if contents:
        summary += f" and {sum(len(data) for data in contents.values())} window bytes"
    if found:
        print(f"{summary}: DIFFERENT from hwmsim", file=sys.stderr)
        print("\n".join(found[:SHOWN_DIFFERENCES]), file=sys.stderr)
        if len(found) > SHOWN_DIFFERENCES:
            print(f"... and {len(found) - SHOWN_DIFFERENCES} more", file=sys.stderr)
        return EXIT_DIFFERENT
    print(summary + " equal to hwmsim")
    return EXIT_EQUAL


class ArgumentParser(argparse.ArgumentParser):
    """argparse that reports a usage error as a refusal: one line, exit status 2."""

    def error(self, message):
        print(f"run.py: {message} (see --help)", file=sys.stderr)
        sys.exit(EXIT_REFUSED)


def arguments(argv):
    parser = ArgumentParser(
        prog="run.py", description=__doc__.splitlines()[0],
        epilog="Exit status: 0 equal, 1 a difference, 2 bad input or a host built from other "
               "steps, 3 the boot failed, 7 an internal error, 128+N ended by signal N.")
    parser.add_argument("scenario", help="a scenario on the \"qemu\" base, anywhere")
    parser.add_argument("--ovmf", choices=["both", *OVMF], default="both",
                        help="the OVMF form to boot, its machine and QEMU (default both)")
    parser.add_argument("--code", metavar="CODE.fd",
                        help="boot this firmware image instead of Debian's OVMF of the form")
    parser.add_argument("--vars", metavar="VARS.fd", help="its variable store (with --code)")
    parser.add_argument("--carries-provider", action="store_true",
                        help="the --code image already holds the provider: insert the test host "
                             "alone")
    parser.add_argument("--label", type=label,
                        help="the outputs' name after the scenario's (default the form, or "
                             "FORM-image with --code)")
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
    parser.add_argument("--timeout", type=seconds, default=30.0,
                        help="seconds per boot, finite and positive (default 30)")
    args = parser.parse_args(argv)
    if (args.code is None) != (args.vars is None):
        parser.error("--code and --vars name one image together")
    if args.code and args.ovmf == "both":
        parser.error("--code boots one form: give --ovmf ia32 or --ovmf x64")
    if args.carries_provider and not args.code:
        parser.error("--carries-provider describes a --code image")
    if args.label and args.ovmf == "both":
        parser.error("--label names the outputs of one form: give --ovmf ia32 or --ovmf x64")
    if args.code and not args.label:
        args.label = f"{args.ovmf}-image"
    args.work = os.path.abspath(args.work)
    args.hwmsim = args.hwmsim or os.path.join(args.host_build, "bin", "hwmsim")
    args.provider = args.provider or os.path.join(args.firmware_build, "HwmProvider.ffs")
    return args


def run(args):
    """Every form of the scenario; the worst status of them."""
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", os.path.basename(args.scenario))
    name = name[:-5] if name.endswith(".json") else name
    try:
        parsed = read_scenario(args.hwmsim, args.scenario)
        machine = machine_of(parsed)
        forms = ["replay"] if args.replay else list(OVMF) if args.ovmf == "both" else [args.ovmf]
        if not args.replay:
            inputs = [] if args.carries_provider else [args.provider]
            inputs += [args.host] if args.host else []
            inputs += [args.code, args.vars] if args.code else \
                [OVMF[form][part] for form in forms for part in ("code", "vars")]
            if not args.carries_provider and not os.path.isfile(args.provider):
                raise Refused(f"{args.provider}: no such file (build the firmware preset first)")
            for path in inputs:
                make_steps.read_regular(path, "firmware file")
            os.makedirs(args.work, exist_ok=True)
    except (OSError, Refused) as error:
        print(f"run.py: {name}: {make_steps.one_line(error)}", file=sys.stderr)
        return EXIT_REFUSED
    status = EXIT_EQUAL
    for form in forms:
        try:
            status = max(status, run_form(args, parsed, machine, form, name))
        except (OSError, Refused, BootFailed) as error:
            print(f"run.py: {name} ({args.label or form}): {make_steps.one_line(error)}",
                  file=sys.stderr)
            status = max(status, EXIT_BOOT_FAILED if isinstance(error, BootFailed)
                         else EXIT_REFUSED)
    return status


def main(argv):
    with output.signals_interrupt():
        try:
            return run(arguments(argv))
        except KeyboardInterrupt as interrupted:
            return output.report_interrupt("run.py", interrupted)
        except Exception as error:  # noqa: BLE001 - the one top-level handler of the tool
            if os.environ.get("HWM_TRACEBACK"):
                traceback.print_exc()
            where = traceback.extract_tb(error.__traceback__)[-1]
            print(f"run.py: internal error: {type(error).__name__}: {make_steps.one_line(error)} "
                  f"({os.path.basename(where.filename)}:{where.lineno}; HWM_TRACEBACK=1 shows "
                  f"the traceback)", file=sys.stderr)
            return EXIT_INTERNAL


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
