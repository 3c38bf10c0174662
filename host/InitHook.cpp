// The initialisation hook, and the hook that refuses.
#include "HwmProvider.h"
#include "sensors/HwmDispatch.h"

EFI_STATUS EFIAPI HwmInitHook(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *) {
  CONST EFI_PEI_SERVICES **PeiServices = Context->PeiServices;
  Context->Hooks[HWM_HOOK_READ] = HwmReadHook;
  Context->Hooks[HWM_HOOK_WRITE] = HwmWriteHook;

  // The families' results are ignored; a failing Init does not stop the next.
  for (UINTN Family = 0; Family < HWM_DEVICE_FAMILY_COUNT; Family++) {
    mHwmDeviceFamilies[Family].Ops->Init(Context);
  }

  Context->ProviderFlags |= HWM_PROVIDER_READY;
  return (*PeiServices)->InstallPpi(PeiServices, &mHwmProviderReadyPpiDescriptor);
}

EFI_STATUS EFIAPI HwmUnsupportedHook(HWM_HOST_CONTEXT *, HWM_SENSOR_REQUEST *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI HwmUnsupportedHook(HWM_HOST_CONTEXT *) { return EFI_UNSUPPORTED; }
