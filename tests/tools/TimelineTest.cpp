// hwmsim --timeline: the Trace Event document keeps to the documented event
// fields, its spans nest on every track, its times never go back, every
// access of the trace is one instant event in trace order, and the phases
// are the ones the module went through (the never-ready acquire of the
// corpus: 1,200 polls inside one acquire).
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "ToolRun.h"
#include "mmio_family/HwmMmioRegisters.h"

namespace hwmsim {
namespace {

using nlohmann::json;

const std::string kNeverReady = std::string(HWM_SCENARIO_DIR) + "/mmio-never-ready.json";

json read_json(const std::string &path) {
  std::ifstream file(path);
  return json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
}

int64_t nanos(const json &micros) { return std::llround(micros.get<double>() * 1000); }

struct Span {
  std::string name;
  int64_t begin;
  int64_t end;
  json args;
};

// One track: its spans and its instant events (name and annotation), in
// file order.
struct Track {
  std::string name;
  std::vector<Span> spans;
  std::vector<std::string> accesses;
  std::vector<std::string> annotations;
  std::vector<int64_t> times;
  std::vector<json> args;
};

// Reads the document, checking every event on the way: documented fields
// only, spans that nest on their track, times that never go back, instants
// inside their step's span.
std::map<int, Track> checked_tracks(const json &document) {
  const std::set<std::string> kFields = {"name", "ph", "ts", "dur", "pid", "tid", "args"};
  std::map<int, Track> tracks;
  std::map<int, std::vector<Span>> open;
  std::map<int, int64_t> last_access;
  int64_t last = 0;
  for (const json &event : document.at("traceEvents")) {
    SCOPED_TRACE(event.dump());
    for (const auto &[key, value] : event.items()) {
      EXPECT_TRUE(kFields.count(key)) << key;
    }
    std::string ph = event.at("ph");
    int tid = event.at("tid");
    EXPECT_EQ(event.at("pid"), 1);
    if (ph == "M") {
      if (event.at("name") == "thread_name") {
        tracks[tid].name = event.at("args").at("name");
      }
      continue;
    }
    int64_t ts = nanos(event.at("ts"));
    EXPECT_GE(ts, last) << "time went back";
    last = ts;
    // A span covers [ts, ts + dur): those that end by ts are closed.
    std::vector<Span> &stack = open[tid];
    while (!stack.empty() && stack.back().end <= ts) {
      stack.pop_back();
    }
    if (ph == "X") {
      Span span{event.at("name"), ts, ts + nanos(event.at("dur")), event.at("args")};
      EXPECT_GT(span.end, span.begin);
      if (stack.empty()) {
        EXPECT_TRUE(tracks[tid].spans.empty()) << "a second span outside the step's";
      } else {
        EXPECT_LE(span.end, stack.back().end) << "reaches past " << stack.back().name;
      }
      stack.push_back(span);
      tracks[tid].spans.push_back(span);
    } else {
      EXPECT_EQ(ph, "i");
      EXPECT_FALSE(event.contains("dur"));
      EXPECT_FALSE(stack.empty()) << "instant outside its step";
      EXPECT_TRUE(tracks[tid].accesses.empty() || ts > last_access[tid]) << "two at one time";
      last_access[tid] = ts;
      tracks[tid].accesses.push_back(event.at("name"));
      tracks[tid].times.push_back(ts);
      tracks[tid].annotations.push_back(event.at("args").at("annotation"));
      tracks[tid].args.push_back(event.at("args"));
    }
  }
  return tracks;
}

// The spans named `name` of a track.
std::vector<Span> spans_named(const Track &track, const std::string &name) {
  std::vector<Span> found;
  for (const Span &span : track.spans) {
    if (span.name == name) {
      found.push_back(span);
    }
  }
  return found;
}

// Every TSC read is placed at the time its value gives at `hz` (0: one tick
// a microsecond), or later by at most the 1 ns spread of each record (and
// step without records) before it in the run.
void expect_reads_on_the_clock(const std::map<int, Track> &tracks, uint64_t hz) {
  std::size_t records = 0;
  for (const auto &[tid, track] : tracks) {
    records += track.accesses.empty();
    for (std::size_t i = 0; i < track.accesses.size(); i++, records++) {
      const std::string &line = track.accesses[i];
      if (line.rfind("rdtsc ", 0) != 0) {
        continue;
      }
      uint64_t tsc = std::stoull(line.substr(6), nullptr, 16);
      auto exact =
          static_cast<int64_t>(hz == 0 ? tsc * 1000 : static_cast<long double>(tsc) * 1e9L / hz);
      EXPECT_GE(track.times[i], exact) << line;
      EXPECT_LE(track.times[i], exact + static_cast<int64_t>(records)) << line;
    }
  }
}

bool inside(const Span &inner, const Span &outer) {
  return inner.begin >= outer.begin && inner.end <= outer.end;
}

TEST(TimelineTest, NeverReadyAcquireHas1200PollsInsideIt) {
  std::string path = temp_file("never-ready.timeline.json", "");
  ToolRun run = run_tool({"run", kNeverReady, "--timeline", path});
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<int, Track> tracks = checked_tracks(read_json(path));
  std::vector<std::string> steps = lines_of(run.out);
  ASSERT_EQ(tracks.size(), steps.size());
  std::size_t accesses = 0;
  for (std::size_t step = 0; step < steps.size(); step++) {
    json line = json::parse(steps[step]);
    const Track &track = tracks.at(static_cast<int>(step));
    EXPECT_EQ(track.name.rfind(
                  "step " + std::to_string(step) + ": " + line.at("do").get<std::string>(), 0),
              0u)
        << track.name;
    // Every access once, in trace order.
    EXPECT_EQ(track.accesses, line.at("trace").get<std::vector<std::string>>()) << track.name;
    accesses += track.accesses.size();
  }
  // As many as the scenario's golden file holds, which the corpus keeps
  // current.
  std::size_t expected = 0;
  std::ifstream golden(std::string(HWM_SCENARIO_DIR) + "/mmio-never-ready.expected.jsonl");
  for (std::string line; std::getline(golden, line);) {
    expected += json::parse(line).at("trace").size();
  }
  EXPECT_GT(expected, 2u * HWM_ARBITRATION_POLLS);
  EXPECT_EQ(accesses, expected);

  for (int step : {2, 3}) {
    const Track &track = tracks.at(step);
    SCOPED_TRACE(track.name);
    std::vector<Span> acquires = spans_named(track, "acquire window");
    ASSERT_EQ(acquires.size(), 1u);
    EXPECT_EQ(acquires[0].args.at("polls"), HWM_ARBITRATION_POLLS);
    EXPECT_EQ(acquires[0].args.at("ready"), false);
    std::vector<Span> polls = spans_named(track, "poll");
    std::vector<Span> waits = spans_named(track, "wait");
    ASSERT_EQ(polls.size(), static_cast<std::size_t>(HWM_ARBITRATION_POLLS));
    ASSERT_EQ(waits.size(), polls.size());
    for (std::size_t i = 0; i < polls.size(); i++) {
      EXPECT_TRUE(inside(polls[i], acquires[0])) << i;
      EXPECT_TRUE(inside(waits[i], polls[i])) << i;
      EXPECT_EQ(polls[i].args.at("poll"), i + 1);
      EXPECT_EQ(polls[i].args.at("ready"), false);
      // The never-ready board has no TSC frequency (one tick counts as 1
      // us) and its wait is 0 ticks: one read starts it, the next passes it.
      EXPECT_EQ(waits[i].args.at("tsc_reads"), 2);
      EXPECT_EQ(waits[i].args.at("ticks"), 1);
    }
  }
  expect_reads_on_the_clock(tracks, 0);
}

// The phases of a first and a later family-7 read after init, and of a
// family-4 read, with the time of each wait at the default board's CPUID
// frequency (2.256 GHz): 3 x 16384 ticks = 21.787 us.
TEST(TimelineTest, RequestsShowTheirPhasesOnTheBoardsClock) {
  std::string path = temp_file("read.timeline.json", "");
  ToolRun run = run_tool({"read", "19", "14", "--json", "--trace", "--timeline", path});
  ASSERT_EQ(run.status, 0) << run.err;
  json output = json::parse(run.out);
  std::map<int, Track> tracks = checked_tracks(read_json(path));
  ASSERT_EQ(tracks.size(), 4u);
  std::vector<json> steps = {output.at("load"), output.at("init"), output.at("reads").at(0),
                             output.at("reads").at(1)};
  for (std::size_t step = 0; step < steps.size(); step++) {
    EXPECT_EQ(tracks.at(static_cast<int>(step)).accesses,
              steps[step].at("trace").get<std::vector<std::string>>());
  }
  auto names = [](const Track &track) {
    std::vector<std::string> list;
    for (const Span &span : track.spans) {
      list.push_back(span.name);
    }
    return list;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(tracks.at(0)), (Names{"load", "host calls"}));
  EXPECT_EQ(names(tracks.at(1)),
            (Names{"init", "init table: port-indexed monitor", "acquire window", "poll", "wait",
                   "Super I/O configuration", "init tables: memory-mapped monitor", "host calls"}));
  EXPECT_EQ(names(tracks.at(2)),
            (Names{"read 19", "acquire window", "poll", "wait", "Super I/O configuration",
                   "memory-mapped window", "release window", "Super I/O configuration"}));
  EXPECT_EQ(names(tracks.at(3)), (Names{"read 14", "port-indexed monitor"}));
  Span wait = spans_named(tracks.at(2), "wait").at(0);
  EXPECT_EQ(wait.args.at("ticks"), 3 * 16384);
  EXPECT_EQ(wait.args.at("tsc_reads"), 4);
  expect_reads_on_the_clock(tracks, 2256000000);
  EXPECT_EQ(tracks.at(3).annotations.at(1), "port monitor: read 0x21 (in1)");
}

// A long run of TSC reads shows its first and last read, the last with the
// number of reads between them: the trace rebuilt from the events, the
// hidden reads at one tsc_step apart, is the step's whole trace.
TEST(TimelineTest, LongRunsOfTscReadsShowTheirEnds) {
  constexpr uint64_t kStep = 64;
  std::string board = temp_file("slow-tsc.json", R"({"cpu": {"tsc_step": 64}})");
  std::string path = temp_file("slow-tsc.timeline.json", "");
  ToolRun run = run_tool({"read", "19", "--board", board, "--json", "--trace", "--timeline", path});
  ASSERT_EQ(run.status, 0) << run.err;
  json output = json::parse(run.out);
  std::map<int, Track> tracks = checked_tracks(read_json(path));
  std::vector<json> steps = {output.at("load"), output.at("init"), output.at("reads").at(0)};
  std::size_t folded = 0;
  for (std::size_t step = 0; step < steps.size(); step++) {
    const Track &track = tracks.at(static_cast<int>(step));
    std::vector<std::string> rebuilt;
    for (std::size_t i = 0; i < track.accesses.size(); i++) {
      if (track.args[i].contains("tsc_reads_folded")) {
        uint64_t hidden = track.args[i].at("tsc_reads_folded");
        EXPECT_GT(hidden, 14u);
        uint64_t first = std::stoull(rebuilt.back().substr(6), nullptr, 16);
        for (uint64_t k = 1; k <= hidden; k++) {
          char line[32];
          std::snprintf(line, sizeof line, "rdtsc 0x%016llx",
                        static_cast<unsigned long long>(first + k * kStep));
          rebuilt.push_back(line);
        }
        folded += hidden;
      }
      rebuilt.push_back(track.accesses[i]);
    }
    EXPECT_EQ(rebuilt, steps[step].at("trace").get<std::vector<std::string>>()) << track.name;
  }
  EXPECT_GT(folded, 1000u);
}

// A wait that runs away ends the command with status 3; the steps that ran
// are in the timeline, and the document is complete.
TEST(TimelineTest, RunawayKeepsTheStepsThatRan) {
  std::string scenario = temp_file("runaway.json", R"({"board": {"base": "blank",
      "cpu": {"cpuid15": [1, 2500, 24000000, 0], "tsc_step": 1}},
      "steps": [{"do": "load"}, {"do": "init"}]})");
  std::string path = temp_file("runaway.timeline.json", "");
  ToolRun run = run_tool({"run", scenario, "--timeline", path});
  EXPECT_EQ(run.status, kExitRunaway) << run.err;
  std::map<int, Track> tracks = checked_tracks(read_json(path));
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks.at(0).name, "step 0: load");
}

