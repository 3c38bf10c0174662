// The instruction-level backend under the hardware primitives. The firmware
// image implements it with the x86 instructions themselves (X86Backend.cpp);
// host builds implement it on the simulated platform. Each call is exactly one
// access of the stated width.
#ifndef HWM_BACKEND_H_
#define HWM_BACKEND_H_

#include "HwmBase.h"

UINT8 HwmIoIn8(UINT16 Port);
VOID HwmIoOut8(UINT16 Port, UINT8 Value);

UINT8 HwmMemLoad8(UINT32 Address);
UINT16 HwmMemLoad16(UINT32 Address);
UINT32 HwmMemLoad32(UINT32 Address);
VOID HwmMemStore8(UINT32 Address, UINT8 Value);
VOID HwmMemStore16(UINT32 Address, UINT16 Value);
VOID HwmMemStore32(UINT32 Address, UINT32 Value);

typedef struct {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
} HWM_CPUID_REGISTERS;

VOID HwmCpuid(UINT32 Leaf, HWM_CPUID_REGISTERS *Registers);
UINT64 HwmReadTsc(VOID);
VOID HwmCpuPause(VOID);

#endif  // HWM_BACKEND_H_
