// The process an image runs in. hwmsim splits in two before any step: the
// child runs the command (the device models and the image together), its
// standard output and standard error sent to the parent over one pipe; the
// parent copies them out and turns the child's end into hwmsim's exit
// status. Before the image's first instruction the child installs a seccomp
// filter that lets through only the system calls its own code still needs
// (writing to the files it opened, memory without a file behind it, its
// signals and timer, the TSC and CPUID switches, exit), so that nothing the
// image writes in its own process, the user dispatch selector included,
// lets it reach the system. The child's address space is bounded by
// RLIMIT_AS, and its processor time by RLIMIT_CPU, set before the image's
// first instruction from the number of steps its command runs: a bound that
// nothing the image does in its process lifts, as the watchdog in the trap
// handler is not (the image can disarm it with the calls the host's own
// code needs, or forge the progress it counts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace hwmsim {

class Confinement {
 public:
  // The child's address space: above the 1 GB that a run within the
  // documented bounds takes, with room for the image arena and the stacks.
  static constexpr unsigned long kAddressSpaceBytes = 2ul << 30;

  // The child's processor time: kStartSeconds for reading the command's
  // input and starting, and for each step its bound of
  // Board::kMaxStepAccesses traced accesses at kTrapMicroseconds each (a
  // trapped access takes about 11 µs on the machine the figures in
  // image/README.md come from; the provider's own code between two accesses
  // and the host's formatting of the records add well under 1 µs).
  static constexpr uint64_t kStartSeconds = 60;
  static constexpr uint64_t kTrapMicroseconds = 50;
  // Lowers the bound to its whole number of seconds (at least 1); it never
  // raises it. For tests, and for a caller that wants a hostile image ended
  // sooner.
  static constexpr const char *kCpuSecondsVariable = "HWMSIM_IMAGE_CPU_SECONDS";

  // The processor-time bound of a command of `steps` steps, in seconds.
  static uint64_t cpu_seconds(std::size_t steps);

  // Whether this kernel installs the filter: tried in a child of its own.
  // An ImageError when it does not.
  static void check_available();

  // Splits this process in two. In the child it returns nullopt, with `out`
  // and `err` going to the parent. In the parent it returns the exit status
  // once the child has ended, everything the child wrote copied to `out`
  // and `err`; a child that died by a signal, refused a system call, used
  // up its address space (an allocation it could not make) or ended before
  // its command was done has one line on `err` naming the call it was in,
  // and status 6 (3 for the watchdog and for RLIMIT_CPU). Only the first
  // call splits; later ones return nullopt. A kCpuSecondsVariable that is
  // no whole number of seconds from 1 up is an ImageError, before the split.
  static std::optional<int> split(std::ostream &out, std::ostream &err);

  // In the child, before the command's first step: sets RLIMIT_CPU (soft
  // and hard) to cpu_seconds(steps), or lower where kCpuSecondsVariable or
  // the caller's own limit says so. Only the first call counts. Outside a
  // child of split(), nothing.
  static void plan_steps(std::size_t steps);

  // In the child, before an image's first instruction: installs the filter
  // (once; a std::logic_error if no steps were planned, as the process would
  // have no processor-time bound) and names the call about to run ("load",
  // "read 14") for the parent's line. Outside a child of split(), nothing.
  static void before_call(const std::string &name);
};

}  // namespace hwmsim
