"""PI firmware files (FFS) and firmware volumes (FV): the formats read and written by hwmffs,
hwmfv and hwminf, and the input, output and error handling the three share.

Every header is declared once below as a Layout, its fields by name and its size checked when
the module loads; readers and writers go through those layouts, never through raw offsets.
Readers check every length and offset against its container before using it, bound what they
read (64 MiB an input, 64 MiB of decompressed data an image, 16 levels of nesting, 1,024
volumes) and raise FfsError naming the place and the field that is wrong. Outputs go through a
temporary file in the target's folder that is read back and checked before it is renamed over
the target. Only the Python standard library is used, so the tools run inside a cross build.
"""

import argparse
import collections
import collections.abc
import errno
import fcntl
import hashlib
import lzma
import os
import re
import stat
import struct
import sys
import uuid
from array import array

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import output  # noqa: E402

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


# ---- header layouts

U24 = "U24"


class Layout:
    """A little-endian header: its fields in order, each a name and a struct code (U24 for the
    3-byte sizes of files and sections, a name of None for reserved bytes, which are skipped).
    The size given is the one the format documents; fields that do not add up to it are a
    programming error, raised when the layout is declared."""

    def __init__(self, name, size, *fields):
        codes, names, self.offsets, self.u24 = [], [], {}, []
        for field, code in fields:
            code_packed = "3s" if code == U24 else code
            if field is not None:
                self.offsets[field] = struct.calcsize("<" + "".join(codes))
                names.append(field)
                if code == U24:
                    self.u24.append(field)
            codes.append(code_packed)
        self.struct = struct.Struct("<" + "".join(codes))
        if self.struct.size != size:
            raise AssertionError(f"{name} is {size} bytes, its fields take {self.struct.size}")
        self.size = size
        self.record = collections.namedtuple(name, names)

    def read(self, data, offset=0):
        record = self.record._make(self.struct.unpack_from(data, offset))
        if self.u24:
            record = record._replace(**{field: int.from_bytes(getattr(record, field), "little")
                                        for field in self.u24})
        return record

    def pack(self, **values):
        for field in self.u24:
            values[field] = values[field].to_bytes(3, "little")
        return self.struct.pack(*(values[field] for field in self.record._fields))


FV_HEADER = Layout(
    "FvHeader", 56, ("zero_vector", "16s"), ("file_system", "16s"), ("length", "Q"),
    ("signature", "4s"), ("attributes", "I"), ("header_length", "H"), ("checksum", "H"),
    ("ext_header_offset", "H"), (None, "x"), ("revision", "B"))
FV_BLOCK_MAP_ENTRY = Layout("FvBlockMapEntry", 8, ("blocks", "I"), ("length", "I"))
FV_EXT_HEADER = Layout("FvExtHeader", 20, ("name", "16s"), ("size", "I"))
FFS_HEADER_FIELDS = (("name", "16s"), ("header_checksum", "B"), ("file_checksum", "B"),
                     ("type", "B"), ("attributes", "B"), ("size", U24), ("state", "B"))
FFS_HEADER = Layout("FfsHeader", 24, *FFS_HEADER_FIELDS)
# The header of a large file (FFS3 volumes only): Size is unused, ExtendedSize holds the size.
FFS_LARGE_HEADER = Layout("FfsLargeHeader", 32, *FFS_HEADER_FIELDS, ("extended_size", "Q"))
SECTION_HEADER = Layout("SectionHeader", 4, ("size", U24), ("type", "B"))
# The extended section header: Size is 0xFFFFFF, ExtendedSize holds the size.
SECTION_EXTENDED_HEADER = Layout("SectionExtendedHeader", 8, ("size", U24), ("type", "B"),
                                 ("extended_size", "I"))
# What follows the common header of a GUID_DEFINED section.
GUIDED_FIELDS = Layout("GuidedSectionFields", 20, ("guid", "16s"), ("data_offset", "H"),
                       ("attributes", "H"))
LZMA_HEADER = Layout("LzmaHeader", 13, ("properties", "B"), ("dictionary_size", "I"),
                     ("uncompressed_size", "Q"))
DOS_HEADER = Layout("DosHeader", 64, ("magic", "2s"), (None, "58x"), ("pe_offset", "I"))
# The PE signature and COFF file header, then the start of the PE32 optional header.
PE_HEADER = Layout("PeHeader", 24, ("signature", "4s"), (None, "20x"))
PE32_OPTIONAL_HEADER = Layout("Pe32OptionalHeader", 36, ("magic", "H"), (None, "30x"),
                              ("section_alignment", "I"))

