// Scanning the executable sections for the sites the emulated engine hooks.
#include "CodeSites.h"

#include <algorithm>
#include <iterator>

namespace hwmsim {

namespace {

// The legacy prefixes: segment overrides, operand and address size, lock,
// repeat. An instruction is at most 15 bytes, so at most 14 of them.
constexpr uint8_t kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};
constexpr unsigned kMostPrefixes = 14;

// The byte port accesses the board serves, through the emulator's own I/O
// hooks, when they carry no prefix.
constexpr uint8_t kServedPortForms[] = {0xE4, 0xE6, 0xEC, 0xEE};
// All port I/O: in and out with an immediate port or DX, and the string forms.
constexpr uint8_t kPortForms[] = {0xE4, 0xE5, 0xE6, 0xE7, 0xEC, 0xED,
                                  0xEE, 0xEF, 0x6C, 0x6D, 0x6E, 0x6F};

constexpr const char *kNotEmulated = "an instruction the image runner does not emulate";

bool is_prefix(uint8_t byte) { return std::ranges::find(kPrefixes, byte) != std::end(kPrefixes); }

bool one_of(uint8_t byte, const auto &set) { return std::ranges::find(set, byte) != std::end(set); }

// What an instruction starting at `code` (with `available` bytes) is, if it
// is a site.
bool classify(const uint8_t *code, size_t available, CodeSite &site) {
  unsigned prefixes = 0;
  while (prefixes < available && prefixes < kMostPrefixes && is_prefix(code[prefixes])) {
    prefixes++;
  }
  if (prefixes == available) {
    return false;
  }
  const uint8_t *opcode = code + prefixes;
  size_t left = available - prefixes;
  if (one_of(opcode[0], kPortForms)) {
    if (prefixes == 0 && one_of(opcode[0], kServedPortForms)) {
      return false;
    }
    site.kind = CodeSite::Kind::refused;
    site.why =
        "a port access other than a byte in or out (in al / out al, through dx or an "
        "immediate port)";
    return true;
  }
  if (opcode[0] == 0xFA || opcode[0] == 0xFB) {
    site.kind = CodeSite::Kind::refused;
    site.why =
        opcode[0] == 0xFA ? "a privileged instruction (cli)" : "a privileged instruction (sti)";
    return true;
  }
  if (opcode[0] != 0x0F || left < 2) {
    return false;
  }
  if (opcode[1] == 0x05 || opcode[1] == 0x34) {
    site.kind = CodeSite::Kind::refused;
    site.what = "a system call through the fast entry (syscall or sysenter)";
    return true;
  }
  bool rdtsc = opcode[1] == 0x31;
  bool rdtscp = left >= 3 && opcode[1] == 0x01 && opcode[2] == 0xF9;
  if (!rdtsc && !rdtscp) {
    return false;
  }
  if (prefixes != 0 || rdtscp) {
    site.kind = CodeSite::Kind::refused;
    site.why = rdtscp ? kNotEmulated : "a TSC read behind a prefix";
    return true;
  }
  site.kind = CodeSite::Kind::rdtsc;
  return true;
}

}  // namespace

std::vector<CodeSite> find_code_sites(const PeImage &image) {
  std::vector<CodeSite> sites;
  const std::vector<uint8_t> &layout = image.layout();
  for (const PeSection &section : image.sections()) {
    if (!section.executable()) {
      continue;
    }
    uint32_t end = std::min<uint32_t>(section.rva + section.memory_size(), image.size_of_image());
    for (uint32_t rva = section.rva; rva < end; rva++) {
      CodeSite site;
      site.rva = rva;
      if (classify(layout.data() + rva, end - rva, site)) {
        sites.push_back(site);
      }
    }
  }
  return sites;
}

}  // namespace hwmsim
