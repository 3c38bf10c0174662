"""The QEMU runner without QEMU: its comparison fed known differences on a recorded boot, and the
scenarios it refuses before any boot. CTest runs it with HWMSIM naming the host build's hwmsim.

recorded.json was booted once with `run.py --ovmf ia32 --keep`; recorded-ia32.qemu-trace.gz holds
the lines of that QEMU trace that the runner reads (the debug console and the device ports), and
the .mmio.gz and .port_window.gz files are the windows' backing files after the run.
"""

import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_PY = os.path.join(HERE, "..", "..", "tools", "qemu", "run.py")
SCENARIO = os.path.join(HERE, "recorded.json")
HWMSIM = os.environ.get("HWMSIM", os.path.join(HERE, "..", "..", "build", "host", "bin", "hwmsim"))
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
        status, out, err = self.replay()
        self.assertEqual((status, err), (0, ""))
        self.assertIn("10 steps, 283 accesses and 131072 window bytes equal to hwmsim", out)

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

    def test_a_host_of_other_steps_is_refused(self):
        text = self.recording.report("hwm-digest ")[2]
        other = text.replace(text[11], "0" if text[11] != "0" else "1")
        self.recording.replace_report("hwm-digest ", other)
        status, _, err = self.replay()
        self.assertEqual(status, 2)
        self.assertRegex(err, r"^run.py: recorded: the test host was built from other steps: "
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
    def test_the_cache_keeps_the_most_recently_used_files_up_to_its_bound(self):
        sys.path.insert(0, os.path.dirname(RUN_PY))
        import run as runner
        made = []

        def make(part, _):
            made.append(part)
            with open(part, "w") as stream:
                stream.write("image")
        with tempfile.TemporaryDirectory() as folder:
            first = runner.cached(folder, "image-0", ".fd", 4, make)
            for index in range(1, 8):
                path = runner.cached(folder, f"image-{index}", ".fd", 4, make)
                os.utime(path, (index * 10, index * 10))
                # The first is used again each time: it stays.
                self.assertEqual(runner.cached(folder, "image-0", ".fd", 4, make), first)
                os.utime(first, (index * 10 + 5, index * 10 + 5))
            self.assertEqual(sorted(os.listdir(folder)),
                             ["image-0.fd", "image-5.fd", "image-6.fd", "image-7.fd"])
            self.assertEqual(len(made), 8)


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
        ]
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


if __name__ == "__main__":
    unittest.main()
