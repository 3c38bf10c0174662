// Register and timing primitives: byte port I/O, byte loads and stores at
// register addresses, range-checked sized window access and TSC waits. Every
// hardware access of the provider goes through these.
#ifndef HWM_PRIMITIVES_H_
#define HWM_PRIMITIVES_H_

#include "HwmBackend.h"
#include "HwmBase.h"

#define HWM_WIDTH_8 0
#define HWM_WIDTH_16 1
#define HWM_WIDTH_32 2
#define HWM_WIDTH_64 3

#define HWM_PORT_WINDOW_BASE 0xFC010000u
#define HWM_MMIO_WINDOW_BASE 0xFC000000u
#define HWM_TSC_DEFAULT_CRYSTAL_HZ 24000000u

UINT8 PortReadByte(UINT16 Port);
VOID PortWriteByte(UINT16 Port, UINT8 Value);

UINT8 MmioReadByte(UINT32 Address);
VOID MmioWriteByte(UINT32 Address, UINT8 Value);

// Only the low 2 bits of Width count. An access reaching past 0xFFFFFFFF, and
// the 8-byte width, are refused with EFI_INVALID_PARAMETER and touch nothing.
EFI_STATUS MmioReadSized(UINT32 Width, UINT64 Address, VOID *Buffer);
EFI_STATUS MmioWriteSized(UINT32 Width, UINT64 Address, VOID *Buffer);

// The CPUID leaf that reports the TSC's ratio to the core crystal.
#define HWM_CPUID_TSC_LEAF 0x15

// The TSC frequency in Hz that CPUID leaf HWM_CPUID_TSC_LEAF reports (Registers as the leaf
// returned them, or as the CPU reports them now); 0 when it gives no ratio.
UINT64 TscFrequencyFromLeaf15(CONST HWM_CPUID_REGISTERS *Registers);
UINT64 TscFrequencyFromCpuid(VOID);
UINT64 TscWaitTicks(UINT64 Ticks);

// Ticks of a wait of Microseconds at the frequency CPUID reports now.
UINT64 TscTicksForMicroseconds(UINT32 Microseconds);

#endif  // HWM_PRIMITIVES_H_
