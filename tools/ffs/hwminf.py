#!/usr/bin/env python3
"""Writes the provider as an EDK II binary module: an INF file and the section files it names.

The platform's FDF places the module from these files the way it places a module built from
source: the INF names the PE32 image, the raw PEI dependency expression (the body of the firmware
file's PEI_DEPEX section, built by the same code as hwmffs pack) and the user-interface name.
Only the Python standard library is used, so the tool runs inside a cross build.
"""

import argparse
import os
import sys

import hwmffs

# The INF format revision the file is written to (1.5).
INF_VERSION = "0x00010005"


def inf_text(base_name, file_guid, version, image, depex, ui):
    """The INF; image, depex and ui are file names relative to the INF's folder."""
    defines = [("INF_VERSION", INF_VERSION), ("BASE_NAME", base_name),
               ("FILE_GUID", file_guid.upper()), ("MODULE_TYPE", "PEIM"),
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


def main(argv):
    parser = argparse.ArgumentParser(prog="hwminf", description=__doc__.splitlines()[0])
    parser.add_argument("--name", required=True, help="file name GUID (FILE_GUID)")
    parser.add_argument("--depex-push", required=True, help="GUID of the PPI the PEIM waits for")
    parser.add_argument("--ui", required=True, help="module name (BASE_NAME and the UI name)")
    parser.add_argument("--version", required=True, help="VERSION_STRING")
    parser.add_argument("--pe32", required=True, help="the PE32 image, beside the INF")
    parser.add_argument("--depex-output", required=True, help="raw dependency expression file")
    parser.add_argument("--ui-output", required=True, help="user-interface name file")
    parser.add_argument("-o", "--output", required=True, help="INF file")
    args = parser.parse_args(argv)

    folder = os.path.dirname(os.path.abspath(args.output))
    names = [os.path.relpath(os.path.abspath(path), folder)
             for path in (args.pe32, args.depex_output, args.ui_output)]
    try:
        hwmffs.guid_bytes(args.name)
        hwmffs.write_output(args.depex_output, hwmffs.depex_push(args.depex_push))
        hwmffs.write_output(args.ui_output, args.ui.encode("ascii"))
        hwmffs.write_output(args.output,
                            inf_text(args.ui, args.name, args.version, *names).encode("ascii"))
    except (hwmffs.FfsError, UnicodeError) as error:
        print(f"hwminf: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
