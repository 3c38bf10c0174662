// Hostile input on the command line: files that are no regular files or are
// too large, JSON nested without end, input that would break the one-line
// messages, `--`, and a board on which a step never ends. Each ends with its
// exit status (2 for refused input, 3 for the step that runs away), nothing
// on standard output and exactly one line on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "InputFile.h"
#include "Message.h"
#include "ToolRun.h"

namespace hwmsim {
namespace {

struct HostileCase {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  std::string message;
  int status = kExitRefused;
};

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputTest, EndsWithOneLine) {
  ToolRun run = run_tool(GetParam().args, GetParam().input);
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(lines_of(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

std::string sparse_file(const std::string &name, uint64_t size) {
  std::string path = temp_file(name, "");
  std::filesystem::resize_file(path, size);
  return path;
}

std::vector<HostileCase> hostile_cases() {
  std::string folder = ::testing::TempDir();
  std::string too_large = sparse_file("too-large.json", kMaxInputBytes + 1);
  std::string zero_board = temp_file("zero-board.json", R"({"board": "/dev/zero", "steps": []})");
  std::string folder_board = temp_file("folder-board.json", R"({"board": ".", "steps": []})");
  std::string large_board =
      temp_file("large-board.json", R"({"board": ")" + too_large + R"(", "steps": []})");
  // A never-ready acquire at one tick a TSC read: about 54 million accesses
  // in the init step, no single wait long enough to run away.
  std::string endless_board = temp_file(
      "endless-board.json",
      R"({"base": "blank", "handshake": {"ready_after_polls": "never"}, "cpu": {"tsc_step": 1}})");
  return {
      {"DirectoryScenario",
       {"run", folder},
       "",
       "cannot read scenario " + folder + ": it is a directory"},
      {"DirectoryBoard", {"read", "14", "--board", folder}, "", "it is a directory"},
      {"DeviceScenario", {"run", "/dev/zero"}, "", "it is a character device"},
      {"DeviceBoard", {"sensors", "--board", "/dev/zero"}, "", "it is a character device"},
      {"UnreadableScenario", {"run", "/proc/self/mem"}, "", "cannot read scenario /proc/self/mem"},
      {"DeviceBoardInScenario",
       {"run", zero_board},
       "",
       ": board: cannot read board file /dev/zero"},
      {"DirectoryBoardInScenario", {"run", folder_board}, "", "it is a directory"},
      {"LargeScenario", {"run", too_large}, "", "is larger than 64 MiB"},
      {"LargeBoard", {"sensors", "--board", too_large}, "", "is larger than 64 MiB"},
      {"LargeBoardInScenario", {"run", large_board}, "", "is larger than 64 MiB"},
      {"LargeStandardInput",
       {"run", "-"},
       std::string(kMaxInputBytes + 1, ' '),
       "<stdin> is larger than 64 MiB"},
      {"DeepNesting",
       {"run", "-"},
       std::string(30000, '[') + std::string(30000, ']'),
       "<stdin>: JSON nested deeper than 64 levels"},
      {"UnclosedNesting",
       {"run", "-"},
       std::string(100000, '['),
       "<stdin>: JSON nested deeper than 64 levels"},
      {"StepWithoutEnd",
       {"read", "15", "--board", endless_board},
       "",
       "init: the step made 10000000 traced accesses without ending",
       kExitRunaway},
      {"NewlineInKey", {"run", "-"}, "{\"a\\nb\\u0007\": 1}", R"(unknown key "a\nb\x07")"},
      {"NulInKey", {"run", "-"}, "{\"a\\u0000b\": 1}", R"(unknown key "a\x00b")"},
      {"NewlineInArgument", {"read", "1\n2"}, "", R"(not "1\n2")"},
      {"OptionAfterDoubleDash", {"read", "14", "--", "--trace"}, "", R"(not "--trace")"},
      {"SurplusAfterDoubleDash", {"write", "95", "1", "--", "2"}, "", "not expected: 2"},
  };
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileInputTest, ::testing::ValuesIn(hostile_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HostileInput, DoubleDashEndsOptionsOnly) {
  EXPECT_EQ(run_tool({"read", "14", "--", "15"}).out, run_tool({"read", "14", "15"}).out);
  EXPECT_EQ(run_tool({"read", "--", "-1"}).out, "   -1  -         EFI_UNSUPPORTED\n");
}

}  // namespace
}  // namespace hwmsim
