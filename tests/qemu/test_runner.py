"""The QEMU runner: its comparison fed known differences on a recorded boot, the scenarios and
arguments it refuses before any boot, its caches, and how it ends a boot (QEMU run on tiny images
that end at the reset vector; skipped where QEMU is missing). CTest runs it with HWMSIM naming the
host build's hwmsim.

recorded.json was booted with `tools/qemu/record.py` (which `update_golden` runs):
recorded-ia32.qemu-trace.gz holds the lines of that QEMU trace that the runner reads (the debug
console and the device ports), and the .mmio.gz and .port_window.gz files are the windows'
backing files after the run.
"""

import argparse
import contextlib
import gzip
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_PY = os.path.join(HERE, "..", "..", "tools", "qemu", "run.py")
SCENARIO = os.path.join(HERE, "recorded.json")
HWMSIM = os.environ.get("HWMSIM", os.path.join(HERE, "..", "..", "build", "host", "bin", "hwmsim"))
sys.path.insert(0, os.path.dirname(RUN_PY))
import make_steps  # noqa: E402
import run as runner  # noqa: E402
CONSOLE = re.compile(r"(memory_region_ops_write .* addr 0x402 value )(0x[0-9a-f]+)( .*)")
ACCESS = re.compile(r"(memory_region_ops_\w+ .* addr 0x(?!402 )[0-9a-f]+ value )(0x[0-9a-f]+)( .*)")


