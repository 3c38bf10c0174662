// The family-7 operations table: initialisation from the five register
// tables, and the read and write dispatch by kind inside a window hold.
#include "HwmMmioFamily.h"
#include "HwmTable.h"

// A read-modify-write of one register of the table's page.
typedef struct {
  UINT8 Register;
  UINT8 AndMask;
  UINT8 OrValue;
} HWM_MMIO_INIT_TRIPLE;

// A write without reading, on page 0.
typedef struct {
  UINT8 Register;
  UINT8 Data;
} HWM_MMIO_INIT_PAIR;

namespace {

constexpr HWM_MMIO_INIT_TRIPLE Set(UINT8 Register, UINT8 OrValue) {
  return {Register, 0x00, OrValue};
}

constexpr HWM_MMIO_INIT_TRIPLE Masked(UINT8 Register, UINT8 AndMask, UINT8 OrValue) {
  return {Register, AndMask, OrValue};
}

constexpr HwmTable<HWM_MMIO_INIT_TRIPLE, 84> mHwmMmioInitPage0 = {{
    Set(0x04, 0xFF), Set(0x05, 0xFF), Set(0x06, 0x00), Set(0x07, 0x00), Set(0x08, 0x00),
    Set(0x09, 0x80), Set(0x0A, 0x20), Set(0x0B, 0x00), Set(0x0C, 0x00), Set(0x10, 0xFF),
    Set(0x11, 0xFF), Set(0x12, 0xFF), Set(0x13, 0x07), Set(0x14, 0xC7), Set(0x1B, 0xFF),
    Set(0x1C, 0xFF), Set(0x1D, 0xFF), Set(0x30, 0xFF), Set(0x31, 0x00), Set(0x32, 0xFF),
    Set(0x33, 0x00), Set(0x34, 0xFF), Set(0x35, 0x00), Set(0x36, 0xFF), Set(0x37, 0x00),
    Set(0x38, 0xFF), Set(0x39, 0x00), Set(0x3A, 0xFF), Set(0x3B, 0x00), Set(0x3C, 0xFF),
    Set(0x3D, 0x00), Set(0x3E, 0xFF), Set(0x3F, 0x00), Set(0x40, 0x7F), Set(0x41, 0x7F),
    Set(0x42, 0x7F), Set(0x43, 0x7F), Set(0x44, 0x7F), Set(0x45, 0x7F), Set(0x50, 0xFF),
    Set(0x51, 0x38), Set(0x52, 0x7F), Set(0x53, 0x7F), Set(0x54, 0x7F), Set(0x55, 0x40),
    Set(0x5C, 0x80), Set(0x56, 0x00), Set(0x57, 0x00), Set(0x59, 0x00), Set(0x5C, 0x60),
    Set(0x5D, 0x00), Set(0x5E, 0x00), Set(0x5F, 0x00), Set(0x60, 0x00), Set(0x61, 0x14),
    Set(0x62, 0x41), Set(0x63, 0x80), Set(0x64, 0x1C), Set(0x65, 0x03), Set(0x66, 0x00),
    Set(0x68, 0x00), Set(0x69, 0x14), Set(0x6A, 0x41), Set(0x6B, 0x80), Set(0x6C, 0x1C),
    Set(0x6D, 0x03), Set(0x6E, 0x00), Set(0x6F, 0xFF), Set(0x70, 0x00), Set(0x71, 0x14),
    Set(0x72, 0x41), Set(0x73, 0x80), Set(0x74, 0x1C), Set(0x75, 0x03), Set(0x76, 0x00),
    Set(0x84, 0xFF), Set(0x85, 0xFF), Set(0x86, 0xFF), Set(0x87, 0xFF), Set(0x98, 0x40),
    Set(0x99, 0x97), Set(0x9C, 0x40), Set(0x9E, 0xC0), Set(0x00, 0x19),
}};

constexpr HwmTable<HWM_MMIO_INIT_TRIPLE, 12> mHwmMmioInitPage2 = {{
    Set(0x80, 0x7F),
    Set(0x81, 0x00),
    Set(0x82, 0x7F),
    Set(0x83, 0x00),
    Set(0x7A, 0x18),
    Set(0x7B, 0x18),
    Masked(0x1C, 0xF0, 0x0D),
    Masked(0x2C, 0xF0, 0x0D),
    Masked(0x3C, 0xF0, 0x0D),
    Masked(0x4C, 0xF0, 0x0D),
    Masked(0x5C, 0xF0, 0x0D),
    Masked(0x6C, 0xF0, 0x0D),
}};

constexpr HwmTable<HWM_MMIO_INIT_TRIPLE, 6> mHwmMmioInitPage3 = {{
    Set(0x7C, 0xDD),
    Set(0x7D, 0xDD),
    Set(0x8C, 0xDD),
    Set(0x8D, 0xDD),
    Set(0x9C, 0xDD),
    Set(0x9D, 0xDD),
}};

constexpr HwmTable<HWM_MMIO_INIT_TRIPLE, 25> mHwmMmioInitPage0Tail = {{
    Set(0x06, 0x18), Set(0x07, 0x20), Set(0x08, 0xFF), Set(0x09, 0x98), Set(0x77, 0x2E),
    Set(0x78, 0x00), Set(0x79, 0x14), Set(0x7A, 0x41), Set(0x7B, 0x80), Set(0x7C, 0x1C),
    Set(0x7D, 0x03), Set(0x7E, 0x00), Set(0xA0, 0x00), Set(0xA1, 0x14), Set(0xA2, 0x41),
    Set(0xA3, 0x80), Set(0xA4, 0x1C), Set(0xA5, 0x03), Set(0xA6, 0x00), Set(0xB4, 0x7F),
    Set(0xB5, 0x00), Set(0xB6, 0x7F), Set(0xB7, 0x00), Set(0xB8, 0x7F), Set(0xB9, 0x00),
}};

constexpr HwmTable<HWM_MMIO_INIT_PAIR, 6> mHwmMmioInitPairs = {{
    {0xB2, 0x83},
    {0x96, 0x10},
    {0x95, 0x01},
    {0xB3, 0x75},
    {0x97, 0x10},
    {0x95, 0x10},
}};

// A full initialisation: one read and one write per triple, one write per pair.
static_assert(mHwmMmioInitPage0.Count() + mHwmMmioInitPage2.Count() + mHwmMmioInitPage3.Count() +
                  mHwmMmioInitPage0Tail.Count() ==
              127);

template <UINTN N>
VOID ApplyTriples(UINT16 Page, CONST HwmTable<HWM_MMIO_INIT_TRIPLE, N> &Triples) {
  for (CONST HWM_MMIO_INIT_TRIPLE &Triple : Triples) {
    MmioWindowUpdate((UINT16)(Page + Triple.Register), Triple.AndMask, Triple.OrValue);
  }
}

VOID WritePairs(VOID) {
  for (CONST HWM_MMIO_INIT_PAIR &Pair : mHwmMmioInitPairs) {
    MmioWindowWrite((UINT16)(HWM_MMIO_PAGE0 + Pair.Register), Pair.Data);
  }
}

}  // namespace

