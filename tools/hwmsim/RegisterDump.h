// Register dumps taken on a real board, applied to a board profile: isadump
// tables of the port-indexed monitor and of Super I/O logical devices, and
// raw images of the memory windows. Every refusal is an InputError naming the
// file, and the line for a table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BoardProfile.h"

namespace hwmsim {

// Largest table file read; an isadump table of 256 registers is under 1 KiB.
inline constexpr std::size_t kMaxTableFileBytes = 0x10000;

// The 256 registers of an isadump table, as `isadump -y ADDRREG DATAREG
// [BANK]` prints them: a header of the column numbers 0 to f, then the rows
// "00:" to "f0:" in order, each 16 cells of two hex digits. Blank lines after
// the table are allowed; anything else, and the "XX" of a register that
// could not be read, is refused. `origin` names the file in messages.
std::array<uint8_t, 256> parse_isadump_table(const std::string &text, const std::string &origin);

// The dump options of `hwmsim board`, as given on the command line.
struct BoardDumps {
  // --port-dump FILE: an isadump table of the port-indexed monitor.
  std::optional<std::string> port_monitor;
  // --sio-dump LDN=FILE: an isadump table of one logical device each.
  std::vector<std::string> sio;
  // --window-dump ADDRESS=FILE: a raw image of one memory window each.
  std::vector<std::string> windows;
};

// Reads every dump and writes what it holds over `profile`; registers no dump
// covers keep the profile's values. A Super I/O table gives the logical
// device's registers 0x30 to 0xFF and the global registers below 0x30 but
// the logical-device selector 0x07, which holds the dumped device's number
// while the dump is taken. Refused: a bad table or argument, a logical device
// or window given twice, two tables that disagree on a global register, and
// a window image that is empty or larger than the window.
void apply_board_dumps(const BoardDumps &dumps, BoardProfile &profile);

}  // namespace hwmsim
