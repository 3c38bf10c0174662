#!/usr/bin/env python3
"""Converts the provider's PE32 image to the Terse Executable (TE) form PEI volumes usually hold.

The TE image keeps the PE32 image's section table and sections byte for byte behind a 40-byte TE
header that replaces the DOS, PE and optional headers; RVAs, the entry point and the base
relocations are unchanged. An image that the TE header cannot describe (a data directory other
than base relocations and debug, more than 255 sections, headers over 64 KiB) is refused.

Usage: hwmte.py IMAGE.efi -o IMAGE.te
Exit status: 0 done, 2 refused (bad arguments, an input that cannot be read or is not a PE32 image
TE can describe), 4 the output failed its read-back check and was not written, 5 the output
could not be written, 7 an internal error. Only the Python standard library is used.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fv  # noqa: E402
import pe  # noqa: E402


def check_te(source, built):
    """The check of a written TE image: it parses as TE with the source's sections and entry."""

    def check(written):
        try:
            image = pe.Image(written)
        except fv.FfsError as error:
            raise fv.CheckError(f"the TE image does not read back: {error}") from None
        same = [(s.name, s.virtual_address, s.raw_size) for s in image.sections] == [
            (s.name, s.virtual_address, s.raw_size) for s in source.sections]
        if written != built or image.kind != "TE" or not same or image.entry != source.entry:
            raise fv.CheckError("the TE image does not read back as built")
    return check


def main(argv):
    parser = fv.ArgumentParser(prog="hwmte", description=__doc__.splitlines()[0],
                               epilog="Exit status: 0 done, 2 refused or bad arguments, 4 the "
                                      "output failed its check, 5 the output could not be "
                                      "written, 7 an internal error.")
    parser.add_argument("image", help="PE32 image")
    parser.add_argument("-o", "--output", required=True, help="TE image")
    args = parser.parse_args(argv)
    fv.claim_outputs([("-o", args.output)], [("IMAGE", args.image)])
    data = fv.read_input(args.image)
    try:
        source = pe.Image(data)
        built = pe.pe32_to_te(data)
    except fv.FfsError as error:
        raise fv.FfsError(f"{args.image}: {error}") from None
    fv.write_output(args.output, built, check_te(source, built))
    return fv.EXIT_OK


if __name__ == "__main__":
    sys.exit(fv.run("hwmte", main))
