// Byte port input and output.
#include "HwmBackend.h"
#include "HwmPrimitives.h"

UINT8 PortReadByte(UINT16 Port) { return HwmIoIn8(Port); }

VOID PortWriteByte(UINT16 Port, UINT8 Value) { HwmIoOut8(Port, Value); }