def run(*args):
    result = subprocess.run([sys.executable, RUN_PY, *args, "--hwmsim", HWMSIM],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return result.returncode, result.stdout, result.stderr


class Recording:
    """The recorded trace as lines, with the host's report lines found among them."""

    def __init__(self, lines):
        self.lines = lines

    def reports(self):
        """(first, last, text) of each debug console line."""
        spans, first, text = [], None, ""
        for index, line in enumerate(self.lines):
            match = CONSOLE.match(line)
            if match:
                first = index if first is None else first
                text += chr(int(match.group(2), 16))
                if text.endswith("\n"):
                    spans.append((first, index, text))
                    first, text = None, ""
        return spans

    def report(self, prefix):
        return next(span for span in reversed(self.reports()) if span[2].startswith(prefix))

    def console(self, text, template):
        match = CONSOLE.match(template)
        return [f"{match.group(1)}{ord(char):#x}{match.group(3)}" for char in text]

    def replace_report(self, prefix, text):
        first, last, _ = self.report(prefix)
        self.lines[first:last + 1] = self.console(text, self.lines[first])

    def repeat_report(self, prefix):
        first, last, _ = self.report(prefix)
        self.lines[last + 1:last + 1] = self.lines[first:last + 1]

    def drop_report(self, prefix):
        first, last, _ = self.report(prefix)
        del self.lines[first:last + 1]

    def change_last_access_before(self, prefix):
        first = self.report(prefix)[0]
        index = max(i for i in range(first) if ACCESS.match(self.lines[i]))
        match = ACCESS.match(self.lines[index])
        value = int(match.group(2), 16) & 0xFF
        self.lines[index] = f"{match.group(1)}{value ^ 0x01:#x}{match.group(3)}"


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.base = os.path.join(self.folder, "boot")
        for suffix in ("qemu-trace", "mmio", "port_window"):
            with gzip.open(os.path.join(HERE, f"recorded-ia32.{suffix}.gz")) as source:
                with open(f"{self.base}.{suffix}", "wb") as target:
                    target.write(source.read())
        with open(self.base + ".qemu-trace") as stream:
            self.recording = Recording(stream.read().splitlines())

    def tearDown(self):
        shutil.rmtree(self.folder)

    def replay(self, *extra, scenario=SCENARIO):
        with open(self.base + ".qemu-trace", "w") as stream:
            stream.write("\n".join(self.recording.lines) + "\n")
        return run(scenario, "--replay", self.base, *extra)

    def flip_last_window_byte(self, space):
        with open(f"{self.base}.{space}", "r+b") as stream:
            stream.seek(-1, os.SEEK_END)
            byte = stream.read(1)[0]
            stream.seek(-1, os.SEEK_END)
            stream.write(bytes([byte ^ 0xFF]))

    def golden_with_a_late_change(self):
        lines = subprocess.run([HWMSIM, "run", SCENARIO], stdout=subprocess.PIPE, text=True,
                               check=True).stdout.splitlines()
        line = json.loads(lines[-1])
        line["value"] += 1
        lines[-1] = json.dumps(line, separators=(",", ":"))
        path = os.path.join(self.folder, "golden.jsonl")
        with open(path, "w") as stream:
            stream.write("\n".join(lines) + "\n")
        return "--expect", path

    def test_the_recorded_boot_equals_hwmsim(self):
        # The figures hwmsim gives for the scenario: its steps after the load, its accesses to
        # the platform's device ports (the windows are memory, which QEMU does not trace) and
        # both windows' bytes.
        platform = json.loads(subprocess.run([HWMSIM, "run", "--steps-json", SCENARIO],
                                             stdout=subprocess.PIPE, check=True).stdout)["platform"]
        lines = [json.loads(line) for line in subprocess.run(
            [HWMSIM, "run", SCENARIO], stdout=subprocess.PIPE, check=True).stdout.splitlines()]
        accesses = sum(1 for line in lines[1:] for entry in line["trace"]
                       if entry.split()[0] in ("in8", "out8")
                       and int(entry.split()[1], 16) in platform["ports"])
        status, out, err = self.replay()
        self.assertEqual((status, err), (0, ""))
        self.assertIn(f"{len(lines) - 1} steps, {accesses} accesses and "
                      f"{2 * platform['window_bytes']} window bytes equal to hwmsim", out)

    def test_each_known_difference_is_found_and_named(self):
        late = "hwm-step 0x0000000a "
        changed_value = "hwm-step 0x0000000a 0x01 0x00000000 0x00000000000447b5 0x000186a0\n"
        cases = [
            ("a missing last step", lambda: self.recording.drop_report(late),
             "step 10: hwmsim has it, QEMU gave no line (9 step lines from QEMU, 10 from hwmsim)"),
            ("an extra step", lambda: self.recording.repeat_report(late),
             "step 10: QEMU gave a line hwmsim does not have (11 step lines from QEMU"),
            ("a changed value in the last step",
             lambda: self.recording.replace_report(late, changed_value),
             "step 10: value: hwmsim 280500, QEMU 280501"),
            ("a changed access in a late step",
             lambda: self.recording.change_last_access_before("hwm-step 0x00000007 "),
             "step 7: access 1: hwmsim in8 0x0b16 0xff, QEMU in8 0x0b16 0xfe"),
            ("the last byte of mmio", lambda: self.flip_last_window_byte("mmio"),
             "mmio byte 0xffff: QEMU 0xa5, hwmsim 0x5a (1 bytes differ)"),
            ("the last byte of port_window", lambda: self.flip_last_window_byte("port_window"),
             "port_window byte 0xffff: QEMU 0x5a, hwmsim 0xa5 (1 bytes differ)"),
            ("a window file cut short", lambda: os.truncate(f"{self.base}.mmio", 0xFFFF),
             "mmio byte 0xffff: QEMU nothing, hwmsim 0x5a (1 bytes differ)"),
            ("every step's value", self.change_every_value,
             "step 8: value:"),
        ]
        for name, plant, message in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                plant()
                status, _, err = self.replay()
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)
        self.tearDown()
        self.setUp()
        with self.subTest("hwmsim disagreeing with --expect"):
            status, _, err = self.replay(*self.golden_with_a_late_change())
            self.assertEqual(status, 1, err)
            self.assertRegex(err, r"hwmsim's lines differ from \S+golden.jsonl at step 10 ")

    def change_every_value(self):
        for step in range(1, 11):
            prefix = f"hwm-step 0x{step:08x} "
            fields = self.recording.report(prefix)[2].split()
            fields[4] = f"0x{int(fields[4], 16) ^ 1:016x}"
            self.recording.replace_report(prefix, " ".join(fields) + "\n")

    def test_at_most_eight_differences_are_listed(self):
        self.change_every_value()
        status, _, err = self.replay()
        self.assertEqual(status, 1, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 10, err)
        # The init (step 1) has no value: steps 2 to 10 differ.
        self.assertEqual([line.split(":")[0] for line in lines[1:9]],
                         [f"step {step}" for step in range(2, 10)])
        self.assertEqual(lines[9], "... and 1 more")

    def test_a_host_of_other_steps_is_refused(self):
        text = self.recording.report("hwm-digest ")[2]
        other = text.replace(text[11], "0" if text[11] != "0" else "1")
        self.recording.replace_report("hwm-digest ", other)
        status, _, err = self.replay()
        self.assertEqual(status, 2)
        self.assertRegex(err, r"^run.py: recorded \(replay\): the test host was built from other "
                              r"steps: "
                              r"it reports digest [0-9a-f]{16}, this scenario's steps have "
                              r"[0-9a-f]{16}\n$")
        self.recording.drop_report("hwm-digest ")
        self.assertIn("it reports digest none", self.replay()[2])

    def test_any_file_name_and_folder_works(self):
        dotted = os.path.join(self.folder, "a folder, with a comma", "fan.a.json")
        os.makedirs(os.path.dirname(dotted))
        shutil.copy(SCENARIO, dotted)
        status, out, err = self.replay(scenario=dotted)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("fan.a (replay): "), out)


class CacheTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.made = []

    def tearDown(self):
        shutil.rmtree(self.folder)

    def make(self, part, _):
        self.made.append(part)
        with open(part, "w") as stream:
            stream.write("image")

    def test_the_cache_keeps_the_most_recently_used_entries_up_to_its_bound(self):
        first = runner.cached(self.folder, "image-0", ".fd", 4, self.make)
        for index in range(1, 8):
            path = runner.cached(self.folder, f"image-{index}", ".fd", 4, self.make)
            os.utime(path, (index * 10, index * 10))
            # The first is used again each time: it stays.
            self.assertEqual(runner.cached(self.folder, "image-0", ".fd", 4, self.make), first)
            os.utime(first, (index * 10 + 5, index * 10 + 5))
        kept = ["image-0", "image-5", "image-6", "image-7"]
        self.assertEqual(sorted(os.listdir(self.folder)),
                         sorted(f"{name}.fd{suffix}" for name in kept
                                for suffix in ("", ".sha256")))
        self.assertEqual(len(self.made), 8)

    def test_an_entry_whose_contents_changed_is_made_again(self):
        path = runner.cached(self.folder, "image", ".fd", 4, self.make)
        cases = [
            ("edited", lambda: append(path, "d")),
            ("cut", lambda: os.truncate(path, 2)),
            ("its digest deleted", lambda: os.remove(path + ".sha256")),
            ("its digest edited", lambda: append(path + ".sha256", "0")),
            ("deleted", lambda: os.remove(path)),
        ]
        for name, change in cases:
            with self.subTest(name):
                made = len(self.made)
                change()
                self.assertEqual(runner.cached(self.folder, "image", ".fd", 4, self.make), path)
                self.assertEqual(len(self.made), made + 1)
                with open(path) as stream:
                    self.assertEqual(stream.read(), "image")
        runner.cached(self.folder, "image", ".fd", 4, self.make)
        self.assertEqual(len(self.made), len(cases) + 1)


