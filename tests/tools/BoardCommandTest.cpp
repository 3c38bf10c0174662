// hwmsim board: the printed profile parses back as the board it was printed
// from, and the default board's file in the repository is that very text.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Json.h"
#include "Profile.h"
#include "ToolRun.h"

namespace hwmsim {
namespace {

BoardProfile parsed(const std::string &text) {
  return read_profile(parse_strict_json(text, "printed"), {"printed", ""});
}

void expect_same_board(const BoardProfile &actual, const BoardProfile &expected) {
  EXPECT_TRUE(actual.port_monitor == expected.port_monitor);
  EXPECT_TRUE(actual.port_window == expected.port_window);
  EXPECT_TRUE(actual.mmio == expected.mmio);
  EXPECT_TRUE(actual.handshake.registers == expected.handshake.registers);
  EXPECT_EQ(actual.handshake.ready_after_polls, expected.handshake.ready_after_polls);
  EXPECT_TRUE(actual.sio.global == expected.sio.global);
  EXPECT_TRUE(actual.sio.ldn == expected.sio.ldn);
  EXPECT_EQ(actual.cpu.cpuid15, expected.cpu.cpuid15);
  EXPECT_EQ(actual.cpu.tsc_start, expected.cpu.tsc_start);
  EXPECT_EQ(actual.cpu.tsc_step, expected.cpu.tsc_step);
  EXPECT_EQ(actual.host.host_ppi, expected.host.host_ppi);
  EXPECT_EQ(actual.host.aux_ppi, expected.host.aux_ppi);
  EXPECT_EQ(actual.host.host_query, expected.host.host_query);
  EXPECT_EQ(actual.host.install_ppi, expected.host.install_ppi);
}

TEST(BoardCommandTest, PrintedBasesParseBackAsThemselves) {
  ToolRun blank = run_tool({"board", "--base", "blank"});
  ASSERT_EQ(blank.status, 0);
  expect_same_board(parsed(blank.out), blank_profile());
  ToolRun fallback = run_tool({"board"});
  ASSERT_EQ(fallback.status, 0);
  expect_same_board(parsed(fallback.out), default_profile());
  EXPECT_EQ(run_tool({"board", "--base", "default"}).out, fallback.out);
}

// Every field away from the blank board's value, in every space and at the
// edges of the register ranges.
TEST(BoardCommandTest, EveryFieldSurvivesTheRoundTrip) {
  BoardProfile profile = blank_profile();
  profile.port_monitor[0xFF] = 0x01;
  profile.port_window[0x0000] = 0x80;
  profile.port_window[0xFFFF] = 0xAA;
  profile.mmio[0x22D] = 0xE4;
  profile.handshake.registers[0x29] = 0x00;
  profile.handshake.registers[0xFF] = 0x10;
  profile.handshake.ready_after_polls = std::nullopt;
  profile.sio.global[0x25] = 0x20;
  profile.sio.ldn[4][0xF3] = 0x00;
  profile.sio.ldn[7][0x30] = 0x01;
  profile.sio.ldn[255][0xFF] = 0x0D;
  profile.cpu = {{3, 2, 10, 0xFFFFFFFF}, INT64_MAX, 1ULL << 32};
  profile.host = {1, 0x80000007, 0x80000063, 0x7FFFFFFF};
  BoardProfile back = parsed(profile_text(profile));
  expect_same_board(back, profile);
  profile.handshake.ready_after_polls = INT32_MAX;
  expect_same_board(parsed(profile_text(profile)), profile);
}

TEST(BoardCommandTest, DefaultBoardFileIsThePrintedDefaultBoard) {
  std::ifstream file(HWM_DEFAULT_BOARD_FILE);
  ASSERT_TRUE(file.good());
  std::string text(std::istreambuf_iterator<char>(file), {});
  EXPECT_EQ(text, run_tool({"board"}).out);
}

}  // namespace
}  // namespace hwmsim
