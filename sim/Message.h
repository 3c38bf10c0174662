// The one-line messages hwmsim writes on standard error. Messages echo input
// (keys, ids, file names), so every control character in them is escaped
// where they are printed: a message is always exactly one line.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace hwmsim {

// hwmsim's exit statuses besides 0: refused input, a run that cannot end,
// --strict and a violation, output that could not be written, a fault of
// the firmware image, and anything unexpected in hwmsim itself.
inline constexpr int kExitRefused = 2;
inline constexpr int kExitRunaway = 3;
inline constexpr int kExitViolations = 4;
inline constexpr int kExitOutput = 5;
inline constexpr int kExitImageFault = 6;
inline constexpr int kExitInternal = 7;

// `text` with each control character (and DEL) as \n, \r, \t or \xHH.
std::string escape_controls(std::string_view text);

// "hwmsim: MESSAGE\n", the message escaped.
void print_message(std::ostream &err, std::string_view message);

}  // namespace hwmsim
