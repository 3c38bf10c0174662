// The built-in catalogue as compact rows, and their expansion at compile time
// into one line a position: the catalogue's size, the positions of its ids
// and the load-time values of its state cells all follow from the rows.
// Only sensors/CatalogueData.cpp and sensors/ModuleData.cpp build from the
// rows; everything else reads the records they define (HwmCatalogueData.h).
#ifndef HWM_CATALOGUE_ROWS_H_
#define HWM_CATALOGUE_ROWS_H_

#include "HwmCatalogue.h"
#include "HwmTable.h"

namespace HwmCatalogueRows {

enum HWM_CONVERSION : UINT8 {
  Identity,
  By11,
  By3,
  Ratio16490,
  Ratio9000,
  Ratio2500,
  ConversionCount
};

// One row of the catalogue. A fan-control row stands for ten positions: the
// first id with the first channel, then nine ids and channels in step.
struct HWM_CATALOGUE_ROW {
  INT32 Id;
  UINT8 Family;
  UINT8 Kind;
  UINT8 Channel;
  HWM_CONVERSION Conversion;
  UINT32 HostTag;
  UINT32 HostIndex;
  UINT32 HostSetting;
  UINT32 Cell;
  UINT8 Positions;
  INT32 RangeFirstId;
  UINT8 RangeFirstChannel;
};

constexpr HWM_CATALOGUE_ROW Single(INT32 Id, UINT8 Family, UINT8 Kind, UINT8 Channel,
                                   HWM_CONVERSION Conversion, UINT32 HostTag, UINT32 HostIndex,
                                   UINT32 HostSetting, UINT32 Cell) {
  return {Id, Family, Kind, Channel, Conversion, HostTag, HostIndex, HostSetting, Cell, 1, 0, 0};
}

constexpr HWM_CATALOGUE_ROW FanGroup(INT32 Id, INT32 RangeFirstId, UINT8 Family, UINT8 Channel,
                                     UINT8 RangeFirstChannel, UINT32 HostTag, UINT32 HostIndex,
                                     UINT32 HostSetting, UINT32 Cell) {
  return {Id,           Family,           HWM_KIND_FAN_CONTROL, Channel, Identity,
          HostTag,      HostIndex,        HostSetting,          Cell,    10,
          RangeFirstId, RangeFirstChannel};
}

constexpr UINT8 Port = HWM_FAMILY_PORT_INDEXED;
constexpr UINT8 Mmio = HWM_FAMILY_MMIO_WINDOW;

constexpr UINT8 Voltage = HWM_KIND_VOLTAGE;
constexpr UINT8 Temperature = HWM_KIND_TEMPERATURE;
constexpr UINT8 FanSpeed = HWM_KIND_FAN_SPEED;
constexpr UINT8 TemperatureSetting = HWM_KIND_TEMPERATURE_SETTING;
constexpr UINT8 FanSetting = HWM_KIND_FAN_SETTING;

// Single(Id, Family, Kind, Channel, Conversion, HostTag, HostIndex, HostSetting, Cell)
// FanGroup(Id, RangeFirstId, Family, Channel, RangeFirstChannel, HostTag, HostIndex,
//          HostSetting, Cell)
constexpr HWM_CATALOGUE_ROW mRows[] = {
    Single(14, Port, Voltage, 1, By11, 0x3669, 0x54, 0, 0),
    Single(5, Port, Voltage, 2, By11, 0x3679, 0x4F, 0, 0),
    Single(13, Port, Voltage, 4, By11, 0x3666, 0x4C, 0, 0),
    Single(11, Port, Voltage, 5, By11, 0x3671, 0x51, 0, 0),
    Single(153, Port, Temperature, 0, Identity, 0x368D, 0x58, 0, 8),
    Single(157, Port, Temperature, 1, Identity, 0x3691, 0x5A, 0, 8),
    Single(20, Port, Temperature, 2, Identity, 0x3685, 0x11, 0, 8),
    Single(35, Port, FanSpeed, 0, Identity, 0x36A3, 0x19, 0, 0),
    Single(36, Port, FanSpeed, 1, Identity, 0x36A5, 0x20, 0, 0),
    Single(34, Port, FanSpeed, 2, Identity, 0x36A1, 0x18, 0, 0),
    Single(37, Port, FanSpeed, 3, Identity, 0x36A7, 0x11A, 0, 0),
    Single(38, Port, FanSpeed, 4, Identity, 0x36A9, 0x11B, 0, 0),
    FanGroup(83, 214, Port, 0, 8, 0x36E5, 0x43, 0x118, 2),
    FanGroup(84, 223, Port, 1, 17, 0x36E7, 0x4D, 0x145, 2),
    FanGroup(82, 205, Port, 2, 26, 0x36E3, 0x29, 0xEB, 8),
    FanGroup(232, 233, Port, 3, 35, 0x36E9, 0x5E, 0x172, 2),
    FanGroup(242, 243, Port, 4, 44, 0x36EB, 0x5F, 0x19F, 2),
    Single(95, Port, FanSetting, 0, Identity, 0x36E5, 0x45, 0x209, 0),
    Single(96, Port, FanSetting, 1, Identity, 0x36E7, 0x46, 0x20A, 0),
    Single(97, Port, FanSetting, 2, Identity, 0x36E3, 0x47, 0x208, 0),
    Single(104, Port, TemperatureSetting, 0, Identity, 0x36B4, 0x5B, 0x1FF, 0),
    Single(105, Port, TemperatureSetting, 1, Identity, 0x36B6, 0x5C, 0x201, 0),
    Single(106, Port, TemperatureSetting, 2, Identity, 0x36B0, 0x5D, 0x1FB, 0),
    Single(0, Mmio, Voltage, 0, By3, 0x3655, 0x01, 0, 0),
    Single(2, Mmio, Voltage, 1, Ratio16490, 0x3673, 0x03, 0, 0),
    Single(6, Mmio, Voltage, 2, Ratio9000, 0x367B, 0x05, 0, 0),
    Single(3, Mmio, Voltage, 3, Ratio2500, 0x3675, 0x04, 0, 0),
    Single(1, Mmio, Voltage, 4, By3, 0x367D, 0x02, 0, 0),
    Single(12, Mmio, Voltage, 5, By3, 0x3664, 0x42, 0, 0),
    Single(8, Mmio, Voltage, 6, By3, 0x3668, 0x07, 0, 0),
    Single(19, Mmio, Temperature, 0, Identity, 0x3683, 0x10, 0, 8),
    Single(21, Mmio, Temperature, 1, Identity, 0x3687, 0x12, 0, 8),
    Single(15, Mmio, Temperature, 2, Identity, 0x3681, 0x09, 0, 1),
    Single(22, Mmio, Temperature, 3, Identity, 0x3689, 0x13, 0, 8),
    Single(152, Mmio, Temperature, 4, Identity, 0x368B, 0x57, 0, 8),
    Single(156, Mmio, Temperature, 5, Identity, 0x368F, 0x59, 0, 8),
    Single(27, Mmio, FanSpeed, 0, Identity, 0x3697, 0x14, 0, 0),
    Single(31, Mmio, FanSpeed, 1, Identity, 0x369B, 0x15, 0, 0),
    Single(32, Mmio, FanSpeed, 2, Identity, 0x369D, 0x16, 0, 0),
    Single(33, Mmio, FanSpeed, 3, Identity, 0x369F, 0x17, 0, 0),
    Single(28, Mmio, FanSpeed, 4, Identity, 0x3699, 0x44, 0, 0),
    FanGroup(75, 160, Mmio, 0, 6, 0x36D9, 0x25, 0x0A, 2),
    FanGroup(79, 178, Mmio, 1, 15, 0x36DD, 0x26, 0x64, 0),
    FanGroup(80, 187, Mmio, 2, 24, 0x36DF, 0x27, 0x91, 0),
    FanGroup(81, 196, Mmio, 3, 33, 0x36E1, 0x28, 0xBE, 0),
    FanGroup(76, 169, Mmio, 4, 42, 0x36DB, 0x25, 0x37, 2),
    Single(89, Mmio, FanSetting, 0, Identity, 0x36D9, 0x34, 0x203, 0),
    Single(90, Mmio, FanSetting, 1, Identity, 0x36DD, 0x35, 0x205, 0),
    Single(91, Mmio, FanSetting, 2, Identity, 0x36DF, 0x36, 0x206, 0),
    Single(92, Mmio, FanSetting, 3, Identity, 0x36E1, 0x37, 0x207, 0),
    Single(93, Mmio, FanSetting, 4, Identity, 0x36DB, 0x38, 0x204, 0),
    Single(98, Mmio, TemperatureSetting, 0, Identity, 0x36AF, 0x39, 0x1FA, 0),
    Single(99, Mmio, TemperatureSetting, 1, Identity, 0x36B1, 0x40, 0x1FC, 0),
    Single(100, Mmio, TemperatureSetting, 2, Identity, 0x36B7, 0x41, 0x1F9, 0),
    Single(101, Mmio, TemperatureSetting, 3, Identity, 0x36B2, 0x49, 0x1FD, 0),
    Single(102, Mmio, TemperatureSetting, 4, Identity, 0x36B3, 0x4A, 0x1FE, 0),
    Single(103, Mmio, TemperatureSetting, 5, Identity, 0x36B5, 0x4B, 0x200, 0),
};

constexpr UINTN mRowCount = HwmCountOf(mRows);

// Index positions: one a row, ten a fan-control row.
constexpr UINTN CountPositions() {
  UINTN Positions = 0;
  for (const HWM_CATALOGUE_ROW &Row : mRows) {
    Positions += Row.Positions;
  }
  return Positions;
}

}  // namespace HwmCatalogueRows

