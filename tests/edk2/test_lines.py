#!/usr/bin/env python3
"""The EDK II test of docs/board-integration.md's lines.

Builds a minimal platform for each documented form with EDK II's `build` and compares the file in
the built flash device with the project's firmware file (compare.py says what may differ). Then
builds each planted change of the lines, the INF or the module's files, and requires it to fail
with one line naming the field its table row gives. Needs the environment of tools/edk2/env.sh
(EDK II's build on PATH, CONF_PATH).

Usage: test_lines.py --firmware DIR --work DIR [--doc FILE] [--jobs N]
Exit status: 0 every case as expected, 1 a case was not, 2 bad usage or a document, INF or
firmware file that cannot be read.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
import layout  # noqa: E402

# The binary module's files beside its INF; HwmProvider.te only for the change that lists it.
MODULE_FILES = ("HwmProvider.efi", "HwmProvider.depex", "HwmProvider.ui", "HwmProvider.te")
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def flip_byte_in_rdata(files):
    image = compare.pe.Image(files["HwmProvider.efi"])
    section = next(s for s in image.sections if s.name == ".rdata")
    data = bytearray(files["HwmProvider.efi"])
    data[section.raw_pointer + 0x40] ^= 0x01
    return dict(files, **{"HwmProvider.efi": bytes(data)})


def replaced(old, new):
    def mutate(text):
        if old not in text:
            raise layout.LayoutError(f"{old!r} is not in the lines")
        return text.replace(old, new, 1)
    return mutate


BOTH_ARCHS = ("IA32", "X64")

# Planted changes: (name, form, what it changes, how, what the one failing line must name, the
# architectures built). A build error named here ("error ...") must be quoted by the document. "fdf" changes the form's FDF block, "inf" the INF, "dsc" the DSC's
# components, "files" the module's files.
PLANTS = (
    ("Checksum dropped from the rule", "INF HWM_BINARY", "fdf",
     replaced(" Checksum {", " {"), "file header Attributes 0x10, expected 0x50", None),
    ("Checksum dropped from the FILE statement", "FILE", "fdf",
     replaced(" Checksum {", " {"), "file header Attributes 0x10, expected 0x50", None),
    ("Checksum dropped from the TE rule", "INF HWM_TE", "fdf",
     replaced(" Checksum {", " {"), "file header Attributes 0x10, expected 0x50", None),
    ("Align=Auto dropped from the rule's PE32", "INF HWM_BINARY", "fdf",
     replaced("Align=Auto ", ""), "file header Attributes 0x40, expected 0x50", None),
    ("Align = Auto on the FILE statement's PE32 section", "FILE", "fdf",
     replaced("SECTION Align = 32 PE32", "SECTION Align = Auto PE32"),
     "Incorrect alignment 'Auto'", None),
    ("Align=Auto on the TE rule", "INF HWM_TE", "fdf",
     replaced("Align=32", "Align=Auto"), "file header Attributes 0x68, expected 0x50", None),
    ("user-interface name changed", "FILE", "fdf",
     replaced('SECTION UI = "HwmProvider"', 'SECTION UI = "HwmProvide"'), "file header Size", None),
    ("FILE_GUID changed in the INF", "INF HWM_BINARY", "inf",
     replaced("FILE_GUID      = 91E7DFF1", "FILE_GUID      = 91E7DFF2"),
     "0 files named 91E7DFF1-7555-4F3B-808D-2BB40B653D37", None),
    ("PEI_DEPEX dropped from the INF", "INF HWM_BINARY", "inf",
     replaced("  PEI_DEPEX|HwmProvider.depex|*\n", ""), "expected PEI_DEPEX@0x18", None),
    ("the TE image listed in the INF too", "INF HWM_TE", "inf",
     replaced("  UI|HwmProvider.ui|*", "  TE|HwmProvider.te|*\n  UI|HwmProvider.ui|*"),
     "file header Size", None),
    ("a byte of the image changed", "INF HWM_BINARY", "files",
     flip_byte_in_rdata, "PE32 section .rdata at RVA", None),
    ("a byte of the image changed, TE form", "FILE TE", "files",
     flip_byte_in_rdata, "TE section .rdata at RVA", None),
    ("the INF under the DSC's common components, IA32 and X64", "INF HWM_BINARY", "dsc",
     replaced("[Components.IA32]", "[Components]"),
     "error F003: Module built under multiple ARCHs ['X64', 'IA32']. Not able to determine which "
     "output to put into flash for Module HwmPkg/HwmProvider/HwmProvider.inf", BOTH_ARCHS),
    ("the INF missing from the DSC, IA32 and X64", "INF HWM_BINARY", "dsc",
     lambda text: "", "error F003: GenFds command line option has multiple ARCHs ('X64', 'IA32'). "
     "Not able to determine which ARCH is valid for Module HwmPkg/HwmProvider/HwmProvider.inf",
     BOTH_ARCHS),
)
# The forms the document gives, each built; a form it drops fails the test.
FORMS = ("INF HWM_BINARY", "FILE", "INF HWM_TE", "FILE TE")


def inf_body(text):
    """An INF's lines without comments and blank lines, stripped."""
    return [line.strip() for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def run_case(case, work, conf, packages_path):
    workspace = os.path.join(os.path.abspath(work), re.sub(r"[^A-Za-z0-9]+", "-", case.name).strip("-"))
    layout.lay_out(workspace, conf, case.files, case.inf, case.components, case.form, case.archs)
    device = layout.build(workspace, packages_path, case.archs)
    return compare.compare(device, layout.FLASH_BASE, case.reference)


class Case:
    def __init__(self, name, form, inf, components, files, references, expected=None, archs=None):
        self.name, self.form, self.inf, self.components = name, form, inf, components
        self.files, self.expected = files, expected
        self.archs = archs or layout.ARCHS
        self.reference_name = "HwmProvider-te.ffs" if form.te else "HwmProvider.ffs"
        self.reference = references[self.reference_name]


def genfw_difference(firmware, work):
    """Where GenFw -t's TE form of the image differs from the build's HwmProvider.te, or None."""
    output = os.path.join(os.path.abspath(work), "GenFw.te")
    try:
        result = subprocess.run(["GenFw", "-t", "-o", output, os.path.join(firmware, "HwmProvider.efi")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except OSError as error:
        return f"GenFw cannot be run: {error.strerror}"
    if result.returncode:
        return f"GenFw -t failed: {result.stdout.strip().splitlines()[-1:]}"
    with open(output, "rb") as stream:
        theirs = stream.read()
    with open(os.path.join(firmware, "HwmProvider.te"), "rb") as stream:
        ours = stream.read()
    if theirs == ours:
        return None
    offset = next((i for i, (a, b) in enumerate(zip(theirs, ours)) if a != b), min(len(theirs), len(ours)))
    return (f"HwmProvider.te ({len(ours)} bytes) differs from GenFw -t's ({len(theirs)} bytes) at "
            f"offset {offset:#x}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--firmware", required=True, help="the firmware build's folder")
    parser.add_argument("--work", required=True, help="folder for the platforms' workspaces")
    parser.add_argument("--doc", default=os.path.join(ROOT, "docs", "board-integration.md"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args(argv)
    conf, packages_path = os.environ.get("CONF_PATH"), os.environ.get("PACKAGES_PATH")
    if not conf or not packages_path:
        print("edk2: CONF_PATH and PACKAGES_PATH are not set; source tools/edk2/env.sh first",
              file=sys.stderr)
        return 2
    try:
        with open(args.doc) as stream:
            document = stream.read()
        inf, components, forms = layout.documented(document)
        with open(os.path.join(args.firmware, "HwmProvider.inf")) as stream:
            built_inf = stream.read()
        module_files = {}
        for name in MODULE_FILES:
            with open(os.path.join(args.firmware, name), "rb") as stream:
                module_files[name] = stream.read()
        references = {}
        for name in ("HwmProvider.ffs", "HwmProvider-te.ffs"):
            with open(os.path.join(args.firmware, name), "rb") as stream:
                references[name] = stream.read()
    except (OSError, layout.LayoutError) as error:
        print(f"edk2: {error}", file=sys.stderr)
        return 2

    failures = 0
    if inf_body(inf) != inf_body(built_inf):
        difference = next((f"{a!r}, the build writes {b!r}" for a, b in
                           zip(inf_body(inf), inf_body(built_inf)) if a != b), "a line more or less")
        print(f"edk2: the documented INF differs from {args.firmware}/HwmProvider.inf: {difference}")
        failures += 1
    # The build's own error messages that the document quotes, as the build prints them.
    words = " ".join(document.split())
    for name, _, _, _, expected, _ in PLANTS:
        if expected.startswith("error ") and " ".join(expected.split()) not in words:
            print(f"edk2: planted change {name!r}: the document does not quote the build's {expected!r}")
            failures += 1
    by_name = {form.name: form for form in forms}
    if sorted(by_name) != sorted(FORMS) or len(forms) != len(FORMS):
        print(f"edk2: the document gives the forms {[form.name for form in forms]}, expected {list(FORMS)}")
        failures += 1
    os.makedirs(args.work, exist_ok=True)
    difference = genfw_difference(args.firmware, args.work)
    print(f"edk2: HwmProvider.te: {difference or 'equal to GenFw -t'}")
    failures += difference is not None

    cases = [Case(form.name, form, inf, components, module_files, references) for form in forms]
    for name, form_name, target, mutate, expected, archs in PLANTS:
        form = by_name.get(form_name)
        if form is None:
            print(f"edk2: planted change {name!r}: the document has no form {form_name}")
            failures += 1
            continue
        case_form, case_inf, case_components, case_files = form, inf, components, module_files
        try:
            if target == "fdf":
                case_form = layout.Form(mutate(form.block))
            elif target == "inf":
                case_inf = mutate(inf)
            elif target == "dsc":
                case_components = mutate(components)
            else:
                case_files = mutate(module_files)
        except layout.LayoutError as error:
            print(f"edk2: planted change {name!r}: {error}")
            failures += 1
            continue
        cases.append(Case(f"planted: {name}", case_form, case_inf, case_components, case_files,
                          references, expected, archs))

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        futures = [(case, pool.submit(run_case, case, args.work, conf, packages_path))
                   for case in cases]
        for case, future in futures:
            try:
                result, error = future.result(), None
            except (compare.Mismatch, layout.LayoutError, compare.fv.FfsError, OSError) as failure:
                result, error = None, str(failure)
            name, expected = case.name, case.expected
            if expected is None and error is None:
                print(f"edk2: {name}: the file equals {case.reference_name} but for State, "
                      f"{result['relocations']} relocations to ImageBase {result['image_base']:#x} "
                      "and the file checksum")
            elif expected is None:
                print(f"edk2: {name}: {error}")
                failures += 1
            elif error is None:
                print(f"edk2: {name}: the change was not found: the file equals {case.reference_name}")
                failures += 1
            elif "\n" in error or expected not in error:
                print(f"edk2: {name}: failed with {error!r}, not with one line naming {expected!r}")
                failures += 1
            else:
                print(f"edk2: {name}: fails as it should: {error}")
    print(f"edk2: {len(cases)} builds in {time.monotonic() - started:.1f} s, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
