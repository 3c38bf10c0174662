// A fresh load of the module for the simulated platform and the benchmarks:
// the firmware image gets its load-time data from the loader instead. Built
// into the host builds' provider library with the provider's flags.
#include "ModuleReload.h"

#include "mmio_family/HwmMmioFamily.h"
#include "sensors/HwmCatalogueData.h"

VOID HwmResetModuleData(VOID) {
  mHwmStateCells = mHwmStateCellInitialValues;
  mHwmSioConfigured = 0;
}
