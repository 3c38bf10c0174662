// The built-in catalogue's records, built at compile time from its rows
// (HwmCatalogueRows.h): the record chains the lookup walks, that is index
// pairs, entries, detector lists, variant lists, variants and descriptors. The
// rules the catalogue obeys are checked by the static_asserts at the end.
#include "HwmCatalogueData.h"
#include "HwmConversions.h"
#include "HwmKinds.h"

using namespace HwmCatalogueRows;

namespace {

// Each row's kind has a row in the kind table; checked before any record is
// built from it, so that the first error names the kind.
template <UINTN Row = 0>
constexpr bool EveryKindHasItsRow() {
  if constexpr (Row == mRowCount) {
    return true;
  } else {
    return HwmKindRow<mRows[Row].Kind>::Present && EveryKindHasItsRow<Row + 1>();
  }
}
static_assert(EveryKindHasItsRow());

// The class a kind gives its variants, from the kind table.
constexpr UINT8 ClassOfKind(UINT8 Kind) { return HwmKindInfo(Kind).Class; }

}  // namespace

constexpr HWM_SENSOR_VARIANT mHwmVariantListEnd = {
    HWM_VARIANT_LIST_END, {0, 0, 0}, 0, nullptr, 0, 0, 0};

namespace {

constexpr HWM_SENSOR_DETECTOR mDetectors[] = {
    {HwmSucceed, HwmSucceed},      {HwmSucceed, ScaleBy11},      {HwmSucceed, ScaleBy3},
    {HwmSucceed, ScaleRatio16490}, {HwmSucceed, ScaleRatio9000}, {HwmSucceed, ScaleRatio2500},
};
HWM_EXPECT_ROWS(mDetectors, ConversionCount);

struct HWM_DETECTOR_LIST {
  CONST HWM_SENSOR_DETECTOR *Item[2];
};

constexpr HWM_DETECTOR_LIST mDetectorLists[] = {
    {{&mDetectors[0], nullptr}}, {{&mDetectors[1], nullptr}}, {{&mDetectors[2], nullptr}},
    {{&mDetectors[3], nullptr}}, {{&mDetectors[4], nullptr}}, {{&mDetectors[5], nullptr}},
};
HWM_EXPECT_ROWS(mDetectorLists, ConversionCount);

// One descriptor a row: a fan's ten fan-control entries carry equal values.
constexpr HwmTable<HWM_SENSOR_DESCRIPTOR, mRowCount> BuildDescriptors() {
  HwmTable<HWM_SENSOR_DESCRIPTOR, mRowCount> Descriptors{};
  for (const HWM_CATALOGUE_LINE &Line : mLines) {
    Descriptors[Line.Row] = Line.Descriptor;
  }
  return Descriptors;
}

constexpr auto mDescriptors = BuildDescriptors();

constexpr HwmTable<HWM_SENSOR_VARIANT, HWM_CATALOGUE_SIZE> BuildVariants() {
  HwmTable<HWM_SENSOR_VARIANT, HWM_CATALOGUE_SIZE> Variants{};
  for (UINTN Position = 0; Position < HWM_CATALOGUE_SIZE; Position++) {
    const HWM_CATALOGUE_LINE &Line = mLines[Position];
    Variants[Position] = {
        Line.Channel,
        {0, 0, 0},
        HWM_ATTRIBUTES(Line.Family, Line.Kind, HWM_MATCH_ALWAYS, ClassOfKind(Line.Kind)),
        &mHwmStateCells.Item[StateCellOf(Position)],
        0,
        0,
        0};
  }
  return Variants;
}

constexpr auto mVariants = BuildVariants();

struct HWM_VARIANT_LIST {
  CONST HWM_SENSOR_VARIANT *Item[2];
};

constexpr HwmTable<HWM_VARIANT_LIST, HWM_CATALOGUE_SIZE> BuildVariantLists() {
  HwmTable<HWM_VARIANT_LIST, HWM_CATALOGUE_SIZE> Lists{};
  for (UINTN Position = 0; Position < HWM_CATALOGUE_SIZE; Position++) {
    Lists[Position] = {{&mVariants[Position], &mHwmVariantListEnd}};
  }
  return Lists;
}

constexpr auto mVariantLists = BuildVariantLists();

constexpr HwmTable<HWM_SENSOR_ENTRY, HWM_CATALOGUE_SIZE> BuildEntries() {
  HwmTable<HWM_SENSOR_ENTRY, HWM_CATALOGUE_SIZE> Entries{};
  for (UINTN Position = 0; Position < HWM_CATALOGUE_SIZE; Position++) {
    Entries[Position] = {mDetectorLists[mLines[Position].Conversion].Item,
                         mVariantLists[Position].Item, &mDescriptors[mLines[Position].Row]};
  }
  return Entries;
}

constexpr auto mEntries = BuildEntries();

constexpr HwmTable<HWM_CATALOGUE_INDEX, HWM_CATALOGUE_SIZE + 1> BuildIndex() {
  HwmTable<HWM_CATALOGUE_INDEX, HWM_CATALOGUE_SIZE + 1> Index{};
  for (UINTN Position = 0; Position < HWM_CATALOGUE_SIZE; Position++) {
    Index[Position] = {mLines[Position].Id, &mEntries[Position]};
  }
  Index[HWM_CATALOGUE_SIZE] = {HWM_SENSOR_ID_LIMIT, nullptr};
  return Index;
}

}  // namespace

constexpr HwmTable<HWM_CATALOGUE_INDEX, HWM_CATALOGUE_SIZE + 1> mHwmCatalogueIndex = BuildIndex();

// ---- Rules of the catalogue, checked at compile time ----

