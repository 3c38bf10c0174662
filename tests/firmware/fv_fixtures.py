"""Small firmware images for the tool checks, laid out byte by byte here rather than with the
tools' own volume writer, and a runner for the tools as an integrator calls them."""

import lzma
import os
import struct
import subprocess
import sys
import uuid

SOURCE = os.environ["HWM_SOURCE_DIR"]
TOOLS = os.path.join(SOURCE, "tools", "ffs")
sys.path.insert(0, TOOLS)
import fv  # noqa: E402

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3 = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
LZMA_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
HEADER_LENGTH = 72
EXT_SIZE = 20
FIRST_FILE = 96


def block_map(length, block):
    """One run of blocks that adds up to length (a single block where length is no multiple of
    block), the (0, 0) entry after it left to the header's zero fill."""
    if length and length % block == 0:
        return struct.pack("<II", length // block, block)
    return struct.pack("<II", 1, length)


def volume_header(length, attributes=0x0007_0C06, header_length=HEADER_LENGTH, ext_offset=0,
                  block=0x1000, file_system=FFS2):
    header = bytearray(bytes(16) + file_system.bytes_le
                       + struct.pack("<Q4sIHHHBB", length, b"_FVH", attributes, header_length, 0,
                                     ext_offset, 0, 2)
                       + block_map(length, block))
    header += bytes(max(header_length - len(header), 0))
    words = struct.unpack(f"<{len(header) // 2}H", header)
    struct.pack_into("<H", header, 50, -sum(words) & 0xFFFF)
    return bytes(header)


def stored(raw, polarity):
    """A file built for polarity 0 as a volume of the given polarity stores it."""
    return raw[:23] + bytes([raw[23] ^ (0xFF if polarity else 0)]) + raw[24:]


def volume(name, files, length, polarity=1, ext_size=EXT_SIZE, file_system=FFS2):
    """A volume named by its extended header, its files from offset 96 at 8-byte boundaries."""
    erased = b"\xff" if polarity else b"\0"
    body = uuid.UUID(name).bytes_le + struct.pack("<I", ext_size) + erased * 4
    for raw in files:
        body += erased * (-len(body) % 8)
        body += stored(raw, polarity)
    attributes = 0x0007_0406 | (0x800 if polarity else 0)
    body += erased * (length - HEADER_LENGTH - len(body))
    assert len(body) == length - HEADER_LENGTH, "files overflow the volume"
    return volume_header(length, attributes, ext_offset=HEADER_LENGTH,
                         file_system=file_system) + body


def section(kind, body):
    return struct.pack("<I", (4 + len(body)) | kind << 24) + body


def lzma_section(body, declared=None, packed=None):
    """An LZMA GUIDed section around body; declared overrides the size in the LZMA header."""
    if packed is None:
        packed = bytearray(lzma.compress(body, format=lzma.FORMAT_ALONE,
                                         filters=fv.LZMA_FILTERS))
        struct.pack_into("<Q", packed, 5, len(body) if declared is None else declared)
    guided = LZMA_GUID.bytes_le + struct.pack("<HH", 0x18, 1)
    return struct.pack("<I", (24 + len(packed)) | 2 << 24) + guided + bytes(packed)


def large_file(name, size):
    """A RAW file of size bytes with the large-file header (32 bytes, ExtendedSize)."""
    data = section(0x19, bytes(size - 36))
    header = bytearray(uuid.UUID(name).bytes_le + struct.pack("<BBBB3sBQ", 0, 0xAA, 0x01, 0x01,
                                                              bytes(3), 0x07, size))
    # The header checksum counts the file checksum (0xAA) and State (0x07) as zero.
    header[16] = -(sum(header) - 0xAA - 0x07) & 0xFF
    return bytes(header) + data


def fv_file(name, *sections):
    data = b""
    for item in sections:
        data += bytes(-len(data) % 4) + item
    return fv.build_file(name, 0x0B, 0, data)


def raw_file(name, size):
    """A RAW file of size bytes (24-byte header and a RAW section)."""
    return fv.build_file(name, 0x01, 0, section(0x19, bytes(size - 28)))


def compressed(name, outer, inner_volume, length, after=()):
    """A volume named outer whose first file holds inner_volume in an LZMA section."""
    holder = fv_file(name, lzma_section(section(0x17, inner_volume)))
    return volume(outer, [holder, *after], length)


def run_tool(tool, *args, **options):
    if "stdout" not in options:
        options["capture_output"] = True
    return subprocess.run([sys.executable, os.path.join(TOOLS, tool), *args], text=True,
                          timeout=60, **options)


def read(path):
    with open(path, "rb") as stream:
        return stream.read()


def write(path, data):
    with open(path, "wb") as stream:
        stream.write(data)
    return path
