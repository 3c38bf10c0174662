#!/usr/bin/env python3
"""Writes the size and stack report of the firmware image, and its figures.

Everything comes from the image that ships and its link map. Sizes from the PE32 headers and
the LZMA size as a firmware volume compresses it; stack figures from the disassembled .text
(llvm-objdump): each function's stack pointer is followed through every path of its code, so
its frame is what it holds below its entry (saved registers, locals, the arguments it pushes),
and the call graph gives the deepest chain. The link map names the functions, and
llvm-undname turns their decorated names into C++ declarations.

Indirect calls: a call through a pointer may reach any function whose address the image's data
holds (the family operations, detectors and conversions) and that takes the bytes of arguments
the caller pushed for it (the caller takes them off after the call), or a host service, which
counts only its return address: the host's own stack is not the image's. The image test on the
running image checks that no step goes deeper than this. Functions whose address only the
code takes (the hooks, stored into the host's context) and the entry point are what the host
calls: the roots of the chains.
"""

import argparse
import os
import re
import struct
import subprocess
import sys

# The LZMA size is the one the firmware-volume tools' own compressor gives.
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "ffs")
sys.path.insert(0, TOOLS)
import fv  # noqa: E402

SECTION_FLAGS = (
    (0x00000020, "code"), (0x00000040, "initialized data"), (0x00000080, "uninitialized data"),
    (0x02000000, "discardable"), (0x20000000, "execute"), (0x40000000, "read"),
    (0x80000000, "write"),
)
IMAGE_SCN_CNT_CODE = 0x20
IMAGE_REL_BASED_HIGHLOW = 3
# The entry point and every hook take two 32-bit arguments that the host pushes.
ROOT_ARGUMENT_BYTES = 8

