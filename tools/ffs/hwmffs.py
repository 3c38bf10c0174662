#!/usr/bin/env python3
"""Writes and reads PI firmware files (FFS) for the provider's PE32 image.

  pack    build a PEIM file: PEI dependency expression, PE32 image, user-interface name
  show    parse a firmware file, check its checksums and sections, print what it holds
  volume  wrap firmware files in a minimal firmware volume, for volume tools to read

Only the Python standard library is used, so the tool runs inside a cross build.
"""

import argparse
import json
import struct
import sys
import uuid

FFS_HEADER_SIZE = 24
SECTION_HEADER_SIZE = 4
MAX_SIZE_24 = 0xFFFFFF

FILE_TYPES = {
    0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE", 0x05: "DXE_CORE",
    0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER", 0x09: "APPLICATION",
    0x0A: "MM", 0x0B: "FIRMWARE_VOLUME_IMAGE", 0xF0: "FFS_PAD",
}
FV_FILETYPE_PEIM = 0x06
FV_FILETYPE_FFS_PAD = 0xF0

FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA

# File data alignments encoded in bits 3..5 of the attributes (FFS_ATTRIB_DATA_ALIGNMENT_2 clear).
DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4096, 32768, 65536)

FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FILE_STATE_COMPLETE = FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID

SECTION_TYPES = {
    0x01: "COMPRESSION", 0x02: "GUID_DEFINED", 0x03: "DISPOSABLE", 0x10: "PE32", 0x11: "PIC",
    0x12: "TE", 0x13: "DXE_DEPEX", 0x14: "VERSION", 0x15: "USER_INTERFACE",
    0x16: "COMPATIBILITY16", 0x17: "FIRMWARE_VOLUME_IMAGE", 0x18: "FREEFORM_SUBTYPE_GUID",
    0x19: "RAW", 0x1B: "PEI_DEPEX", 0x1C: "MM_DEPEX",
}
SECTION_PE32 = 0x10
SECTION_USER_INTERFACE = 0x15
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B

# Dependency expression opcodes; BEFORE, AFTER and PUSH are followed by a GUID.
DEP_OPCODES = {0x00: "BEFORE", 0x01: "AFTER", 0x02: "PUSH", 0x03: "AND", 0x04: "OR",
               0x05: "NOT", 0x06: "TRUE", 0x07: "FALSE", 0x08: "END", 0x09: "SOR"}
DEP_PUSH = 0x02
DEP_END = 0x08
DEP_GUID_OPCODES = (0x00, 0x01, 0x02)

FFS2_FILE_SYSTEM_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FVH_SIGNATURE = b"_FVH"
FVH_REVISION = 2
FVB2_READ_ENABLED_CAP = 0x00000002
FVB2_READ_STATUS = 0x00000004
FVB2_MEMORY_MAPPED = 0x00000400
FVB2_ERASE_POLARITY = 0x00000800


class FfsError(Exception):
    """A firmware file or its input that cannot be built or parsed."""


def guid_bytes(text):
    """A GUID in registry format, as EFI_GUID stores it (first three groups little-endian)."""
    try:
        return uuid.UUID(text).bytes_le
    except ValueError as error:
        raise FfsError(f"{text!r} is not a GUID in registry format") from error


def guid_text(data):
    return str(uuid.UUID(bytes_le=bytes(data))).upper()


