#!/usr/bin/env python3
"""Writes the provider as an EDK II binary module: an INF file and the section files it names.

The platform's FDF places the module from these files the way it places a module built from
source: the INF names the PE32 image, the raw PEI dependency expression (the body of the firmware
file's PEI_DEPEX section, built by the same code as hwmffs pack) and the user-interface name.
GUIDs are written in registry form whatever their spelling; a value that holds INF syntax is
refused, and so is an output that names --pe32 or another output. Exit status: 0 done, 2 refused
(bad arguments), 4 an output failed its read-back check, 5 an output could not be written (or
another tool is writing it), 7 interrupted or an internal error. Only the Python standard library
is used, so the tool runs inside a cross build.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fv  # noqa: E402

# The INF format revision the file is written to (1.5).
INF_VERSION = "0x00010005"
# What each value written into the INF may hold: none of the INF's own syntax (newlines,
# "|", "#", "=", brackets, quotes, macros, spaces) gets through.
BASE_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]*")
VERSION_STRING = re.compile(r"[0-9A-Za-z][0-9A-Za-z._+-]*")
FILE_NAME = re.compile(r"[0-9A-Za-z._+-]+(/[0-9A-Za-z._+-]+)*")


def checked(value, pattern, what):
    if not pattern.fullmatch(value):
        raise fv.FfsError(f"{what} {value!r} holds characters that an INF value may not hold "
                          f"(allowed: {pattern.pattern})")
    return value


def inf_text(base_name, file_guid, version, image, depex, ui):
    """The INF; image, depex and ui are file names relative to the INF's folder."""
    defines = [("INF_VERSION", INF_VERSION), ("BASE_NAME", base_name),
               ("FILE_GUID", fv.registry_form(file_guid)), ("MODULE_TYPE", "PEIM"),
               ("VERSION_STRING", version)]
    width = max(len(key) for key, _ in defines)
    lines = [
        "## @file",
        f"#  {base_name}: the hardware-monitor sensor provider PEIM, as a binary module.",
        "#",
        "#  Written by the firmware build with the image, the dependency expression and the",
        "#  user-interface name it lists. The PEIM runs once the host's interface PPI",
        "#  is installed (the dependency expression pushes its GUID).",
        "##",
        "",
        "[Defines]",
    ]
    lines += [f"  {key.ljust(width)} = {value}" for key, value in defines]
    lines += [
        "",
        "[Binaries.IA32]",
        f"  PE32|{image}|*",
        f"  PEI_DEPEX|{depex}|*",
        f"  UI|{ui}|*",
        "",
    ]
    return "\n".join(lines)


def read_inf(text):
    """The [Defines] values and [Binaries.IA32] lines of an INF that inf_text wrote."""
    defines, binaries, section = {}, [], None
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("["):
            section = line
        elif line and section == "[Defines]":
            key, _, value = line.partition("=")
            defines[key.strip()] = value.strip()
        elif line and section == "[Binaries.IA32]":
            binaries.append(line)
    return defines, binaries


def check_inf(defines, binaries):
    def check(written):
        if read_inf(written.decode("ascii")) != (dict(defines), binaries):
            raise fv.CheckError("the INF does not read back with the values given")
    return check


def main(argv):
    parser = fv.ArgumentParser(prog="hwminf", description=__doc__.splitlines()[0],
                               epilog="Exit status: 0 done, 2 refused or bad arguments, 4 an "
                                      "output failed its check, 5 an output could not be "
                                      "written, 7 interrupted or an internal error.")
    parser.add_argument("--name", required=True, help="file name GUID (FILE_GUID)")
    parser.add_argument("--depex-push", required=True, help="GUID of the PPI the PEIM waits for")
    parser.add_argument("--ui", required=True, help="module name (BASE_NAME and the UI name)")
    parser.add_argument("--version", required=True, help="VERSION_STRING")
    parser.add_argument("--pe32", required=True, help="the PE32 image, beside the INF")
    parser.add_argument("--depex-output", required=True, help="raw dependency expression file")
    parser.add_argument("--ui-output", required=True, help="user-interface name file")
    parser.add_argument("-o", "--output", required=True, help="INF file")
    args = parser.parse_args(argv)

    name = fv.parse_guid(args.name, "--name")
    depex_guid = fv.parse_guid(args.depex_push, "--depex-push")
    checked(args.ui, BASE_NAME, "--ui")
    checked(args.version, VERSION_STRING, "--version")
    fv.claim_outputs([("--depex-output", args.depex_output), ("--ui-output", args.ui_output),
                      ("-o", args.output)], [("--pe32", args.pe32)])
    folder = os.path.dirname(os.path.abspath(args.output))
    names = [checked(os.path.relpath(os.path.abspath(path), folder), FILE_NAME, option)
             for path, option in ((args.pe32, "--pe32"), (args.depex_output, "--depex-output"),
                                  (args.ui_output, "--ui-output"))]
    text = inf_text(args.ui, name, args.version, *names)
    defines = [("INF_VERSION", INF_VERSION), ("BASE_NAME", args.ui),
               ("FILE_GUID", fv.registry_form(name)), ("MODULE_TYPE", "PEIM"),
               ("VERSION_STRING", args.version)]
    binaries = [f"{kind}|{path}|*" for kind, path in zip(("PE32", "PEI_DEPEX", "UI"), names)]
    depex = fv.depex_push(str(depex_guid))
    fv.write_output(args.depex_output, depex, fv.check_depex([depex_guid]))
    ui = args.ui.encode("ascii")
    fv.write_output(args.ui_output, ui)
    fv.write_output(args.output, text.encode("ascii"), check_inf(defines, binaries))
    return fv.EXIT_OK


if __name__ == "__main__":
    sys.exit(fv.run("hwminf", main))
