"""A minimal EDK II platform around the provider's binary module, laid out from the lines of
docs/board-integration.md and built with EDK II's `build`.

The document's unlabelled fenced blocks in "In an EDK II platform" are its EDK II lines: the INF,
the DSC's components and one FDF block per form (the INF with its rule, or a FILE statement).
Each form gets a workspace of its own: HwmPkg/HwmProvider/ with the module's files, and
HwmPlatform/ with a DSC and an FDF of one flash device holding one volume of erase polarity 1
with the form's lines in it.
"""

import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "edk2"))
from documented import Form, LinesError, documented  # noqa: E402,F401

# The document's faults and the layout's are reported alike.
LayoutError = LinesError

MODULE_FOLDER = "HwmPkg/HwmProvider"
PLATFORM = "HwmPlatform"
FLASH_BASE = 0xFFFC0000
FLASH_SIZE = 0x40000
BLOCK_SIZE = 0x1000
ARCHS = ("IA32",)
TOOL_CHAIN = "GCC5"
TARGET = "RELEASE"
# A build of this platform takes a second or two; one that hangs is stopped.
BUILD_SECONDS = 120

FV_ATTRIBUTES = """FvAlignment        = 16
ERASE_POLARITY     = 1
MEMORY_MAPPED      = TRUE
STICKY_WRITE       = TRUE
LOCK_CAP           = TRUE
LOCK_STATUS        = TRUE
WRITE_DISABLED_CAP = TRUE
WRITE_ENABLED_CAP  = TRUE
WRITE_STATUS       = TRUE
WRITE_LOCK_CAP     = TRUE
WRITE_LOCK_STATUS  = TRUE
READ_DISABLED_CAP  = TRUE
READ_ENABLED_CAP   = TRUE
READ_STATUS        = TRUE
READ_LOCK_CAP      = TRUE
READ_LOCK_STATUS   = TRUE
"""


# The line of the build's output that reports the failure (its next line holds the detail), and
# the last line of a Python traceback.
BUILD_ERROR = re.compile(r"\berror [0-9A-F]{4}\b")
RAISED = re.compile(r"^[A-Za-z_][\w.]*(Warning|Error|Exception): ")


def dsc_text(components, archs):
    return f"""[Defines]
  PLATFORM_NAME           = {PLATFORM}
  PLATFORM_GUID           = 3F0E6A2C-7B1D-4C55-9A8E-2D4B6C8E0F12
  PLATFORM_VERSION        = 0.1
  DSC_SPECIFICATION       = 0x00010005
  OUTPUT_DIRECTORY        = Build/{PLATFORM}
  SUPPORTED_ARCHITECTURES = {"|".join(archs)}
  BUILD_TARGETS           = {TARGET}
  SKUID_IDENTIFIER        = DEFAULT
  FLASH_DEFINITION        = {PLATFORM}/{PLATFORM}.fdf

{components}"""


def fdf_text(form):
    return (f"""[FD.{PLATFORM}]
BaseAddress   = {FLASH_BASE:#010x}
Size          = {FLASH_SIZE:#010x}
ErasePolarity = 1
BlockSize     = {BLOCK_SIZE:#x}
NumBlocks     = {FLASH_SIZE // BLOCK_SIZE:#x}

0x00000000|{FLASH_SIZE:#010x}
FV = PEIFV

[FV.PEIFV]
{FV_ATTRIBUTES}""" + "\n".join(form.volume_lines) + "\n\n" + form.after)


def lay_out(workspace, conf, module_files, inf, components, form, archs=ARCHS):
    """Writes the workspace of one form; module_files maps a file name to its bytes."""
    shutil.rmtree(workspace, ignore_errors=True)
    module = os.path.join(workspace, MODULE_FOLDER)
    platform = os.path.join(workspace, PLATFORM)
    os.makedirs(module)
    os.makedirs(platform)
    shutil.copytree(conf, os.path.join(workspace, "Conf"))
    for name, data in module_files.items():
        with open(os.path.join(module, name), "wb") as stream:
            stream.write(data)
    with open(os.path.join(module, "HwmProvider.inf"), "w") as stream:
        stream.write(inf)
    with open(os.path.join(platform, f"{PLATFORM}.dsc"), "w") as stream:
        stream.write(dsc_text(components if form.uses_inf else "", archs))
    with open(os.path.join(platform, f"{PLATFORM}.fdf"), "w") as stream:
        stream.write(fdf_text(form))


def build(workspace, packages_path, archs=ARCHS):
    """Runs EDK II's build in the workspace; returns the flash device's bytes or raises
    LayoutError with the build's first error line."""
    environment = dict(os.environ, WORKSPACE=workspace, CONF_PATH=os.path.join(workspace, "Conf"),
                       PACKAGES_PATH=f"{workspace}:{packages_path}")
    log = os.path.join(workspace, "build.log")
    command = ["build", "-p", f"{PLATFORM}/{PLATFORM}.dsc",
               *(option for arch in archs for option in ("-a", arch)),
               "-t", TOOL_CHAIN, "-b", TARGET, "-n", "1"]
    try:
        with open(log, "w") as stream:
            result = subprocess.run(command, cwd=workspace, env=environment, stdout=stream,
                                    stderr=subprocess.STDOUT, timeout=BUILD_SECONDS)
    except subprocess.TimeoutExpired:
        raise LayoutError(f"build did not end within {BUILD_SECONDS} s (see {log})") from None
    except OSError as error:
        raise LayoutError(f"build cannot be run: {error.strerror}") from None
    if result.returncode:
        with open(log) as stream:
            lines = [line.strip() for line in stream.read().splitlines()
                     if line.strip() and line.strip() != "- Failed -"
                     and not line.startswith("Build end time")]
        # A parser's exception (whose traceback the build prints as an unknown fatal error)
        # says more than the build's own error line.
        raised = [line for line in lines if RAISED.match(line)]
        first = next((i for i, line in enumerate(lines) if BUILD_ERROR.search(line)), None)
        if raised:
            detail = raised[-1]
        elif first is not None:
            detail = " ".join(lines[first:first + 2])
        else:
            detail = lines[-1] if lines else "no output"
        raise LayoutError(f"build failed: {detail} (see {log})")
    device = os.path.join(workspace, "Build", PLATFORM, f"{TARGET}_{TOOL_CHAIN}", "FV",
                          f"{PLATFORM.upper()}.fd")
    try:
        with open(device, "rb") as stream:
            return stream.read()
    except OSError as error:
        raise LayoutError(f"the build wrote no flash device {device}: {error.strerror}") from None
