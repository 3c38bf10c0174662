// Host builds only: the provider's module data back to its load-time values.
#ifndef HWM_MODULE_RELOAD_H_
#define HWM_MODULE_RELOAD_H_

#include "HwmBase.h"

// Puts every variable of the module's data list (sensors/HwmModuleData.h)
// back to its load-time value, as a fresh load of the module would.
VOID HwmResetModuleData(VOID);

#endif  // HWM_MODULE_RELOAD_H_
