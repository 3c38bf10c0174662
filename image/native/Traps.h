// Trap and emulate. While a call into the image runs, its port I/O faults
// (this process has no I/O permission), RDTSC faults (PR_TSC_SIGSEGV), its
// loads and stores in the two memory windows fault (they are mapped without
// access), and CPUID faults (CPUID faulting) or meets an undefined
// instruction patched over it. The signal handler, on a stack of its own,
// serves each from the active board, which traces it as in a host build,
// and steps over the instruction; then it runs what follows itself while
// that is of the interpreter's subset or traps in turn (Interpreter.h), so
// a wait loop costs one signal, not one for every TSC read. Real hardware
// is never touched. Any other
// fault of the call (a system call stopped by syscall user dispatch or
// refused by the seccomp filter, a divide error, a breakpoint, a single-step
// trap, an invalid instruction, a stray access) and a watchdog on processor
// time that passes without a trapped access leave the call through its
// escape point with a one-line description. The handler enters with the
// host's %fs and %gs and EFLAGS put back, whatever the image left there.
#pragma once

#include <setjmp.h>
#include <signal.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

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

// How a call left through its escape point (sigsetjmp's value); the board's
// runaway wait uses 1.
enum class Escape { fault = 2, watchdog = 3 };

class Traps {
 public:
  // Processor time the image's own code may run without a trapped access
  // (between once and twice this): a call making accesses runs as long as
  // the board's bounds let it, as in the host build.
  static constexpr int kWatchdogSeconds = 1;
  // The memory windows.
  static constexpr std::size_t kWindowCount = 2;
  // The signals a call into the image can raise: the traps, the faults it
  // may commit, a system call stopped by syscall user dispatch or refused by
  // the seccomp filter, and the watchdog. The only ones whose handling the
  // confined process may change once an image has run.
  static constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGBUS, SIGSYS, SIGVTALRM};
  static constexpr std::size_t kHandledSignals = std::size(kSignals);

  // Reserves both windows (HWM_MMIO_WINDOW_BASE and HWM_PORT_WINDOW_BASE,
  // kWindowBytes each) without access, and the signal stack.
  Traps();
  ~Traps();
  Traps(const Traps &) = delete;
  Traps &operator=(const Traps &) = delete;

  // Whether this processor and kernel let CPUID fault in user mode.
  static bool cpuid_faulting_available();

  // What the last escape was: "divide error at image rva 0x00000123 ...".
  static const char *escape_message();

  // Ends the call that runs, through its escape point, as a fault that
  // `message` describes. Only while a call is armed.
  [[noreturn]] static void fail(const std::string &message);

  // The traps of one call into `image` on `image_stack`, armed for its lifetime.
  // On the patched path `cpuid_address` is the patched instruction. A fault
  // or the watchdog jumps to `escape` with an Escape value.
  class Armed {
   public:
    Armed(Traps &traps, const MappedImage &image, AddressRange image_stack, CpuidPath path,
          uint32_t cpuid_address, sigjmp_buf *escape);
    ~Armed();
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;

    // While the host's own code runs in the middle of the call, RDTSC and
    // CPUID work as usual: the process's clock reads the TSC.
    void host_running(bool running);

   private:
    CpuidPath path_;
    Traps &traps_;
    stack_t old_stack_{};
    struct sigaction old_actions_[kHandledSignals] {};
  };

 private:
  void unmap_windows();

  void *windows_[kWindowCount] = {};
  void *signal_stack_ = nullptr;
  timer_t watchdog_{};
};

}  // namespace hwmsim
