// hwmsim board: it prints the written profile of its base, and the default
// board's file in the repository is that very text.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Profile.h"
#include "ToolRun.h"

namespace hwmsim {
namespace {

TEST(BoardCommandTest, PrintsTheWrittenBase) {
  ToolRun blank = run_tool({"board", "--base", "blank"});
  ASSERT_EQ(blank.status, 0);
  EXPECT_EQ(blank.out, write_profile(blank_profile()));
  ToolRun fallback = run_tool({"board"});
  ASSERT_EQ(fallback.status, 0);
  EXPECT_EQ(fallback.out, write_profile(default_profile()));
  EXPECT_EQ(run_tool({"board", "--base", "default"}).out, fallback.out);
}

TEST(BoardCommandTest, DefaultBoardFileIsThePrintedDefaultBoard) {
  std::ifstream file(HWM_DEFAULT_BOARD_FILE);
  ASSERT_TRUE(file.good());
  std::string text(std::istreambuf_iterator<char>(file), {});
  EXPECT_EQ(text, run_tool({"board"}).out);
}

}  // namespace
}  // namespace hwmsim
