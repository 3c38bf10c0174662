// Bounded reading of input files: the type is checked on the open file
// before anything is read, and the size both before and while reading.
#include "InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <vector>

#include "Json.h"

namespace hwmsim {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

const char *file_type(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISFIFO(mode)) {
    return "a pipe";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a regular file";
}

std::string too_large(const std::string &origin) {
  return origin + " is larger than " + std::to_string(kMaxInputBytes >> 20) + " MiB";
}

// Closes the descriptor however reading ends.
class Descriptor {
 public:
  // Takes ownership of `fd`. A negative one, from a failed open, may be held too: the caller tests
  // get(), and the destructor skips the close.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file is known by device and inode rather than by path, so another spelling of the path or a
// link to the file still matches.
struct InputIdentity {
  dev_t device;
  ino_t inode;
  std::string name;
};

// The list lives as long as the process and is shared by the functions here, so it keeps growing
// until forget_inputs empties it.
std::vector<InputIdentity> &inputs_read() {
  static std::vector<InputIdentity> inputs;
  return inputs;
}

void note_input(const struct stat &status, const std::string &name) {
  inputs_read().push_back({status.st_dev, status.st_ino, name});
}

// Reads `path` (a regular file) up to `limit` bytes and one more; with
// `refuse_larger`, a larger file is refused instead.
std::string read_regular(const std::string &path, const std::string &what, uint64_t limit,
                         bool refuse_larger) {
  std::string name = what + " " + path;
  auto refuse = [&name](const std::string &why) {
    return InputError("cannot read " + name + ": " + why);
  };
  // O_NONBLOCK: opening a pipe must not wait for a writer; it is refused
  // by type just after.
  Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    throw refuse(std::strerror(errno));
  }
  struct stat status {};
  // The open descriptor is examined, not the path, so the type and size belong to the very file
  // read below even if the path is replaced meanwhile.
  if (fstat(file.get(), &status) != 0) {
    throw refuse(std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    throw refuse(std::string("it is ") + file_type(status.st_mode));
  }
  // This refuses a large file before reading it. The loop counts again, because a file can grow or
  // report a size smaller than what it delivers.
  if (refuse_larger && static_cast<uint64_t>(status.st_size) > limit) {
    throw refuse(too_large("it"));
  }
  // Noted before the first read, so a file whose reading fails halfway is still known as an input;
  // one refused above is not.
  note_input(status, name);
  std::string text;
  char chunk[kChunk];
  for (;;) {
    ssize_t count = read(file.get(), chunk, sizeof chunk);
    // A signal interrupted the call before it delivered data, so nothing is lost by trying again.
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      throw refuse(std::strerror(errno));
    }
    if (count == 0) {
      return text;
    }
    if (text.size() + static_cast<std::size_t>(count) > limit) {
      if (refuse_larger) {
        throw refuse(too_large("it"));
      }
      // Keeps exactly limit + 1 bytes. With a limit of 100, 90 bytes held and 30 just read, 11 are
      // appended, and a size of 101 tells the caller that the file is larger.
      text.append(chunk, static_cast<std::size_t>(limit + 1 - text.size()));
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(count));
  }
}

}  // namespace

std::string read_input_file(const std::string &path, const std::string &what) {
  return read_regular(path, what, kMaxInputBytes, true);
}

std::string read_input_head(const std::string &path, const std::string &what, std::size_t limit) {
  return read_regular(path, what, limit, false);
}

std::optional<std::string> describe_input(const std::string &path) {
  struct stat status {};
  // stat follows symbolic links, so an output path that links to an input is recognised. A failure
  // for whatever reason counts as no match.
  if (stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  for (const InputIdentity &input : inputs_read()) {
    if (input.device == status.st_dev && input.inode == status.st_ino) {
      return input.name;
    }
  }
  return std::nullopt;
}

void note_standard_input(const std::string &what) {
  struct stat status {};
  // Only redirection from a regular file leaves something to note. read_input_stream does not do
  // this itself, so the caller has to.
  if (fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
    note_input(status, what);
  }
}

void forget_inputs() { inputs_read().clear(); }

std::string read_input_stream(std::istream &in, const std::string &origin) {
  std::string text;
  char chunk[kChunk];
  while (in) {
    in.read(chunk, sizeof chunk);
    // The last, short read sets the end and fail bits but still delivers bytes, so they are
    // counted and appended before the loop tests the stream.
    std::size_t count = static_cast<std::size_t>(in.gcount());
    if (text.size() + count > kMaxInputBytes) {
      throw InputError(too_large(origin));
    }
    text.append(chunk, count);
  }
  // The fail bit is also set at an ordinary end of input, so only the bad bit is taken as a read
  // error.
  if (in.bad()) {
    throw InputError("cannot read " + origin);
  }
  return text;
}

}  // namespace hwmsim
