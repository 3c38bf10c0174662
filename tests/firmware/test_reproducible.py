"""The same sources give the same bytes: the firmware built afresh from a copy of the sources at
another path, in another build directory, must give an identical image and firmware file, in
the PE32 and the TE form, and the same link map but for the names of anonymous namespaces, which
clang derives from the path of the source file."""

import hashlib
import os
import re
import shutil
import unittest

import firmware_build as fb

SECOND_TREE = os.path.join(fb.BUILD_DIR, "tests", "firmware", "second-tree")
SECOND_SOURCE = os.path.join(SECOND_TREE, "source")
SECOND_BUILD = os.path.join(SECOND_TREE, "build")
ANONYMOUS_NAMESPACE = re.compile(r"\?A0x[0-9A-Fa-f]{1,8}@")


def copy_sources():
    """The source tree without version control data and without build directories in it."""
    skip = {os.path.realpath(os.path.join(fb.SOURCE_DIR, "build")), os.path.realpath(fb.BUILD_DIR)}

    def ignore(folder, names):
        return [name for name in names
                if name == ".git" or os.path.realpath(os.path.join(folder, name)) in skip]

    shutil.rmtree(SECOND_TREE, ignore_errors=True)
    shutil.copytree(fb.SOURCE_DIR, SECOND_SOURCE, ignore=ignore)


class ReproducibleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        copy_sources()
        cmake = os.environ["HWM_CMAKE"]
        toolchain = os.path.join(SECOND_SOURCE,
                                 os.path.relpath(os.environ["HWM_TOOLCHAIN_FILE"], fb.SOURCE_DIR))
        fb.run(cmake, "-S", SECOND_SOURCE, "-B", SECOND_BUILD, "-G",
               os.environ["HWM_CMAKE_GENERATOR"], f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
               f"-DCMAKE_BUILD_TYPE={os.environ['HWM_BUILD_TYPE']}", "-DHWM_FIRMWARE=ON")
        fb.run(cmake, "--build", SECOND_BUILD, "--target", "hwm_firmware_files", "-j4")

    def artefacts(self, name):
        return (fb.read_bytes(os.path.join(fb.BUILD_DIR, name)),
                fb.read_bytes(os.path.join(SECOND_BUILD, name)))

    def test_image_and_firmware_file_are_identical(self):
        for name in ("HwmProvider.efi", "HwmProvider.ffs", "HwmProvider.te", "HwmProvider-te.ffs"):
            with self.subTest(name):
                first, second = self.artefacts(name)
                self.assertTrue(first == second, f"{name} differs between the two builds")
                print(f"{name}: {len(first)} bytes, sha256 {hashlib.sha256(first).hexdigest()}")

    def test_link_map_differs_only_in_anonymous_namespace_names(self):
        first, second = (ANONYMOUS_NAMESPACE.sub("?A0x@", text.decode())
                         for text in self.artefacts("HwmProvider.map"))
        self.assertEqual(first, second)


if __name__ == "__main__":
    unittest.main(verbosity=2)
