// Memory does not grow with the steps or with the length of their traces:
// on a board whose handshake is never ready, at 395 MHz and tsc_step 1,
// every acquire polls 1,200 times with a wait of about 7,900 TSC reads (9.5
// million records a step, just under the step bound), and every command
// still ends normally under a 1 GiB address-space limit.
#include <gtest/gtest.h>

#include "ToolRun.h"

namespace hwmsim {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HWM_UNDER_ADDRESS_SANITIZER 1
#endif
#endif

constexpr rlim_t kAddressSpace = rlim_t{1} << 30;
constexpr const char *kSlowBoard =
    R"({"handshake":{"ready_after_polls":"never"},"cpu":{"cpuid15":[24,395,0,0],"tsc_step":1}})";

class MemoryBoundTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(MemoryBoundTest, SlowBoardEndsNormallyWithin1GiB) {
#if defined(HWM_UNDER_ADDRESS_SANITIZER) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  std::string board = temp_file("slow-board.json", kSlowBoard);
  std::string scenario =
      temp_file("slow-scenario.json",
                R"({"board": ")" + board.substr(board.rfind('/') + 1) +
                    R"(", "steps": [{"do": "load"}, {"do": "init"}, {"do": "read", "id": 15}]})");
  std::string timeline = ::testing::TempDir() + "hwmsim-" + std::to_string(getpid()) + "-slow.tl";
  std::vector<std::string> args;
  for (const std::string &arg : GetParam()) {
    args.push_back(arg == "BOARD"      ? board
                   : arg == "SCENARIO" ? scenario
                   : arg == "TIMELINE" ? timeline
                                       : arg);
  }
  ProcessRun run = run_program(args, "/dev/null", kAddressSpace);
  EXPECT_EQ(run.status, 0) << run.err;
  std::remove(timeline.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MemoryBoundTest,
    ::testing::Values(std::vector<std::string>{"read", "15", "--board", "BOARD"},
                      std::vector<std::string>{"read", "15", "--board", "BOARD", "--json",
                                               "--trace", "--timeline", "TIMELINE"},
                      std::vector<std::string>{"sensors", "--board", "BOARD"},
                      std::vector<std::string>{"run", "SCENARIO", "--trace"},
                      std::vector<std::string>{"run", "SCENARIO", "--timeline", "TIMELINE"}));

}  // namespace
}  // namespace hwmsim
