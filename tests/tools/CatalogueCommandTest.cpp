// hwmsim catalogue: every catalogue entry in index order with every field,
// as the catalogue's own table gives them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Catalogue.h"
#include "CatalogueIds.h"
#include "HwmKinds.h"
#include "ToolRun.h"
#include "sensors/HwmCatalogueData.h"

namespace hwmsim {
namespace {

using nlohmann::json;

// Expected values for one entry, written out by hand so that they do not depend on the table the
// command prints from. Entries are looked up by id, so the order of the rows does not matter.
struct Row {
  int32_t id;
  unsigned family;
  unsigned kind;
  unsigned channel;
  const char *conversion;
  uint32_t host_tag;
  uint32_t host_index;
  uint32_t host_setting;
  // The state cell's initial value, not its index.
  uint32_t cell;
};

// Rows of the catalogue table: single entries, the first and last ids of
// fan-control groups, every ratio conversion, a cell of its own value.
constexpr Row kRows[] = {
    {14, 4, 1, 1, "ScaleBy11", 0x3669, 0x54, 0, 0},
    {83, 4, 7, 0, "identity", 0x36E5, 0x43, 0x118, 2},
    {214, 4, 7, 8, "identity", 0x36E5, 0x43, 0x118, 2},
    {251, 4, 7, 52, "identity", 0x36EB, 0x5F, 0x19F, 2},
    {104, 4, 5, 0, "identity", 0x36B4, 0x5B, 0x1FF, 0},
    {0, 7, 1, 0, "ScaleBy3", 0x3655, 0x01, 0, 0},
    {2, 7, 1, 1, "ScaleRatio16490", 0x3673, 0x03, 0, 0},
    {6, 7, 1, 2, "ScaleRatio9000", 0x367B, 0x05, 0, 0},
    {3, 7, 1, 3, "ScaleRatio2500", 0x3675, 0x04, 0, 0},
    {15, 7, 2, 2, "identity", 0x3681, 0x09, 0, 1},
    {168, 7, 7, 14, "identity", 0x36D9, 0x25, 0x0A, 2},
    {89, 7, 6, 0, "identity", 0x36D9, 0x34, 0x203, 0},
    {103, 7, 5, 5, "identity", 0x36B5, 0x4B, 0x200, 0},
};

// The class the kind table gives a kind (the catalogue test holds the
// catalogue's classes against an independent rule).
std::string class_of_kind(unsigned kind) { return class_name(HwmFindKind(kind)->Class); }

// The pointer refers into the array passed in, so that array must outlive it. An unknown id gives
// null, which the caller has to check before use.
const json *EntryWithId(const json &entries, int32_t id) {
  for (const json &entry : entries) {
    if (entry["id"] == id) {
      return &entry;
    }
  }
  return nullptr;
}

TEST(CatalogueCommandTest, JsonHoldsEveryEntryWithItsFields) {
  ToolRun run = run_tool({"catalogue", "--json"});
  ASSERT_EQ(run.status, 0);
  // Declared as a value, not a reference, because the parsed document is a temporary that is gone
  // after this statement.
  const json entries = json::parse(run.out)["entries"];
  ASSERT_EQ(entries.size(), HWM_CATALOGUE_SIZE);
  for (std::size_t position = 0; position < entries.size(); position++) {
    const json &entry = entries[position];
    // Comparing with the array index is what proves the order of the output.
    EXPECT_EQ(entry["position"], position);
    EXPECT_EQ(entry["class_name"], class_of_kind(entry["kind"])) << entry.dump();
    EXPECT_EQ(entry["match_mode"], 0);
    EXPECT_EQ(entry["select_threshold"], 0);
    // The flag follows from the setting: a host setting of 0x118 requires 1, and a setting of 0
    // requires 0.
    EXPECT_EQ(entry["descriptor"]["host_setting_flag"],
              entry["descriptor"]["host_setting"] != 0 ? 1 : 0);
  }
  for (const Row &row : kRows) {
    SCOPED_TRACE(testing::Message() << "id " << row.id);
    const json *found = EntryWithId(entries, row.id);
    // Must be fatal, since the next line dereferences the pointer.
    ASSERT_NE(found, nullptr);
    const json &entry = *found;
    // Adds the whole entry to any failure message below, beside the id already attached.
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(entry["position"], hwmtest::CataloguePosition(row.id));
    EXPECT_EQ(entry["family"], row.family);
    EXPECT_EQ(entry["kind"], row.kind);
    EXPECT_EQ(entry["channel"], row.channel);
    EXPECT_EQ(entry["conversion"], row.conversion);
    EXPECT_EQ(entry["descriptor"]["host_tag"], row.host_tag);
    EXPECT_EQ(entry["descriptor"]["host_index"], row.host_index);
    EXPECT_EQ(entry["descriptor"]["host_setting"], row.host_setting);
    EXPECT_EQ(entry["state_cell"]["initial"], row.cell);
  }
}

TEST(CatalogueCommandTest, OnlyIds19And22ShareAStateCell) {
  const json entries = json::parse(run_tool({"catalogue", "--json"}).out)["entries"];
  for (const json &entry : entries) {
    // The list names the other users of the cell and leaves out the entry's own id, so the pair 19
    // and 22 must point at each other and every other list must be empty.
    const json &shared = entry["state_cell"]["shared_with"];
    if (entry["id"] == 19) {
      EXPECT_EQ(shared, json({22}));
    } else if (entry["id"] == 22) {
      EXPECT_EQ(shared, json({19}));
    } else {
      EXPECT_TRUE(shared.empty()) << entry.dump();
    }
  }
}

TEST(CatalogueCommandTest, TableHasAHeaderAndOneRowPerEntry) {
  std::vector<std::string> lines = lines_of(run_tool({"catalogue"}).out);
  // Fatal because the lines are indexed below; the extra one is the header.
  ASSERT_EQ(lines.size(), HWM_CATALOGUE_SIZE + 1);
  // Only the first 19 characters are compared, so the later column titles are not checked here.
  EXPECT_EQ(lines[0].substr(0, 19), " pos   id  family  ");
  const std::string position = std::to_string(hwmtest::CataloguePosition(19));
  // The 1 skips the header. The position is right-aligned in four columns: a two-digit one gets 4
  // - 2 = 2 leading spaces. The subtraction is unsigned, so this holds for positions of up to four
  // digits. The rest of the row is compared exactly, spacing included, so a change of column width
  // must be repeated here.
  EXPECT_EQ(lines[1 + hwmtest::CataloguePosition(19)],
            std::string(4 - position.size(), ' ') + position +
                "   19  7 mmio-window   temperature                0  temperature  identity  "
                "       0/0    0x3683  0x010  0x000       0  8 (shared with 22)");
}

}  // namespace
}  // namespace hwmsim
