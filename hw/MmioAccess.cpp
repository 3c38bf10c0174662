// Byte loads and stores at register addresses, and the range-checked sized
// window accessors.
#include "HwmBackend.h"
#include "HwmPrimitives.h"

UINT8 MmioReadByte(UINT32 Address) { return HwmMemLoad8(Address); }

VOID MmioWriteByte(UINT32 Address, UINT8 Value) { HwmMemStore8(Address, Value); }

// Width code of an accepted sized access, or -1. The end address (Address plus
// the size, taken exactly) must not exceed 0xFFFFFFFF.
static INT32 SizedAccessWidth(UINT32 Width, UINT64 Address) {
  UINT32 Code = Width & 3;
  UINT64 Size = 1ULL << Code;
  if (Address > 0xFFFFFFFFULL || Address + Size > 0xFFFFFFFFULL) {
    return -1;
  }
  if (Code == HWM_WIDTH_64) {
    return -1;
  }
  return (INT32)Code;
}

EFI_STATUS MmioReadSized(UINT32 Width, UINT64 Address, VOID *Buffer) {
  INT32 Code = SizedAccessWidth(Width, Address);
  if (Code < 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Register = (UINT32)Address;
  UINT8 *Bytes = (UINT8 *)Buffer;
  UINT32 Value;
  if (Code == HWM_WIDTH_8) {
    Value = HwmMemLoad8(Register);
  } else if (Code == HWM_WIDTH_16) {
    Value = HwmMemLoad16(Register);
  } else {
    Value = HwmMemLoad32(Register);
  }
  for (INT32 Index = 0; Index < (1 << Code); Index++) {
    Bytes[Index] = (UINT8)(Value >> (8 * Index));
  }
  return EFI_SUCCESS;
}

EFI_STATUS MmioWriteSized(UINT32 Width, UINT64 Address, VOID *Buffer) {
  INT32 Code = SizedAccessWidth(Width, Address);
  if (Code < 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Register = (UINT32)Address;
  CONST UINT8 *Bytes = (CONST UINT8 *)Buffer;
  UINT32 Value = 0;
  for (INT32 Index = 0; Index < (1 << Code); Index++) {
    Value |= (UINT32)Bytes[Index] << (8 * Index);
  }
  if (Code == HWM_WIDTH_8) {
    HwmMemStore8(Register, (UINT8)Value);
  } else if (Code == HWM_WIDTH_16) {
    HwmMemStore16(Register, (UINT16)Value);
  } else {
    HwmMemStore32(Register, Value);
  }
  return EFI_SUCCESS;
}
