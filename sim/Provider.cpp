// The built-in provider: the provider code linked into this program.
#include "Provider.h"

#include "ModuleReload.h"
#include "host/HwmProvider.h"
#include "sensors/HwmCatalogueData.h"
#include "sensors/HwmDispatch.h"

namespace hwmsim {

// enter() resets nothing itself, so a new boot has to call this first, as Platform::load does.
void BuiltinProvider::load() { HwmResetModuleData(); }

EFI_STATUS BuiltinProvider::enter(EFI_PEI_FILE_HANDLE file_handle,
                                  const EFI_PEI_SERVICES **pei_services) {
  return HwmProviderEntryPoint(file_handle, pei_services);
}

EFI_STATUS BuiltinProvider::call(HWM_HOOK hook, HWM_HOST_CONTEXT *context,
                                 HWM_SENSOR_REQUEST *request) {
  // The pointer is called unchecked; Platform::hook_step tests for an empty slot beforehand.
  return hook(context, request);
}

std::string BuiltinProvider::hook_name(HWM_HOOK hook) const {
  if (hook == static_cast<HWM_HOOK>(HwmUnsupportedHook)) {
    return "HwmUnsupportedHook";
  }
  if (hook == HwmInitHook) {
    return "HwmInitHook";
  }
  if (hook == HwmReadHook) {
    return "HwmReadHook";
  }
  if (hook == HwmWriteHook) {
    return "HwmWriteHook";
  }
  return "other";
}

// Entries are matched by address, so a copy with equal contents is not found. Position 0 is a
// valid answer, so test the optional itself and not the number in it.
std::optional<unsigned> BuiltinProvider::entry_position(const HWM_SENSOR_ENTRY *entry) const {
  for (unsigned position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    if (mHwmCatalogueIndex[position].Entry == entry) {
      return position;
    }
  }
  return std::nullopt;
}

}  // namespace hwmsim
