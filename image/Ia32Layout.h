// The IA32 layout of the records that the image and the host share, as
// offsets: what an engine that runs the image in an address space of its
// own (the emulated one, in 64-bit builds, where the host's records have
// 8-byte pointers) lays out for it. The 32-bit builds check every figure
// against the records themselves.
#pragma once

#include <cstdint>

#include "HwmHostContext.h"
#include "sensors/HwmCatalogueData.h"

namespace hwmsim::ia32 {

inline constexpr uint32_t kPointerBytes = 4;

// HWM_HOST_CONTEXT
inline constexpr uint32_t kContextHostQuery = 0x0000;
inline constexpr uint32_t kContextPeiServices = 0x0014;
inline constexpr uint32_t kContextHooks = 0x009C;
inline constexpr uint32_t kContextProviderFlags = 0x01A8;
inline constexpr uint32_t kContextDeviceFlags = 0x5C90;
inline constexpr uint32_t kContextVariantKey = 0x5C94;
inline constexpr uint32_t kContextLookupCache = 0x5C98;
inline constexpr uint32_t kContextCurrent = 0x6148;
inline constexpr uint32_t kContextValue = 0x6160;
inline constexpr uint32_t kContextScale = 0x6168;
inline constexpr uint32_t kContextAuxPpi = 0x67F4;
inline constexpr uint32_t kContextBytes = 0x67F8;

// HWM_LOOKUP_SLOT
inline constexpr uint32_t kSlotMarker = 0;
inline constexpr uint32_t kSlotSensorId = 4;
inline constexpr uint32_t kSlotEntry = 8;
inline constexpr uint32_t kSlotDetector = 12;
inline constexpr uint32_t kSlotVariantList = 16;
inline constexpr uint32_t kSlotVariant = 20;
inline constexpr uint32_t kSlotBytes = 24;

// HWM_SENSOR_REQUEST: the same bytes in every build.
inline constexpr uint32_t kRequestBytes = 24;
static_assert(sizeof(HWM_SENSOR_REQUEST) == kRequestBytes);

// EFI_PEI_SERVICES, as far as the provider reads it.
inline constexpr uint32_t kServicesInstallPpi = 24;
inline constexpr uint32_t kServicesReInstallPpi = 28;
inline constexpr uint32_t kServicesLocatePpi = 32;
inline constexpr uint32_t kServicesBytes = 36;

// EFI_PEI_PPI_DESCRIPTOR
inline constexpr uint32_t kDescriptorFlags = 0;
inline constexpr uint32_t kDescriptorGuid = 4;
inline constexpr uint32_t kDescriptorPpi = 8;
inline constexpr uint32_t kDescriptorBytes = 12;

// HWM_HOST_SERVICE
inline constexpr uint32_t kServiceContext = 0;
inline constexpr uint32_t kServiceCall = 8;
inline constexpr uint32_t kServiceBytes = 12;

// HWM_CATALOGUE_INDEX, and the index table of the image.
inline constexpr uint32_t kIndexEntry = 4;
inline constexpr uint32_t kIndexBytes = 8;
inline constexpr uint32_t kCatalogueIndexBytes = (HWM_CATALOGUE_SIZE + 1) * kIndexBytes;

#if defined(__i386__)
#define HWM_IA32_AT(Type, Field, Offset) static_assert(__builtin_offsetof(Type, Field) == (Offset))
HWM_IA32_AT(HWM_HOST_CONTEXT, HostQuery, kContextHostQuery);
HWM_IA32_AT(HWM_HOST_CONTEXT, PeiServices, kContextPeiServices);
HWM_IA32_AT(HWM_HOST_CONTEXT, Hooks, kContextHooks);
HWM_IA32_AT(HWM_HOST_CONTEXT, ProviderFlags, kContextProviderFlags);
HWM_IA32_AT(HWM_HOST_CONTEXT, DeviceFlags, kContextDeviceFlags);
HWM_IA32_AT(HWM_HOST_CONTEXT, VariantKey, kContextVariantKey);
HWM_IA32_AT(HWM_HOST_CONTEXT, LookupCache, kContextLookupCache);
HWM_IA32_AT(HWM_HOST_CONTEXT, Current, kContextCurrent);
HWM_IA32_AT(HWM_HOST_CONTEXT, Value, kContextValue);
HWM_IA32_AT(HWM_HOST_CONTEXT, Scale, kContextScale);
HWM_IA32_AT(HWM_HOST_CONTEXT, AuxPpi, kContextAuxPpi);
static_assert(sizeof(HWM_HOST_CONTEXT) == kContextBytes);
HWM_IA32_AT(HWM_LOOKUP_SLOT, Marker, kSlotMarker);
HWM_IA32_AT(HWM_LOOKUP_SLOT, SensorId, kSlotSensorId);
HWM_IA32_AT(HWM_LOOKUP_SLOT, Entry, kSlotEntry);
HWM_IA32_AT(HWM_LOOKUP_SLOT, Detector, kSlotDetector);
HWM_IA32_AT(HWM_LOOKUP_SLOT, VariantList, kSlotVariantList);
HWM_IA32_AT(HWM_LOOKUP_SLOT, Variant, kSlotVariant);
static_assert(sizeof(HWM_LOOKUP_SLOT) == kSlotBytes);
HWM_IA32_AT(EFI_PEI_SERVICES, InstallPpi, kServicesInstallPpi);
HWM_IA32_AT(EFI_PEI_SERVICES, ReInstallPpi, kServicesReInstallPpi);
HWM_IA32_AT(EFI_PEI_SERVICES, LocatePpi, kServicesLocatePpi);
static_assert(sizeof(EFI_PEI_SERVICES) == kServicesBytes);
HWM_IA32_AT(EFI_PEI_PPI_DESCRIPTOR, Flags, kDescriptorFlags);
HWM_IA32_AT(EFI_PEI_PPI_DESCRIPTOR, Guid, kDescriptorGuid);
HWM_IA32_AT(EFI_PEI_PPI_DESCRIPTOR, Ppi, kDescriptorPpi);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == kDescriptorBytes);
HWM_IA32_AT(HWM_HOST_SERVICE, ServiceContext, kServiceContext);
HWM_IA32_AT(HWM_HOST_SERVICE, ServiceCall, kServiceCall);
static_assert(sizeof(HWM_HOST_SERVICE) == kServiceBytes);
HWM_IA32_AT(HWM_CATALOGUE_INDEX, Entry, kIndexEntry);
static_assert(sizeof(HWM_CATALOGUE_INDEX) == kIndexBytes);
static_assert(sizeof mHwmCatalogueIndex == kCatalogueIndexBytes);
#undef HWM_IA32_AT
#endif

}  // namespace hwmsim::ia32
