#!/usr/bin/env python3
"""Lists the firmware volumes of a firmware image and inserts firmware files into one of them.

  list    every volume, nested ones too (inside FV-image files and LZMA GUIDed sections),
          with its name GUID, size, erase polarity and free space
  insert  append firmware files to the free space of the volume with a given name GUID; when
          that volume sits inside an LZMA-compressed GUIDed section, the section is recompressed
          and the enclosing file and volume are rewritten around it

Files go in at 8-byte boundaries, each behind a pad file where its data alignment needs one,
with their State bits stored for the volume's erase polarity. Nothing of the image moves but
the enclosing compressed file, which must be the last file of its volume.

Exit status: 0 done, 2 refused (volume not found, not enough free space, a file name already
in the volume, a bad input file or image). Only the Python standard library is used.
"""

import argparse
import lzma
import os
import struct
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hwmffs  # noqa: E402

FV_HEADER_SIZE = 56
FV_EXT_HEADER_OFFSET = 52
FV_FILETYPE_VOLUME_IMAGE = 0x0B
SECTION_GUID_DEFINED = 0x02
SECTION_VOLUME_IMAGE = 0x17
GUIDED_HEADER_SIZE = 24
LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
LZMA_HEADER_SIZE = 13
LZMA_SIZE_OFFSET = 5
# The compressor settings of the images this tool rewrites: lc 3, lp 0, pb 2, 16 MiB dictionary.
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "dict_size": 0x1000000, "lc": 3, "lp": 0, "pb": 2,
                 "preset": 9 | lzma.PRESET_EXTREME}]
PAD_FILE_NAME = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"
FILE_ALIGNMENT = 8


class Refused(Exception):
    """An image or a file that the tool will not change or read."""


class Volume:
    """One firmware volume found in the image; `data` is the buffer that holds it."""

    def __init__(self, data, offset, path):
        self.data, self.offset, self.path = data, offset, path
        if offset + FV_HEADER_SIZE > len(data) or data[offset + 40:offset + 44] != b"_FVH":
            raise Refused(f"{path}: no firmware volume header")
        self.length, attributes = struct.unpack_from("<Q4xI", data, offset + 32)
        header_length = struct.unpack_from("<H", data, offset + 48)[0]
        ext_offset = struct.unpack_from("<H", data, offset + FV_EXT_HEADER_OFFSET)[0]
        if self.length < header_length or offset + self.length > len(data):
            raise Refused(f"{path}: volume length {self.length:#x} runs past its container")
        self.polarity = bool(attributes & hwmffs.FVB2_ERASE_POLARITY)
        self.erased = 0xFF if self.polarity else 0x00
        self.name = None
        first = header_length
        if ext_offset:
            self.name = uuid.UUID(bytes_le=bytes(data[offset + ext_offset:offset + ext_offset + 16]))
            ext_size = struct.unpack_from("<I", data, offset + ext_offset + 16)[0]
            first = ext_offset + ext_size
        self.files = []
        position = hwmffs.align_up(first, FILE_ALIGNMENT)
        while position + hwmffs.FFS_HEADER_SIZE <= self.length:
            start = offset + position
            header = bytes(data[start:start + hwmffs.FFS_HEADER_SIZE])
            if header == bytes([self.erased]) * hwmffs.FFS_HEADER_SIZE:
                break
            size = int.from_bytes(header[20:23], "little")
            if size < hwmffs.FFS_HEADER_SIZE or position + size > self.length:
                raise Refused(f"{path}: file at {position:#x} has size {size:#x} outside the volume")
            self.files.append((position, size, uuid.UUID(bytes_le=header[:16]), header[18]))
            position = hwmffs.align_up(position + size, FILE_ALIGNMENT)
        self.free_start = position
        if any(byte != self.erased for byte in data[offset + position:offset + self.length]):
            raise Refused(f"{path}: bytes after the last file at {position:#x} are not erased")

    @property
    def free(self):
        return self.length - self.free_start


class Compressed:
    """An LZMA GUIDed section holding volumes: where it sits, and its decompressed body."""

    def __init__(self, outer, file_position, file_size, section_offset, body):
        self.outer, self.file_position, self.file_size = outer, file_position, file_size
        self.section_offset, self.body = section_offset, body


def sections_of(data, start, end, path):
    position = start
    while position + hwmffs.SECTION_HEADER_SIZE <= end:
        word = struct.unpack_from("<I", data, position)[0]
        size, kind = word & hwmffs.MAX_SIZE_24, word >> 24
        if size < hwmffs.SECTION_HEADER_SIZE or position + size > end:
            raise Refused(f"{path}: section at {position:#x} has size {size:#x} outside its file")
        yield position, size, kind
        position = hwmffs.align_up(position + size, 4)


