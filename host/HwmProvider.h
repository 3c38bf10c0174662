// The provider's binding to the host: GUIDs, entry point, registration,
// announcement, the initialisation hook and the refusing hook.
#ifndef HWM_PROVIDER_H_
#define HWM_PROVIDER_H_

#include "HwmDeviceOps.h"
#include "HwmHostContext.h"
#include "HwmPei.h"

extern const EFI_GUID gHwmHostPpiGuid;
extern const EFI_GUID gHwmHostAuxPpiGuid;
extern const EFI_GUID gHwmProviderReadyPpiGuid;
extern const EFI_PEI_PPI_DESCRIPTOR mHwmProviderReadyPpiDescriptor;

extern "C" EFI_STATUS EFIAPI HwmProviderEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                   CONST EFI_PEI_SERVICES **PeiServices);

EFI_STATUS HwmRegisterWithHost(CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS HwmAnnounceToHost(CONST EFI_PEI_SERVICES **PeiServices);

// Reads only the context; the request argument is there for the slot type.
EFI_STATUS EFIAPI HwmInitHook(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request);

// Returns EFI_UNSUPPORTED and reads no argument: the hook of every slot but
// the init hook's until initialisation, and of the unused slots after it.
EFI_STATUS EFIAPI HwmUnsupportedHook(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request);

#endif  // HWM_PROVIDER_H_
