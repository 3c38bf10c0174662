// Exit statuses when more than one thing happens in one command: the first
// of kExitPrecedence wins (internal error 7, lost output 5, image fault 6,
// runaway 3, refused input 2, violations 4). Shown over the order itself and
// on runs of the program, whose standard output can be a full device.
#include <gtest/gtest.h>

#include "Message.h"
#include "ToolRun.h"

namespace hwmsim {
namespace {

// The precedence does not follow the numbers: 5 wins over 6 and 2 wins over 4, so neither the
// larger nor the smaller status can simply be taken.
TEST(ExitStatusTest, TheEarlierOfTheOrderWins) {
  struct Pair {
    int status;
    int also;
    int expected;
  };
  // Several pairs stand in both orders, such as 6 with 5 and 5 with 6, because the result must not
  // depend on which status came first. 0 gives way to every other status it is paired with.
  const Pair kPairs[] = {
      {0, 0, 0}, {4, 0, 4}, {0, 4, 4}, {2, 4, 2}, {4, 2, 2}, {3, 4, 3}, {4, 3, 3},
      {3, 2, 3}, {6, 4, 6}, {6, 3, 6}, {6, 2, 6}, {5, 4, 5}, {5, 3, 5}, {5, 2, 5},
      {6, 5, 5}, {5, 6, 5}, {7, 5, 7}, {5, 7, 7}, {7, 4, 7}, {7, 0, 7}, {0, 5, 5},
  };
  for (const Pair &pair : kPairs) {
    EXPECT_EQ(combined_exit_status(pair.status, pair.also), pair.expected)
        << pair.status << " with " << pair.also;
  }
}

constexpr const char *kNeverReady = R"({"handshake": {"ready_after_polls": "never"}})";
// One 20-microsecond wait at 1e15 Hz and tsc_step 1 would read the TSC
// 2e10 times: init runs away.
constexpr const char *kRunaway =
    R"({"cpu": {"cpuid15": [1, 1000000, 1000000000, 0], "tsc_step": 1}})";

TEST(ExitStatusTest, CombinationsOnRunsOfTheProgram) {
  std::string never_ready = temp_file("exit-never-ready.json", kNeverReady);
  std::string runaway = temp_file("exit-runaway.json", kRunaway);
  // The board is inserted as JSON rather than as a quoted file name, so each scenario carries its
  // whole board. Only the read and sensors cases need the boards as files of their own.
  auto scenario_text = [](const std::string &board) {
    return R"({"board": )" + board +
           R"(, "steps": [{"do": "load"}, {"do": "init"}, {"do": "read", "id": 19}]})";
  };
  std::string violating = temp_file("exit-violating.json", scenario_text(kNeverReady));
  std::string running_away = temp_file("exit-running-away.json", scenario_text(kRunaway));
  std::string refused = temp_file("exit-refused.json", R"({"steps": [{"do": "fly"}]})");
  // The process id keeps test processes that run at the same time from writing to the same file.
  std::string out = ::testing::TempDir() + "hwmsim-" + std::to_string(getpid()) + "-exit.out";
  // On Linux a write to /dev/full fails as if the disk had no space left, which is how these cases
  // lose standard output or the timeline.
  const std::string full = "/dev/full";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string message;
  };
  // Lost output needs something to write: the refused scenario exits with 2 even on a full
  // standard output, because it prints nothing there. The runaway scenario does lose output and
  // turns from 3 into 5. In the last case the timeline names the scenario itself and is refused
  // with 2; the violations, which would give 4, do not show.
  const Case kCases[] = {
      {"violations", {"--strict", "run", violating}, out, 4, "violation in step 2 (read)"},
      {"violations, standard output lost",
       {"--strict", "run", violating},
       full,
       5,
       "cannot write standard output"},
      {"violations, timeline lost",
       {"--strict", "run", violating, "--timeline", full},
       out,
       5,
       "cannot write the timeline /dev/full"},
      {"read's violations, standard output lost",
       {"read", "19", "--strict", "--board", never_ready},
       full,
       5,
       "cannot write standard output"},
      {"sensors' violations, timeline lost",
       {"sensors", "--strict", "--board", never_ready, "--timeline", full},
       out,
       5,
       "cannot write the timeline"},
      {"runaway under --strict", {"--strict", "run", running_away}, out, 3, "step 1 (init)"},
      {"runaway, standard output lost", {"run", running_away}, full, 5, "cannot write standard"},
      {"runaway, timeline lost",
       {"run", running_away, "--timeline", full},
       out,
       5,
       "cannot write the timeline"},
      {"sensors' runaway, timeline lost",
       {"sensors", "--board", runaway, "--timeline", full},
       out,
       5,
       "cannot write the timeline"},
      {"refused under --strict, nothing to lose", {"--strict", "run", refused}, full, 2, "fly"},
      {"timeline over the scenario under --strict",
       {"--strict", "run", violating, "--timeline", violating},
       out,
       2,
       "is the scenario"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessRun run = run_program(c.args, c.out);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // Only the regular output file is removed; the cases that write to the full device leave nothing
  // behind.
  std::remove(out.c_str());
  // The last case passed this path as its timeline. Opening it for writing would have emptied it,
  // so the text is compared with what was first written.
  std::ifstream kept(violating);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), scenario_text(kNeverReady))
      << "the scenario was written over";
}

}  // namespace
}  // namespace hwmsim
