// 64-by-32-bit division by shift and subtract: only 32-bit-safe operations, so
// that no compiler runtime division routine is needed on IA32.
#include "HwmMath.h"

UINT64 HwmDivU64x32(UINT64 Dividend, UINT32 Divisor) {
  UINT64 Quotient = 0;
  UINT64 Remainder = 0;
  for (INT32 Bit = 63; Bit >= 0; Bit--) {
    Remainder = (Remainder << 1) | ((Dividend >> Bit) & 1);
    if (Remainder >= Divisor) {
      Remainder -= Divisor;
      Quotient |= 1ULL << Bit;
    }
  }
  return Quotient;
}
