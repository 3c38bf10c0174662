// Trap and emulate. While a call into the image runs, its port I/O faults
// (this process has no I/O permission), RDTSC faults (PR_TSC_SIGSEGV), its
// loads and stores in the two memory windows fault (they are mapped without
// access), and CPUID faults (CPUID faulting) or meets an undefined
// instruction patched over it. The signal handler, on a stack of its own,
// serves each from the active board, which traces it as in a host build,
// and steps over the instruction. Real hardware is never touched.
#pragma once

#include <signal.h>

#include <cstdint>

#include "MappedImage.h"

namespace hwmsim {

enum class CpuidPath {
  // CPUID itself faults.
  faulting,
  // The image's CPUID instruction is replaced by UD2 in the loaded copy.
  patched,
};

// UD2: what the patched path puts over the image's CPUID instruction.
inline constexpr uint8_t kCpuidPatch[2] = {0x0F, 0x0B};

class Traps {
 public:
  // Reserves both windows, 0xFC000000 to 0xFC01FFFF, without access, and the
  // signal stack.
  Traps();
  ~Traps();
  Traps(const Traps &) = delete;
  Traps &operator=(const Traps &) = delete;

  // Whether this processor and kernel let CPUID fault in user mode.
  static bool cpuid_faulting_available();

  // The traps of one call into `image`, armed for its lifetime. On the
  // patched path `cpuid_address` is the patched instruction.
  class Armed {
   public:
    Armed(Traps &traps, const MappedImage &image, CpuidPath path, uint32_t cpuid_address);
    ~Armed();
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;

    // While the host's own code runs in the middle of the call, RDTSC and
    // CPUID work as usual: the process's clock reads the TSC.
    void host_running(bool running);

   private:
    CpuidPath path_;
    stack_t old_stack_{};
    struct sigaction old_segv_ {};
    struct sigaction old_ill_ {};
  };

 private:
  void *windows_ = nullptr;
  void *signal_stack_ = nullptr;
};

}  // namespace hwmsim
