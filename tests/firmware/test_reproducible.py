"""The same sources give the same bytes: a second, fresh build of the firmware in a directory of
another name must produce an identical image, link map and firmware file."""

import hashlib
import os
import shutil
import unittest

import firmware_build as fb

SECOND_BUILD = os.path.join(fb.BUILD_DIR, "tests", "firmware", "second-build")
ARTEFACTS = ("HwmProvider.efi", "HwmProvider.map", "HwmProvider.ffs")


class ReproducibleTest(unittest.TestCase):
    def test_second_build_is_identical(self):
        shutil.rmtree(SECOND_BUILD, ignore_errors=True)
        cmake = os.environ["HWM_CMAKE"]
        fb.run(cmake, "-S", fb.SOURCE_DIR, "-B", SECOND_BUILD, "-G",
               os.environ["HWM_CMAKE_GENERATOR"],
               f"-DCMAKE_TOOLCHAIN_FILE={os.environ['HWM_TOOLCHAIN_FILE']}",
               f"-DCMAKE_BUILD_TYPE={os.environ['HWM_BUILD_TYPE']}", "-DHWM_FIRMWARE=ON")
        fb.run(cmake, "--build", SECOND_BUILD, "--target", "hwm_firmware_files", "-j4")
        for name in ARTEFACTS:
            with self.subTest(name):
                first = fb.read_bytes(os.path.join(fb.BUILD_DIR, name))
                second = fb.read_bytes(os.path.join(SECOND_BUILD, name))
                self.assertTrue(first == second, f"{name} differs between the two builds")
                print(f"{name}: {len(first)} bytes, sha256 {hashlib.sha256(first).hexdigest()}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
