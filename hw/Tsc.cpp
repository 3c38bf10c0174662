// TSC frequency from CPUID leaf 0x15, and busy waits timed by the TSC.
#include "HwmBackend.h"
#include "HwmMath.h"
#include "HwmPrimitives.h"

// Turns the CPUID clock ratio into a TSC frequency and microseconds into ticks for a polling wait;
// a zero ratio term yields frequency 0, hence zero ticks.
UINT64 TscFrequencyFromLeaf15(CONST HWM_CPUID_REGISTERS *Registers) {
  UINT32 Denominator = Registers->Eax;
  UINT32 Numerator = Registers->Ebx;
  if (Denominator == 0 || Numerator == 0) {
    return 0;
  }
  UINT32 Crystal = Registers->Ecx != 0 ? Registers->Ecx : HWM_TSC_DEFAULT_CRYSTAL_HZ;
  // Half the denominator rounds to nearest: 25000000 * 2 / 3 gives 50000001 / 3 = 16666667.
  UINT64 Scaled = (UINT64)Crystal * Numerator + Denominator / 2;
  return HwmDivU64x32(Scaled, Denominator);
}

UINT64 TscFrequencyFromCpuid(VOID) {
  HWM_CPUID_REGISTERS Registers;
  HwmCpuid(HWM_CPUID_TSC_LEAF, &Registers);
  return TscFrequencyFromLeaf15(&Registers);
}

UINT64 TscWaitTicks(UINT64 Ticks) {
  UINT64 End = HwmReadTsc() + Ticks;
  for (;;) {
    UINT64 Now = HwmReadTsc();
    if (Now > End) {
      return Now;
    }
    HwmCpuPause();
  }
}

UINT64 TscTicksForMicroseconds(UINT32 Microseconds) {
  // Multiplying first keeps sub-megahertz precision; the quotient is a tick count.
  return HwmDivU64x32(TscFrequencyFromCpuid() * Microseconds, 1000000);
}
