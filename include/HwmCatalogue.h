// Sensor catalogue records and their codes: the index pair, entry, detector,
// variant and descriptor, with the family, kind, class and match-mode codes.
// The IA32 layout of these records is part of the interface with the host.
#ifndef HWM_CATALOGUE_H_
#define HWM_CATALOGUE_H_

#include "HwmBase.h"

// A catalogue index pair leads from a sensor id to an entry, and the entry points to its lists of
// detectors and variants and to its descriptor. Each variant packs four codes into one Attributes
// word, built and taken apart by the macros here. The host context's lookup slots point back into
// these records.
struct HWM_HOST_CONTEXT;

#define HWM_SENSOR_ID_LIMIT 262
#define HWM_VARIANT_LIST_END 0xFE

#define HWM_FAMILY_PORT_INDEXED 4
#define HWM_FAMILY_FIXED 5
#define HWM_FAMILY_MMIO_WINDOW 7

#define HWM_KIND_LIMIT_STATUS 0
#define HWM_KIND_VOLTAGE 1
#define HWM_KIND_TEMPERATURE 2
#define HWM_KIND_FAN_SPEED 3
#define HWM_KIND_LIMIT_PAIR 4
#define HWM_KIND_TEMPERATURE_SETTING 5
#define HWM_KIND_FAN_SETTING 6
#define HWM_KIND_FAN_CONTROL 7
// Codes 8 to 10 have no name here and no row in the kind table, so HwmFindKind returns null for
// them.
#define HWM_KIND_NONE 11

#define HWM_CLASS_VOLTAGE 0
#define HWM_CLASS_TEMPERATURE 1
#define HWM_CLASS_FAN 2

#define HWM_MATCH_ALWAYS 0
#define HWM_MATCH_AT_LEAST 1
#define HWM_MATCH_AT_MOST 2

// Attributes bit fields of a variant.
#define HWM_ATTR_FAMILY(Attributes) ((Attributes)&0xF)
#define HWM_ATTR_KIND(Attributes) (((Attributes) >> 4) & 0xF)
#define HWM_ATTR_MATCH_MODE(Attributes) (((Attributes) >> 8) & 0xF)
#define HWM_ATTR_CLASS(Attributes) (((Attributes) >> 12) & 0xF)
// Arguments are not masked, so a code above 15 would spill into the next field. Family 7, kind 3,
// match mode 1 and class 2 give 0x2137.
#define HWM_ATTRIBUTES(Family, Kind, MatchMode, Class) \
  ((UINT32)(Family) | ((UINT32)(Kind) << 4) | ((UINT32)(MatchMode) << 8) | ((UINT32)(Class) << 12))

typedef EFI_STATUS(EFIAPI *HWM_DETECT)(HWM_HOST_CONTEXT *Context, UINT32 Reserved);
typedef EFI_STATUS(EFIAPI *HWM_CONVERT)(UINT64 *Input, UINT64 *Output);

typedef struct {
  HWM_DETECT Detect;
  HWM_CONVERT Convert;
} HWM_SENSOR_DETECTOR;

typedef struct {
  UINT8 Channel;
  UINT8 Reserved0[3];
  UINT32 Attributes;
  // The row is reached through const pointers, yet the cell it points to stays writable.
  UINT32 *StateCell;
  UINT16 SelectThreshold;
  UINT16 Reserved1;
  UINT32 Reserved2;
} HWM_SENSOR_VARIANT;

typedef struct {
  UINT32 HostTag;
  UINT32 HostIndex;
  // Carried, with its flag, for kinds 5, 6 and 7 according to the kind table.
  UINT32 HostSetting;
  UINT32 HostSettingFlag;
} HWM_SENSOR_DESCRIPTOR;

typedef struct {
  CONST HWM_SENSOR_DETECTOR *CONST *DetectorList;
  CONST HWM_SENSOR_VARIANT *CONST *VariantList;
  CONST HWM_SENSOR_DESCRIPTOR *Descriptor;
} HWM_SENSOR_ENTRY;

// One pair of the catalogue index.
typedef struct {
  INT32 SensorId;
  CONST HWM_SENSOR_ENTRY *Entry;
} HWM_CATALOGUE_INDEX;

#if defined(__i386__)
// These sizes hold only with 4-byte pointers; on x86-64 this pair takes 16 bytes.
static_assert(sizeof(HWM_CATALOGUE_INDEX) == 8);
static_assert(__builtin_offsetof(HWM_CATALOGUE_INDEX, Entry) == 4);
static_assert(sizeof(HWM_SENSOR_ENTRY) == 12);
static_assert(__builtin_offsetof(HWM_SENSOR_ENTRY, VariantList) == 4);
static_assert(__builtin_offsetof(HWM_SENSOR_ENTRY, Descriptor) == 8);
static_assert(sizeof(HWM_SENSOR_DETECTOR) == 8);
static_assert(__builtin_offsetof(HWM_SENSOR_DETECTOR, Convert) == 4);
static_assert(sizeof(HWM_SENSOR_VARIANT) == 20);
static_assert(__builtin_offsetof(HWM_SENSOR_VARIANT, Attributes) == 4);
static_assert(__builtin_offsetof(HWM_SENSOR_VARIANT, StateCell) == 8);
static_assert(__builtin_offsetof(HWM_SENSOR_VARIANT, SelectThreshold) == 12);
static_assert(__builtin_offsetof(HWM_SENSOR_VARIANT, Reserved2) == 16);
#endif
// Checked on every build, as the descriptor holds no pointer.
static_assert(sizeof(HWM_SENSOR_DESCRIPTOR) == 16);

#endif  // HWM_CATALOGUE_H_
