// Reading the files and streams that hwmsim is given: scenarios, board
// profiles, images, link maps and register dumps. Only regular files are
// read, and no input larger than kMaxInputBytes, so a directory, a device, a
// pipe or an endless stream is refused with one message instead of being read
// without limit (or waited on for ever).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace hwmsim {

inline constexpr uint64_t kMaxInputBytes = 64ull << 20;

// The whole of `path`. `what` names the file in refusals ("board file",
// "image"), which are InputError: "cannot read board file PATH: REASON".
std::string read_input_file(const std::string &path, const std::string &what);

// The first `limit` bytes of `path` and one more, which tells that it is
// larger, refused as read_input_file refuses: for the small files whose
// reader gives its own message on size.
std::string read_input_head(const std::string &path, const std::string &what, std::size_t limit);

// The whole of `in` (standard input), refused beyond kMaxInputBytes;
// `origin` names it in the refusal.
std::string read_input_stream(std::istream &in, const std::string &origin);

// Every file read above is noted, so that no output of the same command can
// be written over it. `describe_input` names the input that `path` is (same
// device and inode): "scenario FILE"; nullopt when it is none, or does not
// exist. `note_standard_input` notes standard input when it is a file;
// `forget_inputs` starts a new command.
std::optional<std::string> describe_input(const std::string &path);
void note_standard_input(const std::string &what);
void forget_inputs();

}  // namespace hwmsim
