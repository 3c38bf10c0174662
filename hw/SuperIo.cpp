// Super I/O configuration mode entry and exit, register writes and the
// read-modify-write of register 0xF3.
#include "HwmPrimitives.h"
#include "HwmSuperIo.h"

// Registers are reached in two steps, the index port selecting one and the data port carrying its
// value; the helpers do not enter configuration mode themselves, so callers bracket them with
// SioEnterConfig and SioExitConfig.
constinit CONST UINT8 mHwmSioEntrySequence[4] = {0x87, 0x01, 0x55, 0x55};

EFI_STATUS SioEnterConfig(VOID) {
  for (UINT8 Byte : mHwmSioEntrySequence) {
    PortWriteByte(HWM_SIO_INDEX_PORT, Byte);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SioExitConfig(VOID) {
  PortWriteByte(HWM_SIO_INDEX_PORT, HWM_SIO_CONFIG_CONTROL);
  PortWriteByte(HWM_SIO_DATA_PORT, HWM_SIO_CONFIG_EXIT);
  return EFI_SUCCESS;
}

EFI_STATUS SioWriteRegister(UINT8 Index, UINT8 Value) {
  PortWriteByte(HWM_SIO_INDEX_PORT, Index);
  PortWriteByte(HWM_SIO_DATA_PORT, Value);
  return EFI_SUCCESS;
}

EFI_STATUS SioUpdateRegF3(UINT8 Value) {
  PortWriteByte(HWM_SIO_INDEX_PORT, HWM_SIO_REG_F3);
  UINT8 Current = PortReadByte(HWM_SIO_DATA_PORT);
  // Value is ORed in, so outside HWM_SIO_F3_WINDOW_RELEASED it can set bits but not clear them.
  return SioWriteRegister(HWM_SIO_REG_F3,
                          (UINT8)((Current & (UINT8)~HWM_SIO_F3_WINDOW_RELEASED) | Value));
}