FFS_HEADER_SIZE = FFS_HEADER.size
FFS_LARGE_HEADER_SIZE = FFS_LARGE_HEADER.size
SECTION_HEADER_SIZE = SECTION_HEADER.size
SECTION_LARGE_HEADER_SIZE = SECTION_EXTENDED_HEADER.size
FV_HEADER_SIZE = FV_HEADER.size
FV_BLOCK_MAP_ENTRY_SIZE = FV_BLOCK_MAP_ENTRY.size
FV_EXT_HEADER_SIZE = FV_EXT_HEADER.size
GUIDED_FIELDS_SIZE = GUIDED_FIELDS.size
LZMA_HEADER_SIZE = LZMA_HEADER.size
LZMA_SIZE_OFFSET = LZMA_HEADER.offsets["uncompressed_size"]
FFS_STATE = FFS_HEADER.offsets["state"]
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
# The six state bits a state change can set (construction, header valid, data valid, marked
# for update, deleted, header invalid); a valid file has exactly the first three.
FILE_STATE_BITS = 0x3F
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
SECTION_ALIGNMENT = 4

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
FV_FILE_ALIGNMENT = 8
FVB2_READ_ENABLED_CAP = 0x00000002
FVB2_READ_STATUS = 0x00000004
FVB2_MEMORY_MAPPED = 0x00000400
FVB2_ERASE_POLARITY = 0x00000800

DOS_SIGNATURE = b"MZ"
PE_SIGNATURE = b"PE\0\0"
PE32_MAGIC = 0x10B

LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
LZMA_SIZE_UNKNOWN = 0xFFFFFFFFFFFFFFFF
# The compressor settings of the LZMA sections hwmfv rewrites, and of the size the firmware
# report quotes: lc 3, lp 0, pb 2, 16 MiB dictionary.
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


# ---- sections

def pe32_section_alignment(image):
    """SectionAlignment of a PE32 image; refuses anything that is not one."""
    if len(image) < DOS_HEADER.size or DOS_HEADER.read(image).magic != DOS_SIGNATURE:
        raise FfsError("PE32 input has no MZ header")
    pe_offset = DOS_HEADER.read(image).pe_offset
    optional = pe_offset + PE_HEADER.size
    if (len(image) < optional + PE32_OPTIONAL_HEADER.size
            or PE_HEADER.read(image, pe_offset).signature != PE_SIGNATURE):
        raise FfsError("PE32 input has no PE signature")
    header = PE32_OPTIONAL_HEADER.read(image, optional)
    if header.magic != PE32_MAGIC:
        raise FfsError(f"PE input has optional header magic {header.magic:#x}, not PE32 "
                       f"({PE32_MAGIC:#x})")
    return header.section_alignment


def section_header_size(body_size):
    """The header a section of body_size bytes takes: the common one while its size fits the
    24-bit Size below 0xFFFFFF (which marks the extended header), the extended one otherwise.
    Writers follow this rule and readers refuse a section that does not."""
    if SECTION_HEADER.size + body_size < MAX_SIZE_24:
        return SECTION_HEADER.size
    return SECTION_EXTENDED_HEADER.size


def section_header(section_type, body_size):
    header_size = section_header_size(body_size)
    size = header_size + body_size
    if header_size == SECTION_HEADER.size:
        return SECTION_HEADER.pack(size=size, type=section_type)
    if size > 0xFFFFFFFF:
        raise FfsError(f"section of {size:#x} bytes is larger than a section can be")
    return SECTION_EXTENDED_HEADER.pack(size=MAX_SIZE_24, type=section_type, extended_size=size)


def section(section_type, body):
    return section_header(section_type, len(body)) + body


SectionEntry = collections.namedtuple("SectionEntry", "offset size header_size type")


