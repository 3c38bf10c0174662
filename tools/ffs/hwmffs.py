"""Writes and reads PI firmware files (FFS) for the provider's PE32 image.

  pack    build a PEIM file: PEI dependency expression, PE32 or TE image, user-interface name
  show    parse a firmware file of either erase polarity, check its checksums and sections,
          print what it holds
  volume  wrap firmware files in a minimal firmware volume, for volume tools to read
  depex   write a raw PEI dependency expression that waits for every PPI named, for an FDF's
          own PEI_DEPEX section

Exit status: 0 done, 1 `show` found a wrong checksum or state (the file is printed), 2 refused
(bad arguments, an input that cannot be read or is refused), 4 the output failed its read-back
check and was not written, 5 the output could not be written (or another tool is writing it),
7 interrupted or an internal error. An output may not name an input. Only the Python standard
library is used, so the tool runs inside a cross build.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fv  # noqa: E402
import pe  # noqa: E402

# Block sizes of a volume written by `volume`: a power of two, at least the file alignment.
MIN_BLOCK_SIZE = fv.FV_FILE_ALIGNMENT
MAX_BLOCK_SIZE = 0x1000000


def checksum_text(checksum):
    if checksum["value"] == checksum["expected"]:
        return f"{checksum['value']:#04x} valid"
    return f"{checksum['value']:#04x} INVALID, expected {checksum['expected']:#04x}"


def describe(info):
    polarity = info["erase_polarity"]
    stored = " (erase polarity 1: stored inverted)" if polarity else " (erase polarity 0)"
    lines = [
        f"name             {info['name']}",
        f"type             {info['type']:#04x} ({info['type_name']})",
        f"attributes       {info['attributes']:#04x} (data alignment {info['data_alignment']})",
        f"size             {info['size']:#x}",
        f"state            {info['state']:#04x}{stored}",
        f"header checksum  {checksum_text(info['header_checksum'])}",
        f"file checksum    {checksum_text(info['file_checksum'])}, "
        f"{'over the data' if info['file_checksum']['covers_data'] else 'fixed value'}",
    ]
    for entry in info["sections"]:
        line = (f"section {entry['offset']:#06x}  {entry['type_name']:<15} "
                f"size {entry['size']:#x}")
        if "depex" in entry:
            line += "  " + ", ".join(entry["depex"])
        if "name" in entry:
            line += f"  \"{fv.one_line(entry['name'])}\""
        lines.append(line)
    lines += [f"problem: {problem}" for problem in info["problems"]]
    return "\n".join(lines)


def block_size(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise fv.FfsError(f"--block-size {text!r} is not a number") from None
    if value < MIN_BLOCK_SIZE or value > MAX_BLOCK_SIZE or value & (value - 1):
        raise fv.FfsError(f"--block-size {text} is not a power of two from {MIN_BLOCK_SIZE:#x} "
                          f"to {MAX_BLOCK_SIZE:#x}")
    return value


def read_ffs(path):
    raw = fv.read_input(path)
    try:
        return raw, fv.read_file(raw)
    except fv.FfsError as error:
        raise fv.FfsError(f"{path}: {error}") from None


def check_file(built):
    """The check of a written firmware file: it parses, with no problem, as what was built."""

    def check(written):
        try:
            problems = fv.read_file(written)["problems"]
        except fv.FfsError as error:
            raise fv.CheckError(f"the firmware file does not read back: {error}") from None
        if written != built or problems:
            raise fv.CheckError("the firmware file does not read back as built")
    return check


def check_volume(files):
    """The check of a written volume: one volume whose files, pad files aside, are the inputs."""

    def check(written):
        try:
            volumes = fv.walk(written)
        except fv.FfsError as error:
            raise fv.CheckError(f"the volume does not read back: {error}") from None
        if not volumes:
            raise fv.CheckError("the volume does not read back: no volume header")
        volume = volumes[0]
        stored = [bytes(volume.file_bytes(index)) for index in range(volume.file_count())
                  if volume.file_name(index) != fv.parse_guid(fv.PAD_FILE_NAME)]
        wanted = [fv.with_state(raw, fv.stored_state(fv.logical_state(raw), 1)) for raw in files]
        if volume.length != len(written) or stored != wanted:
            raise fv.CheckError("the volume does not hold the files given")
    return check


def main(argv):
    parser = fv.ArgumentParser(prog="hwmffs", description=__doc__.splitlines()[0],
                               epilog="Exit status: 0 done, 1 show found a problem, 2 refused or "
                                      "bad arguments, 4 the output failed its check, 5 the "
                                      "output could not be written, 7 interrupted or an "
                                      "internal error.")
    commands = parser.add_subparsers(dest="command", required=True)
    pack = commands.add_parser("pack", help="build a PEIM firmware file from a PE32 or TE image")
    pack.add_argument("--name", required=True, help="file name GUID")
    pack.add_argument("--depex-push", required=True, help="GUID of the PPI the PEIM waits for")
    pack.add_argument("--ui", required=True, help="module name for the user-interface section")
    image = pack.add_mutually_exclusive_group(required=True)
    image.add_argument("--pe32", help="PE32 image")
    image.add_argument("--te", help="TE image (hwmte.py); needs --align")
    pack.add_argument("--align", type=int, help="section alignment of the PE32 image a TE image "
                                                "was made from")
    pack.add_argument("-o", "--output", required=True)
    show = commands.add_parser("show", help="parse and check a firmware file")
    show.add_argument("file")
    show.add_argument("--json", action="store_true", help="print the fields as JSON")
    volume = commands.add_parser("volume", help="wrap firmware files in a firmware volume")
    volume.add_argument("files", nargs="+")
    volume.add_argument("--block-size", type=block_size, default=0x1000,
                        help="a power of two (default 0x1000)")
    volume.add_argument("-o", "--output", required=True)
    depex = commands.add_parser("depex", help="write a raw PEI dependency expression")
    depex.add_argument("--push", action="append", required=True, metavar="GUID",
                       help="a PPI to wait for; give it once for each")
    depex.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)

    if args.command == "depex":
        fv.claim_outputs([("-o", args.output)])
        fv.write_output(args.output, fv.depex_all(args.push), fv.check_depex(args.push))
    elif args.command == "pack" and args.pe32:
        if args.align is not None:
            raise fv.FfsError("--align is for --te; a PE32 image gives its own alignment")
        fv.claim_outputs([("-o", args.output)], [("--pe32", args.pe32)])
        built = fv.build_peim(args.name, args.depex_push, fv.read_input(args.pe32), args.ui)
        fv.write_output(args.output, built, check_file(built))
    elif args.command == "pack":
        if args.align is None:
            raise fv.FfsError("--te needs --align, the section alignment the TE header does not keep")
        fv.claim_outputs([("-o", args.output)], [("--te", args.te)])
        data = fv.read_input(args.te)
        try:
            image = pe.Image(data)
        except fv.FfsError as error:
            raise fv.FfsError(f"{args.te}: {error}") from None
        if image.kind != "TE":
            raise fv.FfsError(f"{args.te}: is not a TE image (no VZ signature)")
        built = fv.build_peim(args.name, args.depex_push, data, args.ui, fv.SECTION_TE,
                              args.align, image.adjust)
        fv.write_output(args.output, built, check_file(built))
    elif args.command == "show":
        info = read_ffs(args.file)[1]
        print(json.dumps(info, indent=2) if args.json else describe(info))
        return fv.EXIT_PROBLEMS if info["problems"] else fv.EXIT_OK
    else:
        fv.claim_outputs([("-o", args.output)], [("FILE", path) for path in args.files])
        files = [read_ffs(path)[0] for path in args.files]
        built = fv.build_volume(files, args.block_size)
        if len(built) > fv.MAX_INPUT_SIZE:
            raise fv.FfsError(f"the volume of {len(built):#x} bytes is more than the "
                              f"{fv.MAX_INPUT_SIZE >> 20} MiB the tools read")
        fv.write_output(args.output, built, check_volume(files))
    return fv.EXIT_OK


if __name__ == "__main__":
    sys.exit(fv.run("hwmffs", main))