def checksum8(data):
    """The byte that makes the 8-bit sum of data plus itself zero."""
    return (-sum(data)) & 0xFF


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def pe32_section_alignment(image):
    """SectionAlignment of a PE32 image; refuses anything that is not one."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise FfsError("PE32 input has no MZ header")
    pe_offset = struct.unpack_from("<I", image, 0x3C)[0]
    optional = pe_offset + 24
    if len(image) < optional + 36 or image[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise FfsError("PE32 input has no PE signature")
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic != 0x10B:
        raise FfsError(f"PE input has optional header magic {magic:#x}, not PE32 (0x10b)")
    return struct.unpack_from("<I", image, optional + 32)[0]


def section(section_type, body):
    size = SECTION_HEADER_SIZE + len(body)
    if size > MAX_SIZE_24:
        raise FfsError(f"section of {size} bytes needs the extended header, which is not written")
    return struct.pack("<I", size | (section_type << 24)) + body


def depex_push(guid):
    return bytes([DEP_PUSH]) + guid_bytes(guid) + bytes([DEP_END])


def ui_name(name):
    return (name + "\0").encode("utf-16-le")


def data_alignment_code(alignment):
    """Smallest encodable file data alignment that is at least the one asked for."""
    for code, value in enumerate(DATA_ALIGNMENTS):
        if value >= alignment:
            return code
    raise FfsError(f"image alignment {alignment} exceeds the largest file data alignment")


def build_file(name, file_type, attributes, data, erase_polarity=False):
    """One firmware file; in a volume of erase polarity 1 its State bits are stored inverted."""
    size = FFS_HEADER_SIZE + len(data)
    if size > MAX_SIZE_24:
        raise FfsError(f"file of {size} bytes needs the large-file header, which is not written")
    header = bytearray(guid_bytes(name) + struct.pack("<HBB", 0, file_type, attributes)
                       + size.to_bytes(3, "little") + b"\0")
    # The header checksum is taken with State and the file checksum counted as zero.
    header[16] = checksum8(header)
    header[17] = checksum8(data) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header[23] = FILE_STATE_COMPLETE ^ (0xFF if erase_polarity else 0)
    return bytes(header) + data


def build_peim(name, depex_guid, image, ui):
    """A PEIM file: PEI_DEPEX, then the PE32 image aligned to its own section alignment, then UI.

    A RAW section pads the PE32 section so that the image starts on its section alignment
    relative to the file data; the file's data alignment attribute carries that alignment on
    into the volume, so a volume tool can rebase the image for execution in place.
    """
    alignment = pe32_section_alignment(image)
    if alignment < 4 or alignment & (alignment - 1):
        raise FfsError(f"image section alignment {alignment} is not a power of two of at least 4")
    data = bytearray(section(SECTION_PEI_DEPEX, depex_push(depex_guid)))
    data += bytes(align_up(len(data), 4) - len(data))
    gap = (-(len(data) + SECTION_HEADER_SIZE)) % alignment
    if gap:
        if gap < SECTION_HEADER_SIZE:
            gap += alignment
        data += section(SECTION_RAW, bytes(gap - SECTION_HEADER_SIZE))
    data += section(SECTION_PE32, image)
    data += bytes(align_up(len(data), 4) - len(data))
    data += section(SECTION_USER_INTERFACE, ui_name(ui))
    attributes = FFS_ATTRIB_CHECKSUM | (data_alignment_code(alignment) << 3)
    return build_file(name, FV_FILETYPE_PEIM, attributes, bytes(data))


def parse_depex(body):
    ops = []
    position = 0
    while position < len(body):
        opcode = body[position]
        if opcode not in DEP_OPCODES:
            raise FfsError(f"dependency expression has unknown opcode {opcode:#04x}")
        if opcode in DEP_GUID_OPCODES:
            if position + 17 > len(body):
                raise FfsError("dependency expression ends inside a GUID")
            ops.append(f"{DEP_OPCODES[opcode]} {guid_text(body[position + 1:position + 17])}")
            position += 17
        else:
            ops.append(DEP_OPCODES[opcode])
            position += 1
        if opcode == DEP_END:
            break
    if not ops or ops[-1] != "END":
        raise FfsError("dependency expression has no END")
    if position != len(body):
        raise FfsError("dependency expression has bytes after END")
    return ops


def parse_sections(data, base):
    """Sections of a file's data; base is the data's offset in the file."""
    sections = []
    position = 0
    while position < len(data):
        if position % 4:
            raise FfsError(f"section at file offset {base + position:#x} is not 4-byte aligned")
        if len(data) - position < SECTION_HEADER_SIZE:
            raise FfsError(f"file data ends inside a section header at {base + position:#x}")
        word = struct.unpack_from("<I", data, position)[0]
        size, section_type = word & MAX_SIZE_24, word >> 24
        if size == MAX_SIZE_24:
            raise FfsError(f"section at {base + position:#x} uses the extended header")
        if size < SECTION_HEADER_SIZE or position + size > len(data):
            raise FfsError(f"section at {base + position:#x} has size {size:#x} outside the file")
        body = data[position + SECTION_HEADER_SIZE:position + size]
        entry = {"offset": base + position, "type": section_type,
                 "type_name": SECTION_TYPES.get(section_type, f"{section_type:#04x}"),
                 "size": size, "body_offset": base + position + SECTION_HEADER_SIZE}
        if section_type == SECTION_PEI_DEPEX:
            entry["depex"] = parse_depex(body)
        elif section_type == SECTION_USER_INTERFACE:
            if len(body) < 2 or len(body) % 2 or body[-2:] != b"\0\0":
                raise FfsError("user-interface section is not a NUL-terminated UCS-2 string")
            entry["name"] = body[:-2].decode("utf-16-le")
        sections.append(entry)
        position = align_up(position + size, 4)
    return sections


def read_file(raw):
    """Parses one firmware file and checks it; returns its fields and any problems found.

    Structural faults (sizes, section layout) raise FfsError; integrity faults (checksums,
    state) are listed in "problems" so that a reader can still show the file.
    """
    raw = bytes(raw)
    if len(raw) < FFS_HEADER_SIZE:
        raise FfsError(f"{len(raw)} bytes is shorter than a firmware file header")
    file_type, attributes = raw[18], raw[19]
    size = int.from_bytes(raw[20:23], "little")
    state = raw[23]
    if attributes & FFS_ATTRIB_LARGE_FILE:
        raise FfsError("large-file header (FFS_ATTRIB_LARGE_FILE) is not read")
    if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2:
        raise FfsError("data alignments above 64 KiB (FFS_ATTRIB_DATA_ALIGNMENT_2) are not read")
    if size < FFS_HEADER_SIZE or size > len(raw):
        raise FfsError(f"file size {size:#x} does not fit the {len(raw)} bytes given")
    data = raw[FFS_HEADER_SIZE:size]
    problems = []
    # The header checksum is taken with State and the file checksum counted as zero.
    header_for_sum = bytearray(raw[:FFS_HEADER_SIZE])
    header_for_sum[16] = header_for_sum[17] = header_for_sum[23] = 0
    expected_header = checksum8(header_for_sum)
    if raw[16] != expected_header:
        problems.append(f"header checksum {raw[16]:#04x} is wrong, expected {expected_header:#04x}")
    if attributes & FFS_ATTRIB_CHECKSUM:
        expected_file = checksum8(data)
    else:
        expected_file = FFS_FIXED_CHECKSUM
    if raw[17] != expected_file:
        problems.append(f"file checksum {raw[17]:#04x} is wrong, expected {expected_file:#04x}")
    if state & 0x3F != FILE_STATE_COMPLETE:
        problems.append(f"state {state:#04x} is not a complete, valid file")
    result = {
        "name": guid_text(raw[:16]),
        "type": file_type,
        "type_name": FILE_TYPES.get(file_type, f"{file_type:#04x}"),
        "attributes": attributes,
        "data_alignment": DATA_ALIGNMENTS[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3],
        "size": size,
        "state": state,
        "header_checksum": {"value": raw[16], "expected": expected_header},
        "file_checksum": {"value": raw[17], "expected": expected_file,
                          "covers_data": bool(attributes & FFS_ATTRIB_CHECKSUM)},
        "sections": [],
        "problems": problems,
    }
    if file_type != FV_FILETYPE_FFS_PAD:
        result["sections"] = parse_sections(data, FFS_HEADER_SIZE)
    return result


def section_body(raw, entry):
    return bytes(raw[entry["body_offset"]:entry["offset"] + entry["size"]])


def build_volume(files, block_size):
    """A firmware volume (FFS2 file system, erase polarity 1) holding the given files.

    Each file is placed at an 8-byte boundary and, where its data alignment asks for more,
    after a pad file that brings its data onto that alignment.
    """
    header_length = 56 + 16
    max_alignment = max([8] + [DATA_ALIGNMENTS[(f[19] & FFS_ATTRIB_DATA_ALIGNMENT) >> 3]
                               for f in files])
    body = bytearray()
    for raw in files:
        alignment = DATA_ALIGNMENTS[(raw[19] & FFS_ATTRIB_DATA_ALIGNMENT) >> 3]
        position = align_up(header_length + len(body), 8)
        body += b"\xff" * (position - header_length - len(body))
        gap = (-(position + FFS_HEADER_SIZE)) % alignment
        if gap:
            if gap < FFS_HEADER_SIZE:
                gap += alignment
            body += build_file("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", FV_FILETYPE_FFS_PAD, 0,
                               b"\xff" * (gap - FFS_HEADER_SIZE), erase_polarity=True)
        body += raw[:23] + bytes([raw[23] ^ 0xFF]) + raw[24:]
    length = align_up(header_length + len(body), block_size)
    body += b"\xff" * (length - header_length - len(body))
    attributes = (FVB2_READ_ENABLED_CAP | FVB2_READ_STATUS | FVB2_MEMORY_MAPPED
                  | FVB2_ERASE_POLARITY | (max_alignment.bit_length() - 1) << 16)
    header = bytearray(bytes(16) + FFS2_FILE_SYSTEM_GUID.bytes_le
                       + struct.pack("<Q4sIHHHBB", length, FVH_SIGNATURE, attributes,
                                     header_length, 0, 0, 0, FVH_REVISION)
                       + struct.pack("<IIII", length // block_size, block_size, 0, 0))
    checksum = (-sum(struct.unpack(f"<{header_length // 2}H", header))) & 0xFFFF
    struct.pack_into("<H", header, 50, checksum)
    return bytes(header) + bytes(body)


def checksum_text(checksum):
    if checksum["value"] == checksum["expected"]:
        return f"{checksum['value']:#04x} valid"
    return f"{checksum['value']:#04x} INVALID, expected {checksum['expected']:#04x}"


def describe(info):
    lines = [
        f"name             {info['name']}",
        f"type             {info['type']:#04x} ({info['type_name']})",
        f"attributes       {info['attributes']:#04x} (data alignment {info['data_alignment']})",
        f"size             {info['size']:#x}",
        f"state            {info['state']:#04x}",
        f"header checksum  {checksum_text(info['header_checksum'])}",
        f"file checksum    {checksum_text(info['file_checksum'])}, "
        f"{'over the data' if info['file_checksum']['covers_data'] else 'fixed value'}",
    ]
    for entry in info["sections"]:
        line = (f"section {entry['offset']:#06x}  {entry['type_name']:<15} "
                f"size {entry['size']:#x}")
        if "depex" in entry:
            line += "  " + ", ".join(entry["depex"])
        if "name" in entry:
            line += f"  \"{entry['name']}\""
        lines.append(line)
    lines += [f"problem: {problem}" for problem in info["problems"]]
    return "\n".join(lines)


def read_input(path):
    try:
        with open(path, "rb") as stream:
            return stream.read()
    except OSError as error:
        raise FfsError(f"cannot read {path}: {error.strerror}") from error


def write_output(path, data):
    with open(path, "wb") as stream:
        stream.write(data)


def main(argv):
    parser = argparse.ArgumentParser(prog="hwmffs", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    pack = commands.add_parser("pack", help="build a PEIM firmware file from a PE32 image")
    pack.add_argument("--name", required=True, help="file name GUID")
    pack.add_argument("--depex-push", required=True, help="GUID of the PPI the PEIM waits for")
    pack.add_argument("--ui", required=True, help="module name for the user-interface section")
    pack.add_argument("--pe32", required=True, help="PE32 image")
    pack.add_argument("-o", "--output", required=True)
    show = commands.add_parser("show", help="parse and check a firmware file")
    show.add_argument("file")
    show.add_argument("--json", action="store_true", help="print the fields as JSON")
    volume = commands.add_parser("volume", help="wrap firmware files in a firmware volume")
    volume.add_argument("files", nargs="+")
    volume.add_argument("--block-size", type=lambda text: int(text, 0), default=0x1000)
    volume.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)

    try:
        if args.command == "pack":
            write_output(args.output,
                         build_peim(args.name, args.depex_push, read_input(args.pe32), args.ui))
        elif args.command == "show":
            info = read_file(read_input(args.file))
            print(json.dumps(info, indent=2) if args.json else describe(info))
            return 1 if info["problems"] else 0
        else:
            files = [read_input(path) for path in args.files]
            for path, raw in zip(args.files, files):
                read_file(raw)
            write_output(args.output, build_volume(files, args.block_size))
    except FfsError as error:
        print(f"hwmffs: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