class CacheKeyTest(unittest.TestCase):
    """Each input of a cached host or image changes its key: a change of any one makes it anew."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.names = []
        self.original = runner.cached, runner.HWMFV, runner.FV_LIBRARY, runner.OUTPUT_LIBRARY
        runner.cached = lambda folder, name, suffix, limit, make: self.names.append(name)

    def tearDown(self):
        runner.cached, runner.HWMFV, runner.FV_LIBRARY, runner.OUTPUT_LIBRARY = self.original
        shutil.rmtree(self.folder)

    def file(self, name, text="x"):
        path = os.path.join(self.folder, name)
        with open(path, "w") as stream:
            stream.write(text)
        return path

    def assert_each_input_changes_the_key(self, key, changes):
        """key() once as is and once after each change: every key differs."""
        key()
        for name, change in changes:
            change()
            key()
            with self.subTest(name):
                self.assertNotIn(self.names[-1], self.names[:-1])

    def test_the_image_key(self):
        code, host, provider = self.file("code.fd"), self.file("host.ffs"), self.file("p.ffs")
        runner.HWMFV, runner.FV_LIBRARY = self.file("hwmfv.py"), self.file("fv.py")
        runner.OUTPUT_LIBRARY = self.file("output.py")
        args = argparse_namespace(code=code, provider=provider, carries_provider=False,
                                  work=self.folder)
        self.assert_each_input_changes_the_key(
            lambda: runner.patched_image(args, "ia32", host),
            [(path, lambda path=path: self.file(os.path.basename(path), "y"))
             for path in (code, host, provider, runner.HWMFV, runner.FV_LIBRARY,
                          runner.OUTPUT_LIBRARY)]
            + [("the provider carried by the image",
                lambda: setattr(args, "carries_provider", True))])

    def test_the_host_key_is_what_the_host_is_built_from(self):
        objects = [self.file("TestHost.obj")]
        toolchain = {"compiler": "cc", "compile_flags": ["-Oz"], "linker": "ld", "link_flags": [],
                     "objects": objects, "packer": self.file("hwmffs.py"), "pack_flags": []}
        os.makedirs(os.path.join(self.folder, "qemu"))
        describe = lambda: self.file(os.path.join("qemu", "test-host.json"),  # noqa: E731
                                     json.dumps(toolchain))
        describe()
        runner.FV_LIBRARY, runner.OUTPUT_LIBRARY = self.file("fv.py"), self.file("output.py")
        args = argparse_namespace(firmware_build=self.folder, work=self.folder,
                                  scenario="a\nname.json")
        parsed = json.loads(subprocess.run([HWMSIM, "run", "--steps-json", SCENARIO],
                                           stdout=subprocess.PIPE, check=True).stdout)
        steps = parsed["steps"]

        def flag():
            toolchain["compile_flags"].append("-O2")
            describe()
        self.assert_each_input_changes_the_key(
            lambda: runner.built_host(args, parsed),
            [("a compile flag", flag),
             ("the object", lambda: self.file("TestHost.obj", "y")),
             ("the packer", lambda: self.file("hwmffs.py", "y")),
             ("the firmware-volume library", lambda: self.file("fv.py", "y")),
             ("the output writer", lambda: self.file("output.py", "y")),
             ("a step", lambda: steps.append(dict(steps[-1], id=15)))])
        # The scenario's file name is no input of the host.
        args.scenario = "other.json"
        runner.built_host(args, parsed)
        self.assertEqual(self.names[-1], self.names[-2])


class OvmfKeyTest(unittest.TestCase):
    """The key of an OVMF image built from source (tools/qemu/ovmf.sh) changes with each of its
    inputs: the EDK II source version, the form, the INF and each binary it lists."""

    def test_each_input_changes_the_key(self):
        script = os.path.join(os.path.dirname(RUN_PY), "ovmf.sh")
        with tempfile.TemporaryDirectory() as folder:
            tree, firmware = os.path.join(folder, "tree"), os.path.join(folder, "firmware")
            os.makedirs(tree)
            os.makedirs(firmware)
            append(os.path.join(tree, ".hwm-ready"), "2022.11-6\n")
            append(os.path.join(firmware, "HwmProvider.inf"),
                   "[Binaries.IA32]\n  PE32|HwmProvider.efi|*\n  PEI_DEPEX|HwmProvider.depex|*\n"
                   "  UI|HwmProvider.ui|*\n")
            for name in ("HwmProvider.efi", "HwmProvider.depex", "HwmProvider.ui"):
                append(os.path.join(firmware, name), name)
            keys = []

            def key(form="ia32"):
                keys.append(subprocess.run(
                    [script, "--key", form, folder], stdout=subprocess.PIPE, text=True, check=True,
                    env=dict(os.environ, HWM_EDK2_TREE=tree, HWM_FIRMWARE_BUILD=firmware)).stdout)
                return keys[-1]
            key()
            changes = [("the source version", lambda: append(os.path.join(tree, ".hwm-ready"),
                                                             "1"))]
            changes += [(name, lambda name=name: append(os.path.join(firmware, name), "x"))
                        for name in ("HwmProvider.inf", "HwmProvider.efi", "HwmProvider.depex",
                                     "HwmProvider.ui")]
            for name, change in changes:
                with self.subTest(name):
                    change()
                    self.assertNotIn(key(), keys[:-1])
            with self.subTest("the form"):
                self.assertNotIn(key("ia32x64"), keys[:-1])
            with self.subTest("the same inputs"):
                self.assertEqual(key(), keys[-3])


def append(path, text):
    with open(path, "a") as stream:
        stream.write(text)


def argparse_namespace(**fields):
    return argparse.Namespace(**fields)


class RefusedScenarioTest(unittest.TestCase):
    """Scenarios refused before anything is built or booted: one line, exit status 2."""

    def test_refusals(self):
        qemu = {"base": "qemu"}
        deep = {"do": "load"}
        for _ in range(70):
            deep = [deep]
        cases = [
            ({"board": qemu, "steps": [{"do": "load"}, 5]}, "a step must be an object"),
            ({"board": qemu, "steps": [{"do": "load"}, {"do": ["read"]}]}, "unknown \"do\""),
            ({"board": qemu, "steps": deep}, "deeper than"),
            ({"board": qemu, "steps": [{"do": "load"}, {"do": "read", "id": " 14"}]}, ".id:"),
            ({"board": qemu, "steps": [{"do": "load"}, {"do": "read", "id": "+14"}]}, ".id:"),
            ({"board": qemu, "steps": [{"do": "load"}, {"do": "read", "id": "1_4"}]}, ".id:"),
            ({"board": qemu, "steps": [{"do": "load"}, {"do": "read", "id": "\u0661\u0664"}]},
             ".id:"),
            ({"board": dict(qemu, mmio={"0x10000": "0x01"}), "steps": [{"do": "load"}]},
             "board.mmio: key \"0x10000\" is out of range"),
            ({"board": dict(qemu, port_window={"-1": "0x01"}), "steps": [{"do": "load"}]},
             "board.port_window"),
            ({"board": qemu, "steps": [{"do": "load"}, {"do": "peek", "space": "mmio", "reg": 0}]},
             "steps[1] (peek): cannot run on QEMU"),
            ({"board": qemu, "steps": [{"do": "load"}, {"do": "context"}]},
             "steps[1] (context): cannot run on QEMU"),
            ({"board": qemu, "steps": [{"do": "load"}, {"do": "init"}, {"do": "load"}]},
             "steps[2] (load): cannot run on QEMU"),
            ({"board": qemu, "steps": [{"do": "init"}]}, "steps[0]: the first step must be a load"),
            ({"board": {"base": "blank"}, "steps": [{"do": "load"}]},
             "must have \"base\": \"qemu\""),
            ({"board": dict(qemu, cpu={"cpuid15": [2, 188, 0, 0]}), "steps": [{"do": "load"}]},
             "cpu.cpuid15: is not what the CPU model \"qemu32\" answers"),
        ] + [({"board": dict(qemu, qemu={"port_reads": {port: "0x00"}}), "steps": [{"do": "load"}]},
              f"port {port} belongs to {user}")
             for port, user in (("0x00f4", "the test host's exit port"),
                                ("0x0402", "the test host's debug console"),
                                ("0x0cf8", "PCI configuration"), ("0x0cff", "PCI configuration"),
                                ("0x0510", "the firmware configuration device"),
                                ("0x0600", "OVMF's ACPI power-management block on q35"),
                                ("0xb03f", "OVMF's ACPI power-management block on pc"))]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "scenario.json")
            for scenario, message in cases:
                with self.subTest(message):
                    with open(path, "w") as stream:
                        json.dump(scenario, stream)
                    status, out, err = run(path)
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(message, err)
            fifo = os.path.join(folder, "fifo.json")
            os.mkfifo(fifo)
            for path, message in ((fifo, "not a regular file"), (folder, "not a regular file"),
                                  ("/dev/zero", "not a regular file"),
                                  (os.path.join(folder, "absent.json"), "No such file")):
                with self.subTest(path):
                    status, _, err = run(path)
                    self.assertEqual(status, 2, err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(message, err)


class ArgumentTest(unittest.TestCase):
    def test_refused_arguments_are_one_line(self):
        missing = os.path.join(tempfile.gettempdir(), "no-such-build")
        cases = [
            (["--timeout", "inf"], "is not a finite, positive number of seconds"),
            (["--timeout", "nan"], "is not a finite, positive number of seconds"),
            (["--timeout", "0"], "is not a finite, positive number of seconds"),
            (["--timeout", "-1"], "is not a finite, positive number of seconds"),
            (["--timeout", "1e999"], "is not a finite, positive number of seconds"),
            (["--code", SCENARIO], "--code and --vars name one image together"),
            (["--code", SCENARIO, "--vars", SCENARIO], "--code boots one form"),
            (["--carries-provider"], "--carries-provider describes a --code image"),
            (["--label", "a/b"], "a label is 1 to 64 letters"),
            (["--label", "built"], "--label names the outputs of one form"),
            (["--firmware-build", missing], "HwmProvider.ffs: no such file"),
        ]
        for extra, message in cases:
            with self.subTest(extra):
                status, out, err = run(SCENARIO, *extra)
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)
        # A fixed read on one of the module's own ports is what port_reads is for.
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "never-ready.json")
            with open(path, "w") as stream:
                json.dump({"board": {"base": "qemu", "qemu": {"port_reads": {"0xb19": "0x00"}}},
                           "steps": [{"do": "load"}]}, stream)
            status, _, err = run(path, "--firmware-build", missing)
            self.assertEqual(status, 2, err)
            self.assertIn("HwmProvider.ffs: no such file", err)


    def test_a_programming_error_is_an_internal_error_not_a_refusal(self):
        # A KeyError in the runner's own code, where the image is made.
        script = ("import sys; sys.path.insert(0, sys.argv[1]); import run; "
                  "run.patched_image = lambda args, form, host: {}['code']; "
                  "sys.exit(run.main(sys.argv[2:]))")
        with tempfile.TemporaryDirectory() as folder:
            host = os.path.join(folder, "host.ffs")
            with open(host, "wb") as stream:
                stream.write(b"host")
            for environment, lines in (({}, 1), ({"HWM_TRACEBACK": "1"}, None)):
                with self.subTest(environment=environment):
                    result = subprocess.run(
                        [sys.executable, "-c", script, os.path.dirname(RUN_PY), SCENARIO,
                         "--hwmsim", HWMSIM, "--ovmf", "ia32", "--host", host, "--provider", host,
                         "--work", folder], stderr=subprocess.PIPE, text=True,
                        env=dict(os.environ, **environment))
                    self.assertEqual(result.returncode, 7, result.stderr)
                    self.assertIn("run.py: internal error: KeyError: 'code' (",
                                  result.stderr)
                    if lines:
                        self.assertEqual(len(result.stderr.splitlines()), lines)
                    else:
                        self.assertIn("Traceback (most recent call last)", result.stderr)


class StepsTest(unittest.TestCase):
    """make_steps.py: the step table's bounds and its input's bounds."""

    def test_each_field_is_taken_to_its_bounds_and_no_further(self):
        # The host's seven hook slots, a signed 32-bit id, a 64-bit value, a 32-bit scale.
        bounds = {"slot": (0, 6), "id": (-2**31, 2**31 - 1), "value": (0, 2**64 - 1),
                  "scale": (0, 2**32 - 1)}
        base = {"do": "call", "slot": 0, "id": 0, "value": 0, "scale": 0}
        for column, (field, (low, high)) in enumerate(bounds.items(), start=2):
            for value, accepted in ((low - 1, False), (low, True), (high, True),
                                    (high + 1, False)):
                with self.subTest(field=field, value=value):
                    steps = [{"do": "load"}, dict(base, **{field: value})]
                    if accepted:
                        self.assertEqual(make_steps.rows(steps)[0][column], value)
                    else:
                        with self.assertRaisesRegex(make_steps.Refused, rf"\.{field}: "):
                            make_steps.rows(steps)

    def test_refused_steps_files(self):
        with tempfile.TemporaryDirectory() as folder:
            path, output = os.path.join(folder, "steps.json"), os.path.join(folder, "Steps.cpp")
            deep = '{"steps": ' + "[" * 100000 + "]" * 100000 + "}"
            limit = make_steps.MAX_NESTING
            cases = [
                (deep, f"nested deeper than {limit} levels"),
                ('{"steps": ' + "[" * (limit - 1) + "]" * (limit - 1) + "}",
                 "the first step must be a load"),
                ('{"steps": ' + "[" * limit + "]" * limit + "}",
                 f"nested deeper than {limit} levels"),
                ('{"steps": [{"do": "load", "x": "' + "[" * 100 + '"}]}',
                 "the first step must be a load"),
                ('{"steps": [', "not JSON"),
                ("[]", "not the output of hwmsim run --steps-json"),
            ]
            for text, message in cases:
                with self.subTest(message):
                    with open(path, "w") as stream:
                        stream.write(text)
                    result = subprocess.run([sys.executable, make_steps.__file__, path, "-o",
                                             output], stderr=subprocess.PIPE, text=True)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertFalse(os.path.exists(output))

    def test_inputs_up_to_the_bound_are_read(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "large.json")
            for size, accepted in ((make_steps.MAX_INPUT_BYTES, True),
                                   (make_steps.MAX_INPUT_BYTES + 1, False)):
                with self.subTest(size=size):
                    with open(path, "wb") as stream:
                        stream.truncate(size)
                    if accepted:
                        self.assertEqual(len(make_steps.read_regular(path, "file")), size)
                    else:
                        with self.assertRaisesRegex(make_steps.Refused, "larger than 64 MiB"):
                            make_steps.read_regular(path, "file")


class WorstStatusTest(unittest.TestCase):
    """With both forms, the worst of their statuses, and the second form runs after a failed
    first."""

    def test_the_worst_status_of_the_forms(self):
        ran, original = [], runner.run_form
        results = {}

        def form(args, parsed, machine, form, name):
            ran.append(form)
            outcome = results[form]
            if isinstance(outcome, Exception):
                raise outcome
            return outcome
        runner.run_form = form
        cases = [((0, 0), 0), ((1, 0), 1), ((0, 1), 1),
                 ((runner.BootFailed("no end"), 0), 3), ((0, runner.BootFailed("no end")), 3),
                 ((make_steps.Refused("other steps"), 1), 2), ((1, runner.BootFailed("x")), 3)]
        try:
            with tempfile.TemporaryDirectory() as folder:
                provider = os.path.join(folder, "p.ffs")
                with open(provider, "wb") as stream:
                    stream.write(b"provider")
                for (ia32, x64), status in cases:
                    with self.subTest(ia32=ia32, x64=x64):
                        results.update(ia32=ia32, x64=x64)
                        del ran[:]
                        with contextlib.redirect_stderr(io.StringIO()):
                            got = runner.run(runner.arguments([SCENARIO, "--hwmsim", HWMSIM,
                                                               "--provider", provider,
                                                               "--work", folder]))
                        self.assertEqual((got, ran), (status, ["ia32", "x64"]))
        finally:
            runner.run_form = original


# A boot on a tiny image through run.py's main: the image (code) ends QEMU at the reset vector by
# an isa-debug-exit write of VALUE, or halts for ever without one.
BOOT = """
import sys
sys.path.insert(0, sys.argv[1])
import run
code = sys.argv[2]
run.built_host = lambda args, parsed: code
run.patched_image = lambda args, form, host: code
sys.exit(run.main(sys.argv[3:]))
"""


def machine_code(console=b"", end=None):
    """16-bit code that writes `console` to the debug console, then ends QEMU by an
    isa-debug-exit write of `end`, or halts for ever when `end` is None."""
    code = bytes([0xBA]) + runner.DEBUG_CONSOLE.to_bytes(2, "little")  # mov dx, console
    for char in console:
        code += bytes([0xB0, char, 0xEE])  # mov al, char; out dx, al
    if end is not None:
        code += bytes([0xB0, end, 0xE6, runner.EXIT_PORT])  # mov al, end; out EXIT_PORT, al
    return code + bytes([0xFA, 0xF4, 0xEB, 0xFD])  # cli; hlt; jmp back to the hlt


# The code sits CODE_OFFSET bytes below the top of the flash; the reset vector, 16 bytes below
# it, jumps there.
CODE_OFFSET = 0x80
RESET_VECTOR = 16
HAVE_QEMU = all(shutil.which(runner.OVMF[form]["qemu"]) for form in runner.OVMF)


@unittest.skipUnless(HAVE_QEMU, "QEMU is not installed")
class BootTest(unittest.TestCase):
    """How run.py ends a boot: through the test host's statuses, QEMU's own failure with its
    message, the time limit, a signal; with a work folder that holds ':' and ','."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.work = os.path.join(self.folder, "a:b, c")
        os.makedirs(self.work)
        self.code, self.vars = os.path.join(self.work, "code.fd"), os.path.join(self.work, "v.fd")
        with open(self.vars, "wb") as stream:
            stream.write(b"\xff" * 4096)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def image(self, code, size=65536):
        """A flash image of `size` bytes that runs `code` (nothing but 0xFF if it is empty)."""
        image = bytearray(b"\xff" * size)
        if size:
            image[size - CODE_OFFSET:size - CODE_OFFSET + len(code)] = code
            jump = CODE_OFFSET - RESET_VECTOR + 2
            image[size - RESET_VECTOR:size - RESET_VECTOR + 2] = bytes([0xEB, 0x100 - jump])
        with open(self.code, "wb") as stream:
            stream.write(image)

    def start(self, form, *extra):
        # The paths are given relative to the working folder: "a:b, c/..." as QEMU would read
        # them.
        relative = os.path.basename(self.work)
        code, variables = (os.path.join(relative, os.path.basename(path))
                           for path in (self.code, self.vars))
        return subprocess.Popen(
            [sys.executable, "-c", BOOT, os.path.dirname(RUN_PY), code, SCENARIO,
             "--hwmsim", HWMSIM, "--ovmf", form, "--code", code, "--vars", variables,
             "--carries-provider", "--work", relative, *extra],
            cwd=self.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def left_behind(self):
        """What the boot left in the work folder besides the image and the windows' files."""
        return sorted(name for name in os.listdir(self.work) if name not in ("code.fd", "v.fd")
                      and not name.endswith((".mmio", ".port_window")))

    def test_how_a_boot_ends(self):
        ready = runner.HOST_READY
        cases = [
            ("the host after its steps", machine_code(ready + runner.ANNOUNCED, 0x2A), (), 2,
             "the test host was built from other steps: it reports digest none"),
            ("the host with no announcement", machine_code(ready), (), 3,
             f"the provider did not announce itself within {runner.ANNOUNCEMENT_SECONDS:g} s"),
            ("QEMU with no announcement", machine_code(ready, 0x00), (), 3,
             "the provider did not announce itself (it was not dispatched or its entry point "
             "failed), and QEMU exited with 1"),
            ("QEMU's status 1 from a write of 0", machine_code(end=0x00), (), 3,
             "QEMU exited with 1, not through the test host"),
            ("QEMU's own failure", b"", (), 3, "QEMU exited with 1, not through the test host: "
                                               "qemu-system-"),
            ("the time limit", machine_code(), ("--timeout", "0.5"), 3,
             "QEMU did not finish within 0.5 s"),
        ]
        for form in runner.OVMF:
            for name, code, extra, status, message in cases:
                with self.subTest(form=form, end=name):
                    # An empty flash file is QEMU's own start-up failure.
                    self.image(code, size=65536 if code else 0)
                    started = time.monotonic()
                    boot = self.start(form, *extra)
                    out, err = boot.communicate(timeout=60)
                    self.assertEqual((boot.returncode, out), (status, ""), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(f"run.py: recorded ({form}-image): {message}", err)
                    self.assertLess(time.monotonic() - started,
                                    runner.ANNOUNCEMENT_SECONDS + 5)
                    # What stays is the debug console log of a failed boot.
                    self.assertEqual(self.left_behind(), ["recorded-" + form + "-image.debugcon"]
                                     if status == 3 else [])
                    for path in self.left_behind():
                        os.remove(os.path.join(self.work, path))

    def test_a_signal_ends_the_boot_and_removes_what_it_wrote(self):
        self.image(machine_code())
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal.Signals(signum).name):
                boot = self.start("ia32", "--timeout", "60")
                deadline = time.monotonic() + 30
                while not self.qemu_running() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(self.qemu_running())
                boot.send_signal(signum)
                out, err = boot.communicate(timeout=30)
                self.assertEqual((boot.returncode, out, err),
                                 (128 + signum, "", f"run.py: interrupted by "
                                                    f"{signal.Signals(signum).name}\n"))
                self.assertFalse(self.qemu_running())
                self.assertEqual(self.left_behind(), [])

    def qemu_running(self):
        """Whether a QEMU of this test's work folder runs."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as stream:
                    command = stream.read().split(b"\0")
            except OSError:
                continue
            if os.path.basename(command[0]).startswith(b"qemu-system") and \
                    any(self.folder.encode() in word for word in command):
                return True
        return False


if __name__ == "__main__":
    unittest.main()