// A timeline that names an input of the same command, by any path to the
// same file, is refused before anything runs and the input is kept.
TEST(TimelineTest, NeverWrittenOverAnInput) {
  const std::string board_text = R"({"base": "default"})";
  std::string board = temp_file("input-board.json", board_text);
  std::string linked = board + ".link";
  ASSERT_EQ(link(board.c_str(), linked.c_str()), 0);
  const std::string scenario_text =
      R"({"board": ")" + board.substr(board.rfind('/') + 1) + R"(", "steps": [{"do": "load"}]})";
  std::string scenario = temp_file("input-scenario.json", scenario_text);
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const Case kCases[] = {
      {{"run", scenario, "--timeline", scenario}, "the scenario " + scenario},
      {{"run", scenario, "--timeline", linked}, "the board file " + board},
      {{"sensors", "--board", board, "--timeline", board}, "the board file " + board},
      {{"read", "14", "--board", linked, "--timeline", board}, "the board file " + linked},
      {{"write", "98", "50", "--board", board, "--timeline", linked}, "the board file " + board},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, kExitRefused);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "hwmsim: the timeline " + c.args.back() + " is " + c.input +
                           " of this command: an output never replaces an input\n");
    std::ifstream kept_board(board);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_board), {}), board_text);
    std::ifstream kept_scenario(scenario);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_scenario), {}), scenario_text);
  }
  std::remove(linked.c_str());
}

TEST(TimelineTest, UnwritableFileIsRefusedBeforeAnythingRuns) {
  std::string missing = ::testing::TempDir() + "no-such-folder/timeline.json";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"sensors", "--timeline", missing},
        {"read", "14", "--timeline", missing},
        {"write", "98", "50", "--timeline", missing},
        {"run", kNeverReady, "--timeline", missing}}) {
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, kExitRefused) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(run.err, "hwmsim: cannot write the timeline " + missing + "\n");
  }
}

}  // namespace
}  // namespace hwmsim
