"""Checks of HwmProvider.efi as llvm-readobj, llvm-objdump and the link map show it."""

import os
import re
import struct
import unittest

import firmware_build as fb

MODULE_DATA_LIST = os.path.join(fb.SOURCE_DIR, "sensors", "HwmModuleData.h")
RUNTIME_SECTIONS = (".CRT", ".tls")


def module_data_names(path=MODULE_DATA_LIST):
    """The variables of the module's data list, HWM_MODULE_DATA, which the host build resets."""
    with open(path) as stream:
        lines = stream.read().splitlines()
    start = next(index for index, line in enumerate(lines)
                 if line.startswith("#define HWM_MODULE_DATA("))
    body = [lines[start]]
    while body[-1].rstrip().endswith("\\"):
        body.append(lines[start + len(body)])
    return re.findall(r"Variable\(\s*\w+\s*,\s*(\w+)\s*,", " ".join(body[1:]))


# Decorated names start with "?Name@@".
ALLOWED_WRITABLE = tuple(f"?{name}@@" for name in module_data_names())


def static_initialiser_findings(objects, link_map, image_sections):
    """Everything that would make a loader run code or set up data before the entry point."""
    findings = []
    for path in objects:
        for section in fb.sections_of(path):
            if section[0].startswith(RUNTIME_SECTIONS):
                findings.append(f"{os.path.basename(path)} has section {section[0]}")
    findings += [f"the map has a {name} contribution" for _, _, _, name in link_map.contributions
                 if name.startswith(RUNTIME_SECTIONS)]
    findings += [f"the image has section {section[0]}" for section in image_sections
                 if section[0].startswith(RUNTIME_SECTIONS)]
    return findings


def writable_data_findings(link_map, image_sections):
    """Writable data other than the provider's module variables."""
    writable = {index + 1 for index, section in enumerate(image_sections)
                if "IMAGE_SCN_MEM_WRITE" in section[5]}
    findings = [f"{name} is writable" for name, (section, _, _, _) in link_map.symbols.items()
                if section in writable and not name.startswith(ALLOWED_WRITABLE)]
    findings += [f"writable contribution {name}" for section, _, _, name in link_map.contributions
                 if section in writable and name not in (".data", ".bss")]
    for prefix in ALLOWED_WRITABLE:
        findings += [f"{name} is not writable" for name, (section, _, _, _)
                     in link_map.find(prefix).items() if section not in writable]
    return findings


