"""PE32 and TE images: the headers, sections and base relocations the firmware tools read, and
the conversion of a PE32 image to the Terse Executable (TE) form.

A TE image keeps the PE32 image's bytes from its section table on and replaces everything before
the table (DOS header, stub, PE signature, file and optional headers) with a 40-byte TE header.
RVAs are unchanged, so a byte at file offset X of the PE32 image lies at X - StrippedSize + 40 in
the TE image. Every offset is checked against the image before it is used; faults raise
fv.FfsError naming the field.
"""

import struct

import fv

IMAGE_FILE_MACHINE_I386 = 0x14C
TE_SIGNATURE = b"VZ"
FILE_HEADER_SIZE = 20
SECTION_HEADER_SIZE = 40
# Signature, Machine, NumberOfSections, Subsystem, StrippedSize, AddressOfEntryPoint,
# BaseOfCode, ImageBase, then the base relocation and debug data directories.
TE_HEADER = struct.Struct("<2sHBBHIIQIIII")
TE_HEADER_SIZE = TE_HEADER.size
# Offsets in the PE32 optional header.
OPTIONAL_ENTRY = 16
OPTIONAL_BASE_OF_CODE = 20
OPTIONAL_IMAGE_BASE = 28
OPTIONAL_SECTION_ALIGNMENT = 32
OPTIONAL_SUBSYSTEM = 68
OPTIONAL_DIRECTORY_COUNT = 92
OPTIONAL_DIRECTORIES = 96
DIRECTORY_BASE_RELOCATION = 5
DIRECTORY_DEBUG = 6
# The only directories a TE header carries.
TE_DIRECTORIES = (DIRECTORY_BASE_RELOCATION, DIRECTORY_DEBUG)
IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3
RELOCATION_BLOCK_HEADER_SIZE = 8


class Section:
    def __init__(self, raw):
        (name, self.virtual_size, self.virtual_address, self.raw_size,
         self.raw_pointer) = struct.unpack_from("<8sIIII", raw)
        self.name = name.rstrip(b"\0").decode("ascii", "replace")