def sections_in(data, start, end, where, origin=None):
    """The SectionEntry (offset, size, header size, type) of each section of the stream
    data[start:end]; sections lie on 4-byte boundaries counted from the stream's start, and the
    stream ends with its last section. where() names the stream in a refusal, whose offsets
    count from origin (the stream's start unless given)."""
    origin = start if origin is None else origin
    position = start
    while position < end:
        here = f"{where()}: section at {position - origin:#x}"
        if end - position < SECTION_HEADER.size:
            raise FfsError(f"{here}: the stream ends inside a section header")
        header = SECTION_HEADER.read(data, position)
        size, header_size = header.size, SECTION_HEADER.size
        if size == MAX_SIZE_24:
            header_size = SECTION_EXTENDED_HEADER.size
            if end - position < header_size:
                raise FfsError(f"{here}: extended section header runs past its stream")
            size = SECTION_EXTENDED_HEADER.read(data, position).extended_size
        if size < header_size:
            raise FfsError(f"{here} has size {size:#x}, less than its {header_size}-byte header")
        if size > end - position:
            raise FfsError(f"{here} has size {size:#x}, more than the {end - position:#x} bytes "
                           "left of its stream")
        if section_header_size(size - header_size) != header_size:
            raise FfsError(f"{here} has the extended header but a size {size:#x} that the "
                           "common header holds")
        yield SectionEntry(position, size, header_size, header.type)
        position = start + align_up(position - start + size, SECTION_ALIGNMENT)


def depex_all(guids, what="--push"):
    """A dependency expression that holds once every one of the PPIs is installed."""
    body = b"".join(bytes([DEP_PUSH]) + guid_bytes(guid, what) for guid in guids)
    return body + bytes([DEP_AND]) * (len(guids) - 1) + bytes([DEP_END])


def depex_push(guid):
    return depex_all([guid], "--depex-push")


def check_depex(guids):
    """The check of a written dependency expression: it reads back as depex_all(guids)."""

    def check(written):
        try:
            ops = parse_depex(written)
        except FfsError as error:
            raise CheckError(f"the dependency expression does not read back: {error}") from None
        wanted = [f"PUSH {registry_form(parse_guid(str(guid)))}" for guid in guids]
        if ops != wanted + ["AND"] * (len(guids) - 1) + ["END"]:
            raise CheckError("the dependency expression does not read back as built")
    return check


def ui_name(name):
    return (name + "\0").encode("utf-16-le")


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
    for position, size, header_size, section_type in sections_in(data, 0, len(data),
                                                                 lambda: "file data", -base):
        body = data[position + header_size:position + size]
        entry = {"offset": base + position, "type": section_type,
                 "type_name": SECTION_TYPES.get(section_type, f"{section_type:#04x}"),
                 "size": size, "body_offset": base + position + header_size}
        if section_type == SECTION_PEI_DEPEX:
            entry["depex"] = parse_depex(body)
        elif section_type == SECTION_USER_INTERFACE:
            if len(body) < 2 or len(body) % 2 or body[-2:] != b"\0\0":
                raise FfsError("user-interface section is not a NUL-terminated UCS-2 string")
            # UCS-2 allows any 16-bit code unit, an unpaired surrogate included.
            entry["name"] = body[:-2].decode("utf-16-le", "surrogatepass")
        sections.append(entry)
    return sections


def section_body(raw, entry):
    return bytes(raw[entry["body_offset"]:entry["offset"] + entry["size"]])


# ---- firmware files

def data_alignment_code(alignment):
    """Smallest encodable file data alignment that is at least the one asked for."""
    for code, value in enumerate(DATA_ALIGNMENTS):
        if value >= alignment:
            return code
    raise FfsError(f"image alignment {alignment} exceeds the largest file data alignment")


def data_alignment(attributes):
    return DATA_ALIGNMENTS[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3]


def file_polarity(state):
    """The erase polarity a file's State byte was written for: 1 when its unused bit is set."""
    return 1 if state & FILE_STATE_UNUSED_BIT else 0


def stored_state(state, polarity):
    """The State byte of a file, as written for polarity 0, stored for the given polarity."""
    return state ^ (0xFF if polarity else 0)


def logical_state(raw):
    """A file's State as written for erase polarity 0, whichever polarity it is stored for."""
    state = FFS_HEADER.read(raw).state
    return stored_state(state, file_polarity(state))


def with_state(raw, state):
    return bytes(raw[:FFS_STATE]) + bytes([state]) + bytes(raw[FFS_STATE + 1:])


def header_checksum(header):
    """The checksum of a file header (24 bytes, or 32 for a large file), taken with State and
    the file checksum counted as zero."""
    header = bytearray(header)
    for field in ("header_checksum", "file_checksum", "state"):
        header[FFS_HEADER.offsets[field]] = 0
    return checksum8(header)


