// The backend of the firmware image: each operation is the one x86
// instruction of its width. Built for IA32 only. Port I/O and the TSC read are
// never inlined, so that the image's hardware instructions stay in these
// functions; the memory moves may be, where that is smaller.
#include "../HwmBackend.h"

#if !defined(__i386__)
#error "the x86 instruction backend is for the IA32 image"
#endif

__attribute__((noinline)) UINT8 HwmIoIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

__attribute__((noinline)) VOID HwmIoOut8(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

UINT8 HwmMemLoad8(UINT32 Address) {
  UINT8 Value;
  __asm__ volatile("movb (%1), %0" : "=q"(Value) : "r"(Address) : "memory");
  return Value;
}

UINT16 HwmMemLoad16(UINT32 Address) {
  UINT16 Value;
  __asm__ volatile("movw (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

UINT32 HwmMemLoad32(UINT32 Address) {
  UINT32 Value;
  __asm__ volatile("movl (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

VOID HwmMemStore8(UINT32 Address, UINT8 Value) {
  __asm__ volatile("movb %0, (%1)" : : "q"(Value), "r"(Address) : "memory");
}

VOID HwmMemStore16(UINT32 Address, UINT16 Value) {
  __asm__ volatile("movw %0, (%1)" : : "r"(Value), "r"(Address) : "memory");
}

VOID HwmMemStore32(UINT32 Address, UINT32 Value) {
  __asm__ volatile("movl %0, (%1)" : : "r"(Value), "r"(Address) : "memory");
}

// The global label marks the image's only CPUID instruction, so that a
// loader running the image elsewhere can find it in the link map.
__attribute__((noinline)) VOID HwmCpuid(UINT32 Leaf, HWM_CPUID_REGISTERS *Registers) {
  UINT32 Eax, Ebx, Ecx, Edx;
  __asm__ volatile(
      ".globl _HwmCpuidInstruction\n"
      "_HwmCpuidInstruction:\n\t"
      "cpuid"
      : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx)
      : "a"(Leaf), "c"(0)
      : "memory");
  Registers->Eax = Eax;
  Registers->Ebx = Ebx;
  Registers->Ecx = Ecx;
  Registers->Edx = Edx;
}

__attribute__((noinline)) UINT64 HwmReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ volatile("rdtsc" : "=a"(Low), "=d"(High) : : "memory");
  return ((UINT64)High << 32) | Low;
}

VOID HwmCpuPause(VOID) { __asm__ volatile("pause" : : : "memory"); }
