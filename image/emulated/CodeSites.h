// The places in an image's executable sections where an instruction that
// the emulator would run differently from the processor could start: RDTSC,
// which must read the board's counter, and the instructions the native
// engine refuses that the emulated processor would run (RDTSCP, which the
// native engine does not emulate, cli and sti, port I/O other than the byte
// forms the board serves, the fast system call entries, a TSC read behind
// a prefix). Every byte offset is tried as the
// start of an instruction, so whatever the image executes at a site is
// found whichever way its code is decoded; the sections cannot change (no
// page is both writable and executable), so the list holds for the life of
// a copy.
#pragma once

#include <cstdint>
#include <vector>

#include "PeImage.h"

namespace hwmsim {

struct CodeSite {
  enum class Kind { rdtsc, refused };
  uint32_t rva = 0;
  Kind kind = Kind::rdtsc;
  // For a refused site, the fault as the native engine names it, and why.
  const char *what = "a memory fault";
  const char *why = nullptr;
};

std::vector<CodeSite> find_code_sites(const PeImage &image);

}  // namespace hwmsim
