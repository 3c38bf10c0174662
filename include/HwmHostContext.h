// Records shared with the hardware-monitor host: the host context, the sensor
// request, the hook type, the lookup slot and the announcement records. The
// offsets are those of the IA32 target; 64-bit host builds keep the same
// fields in the same order.
#ifndef HWM_HOST_CONTEXT_H_
#define HWM_HOST_CONTEXT_H_

#include "HwmBase.h"
#include "HwmCatalogue.h"
#include "HwmPei.h"

#define HWM_PROVIDER_READY 0x20
#define HWM_DEVICE_MMIO_INITIALISED 0x2
#define HWM_LOOKUP_MARKER 0xAABBCCDD
#define HWM_LOOKUP_CACHE_SLOTS 50
#define HWM_HOOK_SLOTS 7
#define HWM_HOOK_INIT 1
#define HWM_HOOK_READ 5
#define HWM_HOOK_WRITE 6

// A reading that a reader could not produce: low half 0xFFFFFFFE, high half 0.
#define HWM_VALUE_UNAVAILABLE 0xFFFFFFFEULL

struct HWM_HOST_CONTEXT;

typedef struct {
  INT32 SensorId;
  UINT32 Reserved;
  alignas(8) UINT64 Value;
  UINT32 Scale;
} HWM_SENSOR_REQUEST;

typedef EFI_STATUS(EFIAPI *HWM_HOOK)(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request);

typedef struct {
  UINT8 Bytes[24];
} HWM_ANNOUNCE_RECORD;

typedef EFI_STATUS(EFIAPI *HWM_SERVICE_CALL)(VOID *ServiceContext, HWM_ANNOUNCE_RECORD *Record);

typedef struct {
  VOID *ServiceContext;
  VOID *Reserved;
  HWM_SERVICE_CALL ServiceCall;
} HWM_HOST_SERVICE;

typedef EFI_STATUS(EFIAPI *HWM_HOST_QUERY)(HWM_HOST_CONTEXT *Context, HWM_HOST_SERVICE **Service,
                                           UINTN Selector);

typedef struct {
  UINT32 Marker;
  INT32 SensorId;
  CONST HWM_SENSOR_ENTRY *Entry;
  CONST HWM_SENSOR_DETECTOR *Detector;
  CONST HWM_SENSOR_VARIANT *CONST *VariantList;
  CONST HWM_SENSOR_VARIANT *Variant;
} HWM_LOOKUP_SLOT;

// The gaps between the fields the provider touches belong to the host; their
// sizes follow the IA32 offsets.
struct HWM_HOST_CONTEXT {
  HWM_HOST_QUERY HostQuery;  // 0x0000
  UINT8 HostArea0[0x0014 - 0x0004];
  CONST EFI_PEI_SERVICES **PeiServices;  // 0x0014
  UINT8 HostArea1[0x009C - 0x0018];
  HWM_HOOK Hooks[HWM_HOOK_SLOTS];  // 0x009C
  UINT8 HostArea2[0x01A8 - 0x00B8];
  UINT32 ProviderFlags;  // 0x01A8
  UINT8 HostArea3[0x5C90 - 0x01AC];
  UINT32 DeviceFlags;                                   // 0x5C90
  UINT32 VariantKey;                                    // 0x5C94
  HWM_LOOKUP_SLOT LookupCache[HWM_LOOKUP_CACHE_SLOTS];  // 0x5C98
  HWM_LOOKUP_SLOT Current;                              // 0x6148
  alignas(8) UINT64 Value;                              // 0x6160
  UINT32 Scale;                                         // 0x6168
  UINT8 HostArea4[0x67F4 - 0x616C];
  VOID *AuxPpi;  // 0x67F4
};

#define HWM_OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)

#if defined(__i386__)
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, HostQuery) == 0x0000);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, PeiServices) == 0x0014);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, Hooks) == 0x009C);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, Hooks[HWM_HOOK_INIT]) == 0x00A0);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, Hooks[HWM_HOOK_READ]) == 0x00B0);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, Hooks[HWM_HOOK_WRITE]) == 0x00B4);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, ProviderFlags) == 0x01A8);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, DeviceFlags) == 0x5C90);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, VariantKey) == 0x5C94);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, LookupCache) == 0x5C98);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, Current) == 0x6148);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, Value) == 0x6160);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, Scale) == 0x6168);
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, AuxPpi) == 0x67F4);

static_assert(sizeof(HWM_LOOKUP_SLOT) == 24);
static_assert(HWM_OFFSET_OF(HWM_LOOKUP_SLOT, SensorId) == 4);
static_assert(HWM_OFFSET_OF(HWM_LOOKUP_SLOT, Entry) == 8);
static_assert(HWM_OFFSET_OF(HWM_LOOKUP_SLOT, Detector) == 12);
static_assert(HWM_OFFSET_OF(HWM_LOOKUP_SLOT, VariantList) == 16);
static_assert(HWM_OFFSET_OF(HWM_LOOKUP_SLOT, Variant) == 20);

static_assert(HWM_OFFSET_OF(HWM_SENSOR_REQUEST, Value) == 8);
static_assert(HWM_OFFSET_OF(HWM_SENSOR_REQUEST, Scale) == 16);

static_assert(HWM_OFFSET_OF(HWM_HOST_SERVICE, ServiceCall) == 8);
#endif
static_assert(sizeof(HWM_ANNOUNCE_RECORD) == 24);
// Current directly follows the last cache slot on every build.
static_assert(HWM_OFFSET_OF(HWM_HOST_CONTEXT, Current) ==
              HWM_OFFSET_OF(HWM_HOST_CONTEXT, LookupCache) +
                  HWM_LOOKUP_CACHE_SLOTS * sizeof(HWM_LOOKUP_SLOT));

#endif  // HWM_HOST_CONTEXT_H_
