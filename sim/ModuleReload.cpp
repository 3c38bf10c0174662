// A fresh load of the module for the simulated platform and the benchmarks:
// the firmware image gets its load-time data from the loader instead. Built
// into the host builds' provider library with the provider's flags.
#include "ModuleReload.h"

#include "sensors/HwmModuleData.h"

VOID HwmResetModuleData(VOID) {
#define HWM_RESET_MODULE_VARIABLE(Type, Name, LoadValue) Name = LoadValue;
  HWM_MODULE_DATA(HWM_RESET_MODULE_VARIABLE)
#undef HWM_RESET_MODULE_VARIABLE
}