def file_header(data, offset, available, large_files, where="", container="given"):
    """(header, header size, file size) of the file at data[offset:], of which `available`
    bytes belong to its container. A large-file header is read only where large_files allows
    it (FFS3 volumes). where, if given, starts a refusal, and container ends it."""
    where = f"{where}: " if where else ""
    if available < FFS_HEADER.size:
        raise FfsError(f"{where}{available} bytes is shorter than a firmware file header")
    header = FFS_HEADER.read(data, offset)
    header_size, size = FFS_HEADER.size, header.size
    if header.attributes & FFS_ATTRIB_LARGE_FILE:
        if not large_files:
            raise FfsError(f"{where}large-file header (FFS_ATTRIB_LARGE_FILE) outside an FFS3 "
                           "volume")
        header_size = FFS_LARGE_HEADER.size
        if available < header_size:
            raise FfsError(f"{where}large-file header runs past its {available:#x} bytes")
        size = FFS_LARGE_HEADER.read(data, offset).extended_size
    if size < header_size:
        raise FfsError(f"{where}file size {size:#x} is less than its {header_size}-byte header")
    if size > available:
        raise FfsError(f"{where}file size {size:#x} does not fit the {available:#x} bytes "
                       f"{container}")
    return header, header_size, size


def build_file(name, file_type, attributes, data, erase_polarity=False):
    """One firmware file; in a volume of erase polarity 1 its State bits are stored inverted."""
    size = FFS_HEADER.size + len(data)
    if size > MAX_SIZE_24:
        raise FfsError(f"file of {size} bytes needs the large-file header, which is not written")
    checksum = checksum8(data) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header = FFS_HEADER.pack(name=guid_bytes(name), header_checksum=0, file_checksum=checksum,
                             type=file_type, attributes=attributes, size=size,
                             state=stored_state(FILE_STATE_COMPLETE, erase_polarity))
    header = bytearray(header)
    header[FFS_HEADER.offsets["header_checksum"]] = header_checksum(header)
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
    data += bytes(align_up(len(data), SECTION_ALIGNMENT) - len(data))
    gap = (-(len(data) + section_header_size(len(image)) + image_offset)) % alignment
    if gap:
        if gap < SECTION_HEADER.size:
            gap += alignment
        data += section(SECTION_RAW, bytes(gap - SECTION_HEADER.size))
    data += section(section_type, image)
    data += bytes(align_up(len(data), SECTION_ALIGNMENT) - len(data))
    data += section(SECTION_USER_INTERFACE, ui_name(ui))
    attributes = FFS_ATTRIB_CHECKSUM | (data_alignment_code(alignment) << 3)
    return build_file(name, FV_FILETYPE_PEIM, attributes, bytes(data))


def read_file(raw, large_files=False):
    """Parses one firmware file of either erase polarity and checks it; returns its fields and
    any problems found.

    Structural faults (sizes, section layout) raise FfsError; integrity faults (checksums,
    state) are listed in "problems" so that a reader can still show the file. "state" is the
    byte as stored, "erase_polarity" the polarity it was taken to be stored for. A large file
    is read only when large_files says that its volume is an FFS3 one.
    """
    raw = bytes(raw)
    header, header_size, size = file_header(raw, 0, len(raw), large_files)
    if header.attributes & FFS_ATTRIB_DATA_ALIGNMENT_2:
        raise FfsError("data alignments above 64 KiB (FFS_ATTRIB_DATA_ALIGNMENT_2) are not read")
    data = raw[header_size:size]
    polarity = file_polarity(header.state)
    problems = []
    expected_header = header_checksum(raw[:header_size])
    if header.header_checksum != expected_header:
        problems.append(f"header checksum {header.header_checksum:#04x} is wrong, expected "
                        f"{expected_header:#04x}")
    if header.attributes & FFS_ATTRIB_CHECKSUM:
        expected_file = checksum8(data)
    else:
        expected_file = FFS_FIXED_CHECKSUM
    if header.file_checksum != expected_file:
        problems.append(f"file checksum {header.file_checksum:#04x} is wrong, expected "
                        f"{expected_file:#04x}")
    if stored_state(header.state, polarity) & FILE_STATE_BITS != FILE_STATE_COMPLETE:
        problems.append(f"state {header.state:#04x} is not a complete, valid file")
    result = {
        "name": guid_text(header.name),
        "type": header.type,
        "type_name": FILE_TYPES.get(header.type, f"{header.type:#04x}"),
        "attributes": header.attributes,
        "data_alignment": data_alignment(header.attributes),
        "size": size,
        "state": header.state,
        "erase_polarity": polarity,
        "header_checksum": {"value": header.header_checksum, "expected": expected_header},
        "file_checksum": {"value": header.file_checksum, "expected": expected_file,
                          "covers_data": bool(header.attributes & FFS_ATTRIB_CHECKSUM)},
        "sections": [],
        "problems": problems,
    }
    if header.type != FV_FILETYPE_FFS_PAD:
        result["sections"] = parse_sections(data, header_size)
    return result


