// 64-by-32-bit division in two 32-bit divisions: the high half first, then the
// remainder with the low half. On IA32 the second is one `div` of EDX:EAX, which
// cannot overflow since the remainder is below the divisor; so no compiler
// runtime division routine is needed.
#include "HwmMath.h"

UINT64 HwmDivU64x32(UINT64 Dividend, UINT32 Divisor) {
  UINT32 High = (UINT32)(Dividend >> 32);
  UINT32 Remainder = High % Divisor;
  UINT32 Low = (UINT32)Dividend;
#if defined(__i386__)
  __asm__("divl %2" : "+a"(Low), "+d"(Remainder) : "rm"(Divisor) : "cc");
#else
  Low = (UINT32)((((UINT64)Remainder << 32) | Low) / Divisor);
#endif
  return ((UINT64)(High / Divisor) << 32) | Low;
}
