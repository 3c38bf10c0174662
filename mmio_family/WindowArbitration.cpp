// Acquire and release of the family-7 window through the handshake register
// and Super I/O logical device 4, and the one-time setup of logical device 7.
#include "HwmMmioFamily.h"
#include "hw/HwmSuperIo.h"

static UINT8 HandshakeRead(VOID) {
  PortWriteByte(HWM_HANDSHAKE_INDEX, HWM_HANDSHAKE_REGISTER);
  return PortReadByte(HWM_HANDSHAKE_DATA);
}

// Read-modify-write of the handshake register: the index is selected once for
// both the read and the write.
static VOID HandshakeUpdate(UINT8 AndMask, UINT8 OrValue) {
  UINT8 Current = HandshakeRead();
  PortWriteByte(HWM_HANDSHAKE_DATA, (UINT8)((Current & AndMask) | OrValue));
}

static UINT8 SioReadRegister(UINT8 Index) {
  PortWriteByte(HWM_SIO_INDEX_PORT, Index);
  return PortReadByte(HWM_SIO_DATA_PORT);
}

EFI_STATUS MmioWindowArbitrate(BOOLEAN Acquire) {
  if (Acquire != 0) {
    HandshakeUpdate((UINT8)~HWM_HANDSHAKE_REQUEST, 0);
    // A handshake that never shows ready ends the polling all the same.
    for (UINT32 Poll = 0; Poll < HWM_ARBITRATION_POLLS; Poll++) {
      TscWaitTicks(TscTicksForMicroseconds(HWM_ARBITRATION_POLL_MICROSECONDS));
      if ((HandshakeRead() & HWM_HANDSHAKE_READY) != 0) {
        break;
      }
    }
    SioEnterConfig();
    SioWriteRegister(HWM_SIO_LDN_SELECT, HWM_SIO_LDN_WINDOW);
    SioUpdateRegF3(0);
    SioExitConfig();
  } else {
    SioEnterConfig();
    SioWriteRegister(HWM_SIO_LDN_SELECT, HWM_SIO_LDN_WINDOW);
    SioUpdateRegF3(HWM_SIO_F3_WINDOW_RELEASED);
    HandshakeUpdate(0xFF, HWM_HANDSHAKE_REQUEST);
    SioExitConfig();
  }
  return EFI_SUCCESS;
}

EFI_STATUS SioConfigureOnce(VOID) {
  if (mHwmSioConfigured != 0) {
    return EFI_SUCCESS;
  }
  SioEnterConfig();
  SioWriteRegister(HWM_SIO_LDN_SELECT, HWM_SIO_LDN_SETUP);
  SioWriteRegister(HWM_SIO_SETUP_REG_25,
                   (UINT8)(SioReadRegister(HWM_SIO_SETUP_REG_25) | HWM_SIO_SETUP_REG_25_SET));
  SioWriteRegister(HWM_SIO_SETUP_REG_C0,
                   (UINT8)(SioReadRegister(HWM_SIO_SETUP_REG_C0) & ~HWM_SIO_SETUP_REG_C0_CLEAR));
  SioWriteRegister(HWM_SIO_SETUP_REG_F6, HWM_SIO_SETUP_REG_F6_VALUE);
  SioExitConfig();
  mHwmSioConfigured++;
  return EFI_SUCCESS;
}
