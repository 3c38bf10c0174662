// The instruction-level backend of host builds: every port and memory access,
// CPUID, RDTSC and PAUSE goes to the active simulated board.
#include <cstdio>
#include <cstdlib>

#include "Board.h"
#include "hw/HwmBackend.h"

namespace {

// Looked up again for each access, so a change of the active board takes effect at once. The entry
// points below have no way to report an error to the provider, hence the abort.
hwmsim::Board &board() {
  hwmsim::Board *active = hwmsim::Board::active();
  if (active == nullptr) {
    std::fputs("hwmsim: the provider touched the hardware with no active board\n", stderr);
    std::abort();
  }
  return *active;
}

}  // namespace

UINT8 HwmIoIn8(UINT16 Port) { return board().in8(Port); }

VOID HwmIoOut8(UINT16 Port, UINT8 Value) { board().out8(Port, Value); }

// The second argument of load and store is the width in bytes. Narrow loads cut the result to
// their own width.
UINT8 HwmMemLoad8(UINT32 Address) { return static_cast<UINT8>(board().load(Address, 1)); }

UINT16 HwmMemLoad16(UINT32 Address) { return static_cast<UINT16>(board().load(Address, 2)); }

UINT32 HwmMemLoad32(UINT32 Address) { return board().load(Address, 4); }

VOID HwmMemStore8(UINT32 Address, UINT8 Value) { board().store(Address, 1, Value); }

VOID HwmMemStore16(UINT32 Address, UINT16 Value) { board().store(Address, 2, Value); }

VOID HwmMemStore32(UINT32 Address, UINT32 Value) { board().store(Address, 4, Value); }

// The board fills the array in the order EAX, EBX, ECX, EDX; copying by name avoids depending on
// the structure's layout.
VOID HwmCpuid(UINT32 Leaf, HWM_CPUID_REGISTERS *Registers) {
  uint32_t out[4];
  board().cpuid(Leaf, out);
  Registers->Eax = out[0];
  Registers->Ebx = out[1];
  Registers->Ecx = out[2];
  Registers->Edx = out[3];
}

UINT64 HwmReadTsc(VOID) { return board().rdtsc(); }

VOID HwmCpuPause(VOID) { board().pause(); }
