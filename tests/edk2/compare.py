"""Compares the provider's file in a firmware image built by EDK II with the firmware file the
project's build wrote, accepting only what a volume tool changes when it places the file:

- State, stored inverted in a volume of erase polarity 1;
- the image (PE32 or TE), rebased by GenFv to its address in flash: every HIGHLOW relocation
  applied for the ImageBase GenFv wrote, which must be the image's flash address, and the fill
  past each section's VirtualSize zeroed;
- the file checksum, recomputed over the rebased data (both checksums are verified).

Anything else raises Mismatch with one line naming the field.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "ffs"))
import fv  # noqa: E402
import pe  # noqa: E402

IMAGE_SECTIONS = {fv.SECTION_PE32: "PE32", fv.SECTION_TE: "TE"}
# The file header's fields in the order they are compared: what the build set before the
# checksums that follow from it.
HEADER_FIELDS = ((0, 16, "Name"), (18, 19, "Type"), (19, 20, "Attributes"), (20, 23, "Size"),
                 (16, 17, "IntegrityCheck.Header"), (17, 18, "IntegrityCheck.File"),
                 (23, 24, "State"))
FILE_CHECKSUM_OFFSET = 17


class Mismatch(Exception):
    pass


def header_value(raw, start, end):
    if end - start == 16:
        return fv.guid_text(raw[start:end])
    return f"{int.from_bytes(raw[start:end], 'little'):#x}"


def rebased(data, new_base):
    """The image as a loader relocated to new_base leaves it in place: relocations applied,
    ImageBase rewritten, the bytes past each section's VirtualSize zeroed."""
    image = pe.Image(data)
    out = bytearray(data)
    delta = (new_base - image.image_base) & 0xFFFFFFFF
    for rva, kind in image.relocations():
        if kind == pe.IMAGE_REL_BASED_ABSOLUTE:
            continue
        if kind != pe.IMAGE_REL_BASED_HIGHLOW:
            raise Mismatch(f"{image.kind} image: relocation type {kind} at RVA {rva:#x} is not HIGHLOW")
        offset = image.offset_of(rva, 4)
        value = struct.unpack_from("<I", out, offset)[0]
        struct.pack_into("<I", out, offset, (value + delta) & 0xFFFFFFFF)
    width = "<Q" if image.kind == "TE" else "<I"
    struct.pack_into(width, out, image.base_offset, new_base)
    for section in image.sections:
        if section.virtual_size < section.raw_size:
            start = section.raw_pointer + image.adjust + section.virtual_size
            out[start:section.raw_pointer + image.adjust + section.raw_size] = bytes(
                section.raw_size - section.virtual_size)
    return bytes(out)


def image_field(data, offset):
    """Names the part of an image that holds the byte at offset."""
    image = pe.Image(data)
    if offset < image.section_table:
        return f"{image.kind} headers at {offset:#x}"
    for section in image.sections:
        start = section.raw_pointer + image.adjust
        if start <= offset < start + section.raw_size:
            return f"{image.kind} section {section.name} at RVA {section.virtual_address + offset - start:#x}"
    return f"{image.kind} image at {offset:#x}"


def flash_address_of_image(image_data, body_address):
    """The address ImageBase names when the image's first byte lies at body_address: RVA 0,
    which a TE image keeps StrippedSize - 40 bytes before its first byte."""
    image = pe.Image(image_data)
    return body_address + image.adjust


def find_file(image, name):
    """(volume, index) of the only file of that name in any volume of the image."""
    found = [(volume, index) for volume in fv.walk(image) if volume.files
             for index in range(volume.file_count()) if volume.file_name(index) == name]
    if len(found) != 1:
        raise Mismatch(f"{len(found)} files named {fv.registry_form(name)} in the image, expected 1")
    return found[0]


def compare(image, base_address, reference):
    """Checks the file named as reference in image (a flash device mapped at base_address)."""
    wanted = fv.read_file(reference)
    name = fv.parse_guid(wanted["name"])
    volume, index = find_file(image, name)
    if volume.buffer.source is not None:
        raise Mismatch("the file lies in a compressed volume; its flash address is not known")
    raw = bytes(volume.file_bytes(index))
    file_address = base_address + volume.offset + volume.positions[index]
    got = fv.read_file(raw)
    for problem in got["problems"]:
        raise Mismatch(f"file {wanted['name']}: {problem}")
    if got["erase_polarity"] != volume.polarity:
        raise Mismatch(f"State {got['state']:#04x} is stored for erase polarity {got['erase_polarity']}, "
                       f"the volume has {volume.polarity}")
    for start, end, field in HEADER_FIELDS:
        if field in ("IntegrityCheck.File", "State"):
            continue
        if raw[start:end] != reference[start:end]:
            raise Mismatch(f"file header {field} {header_value(raw, start, end)}, expected "
                           f"{header_value(reference, start, end)}")
    layout = [(s["offset"], s["type_name"], s["size"]) for s in got["sections"]]
    expected_layout = [(s["offset"], s["type_name"], s["size"]) for s in wanted["sections"]]
    if layout != expected_layout:
        shown = ", ".join(f"{t}@{o:#x}" for o, t, _ in layout)
        expected = ", ".join(f"{t}@{o:#x}" for o, t, _ in expected_layout)
        raise Mismatch(f"sections {shown}, expected {expected}")

    expected = bytearray(reference)
    logical_state = fv.stored_state(wanted["state"], wanted["erase_polarity"])
    expected[23] = fv.stored_state(logical_state, volume.polarity)
    images = [s for s in wanted["sections"] if s["type"] in IMAGE_SECTIONS]
    if len(images) != 1:
        raise Mismatch(f"{len(images)} image sections in the reference file, expected 1")
    entry = images[0]
    start, end = entry["body_offset"], entry["offset"] + entry["size"]
    placed = raw[start:end]
    new_base = pe.Image(placed).image_base
    flash = flash_address_of_image(placed, file_address + start)
    if new_base != flash:
        raise Mismatch(f"{entry['type_name']} ImageBase {new_base:#x} is not the image's flash "
                       f"address {flash:#x}")
    expected[start:end] = rebased(reference[start:end], new_base)
    expected[17] = fv.checksum8(expected[fv.FFS_HEADER_SIZE:])
    if raw == bytes(expected):
        return {"relocations": sum(1 for _, kind in pe.Image(reference[start:end]).relocations()
                                   if kind == pe.IMAGE_REL_BASED_HIGHLOW),
                "image_base": new_base, "file_address": file_address}
    # The file checksum follows from the data, so a difference in the data is named first.
    offset = next((i for i, (a, b) in enumerate(zip(raw, expected))
                   if a != b and i != FILE_CHECKSUM_OFFSET), FILE_CHECKSUM_OFFSET)
    if offset < fv.FFS_HEADER_SIZE:
        field = next(f for s, e, f in HEADER_FIELDS if s <= offset < e)
        where = f"file header {field}"
    elif start <= offset < end:
        where = f"{image_field(expected[start:end], offset - start)} after rebasing"
    else:
        section = next((s for s in got["sections"] if s["offset"] <= offset < s["offset"] + s["size"]), None)
        where = f"{section['type_name']} section" if section else "padding between sections"
    raise Mismatch(f"{where}: byte {raw[offset]:#04x} at file offset {offset:#x}, expected {expected[offset]:#04x}")
