// The built-in sensor catalogue: the index the lookup walks, the shared end of
// every variant list and the variants' state cells. Its size follows from its
// rows (HwmCatalogueRows.h).
#ifndef HWM_CATALOGUE_DATA_H_
#define HWM_CATALOGUE_DATA_H_

#include "HwmCatalogue.h"
#include "HwmCatalogueRows.h"
#include "HwmTable.h"

// HWM_CATALOGUE_SIZE pairs, then the end pair {HWM_SENSOR_ID_LIMIT, NULL}.
extern const HwmTable<HWM_CATALOGUE_INDEX, HWM_CATALOGUE_SIZE + 1> mHwmCatalogueIndex;

extern const HWM_SENSOR_VARIANT mHwmVariantListEnd;

typedef HwmTable<UINT32, HWM_STATE_CELL_COUNT> HWM_STATE_CELLS;

// The variables the variants' StateCell fields point at (module data,
// HwmModuleData.h). The provider never reads or writes them; they hold their
// initial values from load on.
extern HWM_STATE_CELLS mHwmStateCells;

// The load-time contents of mHwmStateCells.
extern const HWM_STATE_CELLS mHwmStateCellInitialValues;

#endif  // HWM_CATALOGUE_DATA_H_