MAP_SYMBOL = re.compile(
    r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{8,16})\s+(\S+)\s*$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*([^#]*)")
TARGET = re.compile(r"^0x([0-9a-f]+)\b")
PREFIXES = {"rep", "repe", "repne", "lock", "data16"}
ENDS = {"retl", "ud2", "hlt", "int3"}


class ReportError(Exception):
    pass


def pe_layout(image):
    pe_offset = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise ReportError("the image is not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe_offset + 6)
    optional = pe_offset + 24
    image_base = struct.unpack_from("<I", image, optional + 28)[0]
    section_alignment, file_alignment = struct.unpack_from("<II", image, optional + 32)
    headers = struct.unpack_from("<I", image, optional + 60)[0]
    reloc_rva, reloc_size = struct.unpack_from("<II", image, optional + 96 + 5 * 8)
    table = []
    for index in range(sections):
        entry = optional + optional_size + 40 * index
        name, virtual_size, address, raw_size, raw_pointer = struct.unpack_from(
            "<8sIIII", image, entry)
        flags = struct.unpack_from("<I", image, entry + 36)[0]
        table.append((name.rstrip(b"\0").decode(), virtual_size, raw_size, flags, address,
                      raw_pointer))
    return {"base": image_base, "section_alignment": section_alignment,
            "file_alignment": file_alignment, "headers": headers, "sections": table,
            "relocations": (reloc_rva, reloc_size)}


def file_offset(layout, rva):
    for _, virtual_size, raw_size, _, address, raw_pointer in layout["sections"]:
        if address <= rva < address + min(virtual_size, raw_size):
            return raw_pointer + rva - address
    raise ReportError(f"RVA {rva:#x} is in no section's data")


def relocated_pointers(image, layout):
    """(RVA of the field, the address it holds) for every HIGHLOW relocation."""
    rva, size = layout["relocations"]
    start = file_offset(layout, rva)
    position, pointers = start, []
    while position < start + size:
        page, block = struct.unpack_from("<II", image, position)
        if block < 8:
            raise ReportError(f"relocation block of {block} bytes")
        for entry in struct.unpack_from(f"<{(block - 8) // 2}H", image, position + 8):
            if entry >> 12 == IMAGE_REL_BASED_HIGHLOW:
                field = page + (entry & 0xFFF)
                target = struct.unpack_from("<I", image, file_offset(layout, field))[0]
                pointers.append((field, target))
        position += block
    return pointers


def code_symbols(map_path, code_sections):
    """{address at the preferred base: decorated name} of every symbol in a code section."""
    symbols = {}
    with open(map_path) as stream:
        for match in map(MAP_SYMBOL.match, stream):
            if match and int(match.group(1), 16) in code_sections:
                symbols.setdefault(int(match.group(4), 16), match.group(3))
    return symbols


def disassemble(objdump, path):
    """[(address, mnemonic, operands)] of the image's code, in address order."""
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], capture_output=True,
                             text=True, check=True).stdout
    instructions = []
    for match in map(INSTRUCTION.match, listing.splitlines()):
        if not match:
            continue
        words = (match.group(2) + " " + match.group(3)).split(None, 1)
        while words and words[0] in PREFIXES:
            words = words[1].split(None, 1) if len(words) > 1 else []
        if words:
            instructions.append((int(match.group(1), 16), words[0],
                                 words[1].strip() if len(words) > 1 else ""))
    return instructions


def ends_flow(mnemonic):
    return mnemonic in ENDS or mnemonic == "jmp"


def function_ranges(instructions, symbols):
    """{start: (name, [instructions])}. A symbol that the previous one's code runs into (a
    label such as the one on the cpuid) belongs to that function."""
    index = {address: position for position, (address, _, _) in enumerate(instructions)}
    starts = []
    for address in sorted(symbols):
        if address not in index:
            raise ReportError(f"{symbols[address]} at {address:#x} starts no instruction")
        position = index[address]
        if not starts or position == 0 or ends_flow(instructions[position - 1][1]):
            starts.append(address)
    functions = {}
    for number, start in enumerate(starts):
        end = index[starts[number + 1]] if number + 1 < len(starts) else len(instructions)
        functions[start] = (symbols[start], instructions[index[start]:end])
    return functions


def stack_effect(address, mnemonic, operands, state):
    """The stack offset (bytes below the entry stack pointer) after one instruction, and the
    offset the frame pointer was set at; the instruction must not be a call or a branch."""
    offset, frame = state
    destination = operands.rsplit(",", 1)[-1].strip()
    immediate = re.match(r"^\$(-?\d+|0x[0-9a-f]+),", operands)
    value = int(immediate.group(1), 0) if immediate else None
    if mnemonic in ("pushl", "pushfl"):
        return offset + 4, frame
    if mnemonic in ("popl", "popfl"):
        return offset - 4, None if operands == "%ebp" else frame
    if mnemonic == "pushal":
        return offset + 32, frame
    if mnemonic == "popal":
        return offset - 32, None
    if mnemonic == "leave" and frame is not None:
        return frame - 4, None
    if mnemonic == "movl" and operands == "%esp, %ebp":
        return offset, offset
    if destination == "%ebp" and frame is not None and mnemonic not in ("cmpl", "testl"):
        frame = None
    if destination != "%esp" or mnemonic in ("cmpl", "testl"):
        return offset, frame
    displacement = re.match(r"^(-?\d+|-?0x[0-9a-f]+)?\((%esp|%ebp)\), %esp$", operands)
    if mnemonic == "subl" and value is not None:
        return offset + value, frame
    if mnemonic == "addl" and value is not None:
        return offset - value, frame
    if mnemonic == "andl" and value is not None and value < 0:
        # Realigned: at most the alignment less the 4 bytes the stack is always aligned to.
        return offset + (-value - 4), frame
    if mnemonic == "leal" and displacement:
        moved = int(displacement.group(1) or "0", 0)
        if displacement.group(2) == "%esp":
            return offset - moved, frame
        if frame is not None:
            return frame - moved, frame
    if mnemonic == "movl" and operands == "%ebp, %esp" and frame is not None:
        return frame, frame
    raise ReportError(f"stack pointer changed by a runtime amount at {address:#x}: "
                      f"{mnemonic} {operands}")


def analyse_function(start, name, code, starts):
    """Frame, call sites and returned bytes of one function, following every path."""
    address_set = {address for address, _, _ in code}
    at = {address: position for position, (address, _, _) in enumerate(code)}
    seen = {}
    # (offset at the call, callee start or None through a pointer, tail, argument bytes popped
    # after a call through a pointer or None)
    calls = []
    pops = set()
    frame_bytes = 0
    work = [(start, (0, None))]
    while work:
        address, state = work.pop()
        while True:
            if address in seen:
                if seen[address] != state[0]:
                    raise ReportError(f"{name}: stack offset {seen[address]} and {state[0]} "
                                      f"at {address:#x}")
                break
            if address not in at:
                raise ReportError(f"{name}: runs out of its code at {address:#x}")
            seen[address] = state[0]
            frame_bytes = max(frame_bytes, state[0])
            position = at[address]
            _, mnemonic, operands = code[position]
            following = code[position + 1][0] if position + 1 < len(code) else None
            target = TARGET.match(operands)
            target = int(target.group(1), 16) if target else None
            if mnemonic == "calll":
                popped = None
                if target is None and position + 1 < len(code):
                    _, next_mnemonic, next_operands = code[position + 1]
                    cleanup = re.fullmatch(r"\$(\d+), %esp", next_operands)
                    if next_mnemonic == "addl" and cleanup:
                        popped = int(cleanup.group(1))
                calls.append((state[0], target, False, popped))
                if target is not None and target not in starts:
                    raise ReportError(f"{name}: call at {address:#x} into no function")
                state = (state[0] - starts.get(target, 0), state[1]) if target else state
                address = following
                continue
            if mnemonic.startswith("j") or mnemonic.startswith("loop"):
                local = target is not None and target in address_set
                if not local:
                    if target is not None and target not in starts:
                        raise ReportError(f"{name}: jump at {address:#x} into no function")
                    calls.append((state[0], target, True, None))
                else:
                    work.append((target, state))
                if mnemonic == "jmp":
                    break
                address = following
                continue
            if mnemonic in ENDS:
                if mnemonic == "retl":
                    if state[0] != 0:
                        raise ReportError(f"{name}: returns {state[0]} bytes below its entry "
                                          f"at {address:#x}")
                    pops.add(int(operands.lstrip("$"), 0) if operands else 0)
                break
            state = stack_effect(address, mnemonic, operands, state)
            address = following
    if len(pops) > 1:
        raise ReportError(f"{name}: returns with different argument pops {sorted(pops)}")
    return frame_bytes, calls, pops.pop() if pops else 0


def parameter_bytes(declaration):
    """Bytes of arguments a cdecl function takes, from its declaration; None if not known."""
    match = re.search(r"\((.*)\)\s*$", declaration)
    if not match or "__cdecl" not in declaration:
        return None
    parameters = [part.strip() for part in match.group(1).split(",")]
    if parameters == ["void"]:
        return 0
    total = 0
    for parameter in parameters:
        if "*" in parameter or "&" in parameter:
            total += 4
        elif "__int64" in parameter:
            total += 8
        elif parameter.startswith(("struct", "union", "class")) or "..." in parameter:
            return None
        else:
            total += 4
    return total


def stack_analysis(image, layout, map_path, objdump, undname, image_path):
    """Per function its frame and deepest chain; the roots the host calls."""
    base = layout["base"]
    code_sections = {number + 1 for number, section in enumerate(layout["sections"])
                     if section[3] & IMAGE_SCN_CNT_CODE}
    code_ranges = [(base + section[4], base + section[4] + section[1])
                   for number, section in enumerate(layout["sections"])
                   if number + 1 in code_sections]
    symbols = code_symbols(map_path, code_sections)
    functions = function_ranges(disassemble(objdump, image_path), symbols)
    # The bytes of arguments each function's return takes off the stack, as its callers see it.
    starts = {start: max([int(operands.lstrip("$"), 0) for _, mnemonic, operands in code
                          if mnemonic == "retl" and operands] + [0])
              for start, (_, code) in functions.items()}
    analysed = {start: analyse_function(start, name, code, starts)
                for start, (name, code) in functions.items()}

    in_code = lambda field: any(low <= base + field < high for low, high in code_ranges)
    pointers = relocated_pointers(image, layout)
    data_taken = {target for field, target in pointers if not in_code(field)} & functions.keys()
    code_taken = {target for field, target in pointers if in_code(field)} & functions.keys()
    entry = base + struct.unpack_from("<I", image, struct.unpack_from("<I", image, 0x3C)[0]
                                      + 24 + 16)[0]
    roots = sorted(({entry} | code_taken) - data_taken)

    # A call through a pointer passes the arguments of the pointer's type and the caller takes
    # them off the stack after it: only functions that take as many bytes can be its target.
    declarations = demangle(undname, [name for name, _ in functions.values()])
    taking = {start: parameter_bytes(declarations.get(functions[start][0], ""))
              for start in data_taken}
    deepest = {}
    active = set()

    def depth(start):
        """(bytes below the entry, chain of function starts) of the deepest path."""
        if start in deepest:
            return deepest[start]
        if start in active:
            raise ReportError(f"{functions[start][0]} can reach itself: no bound on the stack")
        active.add(start)
        frame_bytes, calls, _ = analysed[start]
        best = (frame_bytes, [start])
        for offset, callee, tail, popped in calls:
            pushed = offset + (0 if tail else 4)
            targets = [callee] if callee is not None else sorted(
                target for target in data_taken
                if popped is None or taking[target] in (None, popped))
            candidates = [(pushed, [start, "host"])] if callee is None else []
            for target in targets:
                below, chain = depth(target)
                candidates.append((pushed + below, [start] + chain))
            best = max([best] + candidates, key=lambda found: found[0])
        active.discard(start)
        deepest[start] = best
        return best

    for start in functions:
        depth(start)
    return functions, analysed, deepest, roots, entry


def demangle(undname, names):
    decorated = sorted({name for name in names if name.startswith("?")})
    if not decorated:
        return {}
    output = subprocess.run([undname, *decorated], capture_output=True, text=True).stdout
    result = {}
    for block in output.split("\n\n"):
        lines = block.strip("\n").splitlines()
        if len(lines) == 2:
            result[lines[0]] = lines[1]
    return result


def short_name(declaration):
    """The function's name without its return type and parameters."""
    head = declaration.split("(", 1)[0].split()
    return head[-1] if head else declaration


def figures_of(image, layout, functions, analysed, deepest, roots, budgets):
    """The deterministic figures that the documents quote, by name."""
    figures = {"image.bytes": len(image), "image.headers": layout["headers"],
               "image.lzma": len(fv.compress(image)),
               "image.relocations": len(relocated_pointers(image, layout)),
               "image.functions": len(functions), "image.budget": budgets[0],
               "image.frame_budget": budgets[1],
               "image.largest_frame": max(entry[0] for entry in analysed.values()),
               "image.deepest_stack": max(ROOT_ARGUMENT_BYTES + 4 + deepest[root][0]
                                          for root in roots)}
    for name, virtual_size, _, _, _, _ in layout["sections"]:
        figures[f"image.section{name}"] = virtual_size
    for root in roots:
        name = functions[root][0].lstrip("?_").split("@", 1)[0]
        figures[f"image.stack.{name}"] = ROOT_ARGUMENT_BYTES + 4 + deepest[root][0]
    return figures


def report(args):
    with open(args.image, "rb") as stream:
        image = stream.read()
    layout = pe_layout(image)
    functions, analysed, deepest, roots, entry = stack_analysis(
        image, layout, args.map, args.objdump, args.undname, args.image)
    names = demangle(args.undname, [name for name, _ in functions.values()])
    declared = lambda start: names.get(functions[start][0], functions[start][0].lstrip("_"))
    figures = figures_of(image, layout, functions, analysed, deepest, roots,
                         (args.image_budget, args.frame_budget))
    for name, path in args.size_of or []:
        figures[name] = os.path.getsize(path)

    lines = [
        f"Size and stack report of {os.path.basename(args.image)}",
        "",
        f"Image size      {len(image)} bytes ({len(image) / 1024:.2f} KiB);"
        f" budget {args.image_budget} bytes",
        f"Headers         {layout['headers']} bytes",
        f"Alignment       sections {layout['section_alignment']},"
        f" file {layout['file_alignment']}",
        f"LZMA            {figures['image.lzma']} bytes (as a firmware volume compresses it)",
        f"Relocations     {figures['image.relocations']} HIGHLOW",
        "",
        "Section      virtual      raw  characteristics",
    ]
    for name, virtual_size, raw_size, flags, _, _ in layout["sections"]:
        described = ", ".join(text for bit, text in SECTION_FLAGS if flags & bit)
        lines.append(f"{name:<10} {virtual_size:>9} {raw_size:>8}  {described}")
    largest = max(functions, key=lambda start: (analysed[start][0], -start))
    lines += [
        "",
        f"Stack, read from the image's code: {len(functions)} functions; budget"
        f" {args.frame_budget} bytes a frame.",
        "frame: what the function holds below its entry (saved registers, locals, the arguments",
        "it pushes), its return address not included. deepest: the most below its entry on any",
        "path through its calls, each call's return address included; a call through a pointer",
        "reaches any function whose address the image's data holds and that takes the arguments",
        "pushed for it, or the host (its return address only: the host's stack is not the image's).",
        f"Largest frame   {analysed[largest][0]} bytes, {declared(largest)}",
        "",
        f"Deepest stack of a call from the host, its {ROOT_ARGUMENT_BYTES} bytes of arguments and"
        " return address included:",
    ]
    for root in sorted(roots, key=lambda start: (-deepest[start][0], start)):
        bytes_ = ROOT_ARGUMENT_BYTES + 4 + deepest[root][0]
        chain = " > ".join(short_name(declared(step)) if step != "host" else "host"
                           for step in deepest[root][1])
        lines.append(f"{bytes_:>5}  {chain}")
    lines += ["", "frame  deepest  rva     function"]
    for start in sorted(functions, key=lambda s: (-analysed[s][0], -deepest[s][0], s)):
        lines.append(f"{analysed[start][0]:>5}  {deepest[start][0]:>7}  "
                     f"{start - layout['base']:06x}  {declared(start)}")

    with open(args.output, "w") as stream:
        stream.write("\n".join(lines) + "\n")
    with open(args.figures, "w") as stream:
        stream.write("".join(f"{name} {value}\n" for name, value in sorted(figures.items())))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--objdump", required=True, help="llvm-objdump")
    parser.add_argument("--undname", required=True, help="llvm-undname")
    parser.add_argument("--image-budget", type=int, required=True, help="bytes")
    parser.add_argument("--frame-budget", type=int, required=True, help="bytes")
    parser.add_argument("--figures", required=True, help="figures file to write")
    parser.add_argument("--size-of", nargs=2, action="append", metavar=("NAME", "FILE"),
                        help="a figure NAME that is the size of FILE in bytes")
    parser.add_argument("-o", "--output", required=True)
    try:
        report(parser.parse_args())
    except ReportError as error:
        sys.exit(f"report: {error}")


if __name__ == "__main__":
    main()