# ---- firmware volumes

def build_volume(files, block_size):
    """A firmware volume (FFS2 file system, erase polarity 1) holding the given files.

    Each file is placed at an 8-byte boundary and, where its data alignment asks for more,
    after a pad file that brings its data onto that alignment.
    """
    header_length = FV_HEADER.size + 2 * FV_BLOCK_MAP_ENTRY.size
    headers = [FFS_HEADER.read(raw) for raw in files]
    max_alignment = max([8] + [data_alignment(header.attributes) for header in headers])
    body = bytearray()
    for raw, header in zip(files, headers):
        alignment = data_alignment(header.attributes)
        position = align_up(header_length + len(body), FV_FILE_ALIGNMENT)
        body += b"\xff" * (position - header_length - len(body))
        gap = (-(position + FFS_HEADER.size)) % alignment
        if gap:
            if gap < FFS_HEADER.size:
                gap += alignment
            body += build_file(PAD_FILE_NAME, FV_FILETYPE_FFS_PAD, 0,
                               b"\xff" * (gap - FFS_HEADER.size), erase_polarity=True)
        body += with_state(raw, stored_state(logical_state(raw), 1))
    length = align_up(header_length + len(body), block_size)
    body += b"\xff" * (length - header_length - len(body))
    attributes = (FVB2_READ_ENABLED_CAP | FVB2_READ_STATUS | FVB2_MEMORY_MAPPED
                  | FVB2_ERASE_POLARITY | (max_alignment.bit_length() - 1) << 16)
    header = bytearray(FV_HEADER.pack(zero_vector=bytes(16),
                                      file_system=FFS2_FILE_SYSTEM_GUID.bytes_le, length=length,
                                      signature=FVH_SIGNATURE, attributes=attributes,
                                      header_length=header_length, checksum=0,
                                      ext_header_offset=0, revision=FVH_REVISION)
                       + FV_BLOCK_MAP_ENTRY.pack(blocks=length // block_size, length=block_size)
                       + FV_BLOCK_MAP_ENTRY.pack(blocks=0, length=0))
    struct.pack_into("<H", header, FV_HEADER.offsets["checksum"], checksum16(header))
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


VolumeFile = collections.namedtuple("VolumeFile", "position size header_size header")


class Files(collections.abc.Sequence):
    """The files of one volume, in order, each a VolumeFile read from the volume's bytes when
    asked for; positions, sizes and header sizes are kept in arrays, so that a volume of many
    small files stays small."""

    def __init__(self, volume):
        self.volume = volume
        self.positions, self.sizes, self.header_sizes = array("Q"), array("Q"), array("B")

    def append(self, position, size, header_size):
        self.positions.append(position)
        self.sizes.append(size)
        self.header_sizes.append(header_size)

    def __len__(self):
        return len(self.positions)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[item] for item in range(*index.indices(len(self)))]
        position = self.positions[index]
        header = FFS_HEADER.read(self.volume.buffer.data, self.volume.offset + position)
        return VolumeFile(position, self.sizes[index], self.header_sizes[index], header)


