#!/usr/bin/env python3
"""Lists the firmware volumes of a firmware image and inserts firmware files into one of them.

  list    every volume, nested ones too (inside FV-image files and LZMA GUIDed sections),
          with its name GUID, size, erase polarity and free space
  insert  append firmware files to the free space of the volume with a given name GUID; when
          that volume sits inside LZMA-compressed GUIDed sections, they are recompressed from
          the inside out and the files and volumes around them rewritten

Files go in at 8-byte boundaries, each behind a pad file where its data alignment needs one,
with their State bits stored for the volume's erase polarity. Nothing of the image moves but
the files that hold a recompressed section, each of which must be the last file of its volume.
The output is written to a temporary file, read back and checked (the inserted files in the
named volume, every other file of every volume unchanged) and only then renamed over -o. -o may
name the image, to insert in place, but none of the files; it is locked from before the image is
read until the rename, so that a second insert into the same image fails instead of losing a file.

Exit status: 0 done, 2 refused (bad arguments, an input file or image that cannot be read or is
refused, volume not found, not enough free space, a file name already in the volume), 4 the
output failed its read-back check and was not written, 5 the output could not be written (or
another tool is writing it, or changed it meanwhile), 7 interrupted or an internal error. Only
the Python standard library is used.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fv  # noqa: E402


def checked_file(raw, path):
    """A firmware file as the tool inserts it: complete, checksums right, State of polarity 0."""
    try:
        info = fv.read_file(raw)
    except fv.FfsError as error:
        raise fv.FfsError(f"{path}: {error}") from None
    if info["problems"]:
        raise fv.FfsError(f"{path}: {info['problems'][0]}")
    if info["size"] != len(raw):
        raise fv.FfsError(f"{path}: file size {info['size']:#x} but {len(raw):#x} bytes given")
    return fv.with_state(raw, fv.stored_state(info["state"], info["erase_polarity"])), info


def layout_files(volume, files):
    """The bytes the files take at the start of the volume's free space; refuses before
    anything is changed."""
    present = {bytes(volume.file_bytes(index)[:16]) for index in range(volume.file_count())}
    layout = bytearray()
    position = volume.free_start
    for raw, info, path in files:
        name = fv.parse_guid(info["name"]).bytes_le
        if name in present:
            raise fv.FfsError(f"{path}: a file named {info['name']} is already in volume "
                              f"{volume.name}")
        present.add(name)
        position = fv.align_up(position, fv.FV_FILE_ALIGNMENT)
        layout += bytes([volume.erased]) * (position - volume.free_start - len(layout))
        # Data alignment counts from the volume's start, which the loaders keep aligned.
        gap = (-(position + fv.FFS_HEADER_SIZE)) % info["data_alignment"]
        if gap:
            while gap < fv.FFS_HEADER_SIZE:
                gap += info["data_alignment"]
            layout += fv.build_file(fv.PAD_FILE_NAME, fv.FV_FILETYPE_FFS_PAD, 0,
                                    bytes([volume.erased]) * (gap - fv.FFS_HEADER_SIZE),
                                    erase_polarity=volume.polarity)
            position += gap
        layout += fv.with_state(raw, fv.stored_state(fv.FILE_STATE_COMPLETE, volume.polarity))
        position += len(raw)
    if len(layout) > volume.free:
        raise fv.FfsError(f"volume {volume.name} has {volume.free:#x} bytes free, the files need "
                          f"{len(layout):#x}")
    return bytes(layout)


def replaced(data, start, new):
    return bytes(data[:start]) + new + bytes(data[start + len(new):])


def refreshed_file(data, volume, index):
    """data with the file checksum of a file whose data changed in place made right again."""
    entry = volume.files[index]
    start = volume.offset + entry.position
    if not entry.header.attributes & fv.FFS_ATTRIB_CHECKSUM:
        return data
    body = data[start + entry.header_size:start + entry.size]
    return replaced(data, start + fv.FFS_HEADER.offsets["file_checksum"],
                    bytes([fv.checksum8(body)]))


def rebuilt_section(section, body):
    """The LZMA section around a changed body: its header the one its new size takes (common or
    extended), the GUIDed fields after it with DataOffset moved along."""
    data = section.buffer.data
    packed = fv.compress(body)
    kind = fv.SECTION_HEADER.read(data, section.offset).type
    fields = bytearray(data[section.offset + section.header_size:
                            section.offset + section.data_offset])
    header = fv.section_header(kind, len(fields) + len(packed))
    data_offset = len(header) + len(fields)
    struct.pack_into("<H", fields, fv.GUIDED_FIELDS.offsets["data_offset"], data_offset)
    return header + bytes(fields) + packed


def relaid_stream(data, stream, section, new_section, where):
    """The section stream holding section, with new_section in its place and the sections
    after it moved on to their 4-byte boundaries."""
    start, end = stream
    out = bytearray(data[start:section.offset]) + new_section
    after = start + fv.align_up(section.offset - start + section.size, fv.SECTION_ALIGNMENT)
    for position, size, _, _ in fv.sections_in(data, after, end, lambda: where):
        out += bytes(-len(out) % fv.SECTION_ALIGNMENT) + data[position:position + size]
    return bytes(out)


def rebuilt_file(data, volume, index, stream):
    """data with file index of volume holding a new section stream: its size and checksums
    rewritten, the volume's free space after it erased. Only the last file may change size."""
    position = volume.positions[index]
    where = f"volume {volume.path}: file at {position:#x}"
    if index != volume.file_count() - 1:
        raise fv.FfsError(f"{where} holds the LZMA section but is not the last file of its volume "
                          f"({volume.file_count() - 1 - index} after it), so it cannot change size")
    if volume.file_header_size(index) != fv.FFS_HEADER_SIZE:
        raise fv.FfsError(f"{where} holds the LZMA section in a large file, which is not rewritten")
    start = volume.offset + position
    size = fv.FFS_HEADER_SIZE + len(stream)
    if size > volume.length - position or size > fv.MAX_SIZE_24:
        raise fv.FfsError(f"{where}: the rewritten file of {size:#x} bytes does not fit the "
                          f"volume's {volume.length - position:#x} bytes from there")
    old = volume.files[index].header
    checksum = (fv.checksum8(stream) if old.attributes & fv.FFS_ATTRIB_CHECKSUM
                else old.file_checksum)
    header = bytearray(fv.FFS_HEADER.pack(**old._replace(size=size, file_checksum=checksum)
                                          ._asdict()))
    header[fv.FFS_HEADER.offsets["header_checksum"]] = fv.header_checksum(header)
    end = volume.offset + volume.length
    return (bytes(data[:start]) + bytes(header) + stream
            + bytes([volume.erased]) * (end - start - size) + bytes(data[end:]))


