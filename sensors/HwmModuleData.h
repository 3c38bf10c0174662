// The module's writable data: every variable of the provider that is not
// constant, with its type and its load-time value, in one list.
// sensors/ModuleData.cpp defines the variables from it, a host build puts
// each back from it between simulated boots (sim/ModuleReload.cpp), and the
// firmware image test holds it against the writable symbols of the image's
// link map. A new variable goes here and nowhere else.
#ifndef HWM_MODULE_DATA_H_
#define HWM_MODULE_DATA_H_

#include "HwmCatalogueData.h"
#include "mmio_family/HwmMmioFamily.h"

// Variable(Type, Name, LoadValue), one line each.
#define HWM_MODULE_DATA(Variable)                                       \
  Variable(HWM_STATE_CELLS, mHwmStateCells, mHwmStateCellInitialValues) \
      Variable(UINT8, mHwmSioConfigured, 0)

#endif  // HWM_MODULE_DATA_H_