class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = fb.read_bytes(fb.IMAGE)
        cls.headers = fb.readobj(fb.IMAGE, "--file-headers")
        cls.optional = cls.headers["ImageOptionalHeader"]
        cls.directory = cls.optional["DataDirectory"]
        cls.sections = fb.sections_of(fb.IMAGE)
        cls.map = fb.LinkMap(fb.MAP)
        cls.code = {index + 1 for index, section in enumerate(cls.sections)
                    if "IMAGE_SCN_CNT_CODE" in section[5]}

    def test_pe32_image_for_i386(self):
        self.assertEqual(self.headers["Format"], "COFF-i386")
        self.assertEqual(fb.number(self.headers["ImageFileHeader"]["Machine"]), 0x14C)
        self.assertEqual(fb.number(self.optional["Magic"]), 0x10B)
        self.assertIn("IMAGE_FILE_EXECUTABLE_IMAGE",
                      self.headers["ImageFileHeader"]["Characteristics"]["flags"])

    def test_subsystem_is_efi_boot_service_driver(self):
        self.assertEqual(fb.number(self.optional["Subsystem"]), 11)

    def test_entry_point_is_the_provider_entry(self):
        entry = fb.number(self.optional["AddressOfEntryPoint"])
        self.assertEqual(entry, self.map.rva("_HwmProviderEntryPoint"))
        print(f"entry point RVA {entry:#x} (_HwmProviderEntryPoint)")

    def test_no_imports(self):
        for table in ("ImportTable", "IAT", "DelayImportDescriptor", "BoundImport"):
            self.assertEqual(fb.number(self.directory[f"{table}RVA"]), 0, table)
            self.assertEqual(fb.number(self.directory[f"{table}Size"]), 0, table)
        imports = fb.readobj(fb.IMAGE, "--coff-imports")
        self.assertFalse({"Import", "DelayImport"} & imports.keys())

    def test_base_relocations_cover_every_pointer_into_the_image(self):
        reloc = [section for section in self.sections if section[0] == ".reloc"]
        self.assertEqual(len(reloc), 1)
        self.assertEqual(fb.number(self.directory["BaseRelocationTableRVA"]), reloc[0][1])
        self.assertEqual(fb.number(self.directory["BaseRelocationTableSize"]), reloc[0][2])
        entries = fb.readobj(fb.IMAGE, "--coff-basereloc")["BaseReloc"]
        types = {entry["Type"] for entry in entries}
        self.assertLessEqual(types, {"HIGHLOW", "ABSOLUTE"})
        base = fb.number(self.optional["ImageBase"])
        size = fb.number(self.optional["SizeOfImage"])
        highlow = [fb.number(entry["Address"]) for entry in entries if entry["Type"] == "HIGHLOW"]
        self.assertTrue(highlow)
        for rva in highlow:
            target = struct.unpack("<I", fb.image_bytes_at(self.image, rva, 4))[0]
            self.assertTrue(base <= target < base + size, f"pointer at {rva:#x} to {target:#x}")
        print(f"{len(highlow)} HIGHLOW relocations, types {sorted(types)}")

    def test_layout_of_the_image_is_that_of_the_file(self):
        self.assertEqual(fb.number(self.optional["SectionAlignment"]), 32)
        self.assertEqual(fb.number(self.optional["FileAlignment"]), 32)
        self.assertEqual(fb.number(self.optional["SizeOfImage"]), len(self.image))
        for name, address, virtual_size, raw_pointer, raw_size, _ in self.sections:
            self.assertEqual(address, raw_pointer, name)
            self.assertLessEqual(virtual_size, raw_size, name)

    def test_no_tls_crt_or_load_config(self):
        for table in ("TLSTable", "LoadConfigTable", "ExceptionTable", "ExportTable"):
            self.assertEqual(fb.number(self.directory[f"{table}RVA"]), 0, table)

    def test_no_static_initialisers(self):
        self.assertEqual(static_initialiser_findings(fb.object_files(), self.map, self.sections), [])

    def test_writable_data_is_only_the_module_variables(self):
        """Every writable symbol is on the module's data list, which the host build resets from,
        and every listed variable is writable data of the image."""
        self.assertEqual(writable_data_findings(self.map, self.sections), [])
        for prefix in ALLOWED_WRITABLE:
            self.assertTrue(self.map.find(prefix), prefix)
        writable = [section for section in self.sections if "IMAGE_SCN_MEM_WRITE" in section[5]]
        variables = [name for prefix in ALLOWED_WRITABLE for name in self.map.find(prefix)]
        print(f"writable: {', '.join(f'{s[0]} {s[2]} bytes' for s in writable)}; "
              f"symbols {', '.join(variables)}")

    def test_every_function_keeps_an_address_of_its_own(self):
        functions = {name: rva for name, (section, _, rva, _) in self.map.symbols.items()
                     if section in self.code and name != "_HwmCpuidInstruction"}
        self.assertEqual(len(set(functions.values())), len(functions))
        for hook in ("?HwmInitHook@@", "?HwmReadHook@@", "?HwmWriteHook@@"):
            self.map.rva(hook)
        self.assertEqual(len(self.map.find("?HwmUnsupportedHook@@")), 2)

    def disassembly(self, mnemonics):
        """RVAs of the instructions with the given mnemonics in the image's code."""
        base = fb.number(self.optional["ImageBase"])
        listing = fb.run(os.environ["HWM_LLVM_OBJDUMP"], "-d", "--no-show-raw-insn", fb.IMAGE)
        pattern = rf"^\s*([0-9a-f]+):\s+(?:{'|'.join(mnemonics)})\b"
        return [int(found, 16) - base for found in re.findall(pattern, listing, re.MULTILINE)]

    def test_hardware_instructions_are_only_in_the_backend(self):
        functions = sorted((rva, name, obj) for name, (section, _, rva, obj)
                           in self.map.symbols.items() if section in self.code)
        special = self.disassembly(["inb", "outb", "inw", "outw", "inl", "outl", "ins[bwl]",
                                    "outs[bwl]", "rdtsc", "rdtscp", "cpuid", "rdmsr", "wrmsr",
                                    "cli", "sti", "hlt"])
        # The image is optimised as a whole, so its map names one object: the backend's
        # functions are those its (bitcode) object defines.
        backend = [path for path in fb.object_files() if path.endswith("X86Backend.cpp.obj")]
        self.assertEqual(len(backend), 1)
        defined = fb.run(os.environ["HWM_LLVM_NM"], "--defined-only", "--just-symbol-name",
                         backend[0]).split()
        # The cpuid's label lies inside HwmCpuid (inline assembly, so not in the object's list).
        backend_functions = {name for name in defined if name.startswith("?")}
        backend_functions.add("_HwmCpuidInstruction")
        self.assertTrue(backend_functions)
        for rva in special:
            owner = [entry for entry in functions if entry[0] <= rva][-1]
            self.assertIn(owner[1], backend_functions, f"instruction at {rva:#x} in {owner[1]}")
        print(f"{len(special)} port, TSC and CPUID instructions, all in the x86 backend")

    def test_only_cpuid_instruction_sits_at_its_label(self):
        cpuid = self.disassembly(["cpuid"])
        label = self.map.find("_HwmCpuidInstruction")
        self.assertEqual(cpuid, [entry[2] for entry in label.values()])
        for rva in cpuid:
            self.assertEqual(fb.image_bytes_at(self.image, rva, 2), b"\x0f\xa2")
        print(f"cpuid at {', '.join(hex(rva) for rva in cpuid) or 'nowhere'}")


class FaultyImageTest(unittest.TestCase):
    """A module linked like the provider, with a dynamic initialiser, a writable variable of its
    own and state cells in read-only data: the checks above must find all three."""

    def test_checks_find_the_faults(self):
        objects = os.environ["HWM_FAULTY_OBJECTS"].split(":")
        link_map = fb.LinkMap(os.environ["HWM_FAULTY_MAP"])
        sections = fb.sections_of(os.environ["HWM_FAULTY_IMAGE"])
        initialisers = static_initialiser_findings(objects, link_map, sections)
        self.assertTrue(any(".CRT$XCU" in finding for finding in initialisers), initialisers)
        self.assertIn("the image has section .CRT", initialisers)
        writable = writable_data_findings(link_map, sections)
        self.assertTrue(any(finding.startswith("?mFaultyCounter@@") for finding in writable),
                        writable)
        self.assertTrue(any("?mHwmStateCells@@" in finding and "not writable" in finding
                            for finding in writable), writable)


if __name__ == "__main__":
    unittest.main(verbosity=2)