def rebuild(target, layout):
    """The image with layout in the target's free space, every section, file and volume around
    it rebuilt from the inside out; returns it and the (volume index, file index) of each file
    that changed around the target."""
    buffer, volume = target.buffer, target
    data = replaced(buffer.data, target.offset + target.free_start, layout)
    changed = set()
    while True:
        if volume.parent is not None and volume.parent[0].buffer is buffer:
            holder, index = volume.parent
            data = refreshed_file(data, holder, index)
            changed.add((holder.index, index))
            volume = holder
            continue
        section = buffer.source
        if section is None:
            return data, changed
        new_section = rebuilt_section(section, data)
        parent = section.buffer
        stream = relaid_stream(parent.data, section.stream, section, new_section, parent.path)
        if section.file is None:
            data = stream
        else:
            holder, index = section.file
            data = rebuilt_file(parent.data, holder, index, stream)
            changed.add((holder.index, index))
            volume = holder
        buffer = parent


def file_checksums_valid(raw, header_size):
    header = fv.FFS_HEADER.read(raw)
    data = raw[header_size:]
    file_sum = (fv.checksum8(data) if header.attributes & fv.FFS_ATTRIB_CHECKSUM
                else fv.FFS_FIXED_CHECKSUM)
    return (header.header_checksum == fv.header_checksum(raw[:header_size])
            and header.file_checksum == file_sum)


def check_output(image, output, target, changed, files):
    """Refuses an output whose volumes are not those of the image with the files inserted."""
    try:
        after = fv.walk(output)
    except fv.FfsError as error:
        raise fv.CheckError(f"the output does not read back: {error}") from None
    before = fv.walk(image)
    if len(output) != len(image):
        raise fv.CheckError(f"the output has {len(output):#x} bytes, the image {len(image):#x}")
    old = before[target.index]
    # Volumes inside the inserted files are new; every other one pairs with one of the image.
    original = {}
    kept = []
    for volume in after:
        parent = volume.parent
        if parent is not None:
            holder = original.get(parent[0].index)
            if holder is None or (holder == old.index and parent[1] >= old.file_count()):
                continue
        original[volume.index] = len(kept)
        kept.append(volume)
    if len(kept) != len(before):
        raise fv.CheckError(f"the output holds {len(kept)} volumes, the image {len(before)}")
    ancestors = {volume for volume, _ in changed}
    for a, b in zip(before, kept):
        where = f"volume {a.path}"
        if (a.name, a.length, a.polarity, a.file_system) != (b.name, b.length, b.polarity,
                                                             b.file_system):
            raise fv.CheckError(f"{where} is not the same volume in the output")
        if a.index != old.index and a.index not in ancestors:
            if a.buffer.data[a.offset:a.offset + a.length] != b.buffer.data[b.offset:
                                                                            b.offset + b.length]:
                raise fv.CheckError(f"{where} changed")
            continue
        if a.buffer.data[a.offset:a.offset + a.first] != b.buffer.data[b.offset:b.offset + b.first]:
            raise fv.CheckError(f"{where}: the header changed")
        if b.file_count() < a.file_count():
            raise fv.CheckError(f"{where} lost files")
        count = a.file_count()
        if a.positions != b.positions[:count]:
            raise fv.CheckError(f"{where}: files moved")
        # Apart from the files that changed around the target, the bytes are the image's.
        rebuilt = sorted(index for volume, index in changed if volume == a.index)
        start = a.first
        for index in rebuilt + [None]:
            end = a.free_start if index is None else a.positions[index]
            if a.buffer.data[a.offset + start:a.offset + end] != b.buffer.data[b.offset + start:
                                                                              b.offset + end]:
                raise fv.CheckError(f"{where}: files between {start:#x} and {end:#x} changed")
            if index is not None:
                start = a.positions[index] + max(a.sizes[index], b.sizes[index])
        for index in rebuilt:
            if (a.file_name(index) != b.file_name(index) or a.file_type(index) != b.file_type(index)
                    or not file_checksums_valid(b.file_bytes(index), b.file_header_size(index))):
                raise fv.CheckError(f"{where}: the file at {a.positions[index]:#x} changed")
        extra = range(a.file_count(), b.file_count())
        if a.index != old.index:
            if extra:
                raise fv.CheckError(f"{where} gained files")
            continue
        wanted = {fv.parse_guid(info["name"]): fv.with_state(raw, fv.stored_state(
            fv.FILE_STATE_COMPLETE, b.polarity)) for raw, info, _ in files}
        for index in extra:
            raw = bytes(b.file_bytes(index))
            name = b.file_name(index)
            if b.file_type(index) == fv.FV_FILETYPE_FFS_PAD and name not in wanted:
                if not file_checksums_valid(raw, fv.FFS_HEADER_SIZE):
                    raise fv.CheckError(f"{where}: the pad file at {b.positions[index]:#x} has "
                                        "a wrong checksum")
                continue
            info = fv.read_file(raw)
            if wanted.pop(name, None) != raw or info["problems"]:
                raise fv.CheckError(f"{where}: the file at {b.positions[index]:#x} is not one "
                                    "of the files inserted")
        if wanted:
            raise fv.CheckError(f"{where}: {len(wanted)} of the inserted files are missing")
    top = [volume for volume in before if volume.parent is None]
    end = top[-1].offset + top[-1].length
    if output[end:] != image[end:]:
        raise fv.CheckError(f"the bytes after the last volume at {end:#x} changed")


