// 64-bit arithmetic helpers. The IA32 image links no compiler runtime, so the
// provider divides 64-bit numbers only through this helper.
#ifndef HWM_MATH_H_
#define HWM_MATH_H_

#include "HwmBase.h"

// Dividend / Divisor, truncating; Divisor must not be 0.
UINT64 HwmDivU64x32(UINT64 Dividend, UINT32 Divisor);

#endif  // HWM_MATH_H_
