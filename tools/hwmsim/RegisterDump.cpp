// Reading isadump tables and raw window images, and writing them over a
// board profile.
#include "RegisterDump.h"

#include <map>
#include <sstream>

#include "Board.h"
#include "Format.h"
#include "InputFile.h"
#include "Json.h"
#include "hw/HwmSuperIo.h"

namespace hwmsim {

namespace {

// Reads register tables and raw window images from files named on the command line and writes them
// over a board profile. apply_board_dumps is the entry: it takes the port monitor's table, then
// the Super I/O tables, then the windows. The numbered arguments go through numbered_path, files
// through read_bounded, and tables through parse_isadump_table, which returns only a complete
// table. Input that breaks a rule ends in an InputError naming the file or option. Dumps are
// applied one after another, so after such an error the profile may already hold the earlier ones.
constexpr int kTableColumns = 16;
constexpr int kTableRows = 16;
constexpr unsigned kLdnMax = 0xFF;
// The cell isadump prints for a register it could not read.
constexpr std::string_view kUnreadableCell = "XX";

// Declared noreturn because callers rely on it: the code after a call uses values that the refused
// case would leave missing or out of range.
[[noreturn]] void refuse(const std::string &origin, const std::string &problem) {
  throw InputError(origin + ": " + problem);
}

// Lines count from 1, as an editor shows them.
[[noreturn]] void refuse_line(const std::string &origin, std::size_t line,
                              const std::string &problem) {
  refuse(origin, "line " + std::to_string(line) + ": " + problem);
}

// The file's bytes, at most `limit` and one more that tells it is larger.
// Only a regular file is read: a pipe or a device is refused by its type
// before anything waits on it.
std::string read_bounded(const std::string &path, std::size_t limit) {
  // The size is not judged here: callers must compare it with the limit, as parse_isadump_table
  // and apply_window_dumps do, or a cut-off file would pass for a whole one.
  return read_input_head(path, "register dump", limit);
}

// Splits at any run of white space, so column spacing, tabs and the carriage return of a CRLF line
// ending make no difference.
std::vector<std::string> words_of(const std::string &line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) {
    words.push_back(word);
  }
  return words;
}

// Takes one or two digits of either case and nothing else, neither sign nor 0x prefix: "a" is 10
// and "3F" is 63. Callers that need exactly two digits check the length themselves.
std::optional<unsigned> hex_digits(const std::string &text) {
  if (text.empty() || text.size() > 2) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

bool is_column_header(const std::vector<std::string> &words) {
  if (words.size() != kTableColumns) {
    return false;
  }
  for (int column = 0; column < kTableColumns; column++) {
    const std::string &word = words[static_cast<std::size_t>(column)];
    // The length test refuses "00" for column 0, which hex_digits would take. A word that is not
    // hex has no value and so compares unequal to every column.
    if (word.size() != 1 || hex_digits(word) != static_cast<unsigned>(column)) {
      return false;
    }
  }
  return true;
}

// "LDN=FILE" or "ADDRESS=FILE": the number before the first '=' and the path.
std::pair<uint64_t, std::string> numbered_path(const std::string &argument,
                                               const std::string &option, const std::string &form,
                                               uint64_t max) {
  // Splitting at the first '=' leaves later ones to the path: "4=a=b.txt" is number 4 and file
  // "a=b.txt". An argument with nothing after that '=' is refused.
  std::size_t equals = argument.find('=');
  if (equals == std::string::npos || equals + 1 == argument.size()) {
    throw InputError(option + " \"" + argument + "\": expected " + form);
  }
  std::string number_text = argument.substr(0, equals);
  std::optional<Number> number = number_from_text(number_text);
  // The sign is kept apart from the magnitude, so without its own test -4 would pass the range
  // check as 4.
  if (!number || number->negative || number->magnitude > max) {
    throw InputError(option + " \"" + argument + "\": \"" + number_text +
                     "\" is not a number from 0 to " + std::to_string(max));
  }
  return {number->magnitude, argument.substr(equals + 1)};
}

// Each table holds one logical device's registers together with the global ones, which all devices
// share. The device part goes to that device alone; the global part must be the same in every
// table given.
void apply_sio_dumps(const std::vector<std::string> &arguments, BoardProfile &profile) {
  std::map<uint64_t, std::string> ldn_files;
  // The file and line each global register was first taken from.
  std::map<unsigned, std::pair<std::string, std::size_t>> global_sources;
  for (const std::string &argument : arguments) {
    auto [ldn, path] = numbered_path(argument, "--sio-dump", "LDN=FILE", kLdnMax);
    // Keyed by the number and not its spelling. On a repeat, emplace leaves the first entry in
    // place, so the message can name both files.
    if (auto [known, added] = ldn_files.emplace(ldn, path); !added) {
      throw InputError("--sio-dump: logical device " + std::to_string(ldn) + " is given twice (" +
                       known->second + " and " + path + ")");
    }
    std::array<uint8_t, 256> table =
        parse_isadump_table(read_bounded(path, kMaxTableFileBytes), path);
    std::array<uint8_t, 256> &device = profile.sio.ldn[ldn];
    for (unsigned reg = kSioGlobalRegisters; reg < table.size(); reg++) {
      device[reg] = table[reg];
    }
    for (unsigned reg = 0; reg < kSioGlobalRegisters; reg++) {
      // The select register holds the number of the device being dumped, so it differs between
      // tables by nature; comparing it would refuse any two dumps. The profile keeps its own
      // value.
      if (reg == HWM_SIO_LDN_SELECT) {
        continue;
      }
      // The header is line 1 and row r is line r + 2.
      std::size_t line = reg / kTableColumns + 2;
      auto [source, first] = global_sources.try_emplace(reg, path, line);
      if (!first && profile.sio.global[reg] != table[reg]) {
        refuse_line(path, line,
                    "global register " + hex(reg, 2) + " is " + hex(table[reg], 2) + ", but " +
                        source->second.first + " line " + std::to_string(source->second.second) +
                        " has " + hex(profile.sio.global[reg], 2));
      }
      profile.sio.global[reg] = table[reg];
    }
  }
}

void apply_window_dumps(const std::vector<std::string> &arguments, BoardProfile &profile) {
  std::map<uint64_t, std::string> window_files;
  for (const std::string &argument : arguments) {
    auto [address, path] = numbered_path(argument, "--window-dump", "ADDRESS=FILE", UINT32_MAX);
    std::array<uint8_t, kWindowBytes> *window = address == Board::kMmioWindow ? &profile.mmio
                                                : address == Board::kPortWindow
                                                    ? &profile.port_window
                                                    : nullptr;
    // Only the exact start address of a window selects it; an address inside one is refused as
    // well.
    if (window == nullptr) {
      throw InputError("--window-dump \"" + argument + "\": the windows are at " +
                       hex(Board::kMmioWindow, 8) + " (memory-mapped monitor) and " +
                       hex(Board::kPortWindow, 8) + " (port-indexed monitor)");
    }
    if (auto [known, added] = window_files.emplace(address, path); !added) {
      throw InputError("--window-dump: window " + hex(address, 8) + " is given twice (" +
                       known->second + " and " + path + ")");
    }
    std::string bytes = read_bounded(path, kWindowBytes);
    // An empty file would otherwise pass and change nothing, without a word to the user.
    if (bytes.empty()) {
      refuse(path, "empty: a window image holds 1 to " + std::to_string(kWindowBytes) + " bytes");
    }
    if (bytes.size() > kWindowBytes) {
      refuse(path, "larger than the " + std::to_string(kWindowBytes) + "-byte window");
    }
    // A short image covers only the start of the window: 16 bytes replace offsets 0 to 15, and the
    // rest keeps the profile's contents.
    for (std::size_t offset = 0; offset < bytes.size(); offset++) {
      (*window)[offset] = static_cast<uint8_t>(bytes[offset]);
    }
  }
}

}  // namespace

std::array<uint8_t, 256> parse_isadump_table(const std::string &text, const std::string &origin) {
  if (text.size() > kMaxTableFileBytes) {
    refuse(origin, "larger than an isadump table can be (" + std::to_string(kMaxTableFileBytes) +
                       " bytes)");
  }
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  // The empty test comes first because lines[0] does not exist for an empty file.
  if (lines.empty() || !is_column_header(words_of(lines[0]))) {
    refuse_line(origin, 1,
                "expected the column header \"0 1 2 ... f\" of an isadump table (the form "
                "isadump -y prints)");
  }
  std::array<uint8_t, 256> registers{};
  for (int row = 0; row < kTableRows; row++) {
    std::size_t line = static_cast<std::size_t>(row) + 2;
    unsigned base = static_cast<unsigned>(row * kTableColumns);
    // Drops the 0x prefix from the formatted number, so row 4 has the label "40:".
    std::string label = hex(base, 2).substr(2) + ":";
    // Must come before the line is fetched, since a truncated table has no such element.
    if (line > lines.size()) {
      refuse(origin, "the table ends before row \"" + label + "\" (line " + std::to_string(line) +
                         "); a table has 16 rows");
    }
    std::vector<std::string> words = words_of(lines[line - 1]);
    // Exactly the two digits and the colon isadump prints.
    if (words.empty() || words[0].size() != label.size() ||
        hex_digits(words[0].substr(0, 2)) != base || words[0].back() != ':') {
      refuse_line(
          origin, line,
          "expected row \"" + label + "\", found \"" + (words.empty() ? "" : words[0]) + "\"");
    }
    // The row label is a word too, hence one more than the 16 cells.
    if (words.size() != kTableColumns + 1) {
      refuse_line(
          origin, line,
          "row \"" + label + "\" has " + std::to_string(words.size() - 1) + " cells, not 16");
    }
    for (int column = 0; column < kTableColumns; column++) {
      const std::string &cell = words[static_cast<std::size_t>(column) + 1];
      unsigned reg = base + static_cast<unsigned>(column);
      // hex_digits would refuse XX as well; testing it first tells the user that the read failed,
      // not that the file is malformed.
      if (cell == kUnreadableCell) {
        refuse_line(origin, line, "register " + hex(reg, 2) + " is XX: isadump could not read it");
      }
      std::optional<unsigned> value = hex_digits(cell);
      // The length is tested apart because hex_digits also accepts a single digit.
      if (cell.size() != 2 || !value) {
        refuse_line(origin, line,
                    "register " + hex(reg, 2) + ": \"" + cell + "\" is not two hex digits");
      }
      registers[reg] = static_cast<uint8_t>(*value);
    }
  }
  for (std::size_t line = kTableRows + 2; line <= lines.size(); line++) {
    if (!words_of(lines[line - 1]).empty()) {
      refuse_line(origin, line, "text after the table's last row");
    }
  }
  return registers;
}

void apply_board_dumps(const BoardDumps &dumps, BoardProfile &profile) {
  // A dump that is not given leaves its part of the profile as it was; empty lists do the same for
  // the two calls below.
  if (dumps.port_monitor) {
    profile.port_monitor = parse_isadump_table(
        read_bounded(*dumps.port_monitor, kMaxTableFileBytes), *dumps.port_monitor);
  }
  apply_sio_dumps(dumps.sio, profile);
  apply_window_dumps(dumps.windows, profile);
}

}  // namespace hwmsim
