// The built-in sensor catalogue: the index the lookup walks, the shared end of
// every variant list and the variants' state cells.
#ifndef HWM_CATALOGUE_DATA_H_
#define HWM_CATALOGUE_DATA_H_

#include "HwmCatalogue.h"
#include "HwmTable.h"

#define HWM_CATALOGUE_SIZE 147
#define HWM_STATE_CELL_COUNT 146

// 147 pairs, then the end pair {HWM_SENSOR_ID_LIMIT, NULL}.
extern const HwmTable<HWM_CATALOGUE_INDEX, HWM_CATALOGUE_SIZE + 1> mHwmCatalogueIndex;

extern const HWM_SENSOR_VARIANT mHwmVariantListEnd;

// The variables the variants' StateCell fields point at. The provider never
// reads or writes them; they hold their initial values from load on.
extern HwmTable<UINT32, HWM_STATE_CELL_COUNT> mHwmStateCells;

// The load-time contents of mHwmStateCells.
extern const HwmTable<UINT32, HWM_STATE_CELL_COUNT> mHwmStateCellInitialValues;

#endif  // HWM_CATALOGUE_DATA_H_