class Volume:
    """One firmware volume, at `offset` in `buffer`, checked against the `end` of its container.

    `files` holds its files (positions are offsets from the volume's start); it is empty, and
    `reads_files` false, for a volume of another file system than FFS2 or FFS3, whose contents
    are not read. `parent` is (volume, file index) of the file whose sections hold it.
    """

    def __init__(self, buffer, offset, end, depth, parent):
        self.buffer, self.offset, self.depth, self.parent = buffer, offset, depth, parent
        self.path = f"{buffer.path}@{offset:#x}"
        self.index = None
        data = buffer.data
        where = f"volume {self.path}"
        if end - offset < FV_HEADER.size:
            raise FfsError(f"{where}: {end - offset:#x} bytes left, a volume header needs "
                           f"{FV_HEADER.size:#x}")
        header = FV_HEADER.read(data, offset)
        if header.signature != FVH_SIGNATURE:
            raise FfsError(f"{where}: no _FVH signature")
        self.length, self.header_length = header.length, header.header_length
        self.file_system = uuid.UUID(bytes_le=header.file_system)
        minimum = FV_HEADER.size + 2 * FV_BLOCK_MAP_ENTRY.size
        if self.header_length < minimum or self.header_length % 2:
            raise FfsError(f"{where}: HeaderLength {self.header_length:#x} is not an even length "
                           f"of at least {minimum:#x}")
        if self.length < self.header_length:
            raise FfsError(f"{where}: FvLength {self.length:#x} is shorter than its HeaderLength "
                           f"{self.header_length:#x}")
        if self.length > end - offset:
            raise FfsError(f"{where}: FvLength {self.length:#x} runs past its container, which "
                           f"holds {end - offset:#x} bytes")
        header_bytes = data[offset:offset + self.header_length]
        if checksum16(header_bytes) != 0:
            expected = (header.checksum + checksum16(header_bytes)) & 0xFFFF
            raise FfsError(f"{where}: header checksum {header.checksum:#06x} is wrong, expected "
                           f"{expected:#06x}")
        self._check_block_map(where)
        self.polarity = 1 if header.attributes & FVB2_ERASE_POLARITY else 0
        self.erased = 0xFF if self.polarity else 0x00
        self.name = None
        first = self.header_length
        ext_offset = header.ext_header_offset
        if ext_offset:
            if ext_offset < self.header_length or ext_offset + FV_EXT_HEADER.size > self.length:
                raise FfsError(f"{where}: ExtHeaderOffset {ext_offset:#x} does not leave an "
                               f"extended header between the header and the volume's end "
                               f"{self.length:#x}")
            extended = FV_EXT_HEADER.read(data, offset + ext_offset)
            self.name = uuid.UUID(bytes_le=extended.name)
            if extended.size < FV_EXT_HEADER.size or ext_offset + extended.size > self.length:
                raise FfsError(f"{where}: ExtHeaderSize {extended.size:#x} at {ext_offset:#x} "
                               f"runs past the volume's end {self.length:#x}")
            first = ext_offset + extended.size
        self.first = align_up(first, FV_FILE_ALIGNMENT)
        self.files = Files(self)
        self.free_start = self.length
        self.reads_files = self.file_system in FFS_FILE_SYSTEMS
        if self.reads_files:
            self._read_files(where)

    def _check_block_map(self, where):
        """The block map runs from the header to a (0, 0) entry inside HeaderLength, and its
        blocks add up to FvLength."""
        data, position, end = self.buffer.data, self.offset + FV_HEADER.size, \
            self.offset + self.header_length
        total = 0
        while True:
            if end - position < FV_BLOCK_MAP_ENTRY.size:
                raise FfsError(f"{where}: the block map has no (0, 0) entry within HeaderLength "
                               f"{self.header_length:#x}")
            entry = FV_BLOCK_MAP_ENTRY.read(data, position)
            if entry == (0, 0):
                break
            if not entry.blocks or not entry.length:
                raise FfsError(f"{where}: block map entry at {position - self.offset:#x} has "
                               f"{entry.blocks} blocks of {entry.length:#x} bytes")
            total += entry.blocks * entry.length
            position += FV_BLOCK_MAP_ENTRY.size
        if total != self.length:
            raise FfsError(f"{where}: the block map holds {total:#x} bytes, FvLength is "
                           f"{self.length:#x}")

    def _read_files(self, where):
        data, offset, length = self.buffer.data, self.offset, self.length
        erased_header = bytes([self.erased]) * FFS_HEADER.size
        large_files = self.file_system == FFS3_FILE_SYSTEM_GUID
        position = self.first
        while position + FFS_HEADER.size <= length:
            start = offset + position
            if data[start:start + FFS_HEADER.size] == erased_header:
                break
            _, header_size, size = file_header(data, start, length - position, large_files,
                                               f"{where}: file at {position:#x}",
                                               "left in the volume")
            self.files.append(position, size, header_size)
            position = align_up(position + size, FV_FILE_ALIGNMENT)
        self.free_start = min(position, length)
        rest = data[offset + self.free_start:offset + length]
        if rest.count(self.erased) != len(rest):
            raise FfsError(f"{where}: bytes after the last file at {self.free_start:#x} are not "
                           "erased")

    @property
    def free(self):
        return self.length - self.free_start

    @property
    def positions(self):
        return self.files.positions

    @property
    def sizes(self):
        return self.files.sizes

    def file_count(self):
        return len(self.files)

    def file_bytes(self, index):
        start = self.offset + self.files.positions[index]
        return self.buffer.data[start:start + self.files.sizes[index]]

    def file_name(self, index):
        return uuid.UUID(bytes_le=self.files[index].header.name)

    def file_type(self, index):
        return self.files[index].header.type

    def file_header_size(self, index):
        return self.files.header_sizes[index]


