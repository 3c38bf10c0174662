// Host builds only: the provider's module data back to its load-time values.
#ifndef HWM_MODULE_RELOAD_H_
#define HWM_MODULE_RELOAD_H_

#include "HwmBase.h"

// Puts the state cells and the family-7 setup flag back to their load-time
// values, as a fresh load of the module would.
VOID HwmResetModuleData(VOID);

#endif  // HWM_MODULE_RELOAD_H_
