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
// RLIMIT_AS.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace hwmsim {

class Confinement {
 public:
  // The child's address space: above the 1 GB that a run within the
  // documented bounds takes, with room for the image arena and the stacks.
  static constexpr unsigned long kAddressSpaceBytes = 2ul << 30;

  // Whether this kernel installs the filter: tried in a child of its own.
  // An ImageError when it does not.
  static void check_available();

  // Splits this process in two. In the child it returns nullopt, with `out`
  // and `err` going to the parent. In the parent it returns the exit status
  // once the child has ended, everything the child wrote copied to `out`
  // and `err`; a child that died by a signal, refused a system call, used
  // up its address space (an allocation it could not make) or ended before
  // its command was done has one line on `err` naming the call it was in,
  // and status 6 (3 for the processor-time watchdog). Only the first call
  // splits; later ones return nullopt.
  static std::optional<int> split(std::ostream &out, std::ostream &err);

  // In the child, before an image's first instruction: installs the filter
  // (once) and names the call about to run ("load", "read 14") for the
  // parent's line. Outside a child of split(), nothing.
  static void before_call(const std::string &name);
};

}  // namespace hwmsim
