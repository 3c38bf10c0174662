// The built-in catalogue read through its record chains, as the lookup and
// the host see it, and compared id by id with the catalogue fixture
// catalogue.golden.txt.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HwmCatalogue.h"
#include "HwmKinds.h"
#include "sensors/HwmCatalogueData.h"
#include "sensors/HwmConversions.h"

namespace {

// Checks the built-in sensor catalogue from two sides: the shape of the record chain behind each
// index pair, and its contents against rows parsed from a text fixture. Fixture rows become
// GoldenLine records, one per id, and the expected class and conversion come from small tables
// kept here rather than from the catalogue. Lookups by id scan the index from the front and give
// null for an id it does not hold. One test goes from fixture to index and another compares both
// id lists in order, so an entry present on only one side is caught.
const HWM_SENSOR_ENTRY *EntryOf(INT32 id) {
  for (const HWM_CATALOGUE_INDEX &pair : mHwmCatalogueIndex) {
    if (pair.SensorId == id) {
      return pair.Entry;
    }
  }
  return nullptr;
}

// Dereferences the lookup unchecked, so it may only be called with ids known to be in the index.
const HWM_SENSOR_VARIANT &VariantOf(INT32 id) { return *EntryOf(id)->VariantList[0]; }

TEST(CatalogueTest, EveryEntryHasOneDetectorOneVariantAndTheSharedListEnd) {
  // The bound leaves out the end pair, whose null Entry would fail the first assertion.
  for (UINTN position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    const HWM_SENSOR_ENTRY *entry = mHwmCatalogueIndex[position].Entry;
    // Fatal, because the lines below dereference the entry.
    ASSERT_NE(entry, nullptr) << position;
    ASSERT_NE(entry->DetectorList[0], nullptr);
    EXPECT_EQ(entry->DetectorList[1], nullptr);
    EXPECT_EQ(entry->DetectorList[0]->Detect, static_cast<HWM_DETECT>(HwmSucceed));
    // Compares addresses: a separate end record with equal contents would fail.
    EXPECT_EQ(entry->VariantList[1], &mHwmVariantListEnd);
    const HWM_SENSOR_VARIANT &variant = *entry->VariantList[0];
    // The end record is marked by its Channel value, so a real variant's channel has to stay below
    // it.
    EXPECT_LT(variant.Channel, HWM_VARIANT_LIST_END);
    EXPECT_EQ(HWM_ATTR_MATCH_MODE(variant.Attributes), HWM_MATCH_ALWAYS);
    EXPECT_EQ(variant.Attributes >> 16, 0u);
    EXPECT_EQ(variant.SelectThreshold, 0u);
  }
  EXPECT_EQ(mHwmVariantListEnd.Channel, HWM_VARIANT_LIST_END);
  EXPECT_EQ(mHwmVariantListEnd.Attributes, 0u);
  EXPECT_EQ(mHwmVariantListEnd.StateCell, nullptr);
}

// One catalogue entry as the catalogue fixture lists it.
struct GoldenLine {
  INT32 id;
  unsigned family;
  unsigned kind;
  unsigned channel;
  // Kept as the fixture's name and resolved to a function only when compared.
  std::string conversion;
  HWM_SENSOR_DESCRIPTOR descriptor;
  // The value expected in the variant's state cell, not an address.
  UINT32 cell;
};

// "83,214-222" is 83 then 214 to 222; "14" is 14 alone.
std::vector<unsigned> Expand(const std::string &field) {
  // Base 0 accepts decimal and 0x numbers. A range is only recognised after a comma: "214-222"
  // alone gives just 214, since parsing stops at the dash.
  std::vector<unsigned> values;
  std::size_t comma = field.find(',');
  values.push_back(std::stoul(field.substr(0, comma), nullptr, 0));
  if (comma != std::string::npos) {
    std::string range = field.substr(comma + 1);
    std::size_t dash = range.find('-');
    unsigned first = std::stoul(range.substr(0, dash), nullptr, 0);
    // Without a dash, npos + 1 wraps to 0 and the whole text is parsed again, so "83,214" gives 83
    // and 214.
    unsigned last = std::stoul(range.substr(dash + 1), nullptr, 0);
    for (unsigned value = first; value <= last; value++) {
      values.push_back(value);
    }
  }
  return values;
}

// The fixture's entries in its line order, a fan-control row expanded.
std::vector<GoldenLine> ReadGoldenCatalogue() {
  std::ifstream file(HWM_CATALOGUE_GOLDEN);
  // Not an ASSERT, which cannot be used in a function that returns a value. A file that does not
  // open fails the calling test here and yields an empty list.
  EXPECT_TRUE(file.is_open()) << HWM_CATALOGUE_GOLDEN;
  std::vector<GoldenLine> lines;
  std::string text;
  while (std::getline(file, text)) {
    if (text.empty() || text[0] == '#') {
      continue;
    }
    std::istringstream fields(text);
    std::string ids, family, kind, channels, conversion, tag, index, setting, flag, cell;
    // Fields are split on whitespace. A short row leaves the later strings empty, and std::stoul
    // throws on those.
    fields >> ids >> family >> kind >> channels >> conversion >> tag >> index >> setting >> flag >>
        cell;
    std::vector<unsigned> id_list = Expand(ids);
    std::vector<unsigned> channel_list = Expand(channels);
    EXPECT_EQ(id_list.size(), channel_list.size()) << text;
    // Ids and channels pair up by position, so "83,214-222" needs ten channels. On a mismatch the
    // loop stops at the shorter list, after the failure above is recorded.
    for (std::size_t step = 0; step < id_list.size() && step < channel_list.size(); step++) {
      lines.push_back({static_cast<INT32>(id_list[step]),
                       static_cast<unsigned>(std::stoul(family)),
                       static_cast<unsigned>(std::stoul(kind)),
                       channel_list[step],
                       conversion,
                       {static_cast<UINT32>(std::stoul(tag, nullptr, 0)),
                        static_cast<UINT32>(std::stoul(index, nullptr, 0)),
                        static_cast<UINT32>(std::stoul(setting, nullptr, 0)),
                        static_cast<UINT32>(std::stoul(flag, nullptr, 0))},
                       static_cast<UINT32>(std::stoul(cell, nullptr, 0))});
    }
  }
  return lines;
}

HWM_CONVERT ConversionNamed(const std::string &name) {
  const std::map<std::string, HWM_CONVERT> conversions = {
      {"identity", static_cast<HWM_CONVERT>(HwmSucceed)},
      {"ScaleBy11", ScaleBy11},
      {"ScaleBy3", ScaleBy3},
      {"ScaleRatio16490", ScaleRatio16490},
      {"ScaleRatio9000", ScaleRatio9000},
      {"ScaleRatio2500", ScaleRatio2500},
  };
  auto found = conversions.find(name);
  // Null stands for an unknown name; the caller asserts on it before comparing.
  return found == conversions.end() ? nullptr : found->second;
}

// The class that the kind gives, as the host's interface lists it: voltage;
// temperature and its setting; the fan kinds, under which the limit kinds
// and "none" are filed too. The independent check of the kind table's
// classes; a kind it does not list is a failure, not a fan.
unsigned ClassOf(unsigned kind) {
  switch (kind) {
    case HWM_KIND_VOLTAGE:
      return HWM_CLASS_VOLTAGE;
    case HWM_KIND_TEMPERATURE:
    case HWM_KIND_TEMPERATURE_SETTING:
      return HWM_CLASS_TEMPERATURE;
    case HWM_KIND_LIMIT_STATUS:
    case HWM_KIND_FAN_SPEED:
    case HWM_KIND_LIMIT_PAIR:
    case HWM_KIND_FAN_SETTING:
    case HWM_KIND_FAN_CONTROL:
    case HWM_KIND_NONE:
      return HWM_CLASS_FAN;
    default:
      ADD_FAILURE() << "kind " << kind << " has no class in the catalogue test";
      // ADD_FAILURE does not leave the function, so a value must still be returned.
      return ~0u;
  }
}

TEST(CatalogueTest, TheKindTableGivesEachKindItsClass) {
  for (const HWM_KIND_INFO &info : mHwmKinds) {
    EXPECT_EQ(info.Class, ClassOf(info.Kind)) << "kind " << int(info.Kind);
  }
}

TEST(CatalogueTest, EveryEntryMatchesTheCatalogueFixture) {
  const std::vector<GoldenLine> golden = ReadGoldenCatalogue();
  std::set<INT32> listed;
  for (const GoldenLine &line : golden) {
    SCOPED_TRACE(testing::Message() << "id " << line.id);
    // insert reports false in second when the id was already there.
    EXPECT_TRUE(listed.insert(line.id).second) << "listed twice in the fixture";
    const HWM_SENSOR_ENTRY *entry = EntryOf(line.id);
    // Ends the whole test at the first id missing from the index, while the EXPECT checks let the
    // remaining rows run.
    ASSERT_NE(entry, nullptr);
    const HWM_SENSOR_VARIANT &variant = *entry->VariantList[0];
    EXPECT_EQ(HWM_ATTR_FAMILY(variant.Attributes), line.family);
    EXPECT_EQ(HWM_ATTR_KIND(variant.Attributes), line.kind);
    // The fixture has no class column, so the expected class is derived from its kind.
    EXPECT_EQ(HWM_ATTR_CLASS(variant.Attributes), ClassOf(line.kind));
    EXPECT_EQ(variant.Channel, line.channel);
    ASSERT_NE(ConversionNamed(line.conversion), nullptr) << line.conversion;
    EXPECT_EQ(entry->DetectorList[0]->Convert, ConversionNamed(line.conversion));
    const HWM_SENSOR_DESCRIPTOR &descriptor = *entry->Descriptor;
    EXPECT_EQ(descriptor.HostTag, line.descriptor.HostTag);
    EXPECT_EQ(descriptor.HostIndex, line.descriptor.HostIndex);
    EXPECT_EQ(descriptor.HostSetting, line.descriptor.HostSetting);
    EXPECT_EQ(descriptor.HostSettingFlag, line.descriptor.HostSettingFlag);
    // Reads the live cell, so this holds only while nothing in the test program has changed it.
    EXPECT_EQ(*variant.StateCell, line.cell);
  }
}

// Where the index's ids and the fixture's first part: gtest would print both
// lists whole and cut at 32 entries, before any difference shows.
std::string FirstDifference(const std::vector<INT32> &indexed, const std::vector<INT32> &fixture) {
  // For an index of 1, 2, 5 and a fixture of 1, 2, 3 this stops at position 2 and reports id 5
  // against id 3. If one list is a prefix of the other, the shorter shows "its end".
  std::size_t position = 0;
  while (position < indexed.size() && position < fixture.size() &&
         indexed[position] == fixture[position]) {
    position++;
  }
  // Captures position by value, so it has to be created after the loop.
  auto at = [position](const std::vector<INT32> &ids) {
    return position < ids.size() ? "id " + std::to_string(ids[position]) : std::string("its end");
  };
  return "position " + std::to_string(position) + ": the index has " + at(indexed) +
         ", the fixture " + at(fixture) + " (" + std::to_string(indexed.size()) + " and " +
         std::to_string(fixture.size()) + " ids)";
}

// The index holds the fixture's ids, each once, in the fixture's line order,
// and then the end pair.
TEST(CatalogueTest, IndexListsTheFixtureIdsInOrder) {
  std::vector<INT32> expected;
  for (const GoldenLine &line : ReadGoldenCatalogue()) {
    expected.push_back(line.id);
  }
  std::vector<INT32> indexed;
  const HWM_CATALOGUE_INDEX *end = nullptr;
  for (const HWM_CATALOGUE_INDEX &pair : mHwmCatalogueIndex) {
    // Stops at the first end pair; the pointer stays null if there is none.
    if (pair.SensorId == HWM_SENSOR_ID_LIMIT) {
      end = &pair;
      break;
    }
    indexed.push_back(pair.SensorId);
  }
  EXPECT_TRUE(indexed == expected) << FirstDifference(indexed, expected);
  // Fails both for a missing end pair and for one placed early, and guards the dereference below.
  ASSERT_EQ(end, std::end(mHwmCatalogueIndex) - 1) << "the end pair ends the index";
  EXPECT_EQ(end->Entry, nullptr);
}

TEST(CatalogueTest, StateCellsAreSharedOnlyBy19And22) {
  EXPECT_EQ(VariantOf(19).StateCell, VariantOf(22).StateCell);
  EXPECT_EQ(*VariantOf(19).StateCell, 8u);
  std::set<const UINT32 *> cells;
  for (UINTN position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    cells.insert(mHwmCatalogueIndex[position].Entry->VariantList[0]->StateCell);
  }
  // One fewer distinct address than entries means exactly one repeat, which the first check pins
  // to 19 and 22. A third sensor on that cell would make it two fewer.
  EXPECT_EQ(cells.size(), HWM_CATALOGUE_SIZE - 1);
  EXPECT_EQ(*VariantOf(15).StateCell, 1u);
}

}  // namespace