class Budget:
    """Decompressed bytes still allowed for one image."""

    def __init__(self, limit=MAX_DECOMPRESSED):
        self.remaining = limit


def decompress(packed, where, budget):
    """The body of an LZMA section, of the size its header states, within the budget."""
    if len(packed) < LZMA_HEADER.size:
        raise FfsError(f"{where}: {len(packed)} bytes is shorter than an LZMA header")
    declared = LZMA_HEADER.read(packed).uncompressed_size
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
    if size < header_size + GUIDED_FIELDS.size:
        raise FfsError(f"{where}: GUID_DEFINED section of {size:#x} bytes is shorter than its "
                       "header")
    fields = GUIDED_FIELDS.read(data, position + header_size)
    if fields.data_offset < header_size + GUIDED_FIELDS.size or fields.data_offset > size:
        raise FfsError(f"{where}: GUID_DEFINED section's DataOffset {fields.data_offset:#x} lies "
                       f"outside its {size:#x} bytes")
    return uuid.UUID(bytes_le=fields.guid), fields.data_offset


def nested_volumes(volume, index, budget):
    """The volumes in the sections of one FV-image file, LZMA sections opened, in order."""
    found = []
    entry = volume.files[index]
    start = volume.offset + entry.position

    def where():
        return f"volume {volume.path}: file at {entry.position:#x}"

    stream = (volume.buffer, start + entry.header_size, start + entry.size, volume.depth,
              (volume, index), where)
    pending = [(stream, sections_in(volume.buffer.data, stream[1], stream[2], where))]
    while pending:
        (buffer, stream_start, stream_end, depth, file, where), sections = pending[-1]
        item = next(sections, None)
        if item is None:
            pending.pop()
            continue
        position, size, header_size, kind = item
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
    while (len(image) - offset >= FV_HEADER.size
           and FV_HEADER.read(image, offset).signature == FVH_SIGNATURE):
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
        for index in range(len(volume.files)):
            if volume.file_type(index) == FV_FILETYPE_VOLUME_IMAGE:
                children += nested_volumes(volume, index, budget)
        pending += reversed(children)
    return volumes


# ---- inputs, outputs and the tools' top level

def read_input(path, limit=MAX_INPUT_SIZE):
    """A regular file's bytes; anything else is refused by its type before it is opened."""
    try:
        status = os.stat(path)
        if not stat.S_ISREG(status.st_mode):
            raise FfsError(f"{path}: is {output.file_kind(status.st_mode)}, not a regular file")
        if status.st_size > limit:
            raise FfsError(f"{path}: {status.st_size} bytes is more than the {limit >> 20} MiB "
                           "an input may hold")
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
        with open(descriptor, "rb") as stream:
            status = os.fstat(descriptor)
            if not stat.S_ISREG(status.st_mode):
                raise FfsError(f"{path}: is {output.file_kind(status.st_mode)}, not a regular file")
            data = stream.read(limit + 1)
    except OSError as error:
        raise FfsError(f"{path}: cannot read: {error.strerror}") from None
    if len(data) > limit:
        raise FfsError(f"{path}: more than the {limit >> 20} MiB an input may hold")
    return data


def same_file(path, path_identity, other, other_identity):
    """Whether two paths name one file: by resolved path, or by (st_dev, st_ino) for hard links."""
    return path == other or (path_identity is not None and path_identity == other_identity)