def find_volume(volumes, name):
    matches = [volume for volume in volumes if volume.name == name]
    if not matches:
        names = ", ".join(str(volume.name) for volume in volumes if volume.name)
        raise fv.FfsError(f"no firmware volume named {name} in the image (volumes: "
                          f"{names or 'none named'})")
    if len(matches) > 1:
        raise fv.FfsError(f"{len(matches)} firmware volumes are named {name}")
    if not matches[0].reads_files:
        raise fv.FfsError(f"volume {name} has file system {matches[0].file_system}, not FFS")
    return matches[0]


def walk_image(image, path):
    try:
        return fv.walk(image)
    except fv.FfsError as error:
        raise fv.FfsError(f"{path}: {error}") from None


def insert(image, path, name, files):
    """The image with the files inserted, and the check that its output must pass."""
    target = find_volume(walk_image(image, path), name)
    try:
        output, changed = rebuild(target, layout_files(target, files))
    except fv.FfsError as error:
        raise fv.FfsError(f"{path}: {error}") from None
    return output, lambda written: check_output(image, written, target, changed, files)


def describe(volume):
    where = " (LZMA section)" if volume.buffer.source else ""
    if volume.reads_files:
        contents = f"files {volume.file_count()}  free {volume.free:#x}"
    else:
        contents = f"file system {volume.file_system}"
    return (f"{volume.name or '-'}  {volume.path}{where}  size {volume.length:#x}  {contents}  "
            f"erase polarity {volume.polarity}")


def main(argv):
    parser = fv.ArgumentParser(prog="hwmfv", description=__doc__.splitlines()[0],
                               epilog="Exit status: 0 done, 2 refused or bad arguments, 4 the "
                                      "output failed its check, 5 the output could not be "
                                      "written, 7 interrupted or an internal error.")
    commands = parser.add_subparsers(dest="command", required=True)
    listing = commands.add_parser("list", help="print the firmware volumes of an image")
    listing.add_argument("image")
    adding = commands.add_parser("insert", help="insert firmware files into a volume")
    adding.add_argument("image")
    adding.add_argument("files", nargs="+", metavar="FILE.ffs")
    adding.add_argument("--fv", required=True, type=lambda text: fv.parse_guid(text, "--fv"),
                        help="name GUID of the volume (as `list` prints it)")
    adding.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)
    if args.command == "insert":
        # -o may name the image, to insert in place; it is locked before the image is read.
        fv.claim_outputs([("-o", args.output)],
                         [("image", args.image)] + [("FILE.ffs", path) for path in args.files],
                         replaceable=("image",))
    image = fv.read_input(args.image)
    if args.command == "list":
        for volume in walk_image(image, args.image):
            print(describe(volume))
        return fv.EXIT_OK
    files = []
    for path in args.files:
        raw, info = checked_file(fv.read_input(path), path)
        files.append((raw, info, path))
    output, check = insert(image, args.image, args.fv, files)
    fv.write_output(args.output, output, check)
    return fv.EXIT_OK


if __name__ == "__main__":
    sys.exit(fv.run("hwmfv", main))