// Leaves the window held: the first family-7 request releases it.
EFI_STATUS EFIAPI MmioFamilyInit(HWM_HOST_CONTEXT *Context) {
  MmioWindowArbitrate(TRUE);
  if ((Context->DeviceFlags & HWM_DEVICE_MMIO_INITIALISED) != 0) {
    WritePairs();
    return EFI_SUCCESS;
  }
  ApplyTriples(HWM_MMIO_PAGE0, mHwmMmioInitPage0);
  ApplyTriples(HWM_MMIO_PAGE2, mHwmMmioInitPage2);
  ApplyTriples(HWM_MMIO_PAGE3, mHwmMmioInitPage3);
  ApplyTriples(HWM_MMIO_PAGE0, mHwmMmioInitPage0Tail);
  WritePairs();
  Context->DeviceFlags |= HWM_DEVICE_MMIO_INITIALISED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmioFamilyRead(HWM_HOST_CONTEXT *Context) {
  UINT64 Reading = HWM_VALUE_UNAVAILABLE;
  MmioWindowArbitrate(TRUE);
  switch (HWM_ATTR_KIND(Context->Current.Variant->Attributes)) {
    case HWM_KIND_LIMIT_STATUS:
      Reading = MmioReadLimitStatus(Context);
      break;
    case HWM_KIND_VOLTAGE:
      Reading = MmioReadVoltage(Context);
      break;
    case HWM_KIND_TEMPERATURE:
      Reading = MmioReadTemperature(Context);
      break;
    case HWM_KIND_FAN_SPEED:
      Reading = MmioReadFanSpeed(Context);
      break;
    case HWM_KIND_FAN_CONTROL:
      Reading = MmioReadFanControl(Context);
      break;
    case HWM_KIND_NONE:
      Reading = 0;
      break;
    default:
      break;
  }
  if (Reading == HWM_VALUE_UNAVAILABLE) {
    MmioWindowArbitrate(FALSE);
    return EFI_UNSUPPORTED;
  }
  Context->Current.Detector->Convert(&Reading, &Reading);
  Context->Value = Reading;
  MmioWindowArbitrate(FALSE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmioFamilyWrite(HWM_HOST_CONTEXT *Context) {
  EFI_STATUS Status;
  MmioWindowArbitrate(TRUE);
  switch (HWM_ATTR_KIND(Context->Current.Variant->Attributes)) {
    case HWM_KIND_LIMIT_PAIR:
      Status = MmioWriteLimitPair(Context);
      break;
    case HWM_KIND_TEMPERATURE_SETTING:
      Status = MmioWriteTemperatureSetting(Context);
      break;
    case HWM_KIND_FAN_SETTING:
      Status = MmioWriteFanSetting(Context);
      break;
    case HWM_KIND_FAN_CONTROL:
      Status = MmioWriteFanControl(Context);
      break;
    default:
      Status = EFI_UNSUPPORTED;
      break;
  }
  MmioWindowArbitrate(FALSE);
  return Status;
}

constexpr HWM_DEVICE_OPS mHwmMmioFamilyOps = {MmioFamilyInit, HwmUnsupportedHook, MmioFamilyRead,
                                              MmioFamilyWrite};
