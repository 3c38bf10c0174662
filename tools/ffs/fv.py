"""PI firmware files (FFS) and firmware volumes (FV): the formats read and written by hwmffs,
hwmfv and hwminf, and the input, output and error handling the three share.

Readers check every length and offset against its container before using it, bound what they
read (64 MiB an input, 64 MiB of decompressed data an image, 16 levels of nesting, 1,024
volumes) and raise FfsError naming the place and the field that is wrong. Outputs go through a
temporary file in the target's folder that is read back and checked before it is renamed over
the target. Only the Python standard library is used, so the tools run inside a cross build.
"""

import argparse
import lzma
import os
import re
import stat
import struct
import sys
import tempfile
import uuid
from array import array

MAX_INPUT_SIZE = 64 << 20
MAX_DECOMPRESSED = 64 << 20
MAX_DEPTH = 16
MAX_VOLUMES = 1024
# The LZMA decoder's own memory (its dictionary); more is refused before decoding starts.
LZMA_MEMORY_LIMIT = 128 << 20

EXIT_OK = 0
EXIT_PROBLEMS = 1
EXIT_REFUSED = 2
EXIT_CHECK = 4
EXIT_OUTPUT = 5
EXIT_INTERNAL = 7

FFS_HEADER_SIZE = 24
FFS_LARGE_HEADER_SIZE = 32
SECTION_HEADER_SIZE = 4
SECTION_LARGE_HEADER_SIZE = 8
MAX_SIZE_24 = 0xFFFFFF

FILE_TYPES = {
    0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE", 0x05: "DXE_CORE",
    0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER", 0x09: "APPLICATION",
    0x0A: "MM", 0x0B: "FIRMWARE_VOLUME_IMAGE", 0xF0: "FFS_PAD",
}
FV_FILETYPE_PEIM = 0x06
FV_FILETYPE_VOLUME_IMAGE = 0x0B
FV_FILETYPE_FFS_PAD = 0xF0
PAD_FILE_NAME = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"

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
# State bits 6 and 7 are never set by a state change, so they show the erased value.
FILE_STATE_UNUSED_BIT = 0x80

SECTION_TYPES = {
    0x01: "COMPRESSION", 0x02: "GUID_DEFINED", 0x03: "DISPOSABLE", 0x10: "PE32", 0x11: "PIC",
    0x12: "TE", 0x13: "DXE_DEPEX", 0x14: "VERSION", 0x15: "USER_INTERFACE",
    0x16: "COMPATIBILITY16", 0x17: "FIRMWARE_VOLUME_IMAGE", 0x18: "FREEFORM_SUBTYPE_GUID",
    0x19: "RAW", 0x1B: "PEI_DEPEX", 0x1C: "MM_DEPEX",
}
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_TE = 0x12
SECTION_USER_INTERFACE = 0x15
SECTION_VOLUME_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B
# GUID, DataOffset and Attributes after the common header of a GUID_DEFINED section.
GUIDED_FIELDS_SIZE = 20

# Dependency expression opcodes; BEFORE, AFTER and PUSH are followed by a GUID.
DEP_OPCODES = {0x00: "BEFORE", 0x01: "AFTER", 0x02: "PUSH", 0x03: "AND", 0x04: "OR",
               0x05: "NOT", 0x06: "TRUE", 0x07: "FALSE", 0x08: "END", 0x09: "SOR"}
DEP_PUSH = 0x02
DEP_AND = 0x03
DEP_END = 0x08
DEP_GUID_OPCODES = (0x00, 0x01, 0x02)

FFS2_FILE_SYSTEM_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3_FILE_SYSTEM_GUID = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
FFS_FILE_SYSTEMS = (FFS2_FILE_SYSTEM_GUID, FFS3_FILE_SYSTEM_GUID)
FVH_SIGNATURE = b"_FVH"
FVH_REVISION = 2
FV_HEADER_SIZE = 56
FV_BLOCK_MAP_ENTRY_SIZE = 8
FV_EXT_HEADER_SIZE = 20
FV_FILE_ALIGNMENT = 8
FVB2_READ_ENABLED_CAP = 0x00000002
FVB2_READ_STATUS = 0x00000004
FVB2_MEMORY_MAPPED = 0x00000400
FVB2_ERASE_POLARITY = 0x00000800

LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
LZMA_HEADER_SIZE = 13
LZMA_SIZE_OFFSET = 5
LZMA_SIZE_UNKNOWN = 0xFFFFFFFFFFFFFFFF
# The compressor settings of the images hwmfv rewrites: lc 3, lp 0, pb 2, 16 MiB dictionary.
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "dict_size": 0x1000000, "lc": 3, "lp": 0, "pb": 2,
                 "preset": 9 | lzma.PRESET_EXTREME}]


class FfsError(Exception):
    """Input that is refused: a file, volume or argument that cannot be read or built."""


class CheckError(Exception):
    """An output that did not read back as the tool meant it; it is not written."""


class OutputError(Exception):
    """An output that could not be written."""


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def checksum8(data):
    """The byte that makes the 8-bit sum of data plus itself zero."""
    return (-sum(data)) & 0xFF


def checksum16(data):
    """The word that makes the 16-bit sum of data's little-endian words plus itself zero."""
    return (-sum(struct.unpack(f"<{len(data) // 2}H", bytes(data)))) & 0xFFFF


# ---- GUIDs

GUID_DIGITS = re.compile(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
                         r"[0-9A-Fa-f]{12}|[0-9A-Fa-f]{32}")


def parse_guid(text, what="GUID"):
    """A GUID in registry form (8-4-4-4-12 hex digits) or as 32 hex digits, optionally in
    braces or behind urn:uuid:; anything else is refused."""
    inner = text.strip()
    if inner.startswith("{") and inner.endswith("}"):
        inner = inner[1:-1]
    if inner[:9].lower() == "urn:uuid:":
        inner = inner[9:]
    if not GUID_DIGITS.fullmatch(inner):
        raise FfsError(f"{what} {text!r} is not a GUID (8-4-4-4-12 hex digits)")
    return uuid.UUID(inner)


def registry_form(guid):
    return str(guid).upper()


def guid_bytes(text, what="GUID"):
    """A GUID as EFI_GUID stores it (first three groups little-endian)."""
    return parse_guid(text, what).bytes_le


def guid_text(data):
    return registry_form(uuid.UUID(bytes_le=bytes(data)))


# ---- firmware files and sections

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
    return bytes([DEP_PUSH]) + guid_bytes(guid, "--depex-push") + bytes([DEP_END])


def depex_all(guids):
    """A dependency expression that holds once every one of the PPIs is installed."""
    body = b"".join(bytes([DEP_PUSH]) + guid_bytes(guid, "--push") for guid in guids)
    return body + bytes([DEP_AND]) * (len(guids) - 1) + bytes([DEP_END])


def ui_name(name):
    return (name + "\0").encode("utf-16-le")


def data_alignment_code(alignment):
    """Smallest encodable file data alignment that is at least the one asked for."""
    for code, value in enumerate(DATA_ALIGNMENTS):
        if value >= alignment:
            return code
    raise FfsError(f"image alignment {alignment} exceeds the largest file data alignment")


def file_polarity(state):
    """The erase polarity a file's State byte was written for: 1 when its unused bit is set."""
    return 1 if state & FILE_STATE_UNUSED_BIT else 0


def stored_state(state, polarity):
    """The State byte of a file, as written for polarity 0, stored for the given polarity."""
    return state ^ (0xFF if polarity else 0)


def with_state(raw, state):
    return bytes(raw[:23]) + bytes([state]) + bytes(raw[24:])


def header_checksum(header):
    """The header checksum, taken with State and the file checksum counted as zero."""
    header = bytearray(header)
    header[16] = header[17] = header[23] = 0
    return checksum8(header)


