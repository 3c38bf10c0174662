"""The EDK II lines of docs/board-integration.md, read from the document itself: its unlabelled
fenced blocks in "In an EDK II platform" are the binary module's INF, the DSC's components and
one FDF block per form (the INF with its rule, or a FILE statement). The EDK II test builds every
form; tools/qemu/ovmf.sh puts the INF form into OVMF and runs this file for its lines:

    python3 tools/edk2/documented.py docs/board-integration.md

prints the DSC component line, the INF line of the form with a rule override, and its rule.
Exit status: 0 printed, 2 the document cannot be read or does not hold the lines.
"""

import re
import sys

DOC_SECTION = "## In an EDK II platform"


class LinesError(Exception):
    pass


def fenced_blocks(text):
    """The unlabelled fenced blocks of the document's EDK II section, in order."""
    start = text.find("\n" + DOC_SECTION + "\n")
    if start < 0:
        raise LinesError(f"the document has no section {DOC_SECTION!r}")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    return [m.group(1) for m in re.finditer(r"^ *```\n(.*?)^ *```$", section, re.M | re.S)]


class Form:
    """One documented way of placing the module: the FDF lines that go into the volume, the
    sections that follow it (rules), and whether the DSC lists the INF."""

    def __init__(self, block):
        self.block = block
        sections = re.split(r"^(?=\[)", block, flags=re.M)
        volume = [s for s in sections if s.startswith("[FV.")]
        if len(volume) != 1:
            raise LinesError("an FDF block names no volume or more than one")
        self.volume_lines = [line for line in volume[0].splitlines()[1:]
                             if line.strip() and line.strip() != "..."]
        self.after = "".join(s for s in sections if s.strip() and not s.startswith("[FV."))
        override = re.search(r"^\s*INF\s+RuleOverride\s*=\s*(\w+)", block, re.M)
        self.uses_inf = bool(re.search(r"^\s*INF\s", block, re.M))
        # A TE section (the rule's or the FILE statement's) makes the TE form of the file.
        self.te = bool(re.search(r"^\s*(SECTION\s+(Align\s*=\s*\w+\s+)?)?TE\b", block, re.M))
        if override:
            self.name = f"INF {override.group(1)}"
        else:
            self.name = ("INF" if self.uses_inf else "FILE") + (" TE" if self.te else "")


def documented(text):
    """(INF text, DSC component lines, forms) from the document."""
    blocks = fenced_blocks(text)
    infs = [b for b in blocks if b.lstrip().startswith("[Defines]")]
    components = [b for b in blocks if b.lstrip().startswith("[Components")]
    forms = [Form(b) for b in blocks if "[FV." in b]
    if len(infs) != 1 or len(components) != 1 or not forms:
        raise LinesError(f"expected one INF block, one [Components] block and FDF blocks; found "
                          f"{len(infs)}, {len(components)} and {len(forms)}")
    return infs[0], components[0], forms


def ovmf_lines(text):
    """(DSC component line, INF line, rule) of the form that names its rule with RuleOverride."""
    _, components, forms = documented(text)
    overriding = [form for form in forms if form.name.startswith("INF ") and not form.te]
    component = [line.strip() for line in components.splitlines()[1:] if line.strip()]
    if not overriding or not component:
        raise LinesError("the document holds no DSC component and no INF form with its rule")
    form = overriding[0]
    inf_line = next(line.strip() for line in form.volume_lines if line.strip().startswith("INF "))
    return component[0], inf_line, form.after


def main(argv):
    if len(argv) != 1:
        print("usage: documented.py DOCUMENT", file=sys.stderr)
        return 2
    try:
        with open(argv[0], encoding="utf-8") as document:
            component, inf_line, rule = ovmf_lines(document.read())
    except (OSError, UnicodeDecodeError, LinesError) as error:
        print(f"documented: {argv[0]}: {error}", file=sys.stderr)
        return 2
    print(component)
    print(inf_line)
    print(rule, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
