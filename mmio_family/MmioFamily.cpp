// The family-7 operations table: initialisation from the five register
// tables, and the read and write dispatch through the kind table inside a
// window hold.
#include "HwmMmioFamily.h"
#include "HwmTable.h"

// The documented length of each table; a table with a row more or less does
// not compile.
#define HWM_MMIO_INIT_PAGE0_ROWS 84
#define HWM_MMIO_INIT_PAGE2_ROWS 12
#define HWM_MMIO_INIT_PAGE3_ROWS 6
#define HWM_MMIO_INIT_PAGE0_TAIL_ROWS 25
#define HWM_MMIO_INIT_PAIR_ROWS 6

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

// Declared only: a table that reaches it while it is built does not compile.
VOID MmioInitRowOutsideItsPage(VOID);

namespace {

// Rows give whole window offsets; a table keeps the low byte and adds its
// page back when it is applied, so an offset of another page is refused.
constexpr HWM_MMIO_INIT_TRIPLE Row(UINT16 Page, UINT16 Offset, UINT8 AndMask, UINT8 OrValue) {
  if ((Offset & 0xFF00) != Page) {
    MmioInitRowOutsideItsPage();
  }
  return {(UINT8)Offset, AndMask, OrValue};
}

constexpr HWM_MMIO_INIT_TRIPLE Set0(UINT16 Offset, UINT8 OrValue) {
  return Row(HWM_MMIO_PAGE0, Offset, 0x00, OrValue);
}

constexpr HWM_MMIO_INIT_TRIPLE Set2(UINT16 Offset, UINT8 OrValue) {
  return Row(HWM_MMIO_PAGE2, Offset, 0x00, OrValue);
}

constexpr HWM_MMIO_INIT_TRIPLE Masked2(UINT16 Offset, UINT8 AndMask, UINT8 OrValue) {
  return Row(HWM_MMIO_PAGE2, Offset, AndMask, OrValue);
}

constexpr HWM_MMIO_INIT_TRIPLE Set3(UINT16 Offset, UINT8 OrValue) {
  return Row(HWM_MMIO_PAGE3, Offset, 0x00, OrValue);
}

// The fan-control registers of a group's head entry, from its base.
constexpr UINT16 FanHead(UINT8 Group) { return mHwmMmioFanGroups[Group].Base; }

constexpr UINT16 FanFirst(UINT8 Fan) { return mHwmMmioFanSettings[Fan].FirstRegister; }
constexpr UINT16 FanSecond(UINT8 Fan) { return mHwmMmioFanSettings[Fan].SecondRegister; }
constexpr UINT16 TemperatureFirst(UINT8 Setting) {
  return mHwmMmioTemperatureSettings[Setting].FirstRegister;
}
constexpr UINT16 TemperatureSecond(UINT8 Setting) {
  return mHwmMmioTemperatureSettings[Setting].SecondRegister;
}
constexpr UINT16 HeadWordLow(UINT8 Group) {
  return HWM_MMIO_FAN_HEAD_WORD_LOW_BASE + HWM_MMIO_FAN_GROUP_STRIDE * Group;
}

// Limits of inputs 0 to 6 start at high 0xFF, low 0x00; 0x05C is written
// twice and ends at 0x60.
constexpr HWM_MMIO_INIT_TRIPLE mHwmMmioInitPage0[] = {
    Set0(HWM_MMIO_TEMPERATURE_CLEAR_5, 0xFF),
    Set0(0x005, 0xFF),
    Set0(HWM_MMIO_TEMPERATURE_CLEAR_3_4, 0x00),
    Set0(0x007, 0x00),
    Set0(0x008, 0x00),
    Set0(0x009, 0x80),
    Set0(0x00A, 0x20),
    Set0(HWM_MMIO_TEMPERATURE_ENABLE_4_5, 0x00),
    Set0(HWM_MMIO_TEMPERATURE_ENABLE_0_3, 0x00),
    Set0(FanFirst(0), 0xFF),
    Set0(FanFirst(1), 0xFF),
    Set0(FanFirst(2), 0xFF),
    Set0(0x013, 0x07),
    Set0(0x014, 0xC7),
    Set0(FanSecond(0), 0xFF),
    Set0(FanSecond(1), 0xFF),
    Set0(FanSecond(2), 0xFF),
    Set0(HwmMmioLimitHigh(0), 0xFF),
    Set0(HwmMmioLimitLow(0), 0x00),
    Set0(HwmMmioLimitHigh(1), 0xFF),
    Set0(HwmMmioLimitLow(1), 0x00),
    Set0(HwmMmioLimitHigh(2), 0xFF),
    Set0(HwmMmioLimitLow(2), 0x00),
    Set0(HwmMmioLimitHigh(3), 0xFF),
    Set0(HwmMmioLimitLow(3), 0x00),
    Set0(HwmMmioLimitHigh(4), 0xFF),
    Set0(HwmMmioLimitLow(4), 0x00),
    Set0(HwmMmioLimitHigh(5), 0xFF),
    Set0(HwmMmioLimitLow(5), 0x00),
    Set0(HwmMmioLimitHigh(6), 0xFF),
    Set0(HwmMmioLimitLow(6), 0x00),
    Set0(0x03E, 0xFF),
    Set0(0x03F, 0x00),
    Set0(TemperatureFirst(0), 0x7F),
    Set0(TemperatureSecond(0), 0x7F),
    Set0(TemperatureFirst(1), 0x7F),
    Set0(TemperatureSecond(1), 0x7F),
    Set0(TemperatureFirst(2), 0x7F),
    Set0(TemperatureSecond(2), 0x7F),
    Set0(0x050, 0xFF),
    Set0(0x051, 0x38),
    Set0(0x052, 0x7F),
    Set0(0x053, 0x7F),
    Set0(0x054, 0x7F),
    Set0(0x055, 0x40),
    Set0(HWM_MMIO_UPDATE_REGISTER, 0x80),
    Set0(0x056, 0x00),
    Set0(0x057, 0x00),
    Set0(0x059, 0x00),
    Set0(HWM_MMIO_UPDATE_REGISTER, 0x60),
    Set0(0x05D, 0x00),
    Set0(0x05E, 0x00),
    Set0(0x05F, 0x00),
    Set0(FanHead(0) + 0, 0x00),
    Set0(FanHead(0) + 1, 0x14),
    Set0(FanHead(0) + 2, 0x41),
    Set0(FanHead(0) + 3, 0x80),
    Set0(FanHead(0) + 4, 0x1C),
    Set0(FanHead(0) + 5, 0x03),
    Set0(FanHead(0) + 6, 0x00),
    Set0(FanHead(1) + 0, 0x00),
    Set0(FanHead(1) + 1, 0x14),
    Set0(FanHead(1) + 2, 0x41),
    Set0(FanHead(1) + 3, 0x80),
    Set0(FanHead(1) + 4, 0x1C),
    Set0(FanHead(1) + 5, 0x03),
    Set0(FanHead(1) + 6, 0x00),
    Set0(0x06F, 0xFF),
    Set0(FanHead(2) + 0, 0x00),
    Set0(FanHead(2) + 1, 0x14),
    Set0(FanHead(2) + 2, 0x41),
    Set0(FanHead(2) + 3, 0x80),
    Set0(FanHead(2) + 4, 0x1C),
    Set0(FanHead(2) + 5, 0x03),
    Set0(FanHead(2) + 6, 0x00),
    Set0(FanFirst(3), 0xFF),
    Set0(FanSecond(3), 0xFF),
    Set0(FanFirst(4), 0xFF),
    Set0(FanSecond(4), 0xFF),
    Set0(0x098, 0x40),
    Set0(0x099, 0x97),
    Set0(0x09C, 0x40),
    Set0(0x09E, 0xC0),
    Set0(0x000, 0x19),
};
HWM_EXPECT_ROWS(mHwmMmioInitPage0, HWM_MMIO_INIT_PAGE0_ROWS);

constexpr HWM_MMIO_INIT_TRIPLE mHwmMmioInitPage2[] = {
    Set2(0x280, 0x7F),
    Set2(0x281, 0x00),
    Set2(0x282, 0x7F),
    Set2(0x283, 0x00),
    Set2(0x27A, 0x18),
    Set2(0x27B, 0x18),
    Masked2(HeadWordLow(0), 0xF0, 0x0D),
    Masked2(HeadWordLow(1), 0xF0, 0x0D),
    Masked2(HeadWordLow(2), 0xF0, 0x0D),
    Masked2(HeadWordLow(3), 0xF0, 0x0D),
    Masked2(HeadWordLow(4), 0xF0, 0x0D),
    Masked2(HeadWordLow(5), 0xF0, 0x0D),
};
HWM_EXPECT_ROWS(mHwmMmioInitPage2, HWM_MMIO_INIT_PAGE2_ROWS);

constexpr HWM_MMIO_INIT_TRIPLE mHwmMmioInitPage3[] = {
    Set3(0x37C, 0xDD), Set3(0x37D, 0xDD), Set3(0x38C, 0xDD),
    Set3(0x38D, 0xDD), Set3(0x39C, 0xDD), Set3(0x39D, 0xDD),
};
HWM_EXPECT_ROWS(mHwmMmioInitPage3, HWM_MMIO_INIT_PAGE3_ROWS);

constexpr HWM_MMIO_INIT_TRIPLE mHwmMmioInitPage0Tail[] = {
    Set0(HWM_MMIO_TEMPERATURE_CLEAR_3_4, 0x18),
    Set0(0x007, 0x20),
    Set0(0x008, 0xFF),
    Set0(0x009, 0x98),
    Set0(0x077, 0x2E),
    Set0(FanHead(3) + 0, 0x00),
    Set0(FanHead(3) + 1, 0x14),
    Set0(FanHead(3) + 2, 0x41),
    Set0(FanHead(3) + 3, 0x80),
    Set0(FanHead(3) + 4, 0x1C),
    Set0(FanHead(3) + 5, 0x03),
    Set0(FanHead(3) + 6, 0x00),
    Set0(FanHead(4) + 0, 0x00),
    Set0(FanHead(4) + 1, 0x14),
    Set0(FanHead(4) + 2, 0x41),
    Set0(FanHead(4) + 3, 0x80),
    Set0(FanHead(4) + 4, 0x1C),
    Set0(FanHead(4) + 5, 0x03),
    Set0(FanHead(4) + 6, 0x00),
    Set0(TemperatureFirst(3), 0x7F),
    Set0(TemperatureSecond(3), 0x00),
    Set0(TemperatureFirst(4), 0x7F),
    Set0(TemperatureSecond(4), 0x00),
    Set0(TemperatureFirst(5), 0x7F),
    Set0(TemperatureSecond(5), 0x00),
};
HWM_EXPECT_ROWS(mHwmMmioInitPage0Tail, HWM_MMIO_INIT_PAGE0_TAIL_ROWS);

constexpr HWM_MMIO_INIT_PAIR mHwmMmioInitPairs[] = {
    {0xB2, 0x83}, {0x96, 0x10}, {0x95, 0x01}, {0xB3, 0x75}, {0x97, 0x10}, {0x95, 0x10},
};
HWM_EXPECT_ROWS(mHwmMmioInitPairs, HWM_MMIO_INIT_PAIR_ROWS);

// One loop for the four tables, which the tables share in the image.
VOID ApplyTriples(UINT16 Page, CONST HWM_MMIO_INIT_TRIPLE *Triples, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    MmioWindowUpdate((UINT16)(Page + Triples[Index].Register), Triples[Index].AndMask,
                     Triples[Index].OrValue);
  }
}

