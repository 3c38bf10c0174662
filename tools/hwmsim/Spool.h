// Text formatted now and printed later: each step's details are formatted as
// the step ends and its records dropped, and the text waits here until the
// command prints its output. Up to kSpoolMemoryBytes it stays in memory;
// beyond that it goes to an unnamed temporary file, so that memory does not
// grow with the number of steps or the length of their traces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Message.h"

namespace hwmsim {

inline constexpr std::size_t kSpoolMemoryBytes = 16u << 20;

class Spool {
 public:
  // A stretch of the spooled text.
  struct Segment {
    uint64_t offset = 0;
    uint64_t size = 0;
  };

  // Opens `count` unnamed files now, for the spools that go past memory
  // later, where a file can no longer be opened (the image's confined
  // process once its filter is on); from then on a spool takes only those,
  // and one that finds none left is lost output. Returns their descriptors.
  static std::vector<int> open_files_ahead(std::size_t count);

  Spool() = default;
  ~Spool();
  Spool(const Spool &) = delete;
  Spool &operator=(const Spool &) = delete;

  // Bytes spooled so far: where the next append lands.
  uint64_t size() const { return size_; }
  void append(std::string_view text);
  // The text appended since `offset`.
  Segment since(uint64_t offset) const { return {offset, size_ - offset}; }
  // Hands the segment's text to `take` in pieces, in order.
  void read(Segment segment, const std::function<void(std::string_view)> &take);
  // Each line of a segment whose lines all end in '\n', without it.
  void read_lines(Segment segment, const std::function<void(std::string_view)> &take);

 private:
  void flush();

  // The text from file_size_ on, not yet in the file.
  std::string pending_;
  uint64_t file_size_ = 0;
  uint64_t size_ = 0;
  int fd_ = -1;
};

// A JSON value that stands for a segment's lines as a list of strings, in
// a document that json_document writes: the lines stay in the spool.
nlohmann::ordered_json spooled_list(Spool::Segment segment);
// The segment such a value stands for; false for any other value.
bool spooled_segment(const nlohmann::ordered_json &value, Spool::Segment &segment);

}  // namespace hwmsim