namespace {

constexpr bool IdsDistinctAndInRange() {
  for (UINTN Position = 0; Position < HWM_CATALOGUE_SIZE; Position++) {
    INT32 Id = mLines[Position].Id;
    if (Id < 0 || Id >= HWM_SENSOR_ID_LIMIT || PositionOf(Id) != Position) {
      return false;
    }
  }
  return true;
}

// The index keeps the rows' order: it starts with the first row's id and its
// last pair before the end pair is the last row's last id.
constexpr bool IndexFollowsTheRowsAndEndsWithTheEndPair() {
  const HWM_CATALOGUE_INDEX &End = mHwmCatalogueIndex[HWM_CATALOGUE_SIZE];
  const HWM_CATALOGUE_ROW &LastRow = mRows[mRowCount - 1];
  const INT32 LastId =
      LastRow.Positions == 1 ? LastRow.Id : LastRow.RangeFirstId + LastRow.Positions - 2;
  return End.SensorId == HWM_SENSOR_ID_LIMIT && End.Entry == nullptr &&
         mHwmCatalogueIndex[0].SensorId == mRows[0].Id &&
         mHwmCatalogueIndex[HWM_CATALOGUE_SIZE - 1].SensorId == LastId;
}

constexpr bool ClassFollowsKind() {
  for (const HWM_SENSOR_VARIANT &Variant : mVariants) {
    if (HWM_ATTR_CLASS(Variant.Attributes) != ClassOfKind(HWM_ATTR_KIND(Variant.Attributes))) {
      return false;
    }
  }
  return true;
}

// Descriptors: the kinds the kind table marks as settings carry a HostSetting
// and its flag, the others neither.
constexpr bool SettingsCarryHostSetting() {
  for (const HWM_CATALOGUE_LINE &Line : mLines) {
    bool Setting = HwmKindInfo(Line.Kind).HostSetting != 0;
    if ((Line.Descriptor.HostSetting != 0) != Setting ||
        Line.Descriptor.HostSettingFlag != (Setting ? 1u : 0u)) {
      return false;
    }
  }
  return true;
}

// The fans with fan-control entries, k = 0 to 9: family 7 channels 0, 4, 1,
// 2, 3, then family 4 channels 2, 0, 1, 3, 4. Fan k has HostTag 0x36D9 + 2k on
// all its entries, fan-control HostSetting 0x0A + 45k and, for k up to 7, a
// fan setting with HostSetting 0x203 + k.
struct HWM_FAN {
  UINT8 Family;
  UINT8 Channel;
};

constexpr HWM_FAN mFans[] = {{Mmio, 0}, {Mmio, 4}, {Mmio, 1}, {Mmio, 2}, {Mmio, 3},
                             {Port, 2}, {Port, 0}, {Port, 1}, {Port, 3}, {Port, 4}};
HWM_EXPECT_ROWS(mFans, 10);

constexpr bool FanDescriptorsFollowTheirRule() {
  for (UINTN Fan = 0; Fan < HwmCountOf(mFans); Fan++) {
    UINTN ControlEntries = 0;
    UINTN SettingEntries = 0;
    for (const HWM_CATALOGUE_ROW &Row : mRows) {
      if (Row.Family != mFans[Fan].Family || Row.Channel != mFans[Fan].Channel) {
        continue;
      }
      if (Row.Kind == HWM_KIND_FAN_CONTROL) {
        ControlEntries += Row.Positions;
        if (Row.HostTag != 0x36D9 + 2 * Fan || Row.HostSetting != 0x0A + 45 * Fan) {
          return false;
        }
      } else if (Row.Kind == HWM_KIND_FAN_SETTING) {
        SettingEntries++;
        if (Row.HostTag != 0x36D9 + 2 * Fan || Row.HostSetting != 0x203 + Fan) {
          return false;
        }
      }
    }
    if (ControlEntries != 10 || SettingEntries != (Fan <= 7 ? 1u : 0u)) {
      return false;
    }
  }
  return true;
}

constexpr bool StateCellsShareOnlyAsListed() {
  for (UINTN First = 0; First < HWM_CATALOGUE_SIZE; First++) {
    for (UINTN Second = First + 1; Second < HWM_CATALOGUE_SIZE; Second++) {
      bool Shared = mVariants[First].StateCell == mVariants[Second].StateCell;
      bool Listed = mLines[First].Id == mSharedCellId && mLines[Second].Id == mSharingCellId;
      if (Shared != Listed) {
        return false;
      }
    }
  }
  return mLines[PositionOf(mSharedCellId)].Cell == mLines[PositionOf(mSharingCellId)].Cell;
}

constexpr HWM_STATE_CELLS mCellValues = BuildStateCells();

constexpr bool CellsHoldTheirInitialValues() {
  for (UINTN Position = 0; Position < HWM_CATALOGUE_SIZE; Position++) {
    if (mCellValues[StateCellOf(Position)] != mLines[Position].Cell) {
      return false;
    }
  }
  return true;
}

static_assert(HWM_CATALOGUE_SIZE <= 255, "the lookup counts index positions in 8 bits");
static_assert(IndexFollowsTheRowsAndEndsWithTheEndPair());
static_assert(IdsDistinctAndInRange());
static_assert(ClassFollowsKind());
static_assert(SettingsCarryHostSetting());
static_assert(FanDescriptorsFollowTheirRule());
static_assert(StateCellsShareOnlyAsListed());
static_assert(CellsHoldTheirInitialValues());
// A fan-control row's nine ids after the first run on in step with channels.
static_assert(mLines[PositionOf(251)].Family == Port &&
              mLines[PositionOf(251)].Kind == HWM_KIND_FAN_CONTROL &&
              mLines[PositionOf(251)].Channel == 52);

}  // namespace