template <UINTN N>
VOID ApplyTriples(UINT16 Page, CONST HWM_MMIO_INIT_TRIPLE (&Triples)[N]) {
  ApplyTriples(Page, Triples, N);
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

// A kind the family does not serve is refused inside the hold as well.
EFI_STATUS EFIAPI MmioFamilyRead(HWM_HOST_CONTEXT *Context) {
  CONST HWM_SENSOR_VARIANT *Variant = Context->Current.Variant;
  MmioWindowArbitrate(TRUE);
  CONST UINT64 Reading =
      HwmReadByKind<mHwmMmioKinds>(HWM_ATTR_KIND(Variant->Attributes), Context, Variant->Channel);
  if (Reading == HWM_VALUE_UNAVAILABLE) {
    MmioWindowArbitrate(FALSE);
    return EFI_UNSUPPORTED;
  }
  // Converted in place, where the reading is returned: no copy on the stack.
  Context->Value = Reading;
  Context->Current.Detector->Convert(&Context->Value, &Context->Value);
  MmioWindowArbitrate(FALSE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmioFamilyWrite(HWM_HOST_CONTEXT *Context) {
  CONST HWM_SENSOR_VARIANT *Variant = Context->Current.Variant;
  MmioWindowArbitrate(TRUE);
  CONST EFI_STATUS Status =
      HwmWriteByKind<mHwmMmioKinds>(HWM_ATTR_KIND(Variant->Attributes), Context, Variant->Channel);
  MmioWindowArbitrate(FALSE);
  return Status;
}

constexpr HWM_DEVICE_OPS mHwmMmioFamilyOps = {MmioFamilyInit, HwmUnsupportedHook, MmioFamilyRead,
                                              MmioFamilyWrite};
