// The spool: memory first, then an unnamed file in the temporary folder
// ($TMPDIR, or /tmp), gone as soon as hwmsim ends however it ends.
#include "Spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace hwmsim {

namespace {

// Pieces the spool's file is written and read in.
constexpr std::size_t kSpoolChunk = 64 * 1024;

// The message ends with the text of errno, so a caller must come here straight after the failed
// call or set errno itself.
[[noreturn]] void lost(const std::string &what) {
  throw OutputLost("cannot keep the output in a temporary file: " + what + ": " +
                   std::strerror(errno));
}

// The files opened ahead by Spool::open_files_ahead, not yet taken, and
// whether spools take only those.
std::vector<int> gAhead;
bool gOnlyAhead = false;
int gAheadError = 0;

int open_unnamed_file_now() {
  const char *folder = std::getenv("TMPDIR");
  std::string dir = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    return fd;
  }
  // Reached when O_TMPFILE is refused, as some file systems do; mkostemp overwrites the X's in
  // place, hence the writable, NUL-terminated copy.
  std::string name = dir + "/hwmsim-spool-XXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    lost(dir);
  }
  // Once unlinked, the file lives only through its descriptor, and closing that frees its space.
  unlink(path.data());
  return fd;
}

int open_unnamed_file() {
  if (!gAhead.empty()) {
    int fd = gAhead.back();
    gAhead.pop_back();
    return fd;
  }
  if (gOnlyAhead) {
    // No system call has failed here, so errno is set for the message: the error that cut the
    // opening ahead short, or EMFILE when the files simply ran out.
    errno = gAheadError != 0 ? gAheadError : EMFILE;
    lost("no file opened ahead is left");
  }
  return open_unnamed_file_now();
}

}  // namespace

std::vector<int> Spool::open_files_ahead(std::size_t count) {
  gOnlyAhead = true;
  while (gAhead.size() < count) {
    try {
      gAhead.push_back(open_unnamed_file_now());
    } catch (const OutputLost &) {
      gAheadError = errno;
      break;
    }
  }
  // The descriptors stay in the pool as well, so the caller must not close them; a spool that
  // takes one closes it in its destructor.
  return gAhead;
}

Spool::~Spool() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

void Spool::append(std::string_view text) {
  pending_.append(text);
  size_ += text.size();
  // Exactly 16 MiB still stays in memory. The append that passes it opens the file and flushes
  // everything at once; later appends flush whenever 64 KiB are pending.
  if (fd_ < 0 && pending_.size() > kSpoolMemoryBytes) {
    fd_ = open_unnamed_file();
  }
  if (fd_ >= 0 && pending_.size() >= kSpoolChunk) {
    flush();
  }
}

void Spool::flush() {
  const char *next = pending_.data();
  const char *end = next + pending_.size();
  while (next < end) {
    ssize_t written = write(fd_, next, static_cast<std::size_t>(end - next));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      lost("write");
    }
    next += written;
  }
  // Pending text always runs from file_size_ to size_, so with all of it written the two become
  // equal.
  file_size_ = size_;
  pending_.clear();
}

// The pieces are views into a reused buffer or into pending_: `take` must copy what it keeps and
// must not append to this spool.
void Spool::read(Segment segment, const std::function<void(std::string_view)> &take) {
  uint64_t offset = segment.offset;
  uint64_t end = segment.offset + segment.size;
  // With 100 bytes in the file, a segment at offset 90 of size 30 gives 10 bytes from the file,
  // then 20 from the start of pending_.
  uint64_t in_file = std::min(end, file_size_);
  std::string chunk;
  while (offset < in_file) {
    chunk.resize(static_cast<std::size_t>(std::min<uint64_t>(kSpoolChunk, in_file - offset)));
    // pread leaves the file position alone, so flush still writes at the end after a read.
    ssize_t count = pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      lost("read");
    }
    take(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
    offset += static_cast<uint64_t>(count);
  }
  if (offset < end) {
    take(std::string_view(pending_).substr(static_cast<std::size_t>(offset - file_size_),
                                           static_cast<std::size_t>(end - offset)));
  }
}

// A line split between pieces is joined in `partial`: "ab\ncd" then "ef\n" gives "ab" and "cdef".
// Text after the last newline is never handed over.
void Spool::read_lines(Segment segment, const std::function<void(std::string_view)> &take) {
  std::string partial;
  read(segment, [&](std::string_view piece) {
    for (std::size_t newline; (newline = piece.find('\n')) != std::string_view::npos;) {
      if (partial.empty()) {
        take(piece.substr(0, newline));
      } else {
        partial.append(piece.substr(0, newline));
        take(partial);
        partial.clear();
      }
      piece.remove_prefix(newline + 1);
    }
    partial.append(piece);
  });
}

// The marker: a binary value of its own subtype holding offset and size.
namespace {
constexpr std::uint8_t kSpooledSubtype = 0x53;
}

nlohmann::ordered_json spooled_list(Spool::Segment segment) {
  // The bytes are the struct's in-memory form, meaningful only to this process and the spool it
  // came from.
  std::vector<std::uint8_t> bytes(sizeof segment);
  std::memcpy(bytes.data(), &segment, sizeof segment);
  return nlohmann::ordered_json::binary(std::move(bytes), kSpooledSubtype);
}

bool spooled_segment(const nlohmann::ordered_json &value, Spool::Segment &segment) {
  // The size check keeps the memcpy within the value's bytes; on false `segment` is left
  // unchanged.
  if (!value.is_binary() || !value.get_binary().has_subtype() ||
      value.get_binary().subtype() != kSpooledSubtype ||
      value.get_binary().size() != sizeof segment) {
    return false;
  }
  std::memcpy(&segment, value.get_binary().data(), sizeof segment);
  return true;
}

}  // namespace hwmsim
