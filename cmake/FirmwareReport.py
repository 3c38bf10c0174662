#!/usr/bin/env python3
"""Writes the size and stack report of the firmware image.

Sizes come from the PE32 headers of the image; stack frames from the .su files that clang's
-fstack-usage writes beside each object. The link map tells which functions made it into the
image, and llvm-undname turns their decorated names into C++ declarations.
"""

import argparse
import os
import re
import struct
import subprocess
import sys

SECTION_FLAGS = (
    (0x00000020, "code"), (0x00000040, "initialized data"), (0x00000080, "uninitialized data"),
    (0x02000000, "discardable"), (0x20000000, "execute"), (0x40000000, "read"),
    (0x80000000, "write"),
)

MAP_SYMBOL = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+[0-9a-fA-F]+\s+\S")


def pe_layout(image):
    pe_offset = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe_offset:pe_offset + 4] != b"PE\0\0":
        sys.exit("report: the image is not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe_offset + 6)
    optional = pe_offset + 24
    section_alignment, file_alignment = struct.unpack_from("<II", image, optional + 32)
    headers = struct.unpack_from("<I", image, optional + 60)[0]
    table = []
    for index in range(sections):
        entry = optional + optional_size + 40 * index
        name, virtual_size, _, raw_size = struct.unpack_from("<8sIII", image, entry)
        flags = struct.unpack_from("<I", image, entry + 36)[0]
        table.append((name.rstrip(b"\0").decode(), virtual_size, raw_size, flags))
    return section_alignment, file_alignment, headers, table


def object_has_code(path):
    """Whether a COFF object holds a non-empty code section."""
    with open(path, "rb") as stream:
        data = stream.read()
    sections, optional_size = struct.unpack_from("<2xH12xH", data, 0)
    for index in range(sections):
        entry = 20 + optional_size + 40 * index
        raw_size = struct.unpack_from("<I", data, entry + 16)[0]
        flags = struct.unpack_from("<I", data, entry + 36)[0]
        if flags & 0x20 and raw_size:
            return True
    return False


def stack_frames(object_list, source_dir):
    """(bytes, qualifier, source location, decorated name) for every function compiled.

    clang writes no .su file for an object without functions; an object with code and no .su
    file means the stack usage was not recorded, and is refused.
    """
    frames = []
    with open(object_list) as stream:
        objects = [line.strip() for line in stream if line.strip()]
    for path in objects:
        usage = os.path.splitext(path)[0] + ".su"
        if not os.path.exists(usage):
            if object_has_code(path):
                sys.exit(f"report: {path} holds code but has no stack usage file {usage}")
            continue
        with open(usage) as stream:
            for line in stream:
                location, size, qualifier = line.rstrip("\n").split("\t")
                source, line_number, name = location.rsplit(":", 2)
                source = os.path.relpath(source, source_dir)
                frames.append((int(size), qualifier, f"{source}:{line_number}", name))
    return frames


def linked_symbols(map_path):
    with open(map_path) as stream:
        return {match.group(1) for match in map(MAP_SYMBOL.match, stream) if match}


def demangle(undname, names):
    decorated = sorted({name for name in names if name.startswith("?")})
    if not decorated:
        return {}
    output = subprocess.run([undname, *decorated], capture_output=True, text=True).stdout
    result = {}
    for block in output.split("\n\n"):
        lines = block.strip("\n").splitlines()
        if len(lines) == 2:
            result[lines[0]] = lines[1]
    return result


def report(args):
    with open(args.image, "rb") as stream:
        image = stream.read()
    section_alignment, file_alignment, headers, sections = pe_layout(image)
    frames = stack_frames(args.objects, args.source_dir)
    in_image = linked_symbols(args.map)
    names = demangle(args.undname, [frame[3] for frame in frames])

    lines = [
        f"Size and stack report of {os.path.basename(args.image)}",
        "",
        f"Image size      {len(image)} bytes ({len(image) / 1024:.2f} KiB);"
        f" budget {args.image_budget} bytes",
        f"Headers         {headers} bytes",
        f"Alignment       sections {section_alignment}, file {file_alignment}",
        "",
        "Section      virtual      raw  characteristics",
    ]
    for name, virtual_size, raw_size, flags in sections:
        described = ", ".join(text for bit, text in SECTION_FLAGS if flags & bit)
        lines.append(f"{name:<10} {virtual_size:>9} {raw_size:>8}  {described}")
    largest = max(frames, key=lambda frame: frame[0])
    lines += [
        "",
        f"Stack frames (clang -fstack-usage), {len(frames)} functions, largest first;"
        f" budget {args.frame_budget} bytes a frame.",
        "A frame is the function's own: locals, spills and saved registers. The return address",
        "and the arguments it pushes for its calls are not in it; the deepest chain is measured",
        "on the running image.",
        f"Largest frame   {largest[0]} bytes, {names.get(largest[3], largest[3])}",
        "",
    ]
    width = max(len(frame[2]) for frame in frames)
    lines.append(f"bytes  kind     {'source':<{width}}  function")
    for size, qualifier, location, name in sorted(frames, key=lambda f: (-f[0], f[2], f[3])):
        linked = name in in_image or f"_{name}" in in_image  # C names carry a leading _ on IA32
        marker = "" if linked else "  [not in the image]"
        lines.append(f"{size:>5}  {qualifier:<7}  {location:<{width}}  {names.get(name, name)}{marker}")
    lines += ["", "[not in the image]: inlined into every caller, or not referenced."]

    with open(args.output, "w") as stream:
        stream.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--objects", required=True, help="file listing the image's objects")
    parser.add_argument("--source-dir", required=True, help="root that source paths are shown from")
    parser.add_argument("--undname", required=True, help="llvm-undname")
    parser.add_argument("--image-budget", type=int, required=True, help="bytes")
    parser.add_argument("--frame-budget", type=int, required=True, help="bytes")
    parser.add_argument("-o", "--output", required=True)
    report(parser.parse_args())


if __name__ == "__main__":
    main()
