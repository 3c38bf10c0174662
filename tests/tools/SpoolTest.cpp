// The spool gives back each stretch exactly as it was appended, whether it
// lies in memory, in the temporary file or across the two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Spool.h"

namespace hwmsim {
namespace {

TEST(SpoolTest, EverySegmentReadsBackAcrossMemoryAndFile) {
  Spool spool;
  std::vector<std::pair<Spool::Segment, std::string>> written;
  // Segments of many sizes, lines of many lengths, past the memory bound
  // three times over.
  for (std::size_t n = 0; spool.size() < 3 * kSpoolMemoryBytes; n++) {
    std::string text;
    for (std::size_t line = 0; line < n % 7; line++) {
      text += std::string((n * 7919 + line * 104729) % 200000, static_cast<char>('a' + n % 26));
      text += '\n';
    }
    uint64_t start = spool.size();
    spool.append(text.substr(0, text.size() / 2));
    spool.append(text.substr(text.size() / 2));
    written.push_back({spool.since(start), text});
  }
  for (const auto &[segment, text] : written) {
    std::string read;
    spool.read(segment, [&](std::string_view piece) { read.append(piece); });
    ASSERT_EQ(read, text) << "segment at " << segment.offset;
    std::string lines;
    spool.read_lines(segment, [&](std::string_view line) {
      lines.append(line);
      lines += '\n';
    });
    ASSERT_EQ(lines, text) << "segment at " << segment.offset;
  }
}

}  // namespace
}  // namespace hwmsim