def build_file(name, file_type, attributes, data, erase_polarity=False):
    """One firmware file; in a volume of erase polarity 1 its State bits are stored inverted."""
    size = FFS_HEADER_SIZE + len(data)
    if size > MAX_SIZE_24:
        raise FfsError(f"file of {size} bytes needs the large-file header, which is not written")
    header = bytearray(guid_bytes(name) + struct.pack("<HBB", 0, file_type, attributes)
                       + size.to_bytes(3, "little") + b"\0")
    header[16] = header_checksum(header)
    header[17] = checksum8(data) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header[23] = stored_state(FILE_STATE_COMPLETE, erase_polarity)
    return bytes(header) + data


def build_peim(name, depex_guid, image, ui, section_type=SECTION_PE32, alignment=None,
               image_offset=0):
    """A PEIM file: PEI_DEPEX, then the image aligned to its own section alignment, then UI.

    A RAW section pads the image section so that the image's RVA 0, image_offset bytes from the
    start of the section's body, lies on its section alignment relative to the file data; the
    file's data alignment attribute carries that alignment on into the volume, so a volume tool
    can rebase the image for execution in place. A PE32 image gives its own alignment and starts
    at RVA 0; a TE image has lost both with its headers, so the caller gives them.
    """
    parse_guid(name, "--name")
    if alignment is None:
        alignment = pe32_section_alignment(image)
    if alignment < 4 or alignment & (alignment - 1):
        raise FfsError(f"image section alignment {alignment} is not a power of two of at least 4")
    data = bytearray(section(SECTION_PEI_DEPEX, depex_push(depex_guid)))
    data += bytes(align_up(len(data), 4) - len(data))
    gap = (-(len(data) + SECTION_HEADER_SIZE + image_offset)) % alignment
    if gap:
        if gap < SECTION_HEADER_SIZE:
            gap += alignment
        data += section(SECTION_RAW, bytes(gap - SECTION_HEADER_SIZE))
    data += section(section_type, image)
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
            # UCS-2 allows any 16-bit code unit, an unpaired surrogate included.
            entry["name"] = body[:-2].decode("utf-16-le", "surrogatepass")
        sections.append(entry)
        position = align_up(position + size, 4)
    return sections