def lzma_body(data, position, size, path):
    """The decompressed body of an LZMA GUIDed section, or None for any other GUIDed section."""
    guid = uuid.UUID(bytes_le=bytes(data[position + 4:position + 20]))
    data_offset = struct.unpack_from("<H", data, position + 20)[0]
    if guid != LZMA_SECTION_GUID:
        return None
    try:
        return bytearray(lzma.decompress(bytes(data[position + data_offset:position + size]),
                                         format=lzma.FORMAT_ALONE))
    except lzma.LZMAError as error:
        raise Refused(f"{path}: LZMA section at {position:#x} does not decompress: {error}")


def volumes_in(data, start, end, path, inside=None):
    """Every volume laid end to end in data[start:end] and every one nested in their files."""
    found = []
    offset = start
    while offset + FV_HEADER_SIZE <= end and data[offset + 40:offset + 44] == b"_FVH":
        volume = Volume(data, offset, f"{path}@{offset:#x}")
        volume.inside = inside
        found.append(volume)
        for position, size, name, kind in volume.files:
            if kind != FV_FILETYPE_VOLUME_IMAGE:
                continue
            file_start = offset + position
            for section, section_size, section_kind in sections_of(
                    data, file_start + hwmffs.FFS_HEADER_SIZE, file_start + size, volume.path):
                body = section + hwmffs.SECTION_HEADER_SIZE
                if section_kind == SECTION_VOLUME_IMAGE:
                    found += volumes_in(data, body, section + section_size, path, inside)
                elif section_kind == SECTION_GUID_DEFINED:
                    inner = lzma_body(data, section, section_size, volume.path)
                    if inner is None:
                        continue
                    compressed = Compressed(volume, position, size, section, inner)
                    for inner_section, inner_size, inner_kind in sections_of(
                            inner, 0, len(inner), f"{volume.path}/lzma"):
                        if inner_kind == SECTION_VOLUME_IMAGE:
                            found += volumes_in(inner, inner_section + hwmffs.SECTION_HEADER_SIZE,
                                                inner_section + inner_size,
                                                f"{volume.path}/lzma", compressed)
        offset += volume.length
    return found


def checked_file(raw, path):
    """A firmware file as the tool inserts it: complete, checksums right, State of polarity 0."""
    try:
        info = hwmffs.read_file(raw)
    except hwmffs.FfsError as error:
        raise Refused(f"{path}: {error}") from error
    state = raw[23]
    if state ^ 0xFF == hwmffs.FILE_STATE_COMPLETE:
        raw = raw[:23] + bytes([hwmffs.FILE_STATE_COMPLETE]) + raw[24:]
        info["problems"] = [p for p in info["problems"] if not p.startswith("state")]
    if info["problems"]:
        raise Refused(f"{path}: {info['problems'][0]}")
    if info["size"] != len(raw):
        raise Refused(f"{path}: file size {info['size']:#x} but {len(raw):#x} bytes given")
    return raw, info


def place_files(volume, files):
    """Writes the files into the volume's free space; refuses before changing anything."""
    present = {name for _, _, name, _ in volume.files}
    layout = bytearray()
    position = volume.free_start
    for raw, info, path in files:
        name = uuid.UUID(info["name"])
        if name in present:
            raise Refused(f"{path}: a file named {info['name']} is already in volume "
                          f"{volume.name}")
        present.add(name)
        position = hwmffs.align_up(position, FILE_ALIGNMENT)
        layout += bytes([volume.erased]) * (position - volume.free_start - len(layout))
        # Data alignment counts from the volume's start, which the loaders keep aligned.
        gap = (-(position + hwmffs.FFS_HEADER_SIZE)) % info["data_alignment"]
        if gap:
            while gap < hwmffs.FFS_HEADER_SIZE:
                gap += info["data_alignment"]
            layout += hwmffs.build_file(PAD_FILE_NAME, hwmffs.FV_FILETYPE_FFS_PAD, 0,
                                        bytes([volume.erased]) * (gap - hwmffs.FFS_HEADER_SIZE),
                                        erase_polarity=volume.polarity)
            position += gap
        state = hwmffs.FILE_STATE_COMPLETE ^ (0xFF if volume.polarity else 0)
        layout += raw[:23] + bytes([state]) + raw[24:]
        position += len(raw)
    if len(layout) > volume.free:
        raise Refused(f"volume {volume.name} has {volume.free:#x} bytes free, the files need "
                      f"{len(layout):#x}")
    start = volume.offset + volume.free_start
    volume.data[start:start + len(layout)] = layout