def identity(path):
    """(st_dev, st_ino) of the file path names, links followed; None when there is none."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def claim_outputs(outputs, inputs=(), replaceable=()):
    """Refuses, before anything is written, an output that names an input (other than the inputs
    labelled in replaceable, which the tool edits in place) or another output; then claims each
    output. outputs and inputs are (label, path) pairs."""

    def resolved(label, path):
        real = os.path.realpath(path)
        return label, path, real, identity(real)

    named = [resolved(*item) for item in outputs]
    given = [resolved(*item) for item in inputs if item[0] not in replaceable]
    for position, (label, path, real, ident) in enumerate(named):
        others = ([(other, "output") for other in named[position + 1:]]
                  + [(other, "input") for other in given])
        for (other_label, _, other_real, other_ident), what in others:
            if same_file(real, ident, other_real, other_ident):
                raise FfsError(f"{label} {path} names the same file as the {other_label} {what}: "
                               "an output may replace neither an input nor another output")
    for _, path in outputs:
        claim(path)


class Claim:
    """An output's target, held from before the tool reads its inputs until the output is
    renamed over it: locked, so that a second tool writing the same target fails at once
    instead of one of the two outputs being lost, and checked unchanged (the same file, the same
    contents) just before the rename, which also catches a writer that takes no lock."""

    def __init__(self, path, target):
        self.path, self.target = path, target
        self.descriptor, self.identity, self.digest = None, None, None
        try:
            descriptor = os.open(target, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        except FileNotFoundError:
            return
        except OSError as error:
            if os.path.exists(target) and not os.path.isfile(target):
                # A socket or the like, which write_output refuses by its type.
                return
            raise OutputError(f"{path}: cannot write: {error.strerror}") from None
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            # write_output refuses what is not a regular file.
            os.close(descriptor)
            return
        self.descriptor = descriptor
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise OutputError(f"{path}: cannot write: another tool is writing it") from None
        except OSError as error:
            # A file system without locks still has the check before the rename.
            if error.errno not in (errno.ENOLCK, errno.EINVAL, errno.EOPNOTSUPP):
                raise
        self.identity = status.st_dev, status.st_ino
        if identity(target) != self.identity:
            raise OutputError(f"{path}: cannot write: it was replaced while it was being locked")
        self.digest = self.contents_digest(descriptor)

    @staticmethod
    def contents_digest(descriptor):
        digest = hashlib.sha256()
        offset = 0
        while True:
            chunk = os.pread(descriptor, 1 << 20, offset)
            if not chunk:
                return digest.digest()
            digest.update(chunk)
            offset += len(chunk)

    def check_unchanged(self):
        """Refuses the rename when the target is no longer the file claimed, as it was."""
        changed = OutputError(f"{self.path}: cannot write: it changed while the output was "
                              "written (another tool wrote it); it is left as that tool wrote it")
        if self.identity is None:
            if os.path.lexists(self.target):
                raise changed
            return
        if identity(self.target) != self.identity:
            raise changed
        descriptor = os.open(self.target, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
        try:
            if self.contents_digest(descriptor) != self.digest:
                raise changed
        finally:
            os.close(descriptor)

    def release(self):
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None


# The claims of this run of a tool, by resolved target path.
mClaims = {}


def claim(path):
    target = os.path.realpath(path)
    if target not in mClaims:
        mClaims[target] = Claim(path, target)
    return mClaims[target]


def release_claims():
    for held in mClaims.values():
        held.release()
    mClaims.clear()


def write_output(path, data, check=None):
    """Writes data to path as output.write does, check (if given) parsing what was read back,
    and renames it over path only while the target is still as it was claimed."""
    target = os.path.realpath(path)
    held = claim(path)
    try:
        output.write(path, data, check, held.check_unchanged)
    except output.WriteError as error:
        raise OutputError(f"{path}: cannot write: {error.strerror}") from None
    finally:
        held.release()
        mClaims.pop(target, None)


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
    tool's exit status; no traceback reaches the user. SIGTERM and SIGHUP end it as Ctrl-C
    does (unless they were ignored when it started), its temporary file removed."""
    argv = sys.argv[1:] if argv is None else argv
    try:
        with output.signals_interrupt():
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
    except KeyboardInterrupt as error:
        message, status = "interrupted", EXIT_INTERNAL
        if error.args:
            message += f" by {error.args[0]}"
    except MemoryError:
        message, status = "internal error: out of memory", EXIT_INTERNAL
    except RecursionError:
        message, status = "internal error: nesting too deep", EXIT_INTERNAL
    except Exception as error:  # noqa: BLE001 - the one top-level handler of the tool
        message, status = f"internal error: {type(error).__name__}: {error}", EXIT_INTERNAL
    finally:
        release_claims()
    try:
        sys.stdout.flush()
    except OSError:
        # Standard output is gone; keep the interpreter from reporting it again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    print(f"{prog}: {one_line(message)}", file=sys.stderr)
    return status