def read_file(raw):
    """Parses one firmware file of either erase polarity and checks it; returns its fields and
    any problems found.

    Structural faults (sizes, section layout) raise FfsError; integrity faults (checksums,
    state) are listed in "problems" so that a reader can still show the file. "state" is the
    byte as stored, "erase_polarity" the polarity it was taken to be stored for.
    """
    raw = bytes(raw)
    if len(raw) < FFS_HEADER_SIZE:
        raise FfsError(f"{len(raw)} bytes is shorter than a firmware file header")
    file_type, attributes = raw[18], raw[19]
    size = int.from_bytes(raw[20:23], "little")
    state = raw[23]
    polarity = file_polarity(state)
    if attributes & FFS_ATTRIB_LARGE_FILE:
        raise FfsError("large-file header (FFS_ATTRIB_LARGE_FILE) is not read")
    if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2:
        raise FfsError("data alignments above 64 KiB (FFS_ATTRIB_DATA_ALIGNMENT_2) are not read")
    if size < FFS_HEADER_SIZE or size > len(raw):
        raise FfsError(f"file size {size:#x} does not fit the {len(raw)} bytes given")
    data = raw[FFS_HEADER_SIZE:size]
    problems = []
    expected_header = header_checksum(raw[:FFS_HEADER_SIZE])
    if raw[16] != expected_header:
        problems.append(f"header checksum {raw[16]:#04x} is wrong, expected {expected_header:#04x}")
    if attributes & FFS_ATTRIB_CHECKSUM:
        expected_file = checksum8(data)
    else:
        expected_file = FFS_FIXED_CHECKSUM
    if raw[17] != expected_file:
        problems.append(f"file checksum {raw[17]:#04x} is wrong, expected {expected_file:#04x}")
    if stored_state(state, polarity) & 0x3F != FILE_STATE_COMPLETE:
        problems.append(f"state {state:#04x} is not a complete, valid file")
    result = {
        "name": guid_text(raw[:16]),
        "type": file_type,
        "type_name": FILE_TYPES.get(file_type, f"{file_type:#04x}"),
        "attributes": attributes,
        "data_alignment": DATA_ALIGNMENTS[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3],
        "size": size,
        "state": state,
        "erase_polarity": polarity,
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


# ---- firmware volumes

def build_volume(files, block_size):
    """A firmware volume (FFS2 file system, erase polarity 1) holding the given files.

    Each file is placed at an 8-byte boundary and, where its data alignment asks for more,
    after a pad file that brings its data onto that alignment.
    """
    header_length = FV_HEADER_SIZE + 2 * FV_BLOCK_MAP_ENTRY_SIZE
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
            body += build_file(PAD_FILE_NAME, FV_FILETYPE_FFS_PAD, 0,
                               b"\xff" * (gap - FFS_HEADER_SIZE), erase_polarity=True)
        logical = stored_state(raw[23], file_polarity(raw[23]))
        body += with_state(raw, stored_state(logical, 1))
    length = align_up(header_length + len(body), block_size)
    body += b"\xff" * (length - header_length - len(body))
    attributes = (FVB2_READ_ENABLED_CAP | FVB2_READ_STATUS | FVB2_MEMORY_MAPPED
                  | FVB2_ERASE_POLARITY | (max_alignment.bit_length() - 1) << 16)
    header = bytearray(bytes(16) + FFS2_FILE_SYSTEM_GUID.bytes_le
                       + struct.pack("<Q4sIHHHBB", length, FVH_SIGNATURE, attributes,
                                     header_length, 0, 0, 0, FVH_REVISION)
                       + struct.pack("<IIII", length // block_size, block_size, 0, 0))
    struct.pack_into("<H", header, 50, checksum16(header))
    return bytes(header) + bytes(body)


class Buffer:
    """Bytes that hold volumes: the image itself, or the decompressed body of an LZMA section
    (then `source` is that section)."""

    def __init__(self, data, source, path):
        self.data, self.source, self.path = data, source, path


class LzmaSection:
    """An LZMA GUIDed section: where it lies, the section stream that holds it (the data of a
    file, or a whole decompressed body) and its decompressed body."""

    def __init__(self, buffer, offset, size, header_size, data_offset, stream, file):
        self.buffer, self.offset, self.size = buffer, offset, size
        self.header_size, self.data_offset = header_size, data_offset
        self.stream, self.file = stream, file
        self.body = None


class Volume:
    """One firmware volume, at `offset` in `buffer`, checked against the `end` of its container.

    `positions` and `sizes` hold its files (offsets from the volume's start); `files` is None
    for a volume of another file system than FFS2 or FFS3, whose contents are not read.
    `parent` is (volume, file index) of the file whose sections hold it.
    """

    def __init__(self, buffer, offset, end, depth, parent):
        self.buffer, self.offset, self.depth, self.parent = buffer, offset, depth, parent
        self.path = f"{buffer.path}@{offset:#x}"
        self.index = None
        data = buffer.data
        where = f"volume {self.path}"
        if end - offset < FV_HEADER_SIZE:
            raise FfsError(f"{where}: {end - offset:#x} bytes left, a volume header needs "
                           f"{FV_HEADER_SIZE:#x}")
        if data[offset + 40:offset + 44] != FVH_SIGNATURE:
            raise FfsError(f"{where}: no _FVH signature")
        (self.length, attributes, self.header_length, _, ext_offset, _,
         _) = struct.unpack_from("<Q4xIHHHBB", data, offset + 32)
        self.file_system = uuid.UUID(bytes_le=bytes(data[offset + 16:offset + 32]))
        minimum = FV_HEADER_SIZE + FV_BLOCK_MAP_ENTRY_SIZE
        if self.header_length < minimum or self.header_length % 2:
            raise FfsError(f"{where}: HeaderLength {self.header_length:#x} is not an even length "
                           f"of at least {minimum:#x}")
        if self.length < self.header_length:
            raise FfsError(f"{where}: FvLength {self.length:#x} is shorter than its HeaderLength "
                           f"{self.header_length:#x}")
        if self.length > end - offset:
            raise FfsError(f"{where}: FvLength {self.length:#x} runs past its container, which "
                           f"holds {end - offset:#x} bytes")
        header = data[offset:offset + self.header_length]
        if checksum16(header) != 0:
            stored = struct.unpack_from("<H", header, 50)[0]
            expected = (stored + checksum16(header)) & 0xFFFF
            raise FfsError(f"{where}: header checksum {stored:#06x} is wrong, expected "
                           f"{expected:#06x}")
        self.polarity = 1 if attributes & FVB2_ERASE_POLARITY else 0
        self.erased = 0xFF if self.polarity else 0x00
        self.name = None
        first = self.header_length
        if ext_offset:
            if ext_offset < self.header_length or ext_offset + FV_EXT_HEADER_SIZE > self.length:
                raise FfsError(f"{where}: ExtHeaderOffset {ext_offset:#x} does not leave an "
                               f"extended header between the header and the volume's end "
                               f"{self.length:#x}")
            start = offset + ext_offset
            self.name = uuid.UUID(bytes_le=bytes(data[start:start + 16]))
            ext_size = struct.unpack_from("<I", data, start + 16)[0]
            if ext_size < FV_EXT_HEADER_SIZE or ext_offset + ext_size > self.length:
                raise FfsError(f"{where}: ExtHeaderSize {ext_size:#x} at {ext_offset:#x} runs "
                               f"past the volume's end {self.length:#x}")
            first = ext_offset + ext_size
        self.first = align_up(first, FV_FILE_ALIGNMENT)
        self.files = None
        self.positions, self.sizes = array("Q"), array("Q")
        self.free_start = self.length
        if self.file_system in FFS_FILE_SYSTEMS:
            self.files = True
            self._read_files(where)

    def _read_files(self, where):
        data, offset, length = self.buffer.data, self.offset, self.length
        erased_header = bytes([self.erased]) * FFS_HEADER_SIZE
        position = self.first
        while position + FFS_HEADER_SIZE <= length:
            start = offset + position
            if data[start:start + FFS_HEADER_SIZE] == erased_header:
                break
            size = int.from_bytes(data[start + 20:start + 23], "little")
            header_size = FFS_HEADER_SIZE
            if data[start + 19] & FFS_ATTRIB_LARGE_FILE:
                header_size = FFS_LARGE_HEADER_SIZE
                if position + header_size > length:
                    raise FfsError(f"{where}: large-file header at {position:#x} runs past the "
                                   "volume")
                size = struct.unpack_from("<Q", data, start + 24)[0]
            if size < header_size or size > length - position:
                raise FfsError(f"{where}: file at {position:#x} has size {size:#x} outside the "
                               f"volume's {length:#x} bytes")
            self.positions.append(position)
            self.sizes.append(size)
            position = align_up(position + size, FV_FILE_ALIGNMENT)
        self.free_start = min(position, length)
        rest = data[offset + self.free_start:offset + length]
        if rest.count(self.erased) != len(rest):
            raise FfsError(f"{where}: bytes after the last file at {self.free_start:#x} are not "
                           "erased")

    @property
    def free(self):
        return self.length - self.free_start

    def file_count(self):
        return len(self.positions)

    def file_bytes(self, index):
        start = self.offset + self.positions[index]
        return self.buffer.data[start:start + self.sizes[index]]

    def file_name(self, index):
        start = self.offset + self.positions[index]
        return uuid.UUID(bytes_le=bytes(self.buffer.data[start:start + 16]))

    def file_type(self, index):
        return self.buffer.data[self.offset + self.positions[index] + 18]

    def file_header_size(self, index):
        attributes = self.buffer.data[self.offset + self.positions[index] + 19]
        return FFS_LARGE_HEADER_SIZE if attributes & FFS_ATTRIB_LARGE_FILE else FFS_HEADER_SIZE


def sections_in(data, start, end, where):
    """(offset, size, header size, type) of each section of the stream data[start:end];
    sections lie on 4-byte boundaries counted from the stream's start. where() names the
    stream in a refusal."""
    position = start
    while end - position >= SECTION_HEADER_SIZE:
        word = struct.unpack_from("<I", data, position)[0]
        size, kind = word & MAX_SIZE_24, word >> 24
        header_size = SECTION_HEADER_SIZE
        if size == MAX_SIZE_24:
            header_size = SECTION_LARGE_HEADER_SIZE
            if end - position < header_size:
                raise FfsError(f"{where()}: extended section header at {position - start:#x} runs "
                               "past its stream")
            size = struct.unpack_from("<I", data, position + 4)[0]
        if size < header_size or size > end - position:
            raise FfsError(f"{where()}: section at {position - start:#x} has size {size:#x} "
                           f"outside its stream of {end - start:#x} bytes")
        yield position, size, header_size, kind
        position = start + align_up(position - start + size, 4)


class Budget:
    """Decompressed bytes still allowed for one image."""

    def __init__(self, limit=MAX_DECOMPRESSED):
        self.remaining = limit


def decompress(packed, where, budget):
    """The body of an LZMA section, of the size its header states, within the budget."""
    if len(packed) < LZMA_HEADER_SIZE:
        raise FfsError(f"{where}: {len(packed)} bytes is shorter than an LZMA header")
    declared = struct.unpack_from("<Q", packed, LZMA_SIZE_OFFSET)[0]
    if declared == LZMA_SIZE_UNKNOWN:
        raise FfsError(f"{where}: LZMA header does not state the uncompressed size")
    if declared > budget.remaining:
        raise FfsError(f"{where}: LZMA header states {declared:#x} uncompressed bytes, more than "
                       f"the {budget.remaining:#x} left of the {MAX_DECOMPRESSED >> 20} MiB that "
                       "the decompressed sections of an image may hold")
    try:
        decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE, memlimit=LZMA_MEMORY_LIMIT)
        body = decoder.decompress(packed, max_length=declared) if declared else b""
        if not decoder.eof and len(body) == declared:
            body += decoder.decompress(b"", max_length=1)
    except lzma.LZMAError as error:
        raise FfsError(f"{where}: LZMA data does not decompress: {error}") from None
    if len(body) != declared or not decoder.eof:
        raise FfsError(f"{where}: LZMA data does not end at the stated size {declared:#x}")
    budget.remaining -= declared
    return body


def compress(body):
    """body as LZMA data with its size in the header, as the firmware's decompressor reads it."""
    packed = bytearray(lzma.compress(bytes(body), format=lzma.FORMAT_ALONE, filters=LZMA_FILTERS))
    struct.pack_into("<Q", packed, LZMA_SIZE_OFFSET, len(body))
    return bytes(packed)


def guided_section(data, position, size, header_size, where):
    """(GUID, DataOffset) of a GUID_DEFINED section, both checked against the section."""
    if size < header_size + GUIDED_FIELDS_SIZE:
        raise FfsError(f"{where}: GUID_DEFINED section of {size:#x} bytes is shorter than its "
                       "header")
    guid = uuid.UUID(bytes_le=bytes(data[position + header_size:position + header_size + 16]))
    data_offset = struct.unpack_from("<H", data, position + header_size + 16)[0]
    if data_offset < header_size + GUIDED_FIELDS_SIZE or data_offset > size:
        raise FfsError(f"{where}: GUID_DEFINED section's DataOffset {data_offset:#x} lies outside "
                       f"its {size:#x} bytes")
    return guid, data_offset


def may_hold_volumes(data, start, end):
    """False when every section of the stream is well formed and neither an FV image nor a
    GUIDed section: the quick path for the many files that hold no volume."""
    position = start
    while end - position >= SECTION_HEADER_SIZE:
        word = int.from_bytes(data[position:position + 4], "little")
        size, kind = word & MAX_SIZE_24, word >> 24
        if kind in (SECTION_VOLUME_IMAGE, SECTION_GUID_DEFINED) or size == MAX_SIZE_24 or (
                size < SECTION_HEADER_SIZE or size > end - position):
            return True
        position += (size + 3) & ~3
    return False


def nested_volumes(volume, index, budget):
    """The volumes in the sections of one FV-image file, LZMA sections opened, in order."""
    data = volume.buffer.data
    start = volume.offset + volume.positions[index]
    if not may_hold_volumes(data, start + volume.file_header_size(index),
                            start + volume.sizes[index]):
        return []
    found = []

    def where():
        return f"volume {volume.path}: file at {volume.positions[index]:#x}"

    stream = (volume.buffer, start + volume.file_header_size(index),
              start + volume.sizes[index], volume.depth, (volume, index), where)
    pending = [(stream, sections_in(data, stream[1], stream[2], where))]
    while pending:
        (buffer, stream_start, stream_end, depth, file, where), sections = pending[-1]
        entry = next(sections, None)
        if entry is None:
            pending.pop()
            continue
        position, size, header_size, kind = entry
        if kind not in (SECTION_VOLUME_IMAGE, SECTION_GUID_DEFINED):
            continue
        here = f"{where()}: section at {position - stream_start:#x}"
        if kind == SECTION_VOLUME_IMAGE:
            if depth + 1 > MAX_DEPTH:
                raise FfsError(f"{here}: volumes nest deeper than {MAX_DEPTH} levels")
            if len(found) >= MAX_VOLUMES:
                raise FfsError(f"{here}: more than {MAX_VOLUMES} volumes")
            found.append(Volume(buffer, position + header_size, position + size, depth + 1,
                                (volume, index)))
        elif kind == SECTION_GUID_DEFINED:
            guid, data_offset = guided_section(buffer.data, position, size, header_size, here)
            if guid != LZMA_SECTION_GUID:
                continue
            if depth + 1 > MAX_DEPTH:
                raise FfsError(f"{here}: sections nest deeper than {MAX_DEPTH} levels")
            packed = buffer.data[position + data_offset:position + size]
            section = LzmaSection(buffer, position, size, header_size, data_offset,
                                  (stream_start, stream_end), file)
            body_path = f"{volume.path}/lzma" if file else f"{buffer.path}/lzma"
            section.body = Buffer(decompress(packed, here, budget), section, body_path)
            inner = (section.body, 0, len(section.body.data), depth + 1, None,
                     lambda body_path=body_path: body_path)
            pending.append((inner, sections_in(section.body.data, 0, len(section.body.data),
                                               inner[-1])))
    return found


def walk(image, path="image"):
    """Every volume of an image: those laid end to end from its start, each followed by the
    volumes nested in its FV-image files."""
    top = Buffer(image, None, path)
    budget = Budget()
    volumes = []
    pending = []
    offset = 0
    while len(image) - offset >= FV_HEADER_SIZE and image[offset + 40:offset + 44] == FVH_SIGNATURE:
        volume = Volume(top, offset, len(image), 1, None)
        pending.append(volume)
        if len(pending) > MAX_VOLUMES:
            raise FfsError(f"more than {MAX_VOLUMES} volumes")
        offset += volume.length
    pending.reverse()
    while pending:
        volume = pending.pop()
        volume.index = len(volumes)
        volumes.append(volume)
        if len(volumes) + len(pending) > MAX_VOLUMES:
            raise FfsError(f"more than {MAX_VOLUMES} volumes")
        children = []
        if volume.files:
            data, offset = volume.buffer.data, volume.offset
            for index, position in enumerate(volume.positions):
                if data[offset + position + 18] == FV_FILETYPE_VOLUME_IMAGE:
                    children += nested_volumes(volume, index, budget)
        pending += reversed(children)
    return volumes


# ---- inputs, outputs and the tools' top level

def file_kind(mode):
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    return "not a regular file"


def read_input(path, limit=MAX_INPUT_SIZE):
    """A regular file's bytes; anything else is refused by its type before it is opened."""
    try:
        status = os.stat(path)
        if not stat.S_ISREG(status.st_mode):
            raise FfsError(f"{path}: is {file_kind(status.st_mode)}, not a regular file")
        if status.st_size > limit:
            raise FfsError(f"{path}: {status.st_size} bytes is more than the {limit >> 20} MiB "
                           "an input may hold")
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
        with open(descriptor, "rb") as stream:
            status = os.fstat(descriptor)
            if not stat.S_ISREG(status.st_mode):
                raise FfsError(f"{path}: is {file_kind(status.st_mode)}, not a regular file")
            data = stream.read(limit + 1)
    except OSError as error:
        raise FfsError(f"{path}: cannot read: {error.strerror}") from None
    if len(data) > limit:
        raise FfsError(f"{path}: more than the {limit >> 20} MiB an input may hold")
    return data


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_output(path, data, check=None):
    """Writes data to path through a temporary file in path's folder, reads it back, has
    check (if given) parse it, and only then renames it over path; on any failure the
    temporary file is removed and path is left as it was."""
    target = os.path.realpath(path)
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise OutputError(f"{path}: cannot write: folder {folder} does not exist")
    try:
        status = os.stat(target)
    except FileNotFoundError:
        mode = 0o666 & ~current_umask()
    except OSError as error:
        raise OutputError(f"{path}: cannot write: {error.strerror}") from None
    else:
        if not stat.S_ISREG(status.st_mode):
            raise OutputError(f"{path}: cannot write: is {file_kind(status.st_mode)}, and "
                              "outputs replace regular files only")
        mode = stat.S_IMODE(status.st_mode)
    temporary = None
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.",
                                                 suffix=".part", dir=folder)
        with open(descriptor, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fchmod(stream.fileno(), mode)
            os.fsync(stream.fileno())
        with open(temporary, "rb") as stream:
            written = stream.read(len(data) + 1)
        if written != data:
            raise OutputError(f"{path}: cannot write: the file read back differs from what was "
                              "written")
        if check is not None:
            check(written)
        os.replace(temporary, target)
        temporary = None
    except OSError as error:
        raise OutputError(f"{path}: cannot write: {error.strerror}") from None
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass


ESCAPES = {"\n": "\\n", "\t": "\\t", "\r": "\\r"}


def one_line(text):
    """text with control characters and unpaired surrogates escaped, so it stays one line."""
    out = []
    for char in text:
        code = ord(char)
        if char in ESCAPES:
            out.append(ESCAPES[char])
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\x{code:02x}")
        elif 0xD800 <= code <= 0xDFFF:
            out.append(f"\\u{code:04x}")
        else:
            out.append(char)
    return "".join(out)


class ArgumentParser(argparse.ArgumentParser):
    """argparse that reports a usage error as a refusal: one line, exit status 2."""

    def error(self, message):
        raise FfsError(f"{message} (see --help)")


def run(prog, main, argv=None):
    """Runs a tool's main and turns every failure into one line on standard error with the
    tool's exit status; no traceback reaches the user."""
    argv = sys.argv[1:] if argv is None else argv
    try:
        status = main(argv)
        sys.stdout.flush()
        return status
    except FfsError as error:
        message, status = str(error), EXIT_REFUSED
    except CheckError as error:
        message, status = f"output not written: {error}", EXIT_CHECK
    except OutputError as error:
        message, status = str(error), EXIT_OUTPUT
    except OSError as error:
        if error.filename is not None:
            message, status = f"internal error: {error}", EXIT_INTERNAL
        else:
            # What the tool prints goes to standard output, the one file it does not name.
            message, status = f"standard output could not be written: {error.strerror}", EXIT_OUTPUT
    except KeyboardInterrupt:
        message, status = "interrupted", EXIT_INTERNAL
    except MemoryError:
        message, status = "internal error: out of memory", EXIT_INTERNAL
    except RecursionError:
        message, status = "internal error: nesting too deep", EXIT_INTERNAL
    except Exception as error:  # noqa: BLE001 - the one top-level handler of the tool
        message, status = f"internal error: {type(error).__name__}: {error}", EXIT_INTERNAL
    try:
        sys.stdout.flush()
    except OSError:
        # Standard output is gone; keep the interpreter from reporting it again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    print(f"{prog}: {one_line(message)}", file=sys.stderr)
    return status