constexpr UINTN HWM_CATALOGUE_SIZE = HwmCatalogueRows::CountPositions();
// Every position has a state cell of its own but one, which shares.
constexpr UINTN HWM_STATE_CELL_COUNT = HWM_CATALOGUE_SIZE - 1;

namespace HwmCatalogueRows {

// Ids 19 and 22 share one state cell; every other variant has its own.
constexpr INT32 mSharedCellId = 19;
constexpr INT32 mSharingCellId = 22;

// One position of the index, expanded from its row.
struct HWM_CATALOGUE_LINE {
  INT32 Id;
  UINT8 Family;
  UINT8 Kind;
  UINT8 Channel;
  HWM_CONVERSION Conversion;
  HWM_SENSOR_DESCRIPTOR Descriptor;
  UINT32 Cell;
  // The row it comes from: the ten positions of a row share one descriptor.
  UINTN Row;
};

constexpr HwmTable<HWM_CATALOGUE_LINE, HWM_CATALOGUE_SIZE> ExpandRows() {
  HwmTable<HWM_CATALOGUE_LINE, HWM_CATALOGUE_SIZE> Lines{};
  UINTN Position = 0;
  for (UINTN RowIndex = 0; RowIndex < mRowCount; RowIndex++) {
    const HWM_CATALOGUE_ROW &Row = mRows[RowIndex];
    for (UINT8 Step = 0; Step < Row.Positions; Step++) {
      HWM_CATALOGUE_LINE &Line = Lines[Position++];
      Line.Row = RowIndex;
      Line.Id = Step == 0 ? Row.Id : Row.RangeFirstId + Step - 1;
      Line.Channel = Step == 0 ? Row.Channel : (UINT8)(Row.RangeFirstChannel + Step - 1);
      Line.Family = Row.Family;
      Line.Kind = Row.Kind;
      Line.Conversion = Row.Conversion;
      Line.Descriptor = {Row.HostTag, Row.HostIndex, Row.HostSetting,
                         Row.HostSetting != 0 ? 1u : 0u};
      Line.Cell = Row.Cell;
    }
  }
  return Lines;
}

constexpr auto mLines = ExpandRows();

constexpr UINTN PositionOf(INT32 Id) {
  for (UINTN Position = 0; Position < HWM_CATALOGUE_SIZE; Position++) {
    if (mLines[Position].Id == Id) {
      return Position;
    }
  }
  return HWM_CATALOGUE_SIZE;
}

constexpr UINTN StateCellOf(UINTN Position) {
  UINTN Sharing = PositionOf(mSharingCellId);
  if (Position == Sharing) {
    return StateCellOf(PositionOf(mSharedCellId));
  }
  return Position < Sharing ? Position : Position - 1;
}

constexpr HwmTable<UINT32, HWM_STATE_CELL_COUNT> BuildStateCells() {
  HwmTable<UINT32, HWM_STATE_CELL_COUNT> Cells{};
  for (UINTN Position = 0; Position < HWM_CATALOGUE_SIZE; Position++) {
    Cells[StateCellOf(Position)] = mLines[Position].Cell;
  }
  return Cells;
}

}  // namespace HwmCatalogueRows

#endif  // HWM_CATALOGUE_ROWS_H_
