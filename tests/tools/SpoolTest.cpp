// The spool gives back each stretch exactly as it was appended, whether it
// lies in memory, in the temporary file or across the two.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include <string>
#include <vector>

#include "Message.h"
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

// Text the temporary file cannot take is lost output, reported with the
// reason, never output cut short: a temporary folder that is not there, and
// a file that may grow no further (a full disk, here RLIMIT_FSIZE with
// SIGXFSZ ignored).
TEST(SpoolTest, AFileThatCannotBeWrittenIsLostOutput) {
  const struct {
    const char *name;
    const char *folder;
    rlim_t file_size;
    const char *message;
  } cases[] = {
      {"no folder", "/nonexistent-spool-folder", RLIM_INFINITY,
       "hwmsim: cannot keep the output in a temporary file: /nonexistent-spool-folder: No such "
       "file or directory\n"},
      {"full", nullptr, 1 << 20,
       "hwmsim: cannot keep the output in a temporary file: write: File too large\n"},
  };
  for (const auto &c : cases) {
    pid_t child = fork();
    if (child == 0) {
      if (c.folder != nullptr) {
        setenv("TMPDIR", c.folder, 1);
      }
      rlimit limit{c.file_size, c.file_size};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(126);
      }
      signal(SIGXFSZ, SIG_IGN);
      Spool spool;
      try {
        for (int i = 0; i < 64; i++) {
          spool.append(std::string(1 << 20, 'x'));
        }
      } catch (const OutputLost &lost) {
        std::ostringstream err;
        print_message(err, lost.what());
        _exit(err.str() == c.message ? 5 : 1);
      }
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << c.name;
  }
}

}  // namespace
}  // namespace hwmsim
