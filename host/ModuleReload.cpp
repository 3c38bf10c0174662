// Host builds only: a fresh load of the module, for the simulated platform.
// The firmware image gets its load-time data from the loader instead.
#include "HwmProvider.h"
#include "mmio_family/HwmMmioFamily.h"
#include "sensors/HwmCatalogueData.h"

VOID HwmResetModuleData(VOID) {
  mHwmStateCells = mHwmStateCellInitialValues;
  mHwmSioConfigured = 0;
}