def recompress(image, compressed):
    """Rewrites the LZMA section around its changed body, and its file, in the outer volume."""
    outer = compressed.outer
    packed = bytearray(lzma.compress(bytes(compressed.body), format=lzma.FORMAT_ALONE,
                                     filters=LZMA_FILTERS))
    # The compressor writes "size unknown"; the decompressors of firmware read it from here.
    struct.pack_into("<Q", packed, LZMA_SIZE_OFFSET, len(compressed.body))
    file_start = outer.offset + compressed.file_position
    last = outer.files[-1][0] == compressed.file_position
    if not last:
        raise Refused(f"{outer.path}: the compressed file at {compressed.file_position:#x} is "
                      "not the last file of its volume, so it cannot change size")
    section = image[compressed.section_offset:compressed.section_offset + GUIDED_HEADER_SIZE]
    data_offset = struct.unpack_from("<H", section, 20)[0]
    section_size = data_offset + len(packed)
    prefix = compressed.section_offset - file_start
    file_size = prefix + section_size
    if compressed.file_position + file_size > outer.length or section_size > hwmffs.MAX_SIZE_24:
        raise Refused(f"volume {outer.name}: the recompressed file of {file_size:#x} bytes does "
                      "not fit")
    header = bytearray(image[file_start:file_start + hwmffs.FFS_HEADER_SIZE])
    body = bytearray(image[file_start + hwmffs.FFS_HEADER_SIZE:compressed.section_offset])
    guided = bytearray(image[compressed.section_offset:compressed.section_offset + data_offset])
    struct.pack_into("<I", guided, 0, section_size | (SECTION_GUID_DEFINED << 24))
    data = bytes(body + guided + packed)
    header[20:23] = file_size.to_bytes(3, "little")
    state = header[23]
    header[16] = header[17] = header[23] = 0
    header[16] = hwmffs.checksum8(header)
    if header[19] & hwmffs.FFS_ATTRIB_CHECKSUM:
        header[17] = hwmffs.checksum8(data)
    else:
        header[17] = hwmffs.FFS_FIXED_CHECKSUM
    header[23] = state
    end = outer.offset + outer.length
    image[file_start:end] = (bytes(header) + data
                             + bytes([outer.erased]) * (end - file_start - file_size))


def find_volume(volumes, name):
    matches = [volume for volume in volumes if volume.name == name]
    if not matches:
        names = ", ".join(str(volume.name) for volume in volumes if volume.name)
        raise Refused(f"no firmware volume named {name} in the image (volumes: {names})")
    if len(matches) > 1:
        raise Refused(f"{len(matches)} firmware volumes are named {name}")
    return matches[0]


def insert(image, name, files):
    image = bytearray(image)
    volume = find_volume(volumes_in(image, 0, len(image), "image"), name)
    place_files(volume, files)
    if volume.inside is not None:
        recompress(image, volume.inside)
    return bytes(image)


def read_input(path):
    try:
        with open(path, "rb") as stream:
            return stream.read()
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}") from error


def parse_guid(text):
    try:
        return uuid.UUID(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a GUID in registry format")


def main(argv):
    parser = argparse.ArgumentParser(prog="hwmfv", description=__doc__.splitlines()[0],
                                     epilog="Exit status: 0 done, 2 refused or bad arguments.")
    commands = parser.add_subparsers(dest="command", required=True)
    listing = commands.add_parser("list", help="print the firmware volumes of an image")
    listing.add_argument("image")
    adding = commands.add_parser("insert", help="insert firmware files into a volume")
    adding.add_argument("image")
    adding.add_argument("files", nargs="+", metavar="FILE.ffs")
    adding.add_argument("--fv", required=True, type=parse_guid,
                        help="name GUID of the volume (as `list` prints it)")
    adding.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)
    try:
        image = read_input(args.image)
        if args.command == "list":
            for volume in volumes_in(bytearray(image), 0, len(image), "image"):
                where = " (LZMA section)" if volume.inside else ""
                print(f"{volume.name or '-'}  {volume.path}{where}  size {volume.length:#x}  "
                      f"files {len(volume.files)}  free {volume.free:#x}  "
                      f"erase polarity {int(volume.polarity)}")
            return 0
        files = []
        for path in args.files:
            raw, info = checked_file(read_input(path), path)
            files.append((raw, info, path))
        patched = insert(image, args.fv, files)
        with open(args.output, "wb") as stream:
            stream.write(patched)
    except Refused as error:
        print(f"hwmfv: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
