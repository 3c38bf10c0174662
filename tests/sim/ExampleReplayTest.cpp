// The board against the shared memory-mapped read example: replaying the
// example's accesses must give back every value it shows, with no violation.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Board.h"
#include "Json.h"
#include "Profile.h"

namespace {

using hwmsim::Board;
using Lines = std::vector<std::string>;

// A path that cannot be opened is not reported here: the result is simply an empty string, so a
// missing trace file shows up later as too few expected lines.
std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Base 16 accepts the text with or without a 0x prefix, and the cast keeps the low 32 bits. Text
// with no leading hex digits, such as an empty field, throws.
uint32_t number(const std::string &text) {
  return static_cast<uint32_t>(std::stoull(text, nullptr, 16));
}

// Makes the access a trace line describes; host calls are skipped.
bool replay(Board &board, const std::string &line) {
  std::istringstream fields(line);
  std::string op, first, second;
  // Fields that a line lacks stay empty, so a bare operation name still parses.
  fields >> op >> first >> second;
  if (op == "in8") {
    board.in8(static_cast<uint16_t>(number(first)));
  } else if (op == "out8") {
    board.out8(static_cast<uint16_t>(number(first)), static_cast<uint8_t>(number(second)));
  } else if (op == "rdtsc") {
    // This test has to precede the "rd" prefix test, which would also match and then fail to turn
    // "tsc" into a number.
    board.rdtsc();
  } else if (op.starts_with("rd") || op.starts_with("wr")) {
    // The width in the name is in bits: "rd32" gives 32 / 8 = 4 bytes.
    int bytes = std::stoi(op.substr(2)) / 8;
    if (op[0] == 'r') {
      board.load(number(first), bytes);
    } else {
      board.store(number(first), bytes, number(second));
    }
  } else if (op == "cpuid") {
    uint32_t out[4];
    board.cpuid(number(first), out);
  } else {
    return false;
  }
  return true;
}

TEST(ExampleReplayTest, MmioReadExampleAccessesReplayExactly) {
  const std::string folder = HWM_SCENARIO_DIR;
  nlohmann::json scenario =
      hwmsim::parse_strict_json(read_file(folder + "/mmio-read.json"), "mmio-read.json");
  hwmsim::BoardProfile profile =
      hwmsim::read_profile(scenario["board"], {"mmio-read.json", "board"});

  hwmsim::Trace trace;
  Board board(profile, trace);
  Lines expected;
  std::istringstream lines(read_file(folder + "/mmio-read.expected.jsonl"));
  std::string text;
  while (std::getline(lines, text)) {
    for (const std::string &line : nlohmann::json::parse(text)["trace"].get<Lines>()) {
      if (replay(board, line)) {
        expected.push_back(line);
      }
    }
  }
  // Two empty lists would compare equal, so this makes sure that a real number of accesses was
  // replayed.
  ASSERT_GT(expected.size(), 300u);
  EXPECT_EQ(hwmsim::trace_lines(trace), expected);
  EXPECT_TRUE(hwmsim::violation_lines(trace).empty());
}

}  // namespace
