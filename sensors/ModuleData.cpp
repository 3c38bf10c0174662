// The definitions of the module's writable data, from its list
// (HwmModuleData.h), and the load-time contents of the state cells.
#include "HwmModuleData.h"

constexpr HWM_STATE_CELLS mHwmStateCellInitialValues = HwmCatalogueRows::BuildStateCells();

#define HWM_DEFINE_MODULE_VARIABLE(Type, Name, LoadValue) constinit Type Name = LoadValue;
HWM_MODULE_DATA(HWM_DEFINE_MODULE_VARIABLE)
#undef HWM_DEFINE_MODULE_VARIABLE
