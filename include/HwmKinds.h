// The sensor kinds, one row each: the class its variants carry, whether the
// read and write hooks serve it, whether its descriptor carries a host
// setting, and how a reading of it is shown, with its unit. The provider, the
// tools and the fuzzers take these facts from here; a kind without a row does
// not compile where the provider asks for it.
#ifndef HWM_KINDS_H_
#define HWM_KINDS_H_

#include "HwmCatalogue.h"

// How a reading of a kind is shown.
typedef enum {
  HwmShownAsMeasurement,      // Value / Scale in the kind's unit
  HwmShownAsLimitBits,        // bit 0 status, bit 1 above high, bit 2 below low
  HwmShownAsFanControlBlock,  // the packed 64-bit fan-control block
  HwmShownAsRawValue,         // the value and scale only
} HWM_KIND_SHOWN_AS;

typedef struct {
  UINT8 Kind;
  UINT8 Class;
  BOOLEAN Readable;     // the read hook serves it
  BOOLEAN Writable;     // the write hook serves it
  BOOLEAN HostSetting;  // its descriptor carries HostSetting and its flag
  HWM_KIND_SHOWN_AS ShownAs;
  CONST CHAR8 *Unit;  // UTF-8; "" for a kind without one
  UINT8 Decimals;     // of a measurement
} HWM_KIND_INFO;

constexpr HWM_KIND_INFO mHwmKinds[] = {
    {HWM_KIND_LIMIT_STATUS, HWM_CLASS_FAN, TRUE, FALSE, FALSE, HwmShownAsLimitBits, "", 0},
    {HWM_KIND_VOLTAGE, HWM_CLASS_VOLTAGE, TRUE, FALSE, FALSE, HwmShownAsMeasurement, "V", 3},
    {HWM_KIND_TEMPERATURE, HWM_CLASS_TEMPERATURE, TRUE, FALSE, FALSE, HwmShownAsMeasurement,
     "\xC2\xB0"
     "C",
     1},
    {HWM_KIND_FAN_SPEED, HWM_CLASS_FAN, TRUE, FALSE, FALSE, HwmShownAsMeasurement, "RPM", 0},
    {HWM_KIND_LIMIT_PAIR, HWM_CLASS_FAN, FALSE, TRUE, FALSE, HwmShownAsRawValue, "", 0},
    {HWM_KIND_TEMPERATURE_SETTING, HWM_CLASS_TEMPERATURE, FALSE, TRUE, TRUE, HwmShownAsRawValue, "",
     0},
    {HWM_KIND_FAN_SETTING, HWM_CLASS_FAN, FALSE, TRUE, TRUE, HwmShownAsRawValue, "", 0},
    {HWM_KIND_FAN_CONTROL, HWM_CLASS_FAN, TRUE, TRUE, TRUE, HwmShownAsFanControlBlock, "", 0},
    // Reads as 0 through the conversion; Scale is left as it was.
    {HWM_KIND_NONE, HWM_CLASS_FAN, TRUE, FALSE, FALSE, HwmShownAsRawValue, "", 0},
};

// The row of a kind, or NULL: for readers of catalogues that may hold any
// code, such as the tools on an image.
constexpr CONST HWM_KIND_INFO *HwmFindKind(UINTN Kind) {
  for (CONST HWM_KIND_INFO &Info : mHwmKinds) {
    if (Info.Kind == Kind) {
      return &Info;
    }
  }
  return nullptr;
}

// Instantiated for each kind a table of the provider uses: a kind without a
// row here fails to compile, and the compiler's note names it, as in
// "HwmKindRow<12>".
template <UINTN Kind>
struct HwmKindRow {
  static_assert(HwmFindKind(Kind) != nullptr, "a kind has no row in the kind table");
  static constexpr bool Present = true;
};

// Declared only: reached while the provider's tables are built, it stops the
// build at the kind without a row.
VOID HwmKindHasNoRowInTheKindTable(VOID);

// The row of a kind the provider builds with; for constant expressions only
// (elsewhere a kind without a row would fail to link).
constexpr HWM_KIND_INFO HwmKindInfo(UINTN Kind) {
  CONST HWM_KIND_INFO *Info = HwmFindKind(Kind);
  if (Info == nullptr) {
    HwmKindHasNoRowInTheKindTable();
  }
  return *Info;
}

#endif  // HWM_KINDS_H_
