// hwmsim sensors: every readable catalogue sensor of the default board reads
// with EFI_SUCCESS and a plausible reading, settings are listed without a
// request, and refusals are listed with their status.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Catalogue.h"
#include "ToolRun.h"

namespace hwmsim {
namespace {

using nlohmann::json;

// The rail each voltage sensor of the default board is wired to.
const std::map<int32_t, double> kRailVolts = {
    {14, 1.05}, {5, 1.8}, {13, 2.5}, {11, 1.2},  {0, 1.2}, {2, 3.3},
    {6, 12.0},  {3, 5.0}, {1, 1.8},  {12, 1.35}, {8, 3.0},
};
// A fraction of the rail, not volts: for the 1.05 V rail of sensor 14 it allows 0.0525 V either
// way, so its listed 1.045 V passes.
constexpr double kRailTolerance = 0.05;
// The lower temperature and both speed limits also bound the points of the fan curves, so changing
// them affects two tests.
constexpr double kMinCelsius = 25.0;
constexpr double kMaxCelsius = 70.0;
constexpr double kMinRpm = 600.0;
constexpr double kMaxRpm = 3000.0;

// Every listed sensor by id, each checked to be listed once and under its
// own monitor.
std::map<int32_t, json> listed_sensors(const json &document) {
  std::map<int32_t, json> sensors;
  for (const json &monitor : document["monitors"]) {
    for (const json &sensor : monitor["sensors"]) {
      // These stay EXPECT because gtest's ASSERT macros need a function returning void. After a
      // duplicate id, emplace keeps the first entry and the walk goes on.
      EXPECT_EQ(sensor["family"], monitor["family"]) << sensor.dump();
      EXPECT_TRUE(sensors.emplace(sensor["id"].get<int32_t>(), sensor).second) << sensor.dump();
    }
  }
  return sensors;
}

// The raw count is divided as a double so the fraction survives: 104500 / 100000 gives 1.045.
double quantity(const json &sensor) {
  return static_cast<double>(sensor["value"].get<uint64_t>()) / sensor["scale"].get<double>();
}

TEST(SensorsCommandTest, DefaultBoardReadsEveryReadableSensorPlausibly) {
  ToolRun run = run_tool({"sensors", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  json document = json::parse(run.out);
  EXPECT_EQ(document["board"], "default");
  EXPECT_EQ(document["load"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(document["init"]["status"], "EFI_SUCCESS");
  EXPECT_TRUE(document["init"]["violations"].empty());
  std::map<int32_t, json> sensors = listed_sensors(document);
  // Equal counts, together with the at() for each catalogue entry below, rule out a listed sensor
  // the catalogue lacks, provided the catalogue's own ids are unique. A missing id makes at()
  // throw and ends the test.
  ASSERT_EQ(sensors.size(), catalogue().size());

  for (const CatalogueSensor &entry : catalogue()) {
    const json &sensor = sensors.at(entry.id);
    SCOPED_TRACE(sensor.dump());
    // This has to come before the status lookup: a write-only entry has no status key, and [] on a
    // const json needs the key to exist.
    if (!is_readable_kind(entry.kind)) {
      EXPECT_EQ(sensor["access"], "write-only");
      EXPECT_FALSE(sensor.contains("status"));
      continue;
    }
    ASSERT_EQ(sensor["status"], "EFI_SUCCESS");
    EXPECT_TRUE(sensor["violations"].empty());
    switch (entry.kind) {
      case HWM_KIND_VOLTAGE: {
        ASSERT_EQ(sensor["scale"], 100000);
        // A voltage sensor without a row in kRailVolts makes at() throw, so one added to the
        // catalogue needs its rail there too.
        double rail = kRailVolts.at(entry.id);
        EXPECT_NEAR(quantity(sensor), rail, rail * kRailTolerance);
        break;
      }
      case HWM_KIND_TEMPERATURE:
        // With a scale of 10 the value counts tenths of a degree: 25 to 70 degrees is 250 to 700.
        ASSERT_EQ(sensor["scale"], 10);
        EXPECT_GE(quantity(sensor), kMinCelsius);
        EXPECT_LE(quantity(sensor), kMaxCelsius);
        break;
      case HWM_KIND_FAN_SPEED:
        ASSERT_EQ(sensor["scale"], 1);
        EXPECT_GE(quantity(sensor), kMinRpm);
        EXPECT_LE(quantity(sensor), kMaxRpm);
        break;
      // The value is a packed block rather than a quantity, so only a block of all zeros is
      // refused here; the curve test checks the fields.
      case HWM_KIND_FAN_CONTROL:
        EXPECT_EQ(sensor["scale"], 1);
        EXPECT_NE(sensor["value"], 0);
        break;
      default:
        ADD_FAILURE() << "the default catalogue has no readable kind " << entry.kind;
    }
  }
}

// Each fan's nine fan-control points (the entries after its head, which
// share its HostTag) form a curve: temperature (byte 1), duty (byte 3) and
// speed (the word) rise together, and every point is enabled (the flag).
TEST(SensorsCommandTest, DefaultBoardFanControlPointsFormRisingCurves) {
  json document = json::parse(run_tool({"sensors", "--json"}).out);
  std::map<int32_t, json> sensors = listed_sensors(document);
  std::map<std::pair<unsigned, uint32_t>, std::vector<json>> fans;
  for (const CatalogueSensor &entry : catalogue()) {
    if (entry.kind == HWM_KIND_FAN_CONTROL) {
      // The catalogue's order is kept within each fan, and the checks below rely on it: the head
      // must come first, then the points from coolest to hottest. Keying on family and HostTag
      // keeps equal tags of two monitors apart.
      fans[{entry.family, entry.descriptor.HostTag}].push_back(sensors.at(entry.id)["block"]);
    }
  }
  ASSERT_EQ(fans.size(), 10u);
  for (const auto &[fan, blocks] : fans) {
    ASSERT_EQ(blocks.size(), 10u);
    SCOPED_TRACE(blocks[0].dump());
    // Index 0 is the head, which is not held to the curve's limits: a block such as fanctl0 in the
    // listing test, with byte 1 at 20, word 229 and flag 0, would fail them.
    for (std::size_t point = 1; point < blocks.size(); point++) {
      const json &block = blocks[point];
      EXPECT_TRUE(block["flag"].get<bool>()) << block.dump();
      EXPECT_GE(block["byte1"], kMinCelsius);
      EXPECT_GE(block["word"], kMinRpm);
      EXPECT_LE(block["word"], kMaxRpm);
      // The first point has only the head before it, so comparison starts at the second. It is
      // strict: two equal neighbours fail.
      if (point > 1) {
        EXPECT_GT(block["byte1"], blocks[point - 1]["byte1"]);
        EXPECT_GT(block["byte3"], blocks[point - 1]["byte3"]);
        EXPECT_GT(block["word"], blocks[point - 1]["word"]);
      }
    }
  }
}

TEST(SensorsCommandTest, ListingHasOneLinePerSensorUnderItsMonitor) {
  ToolRun run = run_tool({"sensors"});
  ASSERT_EQ(run.status, 0);
  std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "board: default");
  EXPECT_EQ(lines[1], "load: EFI_SUCCESS");
  EXPECT_EQ(lines[2], "init: EFI_SUCCESS");
  std::map<std::string, unsigned> monitor_lines;
  std::string monitor;
  unsigned sensor_lines = 0;
  for (const std::string &line : lines) {
    if (line.find("monitor (family") != std::string::npos) {
      monitor = line;
      continue;
    }
    // Until the first monitor heading, monitor is empty, which keeps the board, load and init
    // lines out of the count.
    if (line.empty() || monitor.empty()) {
      continue;
    }
    sensor_lines++;
    // A heading enters the map only once a sensor line follows it, so the size of 2 checked below
    // means two different headings that each have sensors.
    monitor_lines[monitor]++;
    EXPECT_EQ(line.find("EFI_"), std::string::npos) << line;
  }
  EXPECT_EQ(sensor_lines, catalogue().size());
  EXPECT_EQ(monitor_lines.size(), 2u);
  EXPECT_NE(run.out.find("   14  in1           1.045 V      104500 / 100000\n"), std::string::npos);
  EXPECT_NE(run.out.find("   95  fanset0   write-only\n"), std::string::npos);
  // The packed value holds the same fields, lowest byte first: 00, 14, 41, 80, then the word
  // 0x00e5, which is 229, then 03 and 01.
  EXPECT_NE(run.out.find("   83  fanctl0   b0=0x00 b1=0x14 b2=0x41 b3=0x80 word= 229 flag=0 "
                         "b6=0x03 b7=0x01  0x010300e580411400 / 1\n"),
            std::string::npos);
}

TEST(SensorsCommandTest, RefusedRequestsAreListedWithTheirStatus) {
  std::string board = temp_file("no-host.json", R"({"host": {"host_ppi": "EFI_NOT_FOUND"}})");
  ToolRun run = run_tool({"sensors", "--json", "--board", board});
  // Refusals are results to report: the command still exits with 0 though load, init and each
  // readable sensor fail.
  ASSERT_EQ(run.status, 0) << run.err;
  json document = json::parse(run.out);
  EXPECT_EQ(document["board"], board);
  EXPECT_EQ(document["load"]["status"], "EFI_UNSUPPORTED");
  EXPECT_EQ(document["init"]["status"], "NO_HOOK");
  for (const auto &[id, sensor] : listed_sensors(document)) {
    if (sensor["access"] != "write-only") {
      EXPECT_EQ(sensor["status"], "NO_HOOK") << id;
      EXPECT_FALSE(sensor.contains("reading"));
    }
  }
  ToolRun listing = run_tool({"sensors", "--board", board});
  EXPECT_NE(listing.out.find("   14  in1       NO_HOOK\n"), std::string::npos);
}

TEST(SensorsCommandTest, FailedReadyPpiStillServesTheSensors) {
  std::string board =
      temp_file("ready-fails.json", R"json({"host": {"install_ppi": "ERROR(9)"}})json");
  json document = json::parse(run_tool({"sensors", "--json", "--board", board}).out);
  EXPECT_EQ(document["init"]["status"], "EFI_OUT_OF_RESOURCES");
  // Unlike a refused load, a failed init status leaves requests working here, so sensor 19 must
  // still read.
  EXPECT_EQ(listed_sensors(document).at(19)["status"], "EFI_SUCCESS");
}

TEST(SensorsCommandTest, TraceFollowsEachRequestAndJsonCarriesTheRawLines) {
  ToolRun human = run_tool({"sensors", "--trace"});
  ASSERT_EQ(human.status, 0);
  // One literal spans the three lines, so the accesses must directly follow their sensor, the
  // select before the read.
  EXPECT_NE(human.out.find("   14  in1           1.045 V      104500 / 100000\n"
                           "       out8 0x0b15 0x21            port monitor: select 0x21 (in1)\n"
                           "       in8 0x0b16 0x5f             port monitor: read 0x21 (in1)\n"),
            std::string::npos);
  json document = json::parse(run_tool({"sensors", "--json", "--trace"}).out);
  // Picked by position, not id: in1 must stay the first sensor of the first monitor for this and
  // the last check.
  const json &in1 = document["monitors"][0]["sensors"][0];
  // Braces around plain strings build a JSON array, so this demands exactly two accesses in this
  // order, without the explanations of the printed listing.
  EXPECT_EQ(in1["trace"], json({"out8 0x0b15 0x21", "in8 0x0b16 0x5f"}));
  json plain = json::parse(run_tool({"sensors", "--json"}).out);
  EXPECT_FALSE(plain["monitors"][0]["sensors"][0].contains("trace"));
}

}  // namespace
}  // namespace hwmsim
