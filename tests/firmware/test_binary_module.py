"""HwmProvider.inf read back: the binary module it describes is the firmware file's module."""

import os
import re
import unittest

import firmware_build as fb
import fv

INF = os.path.join(fb.BUILD_DIR, "HwmProvider.inf")


def read_inf(path):
    """Sections of an INF as {name: [line, ...]}, comments and blank lines dropped."""
    sections = {}
    current = None
    with open(path, encoding="ascii") as stream:
        for raw in stream:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            match = re.fullmatch(r"\[([^\]]+)\]", line)
            if match:
                current = match.group(1)
                if current in sections:
                    raise AssertionError(f"section [{current}] appears twice")
                sections[current] = []
            elif current is None:
                raise AssertionError(f"{line!r} lies outside every section")
            else:
                sections[current].append(line)
    return sections


class BinaryModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sections = read_inf(INF)
        cls.defines = {}
        for line in cls.sections["Defines"]:
            key, equals, value = (part.strip() for part in line.partition("="))
            assert equals and key not in cls.defines, line
            cls.defines[key] = value
        cls.binaries = {}
        for line in cls.sections["Binaries.IA32"]:
            file_type, name, target = line.split("|")
            assert file_type not in cls.binaries, line
            cls.binaries[file_type] = (name, target)
        cls.raw = fb.read_bytes(fb.FFS)
        cls.info = fv.read_file(cls.raw)
        cls.ffs_sections = {entry["type_name"]: entry for entry in cls.info["sections"]}

    def binary(self, file_type):
        name, target = self.binaries[file_type]
        self.assertEqual(target, "*")
        self.assertFalse(os.path.isabs(name), name)
        return fb.read_bytes(os.path.join(os.path.dirname(INF), name))

    def test_defines_name_the_firmware_file(self):
        self.assertEqual(list(self.sections), ["Defines", "Binaries.IA32"])
        self.assertEqual(list(self.defines), ["INF_VERSION", "BASE_NAME", "FILE_GUID",
                                              "MODULE_TYPE", "VERSION_STRING"])
        self.assertRegex(self.defines["INF_VERSION"], r"^0x0001[0-9A-Fa-f]{4}$")
        self.assertEqual(self.defines["FILE_GUID"], self.info["name"])
        self.assertEqual(self.defines["MODULE_TYPE"], "PEIM")
        self.assertEqual(self.info["type_name"], "PEIM")
        self.assertEqual(self.defines["BASE_NAME"], self.ffs_sections["USER_INTERFACE"]["name"])
        self.assertRegex(self.defines["VERSION_STRING"], r"^\d+(\.\d+)*$")

    def test_binaries_are_the_firmware_file_sections(self):
        self.assertEqual(list(self.binaries), ["PE32", "PEI_DEPEX", "UI"])
        for file_type, section in (("PE32", "PE32"), ("PEI_DEPEX", "PEI_DEPEX")):
            with self.subTest(file_type):
                self.assertEqual(self.binary(file_type),
                                 fv.section_body(self.raw, self.ffs_sections[section]))
        self.assertEqual(self.binary("PE32"), fb.read_bytes(fb.IMAGE))
        self.assertEqual(self.binary("UI").decode("ascii"),
                         self.ffs_sections["USER_INTERFACE"]["name"])
        self.assertEqual(fv.parse_depex(self.binary("PEI_DEPEX")),
                         [f"PUSH {os.environ['HWM_HOST_PPI_GUID']}", "END"])


if __name__ == "__main__":
    unittest.main()
