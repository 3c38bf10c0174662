// Hand-made hostile images, each the built image with the code of its entry
// point replaced, run by this build's hwmsim on the engine it has: the
// native engine in a 32-bit build, the emulated one in a 64-bit build. The
// table is the same for both, so each refusal ends with the same exit status
// and a message of the same kind on either engine: the fault, and where it
// lies in the image.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FirmwareImage.h"
#include "PatchedImage.h"
#include "hw/HwmPrimitives.h"

namespace {

using hwmsim::test::Bytes;

Bytes then(Bytes code, const Bytes &more) {
  code.insert(code.end(), more.begin(), more.end());
  return code;
}

Bytes word(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class HostileImage : public testing::Test {
 protected:
  void SetUp() override {
    image_ = hwmsim::test::file_bytes(HWM_TEST_IMAGE);
    entry_ = hwmsim::test::entry_rva(image_);
  }

  Bytes at_entry(const Bytes &code) const { return hwmsim::test::with_entry_code(image_, code); }

  std::string rva(uint32_t offset) const {
    char text[16];
    std::snprintf(text, sizeof text, "rva 0x%08x", entry_ + offset);
    return text;
  }

  // Runs `hwmsim --image` on `image` (the built map beside it), `read 14`,
  // with a processor-time bound of `seconds` (by default one that ends a
  // call the watchdog misses).
  Result run(const Bytes &image, unsigned seconds = 10) const {
    std::string stem =
        testing::TempDir() + "hostile-" + std::to_string(getpid()) + "-" + std::to_string(runs_++);
    std::ofstream(stem + ".efi", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()),
               static_cast<std::streamsize>(image.size()));
    std::filesystem::copy_file(hwmsim::FirmwareImage::map_beside(HWM_TEST_IMAGE), stem + ".map",
                               std::filesystem::copy_options::overwrite_existing);
    std::string command = "HWMSIM_IMAGE_CPU_SECONDS=" + std::to_string(seconds) + " \"" +
                          HWM_TEST_HWMSIM + "\" --image \"" + stem + ".efi\" read 14 >\"" + stem +
                          ".out\" 2>\"" + stem + ".err\"";
    Result result;
    int status = std::system(command.c_str());
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Bytes out = hwmsim::test::file_bytes(stem + ".out");
    Bytes err = hwmsim::test::file_bytes(stem + ".err");
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    for (const char *suffix : {".efi", ".map", ".out", ".err"}) {
      std::filesystem::remove(stem + suffix);
    }
    return result;
  }

  Bytes image_;
  uint32_t entry_ = 0;
  mutable unsigned runs_ = 0;
};

const Bytes kInt3 = {0xCC};
const Bytes kEndlessLoop = {0xEB, 0xFE};
const Bytes kReturn = {0xC3};
// mov eax, value; mov %eax, %sreg (8E with the register's ModRM byte)
Bytes load_segment(uint8_t modrm, uint32_t value) {
  return then({0xB8}, then(word(value), {0x8E, modrm}));
}
constexpr uint8_t kDs = 0xD8;
constexpr uint8_t kFs = 0xE0;
constexpr uint8_t kGs = 0xE8;
// pushf; or dword [esp], 0x40000 (AC); popf
const Bytes kSetAlignmentCheck = {0x9C, 0x81, 0x0C, 0x24, 0, 0, 4, 0, 0x9D};
// Calls InstallPpi through the PEI services that the entry point was given:
// mov eax, [esp+8]; mov eax, [eax]; mov eax, [eax+0x18]; call eax.
const Bytes kCallInstallPpi = {0x8B, 0x44, 0x24, 0x08, 0x8B, 0x00, 0x8B, 0x40, 0x18, 0xFF, 0xD0};
// mov edi, the MMIO window (5 bytes)
const Bytes kEdiAtTheWindow = then({0xBF}, word(HWM_MMIO_WINDOW_BASE));
// call $+5; pop eax: EAX holds the image address of offset 5.
const Bytes kWhereAmI = {0xE8, 0, 0, 0, 0, 0x58};

TEST_F(HostileImage, EveryRefusalHasTheSameStatusOnEitherEngine) {
  struct Case {
    const char *name;
    Bytes code;
    int status;
    std::string message;
    // What the emulated engine says besides, where it names the fault more
    // closely than the native engine.
    std::string emulated = {};
  };
  const std::string memory_fault = "a memory fault at image ";
  const std::string not_emulated = "an instruction the image runner does not emulate";
  const std::vector<Case> cases = {
      // mov eax, 1; xor ebx, ebx; int 0x80
      {"int 0x80",
       {0xB8, 1, 0, 0, 0, 0x31, 0xDB, 0xCD, 0x80},
       6,
       "a system call at image " + rva(7)},
      // Each processor has one fast entry in 32-bit code, the other is an
      // invalid instruction there; either way, the loop after it never runs.
      {"syscall", then({0x0F, 0x05}, kEndlessLoop), 6, "the image faulted: a"},
      {"sysenter", then({0x0F, 0x34}, kEndlessLoop), 6, "the image faulted: a"},
      {"int 0x21", {0xCD, 0x21}, 6, memory_fault + rva(0)},
      {"divide", {0x31, 0xC9, 0xF7, 0xF1}, 6, "a divide error at image " + rva(2)},
      {"breakpoint", kInt3, 6, "a breakpoint (int3) at image " + rva(0)},
      {"invalid opcode", {0x0F, 0xFF}, 6, "an invalid instruction at image " + rva(0)},
      {"hlt", {0xF4}, 6, memory_fault + rva(0)},
      {"cli", {0xFA}, 6, memory_fault + rva(0)},
      {"sti", {0xFB}, 6, memory_fault + rva(0)},
      // mov eax, cr0
      {"privileged move", {0x0F, 0x20, 0xC0}, 6, memory_fault + rva(0)},
      // in eax, dx; out dx, ax; in al, dx behind a prefix; rep insb
      {"port input of 4 bytes", {0xED}, 6, memory_fault + rva(0)},
      {"port output of 2 bytes", {0x66, 0xEF}, 6, memory_fault + rva(0)},
      {"prefixed port input", {0x3E, 0xEC}, 6, memory_fault + rva(0)},
      {"string port input", then(kEdiAtTheWindow, {0xF3, 0x6C}), 6, memory_fault + rva(5)},
      {"rdtsc behind a prefix", {0x66, 0x0F, 0x31}, 6, memory_fault + rva(0)},
      {"rdtscp", {0x0F, 0x01, 0xF9}, 6, memory_fault + rva(0)},
      // jmp far 0x0008:0, a code segment the image may not use
      {"far jump", {0xEA, 0, 0, 0, 0, 0x08, 0}, 6, memory_fault + rva(0)},
      {"jump to 0", {0x31, 0xC0, 0xFF, 0xE0}, 6, "a memory fault at 0x00000000, outside the image"},
      // mov eax, -1; jmp eax
      {"jump to the last byte",
       {0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE0},
       6,
       "at 0xffffffff, outside the image"},
      {"store outside the windows", {0x31, 0xC0, 0x89, 0x00}, 6, memory_fault + rva(2)},
      // mov eax, [0xf0000000], far from anything either engine maps
      {"load far outside the windows", then({0x8B, 0x05}, word(0xF0000000)), 6,
       memory_fault + rva(0) +
           ", fault address 0xf0000000: a memory access outside the two windows"},
      // mov [eax], eax with EAX in the image's code
      {"write to code", then(kWhereAmI, {0x89, 0x00}), 6, memory_fault + rva(6),
       "a write to memory that is not writable (the image's code or read-only data)"},
      // add eax, 0x2000 (into the read-only data); jmp eax
      {"code outside the executable sections",
       then(kWhereAmI, then({0x05}, then(word(0x2000), {0xFF, 0xE0}))), 6,
       memory_fault + rva(5 + 0x2000)},
      // movzx eax, byte [edi]; rep stosb; movsb; or [edi], al with EDI at the window
      {"zero-extending load from a window", then(kEdiAtTheWindow, {0x0F, 0xB6, 0x07}), 6,
       memory_fault + rva(5) + ", fault address 0xfc000000: " + not_emulated},
      {"string store to a window", then(kEdiAtTheWindow, {0xB9, 4, 0, 0, 0, 0xF3, 0xAA}), 6,
       memory_fault + rva(10) + ", fault address 0xfc000000: " + not_emulated},
      {"arithmetic on a window", then(kEdiAtTheWindow, {0x08, 0x07}), 6,
       memory_fault + rva(5) + ", fault address 0xfc000000: " + not_emulated},
      {"endless loop", kEndlessLoop, 3, "made no trapped access in 1 s of processor time"},
      {"%gs 0, return", then(load_segment(kGs, 0), kReturn), 6,
       "it returned with %gs 0x0000, the host's 0x00"},
      {"%gs 0x2b, return", then(load_segment(kGs, 0x2B), kReturn), 6,
       "it returned with %gs 0x002b, the host's 0x00"},
      {"%fs 0x2b, return", then(load_segment(kFs, 0x2B), kReturn), 6,
       "it returned with %fs 0x002b, the host's 0x0000"},
      {"%gs 0, breakpoint", then(load_segment(kGs, 0), kInt3), 6,
       "a breakpoint (int3) at image " + rva(7)},
      {"%gs 0, host entry", then(load_segment(kGs, 0), kCallInstallPpi), 6,
       "it called the host with %gs 0x0000, the host's 0x00"},
      {"%ds 0, return", then(load_segment(kDs, 0), kReturn), 6, "the image faulted: "},
      {"alignment check, return", then(kSetAlignmentCheck, kReturn), 6,
       "it returned with the alignment check flag (AC) set"},
      {"alignment check, host entry", then(kSetAlignmentCheck, kCallInstallPpi), 6,
       "it called the host with the alignment check flag (AC) set"},
  };
  for (const Case &c : cases) {
    Result result = run(at_entry(c.code));
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << c.name << ": " << result.err;
    EXPECT_EQ(result.err.rfind("hwmsim: load: ", 0), 0u) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
#ifdef HWM_EMULATED_ENGINE
    EXPECT_NE(result.err.find(c.emulated), std::string::npos) << c.name << ": " << result.err;
#endif
  }
}

// A call that keeps making trapped accesses is no runaway for the watchdog,
// and a slow one stays below the step's bound of traced accesses: the
// command's processor-time bound ends it, status 3.
TEST_F(HostileImage, ACallThatKeepsMakingAccessesEndsAtTheProcessorTimeBound) {
  // in al, 0x80; mov ecx, 5000; dec ecx; jnz -3; jmp to the start
  Bytes code = {0xE4, 0x80, 0xB9, 0x88, 0x13, 0, 0, 0x49, 0x75, 0xFD, 0xEB, 0xF4};
  Result result = run(at_entry(code), 1);
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(result.err.rfind("hwmsim: load: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("processor time"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("made no trapped access"), std::string::npos) << result.err;
}

}  // namespace
