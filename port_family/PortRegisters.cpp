// The two ways to the monitor's registers: the indexed registers behind the
// index/data port pair, and the cells of its memory window. Every indexed
// access writes its index anew; nothing remembers the last index.
#include "HwmPortFamily.h"
#include "hw/HwmPrimitives.h"

UINT8 PortIndexedRead(UINT8 Index) {
  PortWriteByte(HWM_PORT_INDEX, Index);
  return PortReadByte(HWM_PORT_DATA);
}

VOID PortIndexedWrite(UINT8 Index, UINT8 Data) {
  PortWriteByte(HWM_PORT_INDEX, Index);
  PortWriteByte(HWM_PORT_DATA, Data);
}

// The window accessors cannot refuse an offset of this window with the widths
// used here, so their status is not examined.
UINT32 PortWindowRead(UINT32 Width, UINT16 Offset) {
  UINT8 Buffer[4] = {0, 0, 0, 0};
  MmioReadSized(Width, HWM_PORT_WINDOW_BASE + Offset, Buffer);
  return (UINT32)Buffer[0] | ((UINT32)Buffer[1] << 8) | ((UINT32)Buffer[2] << 16) |
         ((UINT32)Buffer[3] << 24);
}

VOID PortWindowWrite(UINT32 Width, UINT16 Offset, UINT32 Value) {
  UINT8 Buffer[4] = {(UINT8)Value, (UINT8)(Value >> 8), (UINT8)(Value >> 16), (UINT8)(Value >> 24)};
  MmioWriteSized(Width, HWM_PORT_WINDOW_BASE + Offset, Buffer);
}
