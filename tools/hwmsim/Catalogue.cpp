// The catalogue records read in place from the provider's constant index.
#include "Catalogue.h"

#include <iterator>

#include "HwmKinds.h"
#include "sensors/HwmCatalogueData.h"
#include "sensors/HwmConversions.h"

namespace hwmsim {

namespace {

// Every kind the tool names: its name and the prefix of its sensor labels;
// what the kind is and does comes from the provider's kind table. Listings
// show the kinds in this order: measurements first, then fan control, then
// the write-only settings.
struct KindInfo {
  unsigned kind;
  const char *name;
  const char *label;
};

// The position of a row is its rank in listings, so moving a row or adding one in the middle
// reorders the output.
constexpr KindInfo kKinds[] = {
    {HWM_KIND_VOLTAGE, "voltage", "in"},
    {HWM_KIND_TEMPERATURE, "temperature", "temp"},
    {HWM_KIND_FAN_SPEED, "fan-speed", "fan"},
    {HWM_KIND_LIMIT_STATUS, "limit-status", "alarm"},
    {HWM_KIND_NONE, "none", "none"},
    {HWM_KIND_FAN_CONTROL, "fan-control", "fanctl"},
    {HWM_KIND_LIMIT_PAIR, "limit-pair", "limits"},
    {HWM_KIND_TEMPERATURE_SETTING, "temperature-setting", "tempset"},
    {HWM_KIND_FAN_SETTING, "fan-setting", "fanset"},
};

// Every kind of the kind table has its names here, and the other way round.
constexpr bool EveryKindNamed() {
  // First direction: a kind in the provider's table without a row here would show up in listings
  // only as a number.
  for (const HWM_KIND_INFO &info : mHwmKinds) {
    bool named = false;
    for (const KindInfo &kind : kKinds) {
      named = named || kind.kind == info.Kind;
    }
    if (!named) {
      return false;
    }
  }
  // Second direction: a row whose kind the provider does not know would be taken as readable by
  // `is_readable_kind`.
  for (const KindInfo &kind : kKinds) {
    if (HwmFindKind(kind.kind) == nullptr) {
      return false;
    }
  }
  return true;
}

// The check runs at compile time, so a kind added on one side only stops the build.
static_assert(EveryKindNamed(), "a kind of include/HwmKinds.h has no name and label here");

// Returns null for an unnamed kind, which callers must handle. The pointer leads into `kKinds`
// itself; `kind_listing_rank` depends on that for its subtraction.
const KindInfo *find_kind(unsigned kind) {
  for (const KindInfo &info : kKinds) {
    if (info.kind == kind) {
      return &info;
    }
  }
  return nullptr;
}

// The name is found by comparing function addresses; no conversion is called. A function not
// listed here reads as "other".
std::string conversion_name(HWM_CONVERT convert) {
  struct Named {
    HWM_CONVERT convert;
    const char *name;
  };
  const Named conversions[] = {
      {static_cast<HWM_CONVERT>(HwmSucceed), "identity"},
      {ScaleBy11, "ScaleBy11"},
      {ScaleBy3, "ScaleBy3"},
      {ScaleRatio16490, "ScaleRatio16490"},
      {ScaleRatio9000, "ScaleRatio9000"},
      {ScaleRatio2500, "ScaleRatio2500"},
  };
  for (const Named &named : conversions) {
    if (named.convert == convert) {
      return named.name;
    }
  }
  return "other";
}

// Every variant's StateCell points into mHwmStateCells.
uint32_t initial_cell_value(const UINT32 *cell) {
  // The distance from the first cell is the index into the parallel table of initial values: the
  // address of `mHwmStateCells[2]` gives entry 2. A pointer from elsewhere would make the
  // subtraction undefined.
  return mHwmStateCellInitialValues[static_cast<std::size_t>(cell - &mHwmStateCells[0])];
}

std::vector<CatalogueSensor> read_catalogue() {
  std::vector<CatalogueSensor> sensors;
  // Runs parallel to `sensors`. The record holds no cell address, so the addresses are kept here
  // until sharing has been worked out.
  std::vector<const UINT32 *> cells;
  for (unsigned position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    const HWM_CATALOGUE_INDEX &pair = mHwmCatalogueIndex[position];
    // A record describes the first variant and the first detector of its entry, so both lists must
    // have at least one element.
    const HWM_SENSOR_VARIANT &variant = *pair.Entry->VariantList[0];
    CatalogueSensor sensor;
    sensor.position = position;
    sensor.id = pair.SensorId;
    sensor.family = HWM_ATTR_FAMILY(variant.Attributes);
    sensor.kind = HWM_ATTR_KIND(variant.Attributes);
    sensor.channel = variant.Channel;
    sensor.sensor_class = HWM_ATTR_CLASS(variant.Attributes);
    sensor.match_mode = HWM_ATTR_MATCH_MODE(variant.Attributes);
    sensor.select_threshold = variant.SelectThreshold;
    sensor.conversion = conversion_name(pair.Entry->DetectorList[0]->Convert);
    sensor.descriptor = *pair.Entry->Descriptor;
    sensor.state_cell_initial = initial_cell_value(variant.StateCell);
    sensors.push_back(sensor);
    cells.push_back(variant.StateCell);
  }
  // Sharing can be with a later position, so this waits until all records exist. Comparing both
  // ways round makes the relation mutual: if ids 5 and 9 use one cell, 5 lists 9 and 9 lists 5.
  for (std::size_t first = 0; first < sensors.size(); first++) {
    for (std::size_t second = 0; second < sensors.size(); second++) {
      if (first != second && cells[first] == cells[second]) {
        sensors[first].state_cell_shared_with.push_back(sensors[second].id);
      }
    }
  }
  return sensors;
}

}  // namespace

const std::vector<CatalogueSensor> &catalogue() {
  // Built once, on the first call, and then left unchanged, so references and the pointers from
  // `find_sensor` stay valid while the program runs.
  static const std::vector<CatalogueSensor> sensors = read_catalogue();
  return sensors;
}

// Searches in index order, so if an id occurred twice the earlier position would win. Null means
// that no sensor has the id.
const CatalogueSensor *find_sensor(int32_t id) {
  for (const CatalogueSensor &sensor : catalogue()) {
    if (sensor.id == id) {
      return &sensor;
    }
  }
  return nullptr;
}

std::string family_name(unsigned family) {
  switch (family) {
    case HWM_FAMILY_PORT_INDEXED:
      return "port-indexed";
    case HWM_FAMILY_FIXED:
      return "fixed";
    case HWM_FAMILY_MMIO_WINDOW:
      return "mmio-window";
    default:
      return "family " + std::to_string(family);
  }
}

std::string kind_name(unsigned kind) {
  const KindInfo *info = find_kind(kind);
  return info != nullptr ? info->name : "kind " + std::to_string(kind);
}

std::string class_name(unsigned sensor_class) {
  switch (sensor_class) {
    case HWM_CLASS_VOLTAGE:
      return "voltage";
    case HWM_CLASS_TEMPERATURE:
      return "temperature";
    case HWM_CLASS_FAN:
      return "fan";
    default:
      return "class " + std::to_string(sensor_class);
  }
}

std::string sensor_label(unsigned kind, unsigned channel) {
  const KindInfo *info = find_kind(kind);
  if (info == nullptr) {
    // The underscore keeps the two numbers apart: an unnamed kind 42 on channel 1 becomes
    // "kind42_1".
    return "kind" + std::to_string(kind) + "_" + std::to_string(channel);
  }
  return info->label + std::to_string(channel);
}

// The two predicates treat a kind missing from the kind table in opposite ways: it counts as
// readable here but not as writable below.
bool is_readable_kind(unsigned kind) {
  const HWM_KIND_INFO *info = HwmFindKind(kind);
  return info == nullptr || info->Readable;
}

bool is_writable_kind(unsigned kind) {
  const HWM_KIND_INFO *info = HwmFindKind(kind);
  return info != nullptr && info->Writable;
}

// A named kind ranks by its row, 0 to 8. Others start after the 9 rows and keep their numeric
// order, so an unnamed kind 42 gets 9 + 42 = 51.
unsigned kind_listing_rank(unsigned kind) {
  const KindInfo *info = find_kind(kind);
  return info != nullptr ? static_cast<unsigned>(info - std::begin(kKinds))
                         : static_cast<unsigned>(std::size(kKinds)) + kind;
}

}  // namespace hwmsim
