"""Reads and writes the simulated platform's trace lines (what `hwmsim run` lists under "trace").

One line is one access of the provider or one call it made:

  in8 0xPPPP 0xVV, out8 0xPPPP 0xVV               a byte in or out on a port
  rd8|rd16|rd32 0xAAAAAAAA VALUE, wr8|wr16|wr32     a memory read or write, VALUE of 2, 4 or 8 hex
                                                    digits
  cpuid 0xLLLLLLLL EAX EBX ECX EDX                  the leaf and the four registers returned
  rdtsc 0xTTTTTTTTTTTTTTTT
  LocatePpi GUID STATUS, InstallPpi 0xFFFFFFFF GUID null|set STATUS, HostQuery N STATUS,
  ServiceCall context-ok|context-wrong 0xHEX        calls, kept as their fields

parse() gives an Access and refuses anything else with TraceFormatError (a ValueError); line()
writes an access back in exactly the form parse() reads. A tool that drops the value of memory
accesses (a runner comparing with a machine that does not record them) writes them with
line(access, with_value=False).
"""

import collections
import re

PORT_OPS = ("in8", "out8")
MEMORY_OPS = ("rd8", "rd16", "rd32", "wr8", "wr16", "wr32")
CALL_OPS = ("LocatePpi", "InstallPpi", "HostQuery", "ServiceCall")
PORT_DIGITS = 4
ADDRESS_DIGITS = 8
REGISTER_DIGITS = 8
TSC_DIGITS = 16
# The announcement record's 24 bytes as hex digits.
RECORD_DIGITS = 48
GUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")
STATUS = re.compile(r"(EFI_[A-Z_]+|WARN\(\d+\)|ERROR\(\d+\))\Z")

Access = collections.namedtuple("Access", "op address value width fields", defaults=((),))
Access.__doc__ = """One trace line: op as written; address (port, memory address or CPUID leaf)
and value (the byte, the memory value, the TSC) as numbers or None; width in bytes for port and
memory accesses, else None; fields the rest (CPUID's registers, a call's words)."""


class TraceFormatError(ValueError):
    pass


def _hex(text, digits, line):
    if len(text) != 2 + digits or not text.startswith("0x") or \
            any(char not in "0123456789abcdef" for char in text[2:]):
        raise TraceFormatError(f"{line!r}: {text!r} is not 0x and {digits} lower-case hex digits")
    return int(text, 16)


def _count(fields, count, line):
    if len(fields) != count:
        raise TraceFormatError(f"{line!r}: {fields[0]} takes {count - 1} fields, "
                               f"not {len(fields) - 1}")


def _call(fields, line):
    op = fields[0]
    shapes = {"LocatePpi": (GUID, STATUS), "HostQuery": (re.compile(r"\d+\Z"), STATUS),
              "InstallPpi": (re.compile(r"0x[0-9a-f]{8}\Z"), GUID, re.compile(r"(null|set)\Z"),
                             STATUS),
              "ServiceCall": (re.compile(r"context-(ok|wrong)\Z"),
                              re.compile(rf"0x[0-9a-f]{{{RECORD_DIGITS}}}\Z"))}[op]
    _count(fields, 1 + len(shapes), line)
    for shape, field in zip(shapes, fields[1:]):
        if not shape.match(field):
            raise TraceFormatError(f"{line!r}: {field!r} is not a field of {op}")
    return Access(op, None, None, None, tuple(fields[1:]))


def parse(line):
    """The access of one trace line."""
    fields = line.split(" ")
    op = fields[0]
    if op in PORT_OPS:
        _count(fields, 3, line)
        return Access(op, _hex(fields[1], PORT_DIGITS, line), _hex(fields[2], 2, line), 1)
    if op in MEMORY_OPS:
        _count(fields, 3, line)
        width = int(op[2:]) // 8
        return Access(op, _hex(fields[1], ADDRESS_DIGITS, line),
                      _hex(fields[2], 2 * width, line), width)
    if op == "cpuid":
        _count(fields, 6, line)
        return Access(op, _hex(fields[1], REGISTER_DIGITS, line), None, None,
                      tuple(_hex(field, REGISTER_DIGITS, line) for field in fields[2:]))
    if op == "rdtsc":
        _count(fields, 2, line)
        return Access(op, None, _hex(fields[1], TSC_DIGITS, line), None)
    if op in CALL_OPS:
        return _call(fields, line)
    raise TraceFormatError(f"{line!r}: not a trace line")


def port(op, address, value):
    return Access(op, address, value, 1)


def memory(write, width, address, value=None):
    return Access(f"{'wr' if write else 'rd'}{8 * width}", address, value, width)


def line(access, with_value=True):
    """The trace line of an access, as parse() reads it."""
    op = access.op
    if op in PORT_OPS:
        return f"{op} 0x{access.address:0{PORT_DIGITS}x} 0x{access.value:02x}"
    if op in MEMORY_OPS:
        text = f"{op} 0x{access.address:0{ADDRESS_DIGITS}x}"
        return f"{text} 0x{access.value:0{2 * access.width}x}" if with_value else text
    if op == "cpuid":
        words = (access.address, *access.fields)
        return "cpuid " + " ".join(f"0x{word:0{REGISTER_DIGITS}x}" for word in words)
    if op == "rdtsc":
        return f"rdtsc 0x{access.value:0{TSC_DIGITS}x}"
    return " ".join((op, *access.fields))
