"""The artefacts of the firmware build and readers for them, shared by the firmware checks.

CTest passes the build's paths and tools in the environment (tests/firmware/CMakeLists.txt).
"""

import os
import re
import struct
import subprocess
import sys

BUILD_DIR = os.environ["HWM_FIRMWARE_DIR"]
SOURCE_DIR = os.environ["HWM_SOURCE_DIR"]
IMAGE = os.path.join(BUILD_DIR, "HwmProvider.efi")
MAP = os.path.join(BUILD_DIR, "HwmProvider.map")
FFS = os.path.join(BUILD_DIR, "HwmProvider.ffs")
REPORT = os.path.join(BUILD_DIR, "report.txt")
OBJECT_LIST = os.path.join(BUILD_DIR, "firmware-objects.txt")
FFS_TOOL = os.path.join(SOURCE_DIR, "tools", "ffs", "hwmffs.py")

sys.path.insert(0, os.path.dirname(FFS_TOOL))
sys.path.insert(0, os.path.join(SOURCE_DIR, "cmake"))


def read_bytes(path):
    with open(path, "rb") as stream:
        return stream.read()


def object_files():
    with open(OBJECT_LIST) as stream:
        return [line.strip() for line in stream if line.strip()]


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode:
        raise AssertionError(f"{' '.join(command)} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def parse_readobj(text):
    """llvm-readobj's text output as nested dicts and lists.

    "Key: value" lines become entries; "Name {" opens a dict, "Name [" a list (its items are
    dicts or flag names); "Name [ (0x..)" opens a flag list with a value, kept as
    {"value": int, "flags": [...]}. A block that repeats in a dict becomes a list of them.
    """
    root = {}
    stack = [root]
    for raw_line in text.splitlines():
        line = raw_line.strip()
        if not line:
            continue
        top = stack[-1]
        if line in ("}", "]"):
            stack.pop()
            continue
        opening = re.fullmatch(r"(.*?) ([{\[])(?: \((0x[0-9A-Fa-f]+)\))?", line)
        if opening:
            key, bracket, value = opening.groups()
            if bracket == "{":
                node = {}
            elif value is not None:
                node = {"value": int(value, 16), "flags": []}
            else:
                node = []
            if isinstance(top, list):
                top.append(node)
            elif key not in top:
                top[key] = node
            elif isinstance(top[key], list):
                top[key].append(node)
            else:
                top[key] = [top[key], node]
            stack.append(node)
            continue
        entry = re.fullmatch(r"([^:]+): ?(.*)", line)
        if isinstance(top, dict) and "flags" in top:
            top["flags"].append(line.split(" (")[0])
        elif isinstance(top, list):
            top.append(line.split(" (")[0])
        elif entry:
            top[entry.group(1)] = entry.group(2)
    return root


def readobj(path, *options):
    return parse_readobj(run(os.environ["HWM_LLVM_READOBJ"], *options, path))


def number(text):
    """The number in a readobj value such as "0x10B", "224" or "IMAGE_... (0xB)"."""
    found = re.search(r"\((0x[0-9A-Fa-f]+)\)$", text)
    return int(found.group(1) if found else text.split()[0], 0)


def sections_of(path):
    """(name, virtual address, virtual size, raw pointer, raw size, flag names) of a PE/COFF file."""
    sections = readobj(path, "--sections").get("Sections", [])
    return [(s["Name"].split()[0], number(s["VirtualAddress"]), number(s["VirtualSize"]),
             number(s["PointerToRawData"]), number(s["RawDataSize"]),
             s["Characteristics"]["flags"]) for s in sections]


MAP_SYMBOL = re.compile(
    r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{8,16})\s+(\S.*)$")
MAP_CONTRIBUTION = re.compile(
    r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+([0-9a-fA-F]{8})H\s+(\S+)\s+(\S+)$")
MAP_BASE = re.compile(r"Preferred load address is ([0-9a-fA-F]+)")


class LinkMap:
    """The lld-link map: section contributions, and every symbol with its section and RVA."""

    def __init__(self, path):
        with open(path) as stream:
            text = stream.read()
        self.base = int(MAP_BASE.search(text).group(1), 16)
        self.contributions = []
        self.symbols = {}
        for line in text.splitlines():
            contribution = MAP_CONTRIBUTION.match(line)
            if contribution:
                section, offset, length, name, _ = contribution.groups()
                self.contributions.append((int(section, 16), int(offset, 16), int(length, 16), name))
                continue
            symbol = MAP_SYMBOL.match(line)
            if symbol:
                section, offset, name, address, obj = symbol.groups()
                self.symbols[name] = (int(section, 16), int(offset, 16),
                                      int(address, 16) - self.base, obj.strip())

    def find(self, prefix):
        """The symbols whose decorated name starts with prefix, e.g. "?HwmReadHook@@"."""
        return {name: entry for name, entry in self.symbols.items() if name.startswith(prefix)}

    def rva(self, prefix):
        found = self.find(prefix)
        if len(found) != 1:
            raise AssertionError(f"the link map has {len(found)} symbols named {prefix}*")
        return next(iter(found.values()))[2]


def image_bytes_at(image, rva, count):
    """count bytes of the image file at an RVA, through its section table."""
    pe_offset = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", image, pe_offset + 6)
    table = pe_offset + 24 + optional_size
    for index in range(sections):
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
            "<IIII", image, table + 40 * index + 8)
        if virtual_address <= rva and rva + count <= virtual_address + min(virtual_size, raw_size):
            start = raw_pointer + rva - virtual_address
            return image[start:start + count]
    raise AssertionError(f"RVA {rva:#x} is in no section of the image file")