class Image:
    """A parsed PE32 or TE image.

    `base_offset` is where ImageBase is stored (4 bytes for PE32, 8 for TE), `adjust` what is
    added to an RVA's file offset in the PE32 layout to find it in this file (0 for PE32,
    40 - StrippedSize for TE), `directories` the (RVA, size) pairs by directory index.
    """

    def __init__(self, data):
        self.data = bytes(data)
        if self.data[:2] == TE_SIGNATURE:
            self._read_te()
        else:
            self._read_pe32()

    def _need(self, end, what):
        if end > len(self.data):
            raise fv.FfsError(f"{what} runs past the image's {len(self.data)} bytes")

    def _read_pe32(self):
        data = self.data
        self.kind = "PE32"
        if len(data) < fv.DOS_HEADER.size or fv.DOS_HEADER.read(data).magic != fv.DOS_SIGNATURE:
            raise fv.FfsError("image has neither an MZ nor a VZ signature")
        pe = fv.DOS_HEADER.read(data).pe_offset
        self._need(pe + 4 + FILE_HEADER_SIZE, "PE header at e_lfanew")
        if data[pe:pe + 4] != fv.PE_SIGNATURE:
            raise fv.FfsError(f"no PE signature at e_lfanew {pe:#x}")
        self.machine, count, optional_size = struct.unpack_from("<HH12xH", data, pe + 4)
        optional = pe + 4 + FILE_HEADER_SIZE
        self._need(optional + OPTIONAL_DIRECTORIES, "optional header")
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic != fv.PE32_MAGIC:
            raise fv.FfsError(f"optional header magic {magic:#x} is not PE32 ({fv.PE32_MAGIC:#x})")
        self.entry, self.base_of_code = struct.unpack_from("<II", data, optional + OPTIONAL_ENTRY)
        self.base_offset = optional + OPTIONAL_IMAGE_BASE
        self.image_base = struct.unpack_from("<I", data, self.base_offset)[0]
        self.section_alignment = struct.unpack_from("<I", data, optional + OPTIONAL_SECTION_ALIGNMENT)[0]
        self.subsystem = struct.unpack_from("<H", data, optional + OPTIONAL_SUBSYSTEM)[0]
        directory_count = struct.unpack_from("<I", data, optional + OPTIONAL_DIRECTORY_COUNT)[0]
        if OPTIONAL_DIRECTORIES + 8 * directory_count > optional_size:
            raise fv.FfsError(f"NumberOfRvaAndSizes {directory_count} does not fit "
                              f"SizeOfOptionalHeader {optional_size:#x}")
        self._need(optional + optional_size, "optional header")
        self.directories = [struct.unpack_from("<II", data, optional + OPTIONAL_DIRECTORIES + 8 * i)
                            for i in range(directory_count)]
        self.section_table = optional + optional_size
        self.adjust = 0
        self._read_sections(count)

    def _read_te(self):
        data = self.data
        self.kind = "TE"
        self._need(TE_HEADER_SIZE, "TE header")
        (_, self.machine, count, self.subsystem, self.stripped_size, self.entry, self.base_of_code,
         self.image_base, *directories) = TE_HEADER.unpack_from(data)
        self.base_offset = 16
        self.directories = {DIRECTORY_BASE_RELOCATION: tuple(directories[0:2]),
                            DIRECTORY_DEBUG: tuple(directories[2:4])}
        self.directories = [self.directories.get(i, (0, 0)) for i in range(DIRECTORY_DEBUG + 1)]
        self.section_table = TE_HEADER_SIZE
        self.adjust = TE_HEADER_SIZE - self.stripped_size
        self.section_alignment = None
        self._read_sections(count)

    def _read_sections(self, count):
        self._need(self.section_table + SECTION_HEADER_SIZE * count, f"section table of {count}")
        self.sections = [Section(self.data[start:start + SECTION_HEADER_SIZE])
                         for start in range(self.section_table,
                                            self.section_table + SECTION_HEADER_SIZE * count,
                                            SECTION_HEADER_SIZE)]
        for section in self.sections:
            end = section.raw_pointer + self.adjust + section.raw_size
            if section.raw_size and (section.raw_pointer + self.adjust < 0 or end > len(self.data)):
                raise fv.FfsError(f"section {section.name} at {section.raw_pointer:#x} of "
                                  f"{section.raw_size:#x} bytes lies outside the image")

    def offset_of(self, rva, size=1):
        """The file offset of the bytes at rva..rva+size, which must lie in one section's data."""
        for section in self.sections:
            if section.virtual_address <= rva and rva + size <= section.virtual_address + section.raw_size:
                return rva - section.virtual_address + section.raw_pointer + self.adjust
        raise fv.FfsError(f"RVA {rva:#x} lies in no section's data")

    def relocations(self):
        """(RVA, type) of every base relocation, ABSOLUTE padding included."""
        rva, size = self.directories[DIRECTORY_BASE_RELOCATION] if len(
            self.directories) > DIRECTORY_BASE_RELOCATION else (0, 0)
        if not size:
            return []
        start = self.offset_of(rva, size)
        entries, position = [], start
        while position < start + size:
            if start + size - position < RELOCATION_BLOCK_HEADER_SIZE:
                raise fv.FfsError(f"relocation block at RVA {rva + position - start:#x} is cut off")
            page, block = struct.unpack_from("<II", self.data, position)
            if block < RELOCATION_BLOCK_HEADER_SIZE or block % 2 or position + block > start + size:
                raise fv.FfsError(f"relocation block at RVA {rva + position - start:#x} has size "
                                  f"{block:#x} outside the directory")
            for (word,) in struct.iter_unpack("<H", self.data[position + 8:position + block]):
                entries.append((page + (word & 0xFFF), word >> 12))
            position += block
        return entries


def pe32_to_te(data):
    """The TE form of a PE32 image: its bytes from the section table on behind a TE header."""
    image = Image(data)
    if image.kind != "PE32":
        raise fv.FfsError("the input is already a TE image")
    for index, (rva, size) in enumerate(image.directories):
        if size and index not in TE_DIRECTORIES:
            raise fv.FfsError(f"data directory {index} is not empty; a TE header carries only the "
                              "base relocation and debug directories")
    if len(image.sections) > 0xFF:
        raise fv.FfsError(f"{len(image.sections)} sections do not fit a TE header's count")
    if image.subsystem > 0xFF:
        raise fv.FfsError(f"subsystem {image.subsystem:#x} does not fit a TE header")
    stripped = image.section_table
    headers_end = stripped + SECTION_HEADER_SIZE * len(image.sections)
    for section in image.sections:
        if section.raw_size and section.raw_pointer < headers_end:
            raise fv.FfsError(f"section {section.name} at {section.raw_pointer:#x} starts inside "
                              f"the headers, which end at {headers_end:#x}")
    if stripped > 0xFFFF:
        raise fv.FfsError(f"{stripped:#x} bytes of headers do not fit a TE header's StrippedSize")
    directories = [image.directories[i] if i < len(image.directories) else (0, 0)
                   for i in TE_DIRECTORIES]
    header = TE_HEADER.pack(TE_SIGNATURE, image.machine, len(image.sections), image.subsystem,
                            stripped, image.entry, image.base_of_code, image.image_base,
                            *directories[0], *directories[1])
    return header + image.data[stripped:]
