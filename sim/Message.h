// The one-line messages hwmsim writes on standard error. Messages echo input
// (keys, ids, file names), so every control character in them is escaped
// where they are printed: a message is always exactly one line.
#pragma once

#include <iosfwd>
#include <stdexcept>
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

// When more than one of them happens in one command, the status is the one
// that comes first here: an internal error hides everything; lost output
// means what was printed cannot be trusted, whatever else happened; a fault
// of the image, a runaway and refused input each stop the command; and
// violations are what a command that ran to its end reports.
inline constexpr int kExitPrecedence[] = {kExitInternal, kExitOutput,  kExitImageFault,
                                          kExitRunaway,  kExitRefused, kExitViolations};

// The status of a command in which both `status` and `also` happened (0:
// nothing): the one that comes first in kExitPrecedence.
constexpr int combined_exit_status(int status, int also) {
  for (int first : kExitPrecedence) {
    if (status == first || also == first) {
      return first;
    }
  }
  return status != 0 ? status : also;
}

// `text` with each NUL as \x00, as print_message shows it: an exception's
// what() ends at the first NUL, so the messages that echo input are built
// with this.
std::string without_nul(std::string_view text);

// Output that could not be written or kept for printing (a timeline on a
// full disk, a spool that cannot grow): exit status 5.
class OutputLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` with each control character (and DEL) as \n, \r, \t or \xHH.
std::string escape_controls(std::string_view text);

// "hwmsim: MESSAGE\n", the message escaped.
void print_message(std::ostream &err, std::string_view message);

}  // namespace hwmsim
