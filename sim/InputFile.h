// Reading the files and streams that hwmsim is given: scenarios, board
// profiles, images and link maps. Only regular files are read, and no input
// larger than kMaxInputBytes, so a directory, a device or an endless stream is
// refused with one message instead of being read without limit.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace hwmsim {

inline constexpr uint64_t kMaxInputBytes = 64ull << 20;

// The whole of `path`. `what` names the file in refusals ("board file",
// "image"), which are InputError: "cannot read board file PATH: REASON".
std::string read_input_file(const std::string &path, const std::string &what);

// The whole of `in` (standard input), refused beyond kMaxInputBytes;
// `origin` names it in the refusal.
std::string read_input_stream(std::istream &in, const std::string &origin);

}  // namespace hwmsim
