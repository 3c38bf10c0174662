// Module entry: registration with the host interface and the announcement.
#include "HwmProvider.h"

// Finds the host's context through its PPI, fills its hook table, then sends the host a zeroed
// record. Registration must succeed for the module to load; the announcement is optional and its
// failures are dropped. Until HwmInitHook runs, requests meet the refusing hook.
static EFI_STATUS LocatePpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid,
                            VOID **Ppi) {
  return (*PeiServices)->LocatePpi(PeiServices, Guid, 0, nullptr, Ppi);
}

EFI_STATUS HwmRegisterWithHost(CONST EFI_PEI_SERVICES **PeiServices) {
  VOID *Ppi = nullptr;
  EFI_STATUS Status = LocatePpi(PeiServices, &gHwmHostPpiGuid, &Ppi);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  HWM_HOST_CONTEXT *Context = (HWM_HOST_CONTEXT *)Ppi;

  VOID *AuxPpi = nullptr;
  if (!EFI_ERROR(LocatePpi(PeiServices, &gHwmHostAuxPpiGuid, &AuxPpi))) {
    Context->AuxPpi = AuxPpi;
  }
  // Fills every slot first, so the init hook must be set after this loop or it would be
  // overwritten.
  for (HWM_HOOK &Hook : Context->Hooks) {
    Hook = HwmUnsupportedHook;
  }
  Context->Hooks[HWM_HOOK_INIT] = HwmInitHook;
  Context->VariantKey = 0;
  return EFI_SUCCESS;
}

EFI_STATUS HwmAnnounceToHost(CONST EFI_PEI_SERVICES **PeiServices) {
  VOID *Ppi = nullptr;
  // Stricter than registration: a warning status, which EFI_ERROR lets through there, ends the
  // announcement here.
  if (LocatePpi(PeiServices, &gHwmHostPpiGuid, &Ppi) != EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  HWM_HOST_CONTEXT *Context = (HWM_HOST_CONTEXT *)Ppi;
  HWM_HOST_SERVICE *Service = nullptr;
  if (EFI_ERROR(Context->HostQuery(Context, &Service, 1))) {
    return EFI_SUCCESS;
  }
  HWM_ANNOUNCE_RECORD Record;
  for (UINT8 &Byte : Record.Bytes) {
    Byte = 0;
  }
  Service->ServiceCall(Service->ServiceContext, &Record);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI HwmProviderEntryPoint(EFI_PEI_FILE_HANDLE,
                                                   CONST EFI_PEI_SERVICES **PeiServices) {
  if (HwmRegisterWithHost(PeiServices) != EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  HwmAnnounceToHost(PeiServices);
  return EFI_SUCCESS;
}
