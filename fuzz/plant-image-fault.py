#!/usr/bin/env python3
"""Checks that the differential fuzzer stops on a known difference: a copy of
the firmware image with one byte of its port-indexed init table changed (the
value written by the first pair, bit 0 flipped) runs against the built-in
provider on the seed corpus. The fuzzer must fail at an init step, naming a
differing trace record and printing both sides, the changed write marked.

Usage: fuzz/plant-image-fault.py IMAGE DIFFERENTIAL_FUZZER SEED_DIR
Exit status: 0 the fault was found as expected, 1 it was not, 2 bad input.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

TABLE = "?mHwmPortInitPairs@@"
# A pair is {Index, Data}: the byte flipped is the first pair's Data.
DATA_OFFSET = 1


def symbol_rva(map_text, prefix):
    base = int(re.search(r"Preferred load address is ([0-9a-fA-F]+)", map_text).group(1), 16)
    found = re.findall(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})",
                       map_text, re.MULTILINE)
    addresses = {int(address, 16) for name, address in found if name.startswith(prefix)}
    if len(addresses) != 1:
        raise ValueError(f"the link map has {len(addresses)} symbols named {prefix}*")
    return addresses.pop() - base


def file_offset(image, rva):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    table = pe + 24 + optional_size
    for index in range(sections):
        virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", image,
                                                                   table + 40 * index + 8)
        if address <= rva < address + min(virtual_size, raw_size):
            return raw + rva - address
    raise ValueError(f"RVA {rva:#x} is in no section of the image file")


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[-3], file=sys.stderr)
        return 2
    image_path, fuzzer, seeds = sys.argv[1:]
    map_path = os.path.splitext(image_path)[0] + ".map"
    try:
        with open(image_path, "rb") as stream:
            image = bytearray(stream.read())
        with open(map_path) as stream:
            offset = file_offset(image, symbol_rva(stream.read(), TABLE) + DATA_OFFSET)
    except (OSError, ValueError, struct.error, AttributeError) as error:
        print(f"plant-image-fault: {error}", file=sys.stderr)
        return 2
    image[offset] ^= 0x01
    with tempfile.TemporaryDirectory() as work:
        planted = os.path.join(work, "HwmProvider.efi")
        with open(planted, "wb") as stream:
            stream.write(image)
        shutil.copy(map_path, os.path.join(work, "HwmProvider.map"))
        env = dict(os.environ, HWM_FUZZ_IMAGE=planted, ASAN_OPTIONS="abort_on_error=0")
        result = subprocess.run([fuzzer, "-runs=0", f"-artifact_prefix={work}/", seeds], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    report = result.stderr
    expected = ("(init): the built-in provider and the emulated image differ in trace record",
                "--- built-in provider: ", "--- emulated image: ")
    missing = [text for text in expected if text not in report]
    marked = re.findall(r"^  > (out8 0x0b16 0x[0-9a-f]{2})$", report, re.MULTILINE)
    if result.returncode == 0 or missing or len(marked) != 2 or marked[0] == marked[1]:
        print(f"plant-image-fault: the fuzzer exited with {result.returncode}; missing "
              f"{missing}, marked records {marked}; its output ends:\n{report[-3000:]}",
              file=sys.stderr)
        return 1
    print(f"plant-image-fault: stopped at {marked[0]} against {marked[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
