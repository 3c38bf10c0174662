// hwmsim: the hardware-monitor provider on the simulated platform. Standard
// output goes through a buffer that remembers why a write failed, so that
// lost output is reported; nothing unexpected leaves main unreported.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <streambuf>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"

namespace {

// Collects output and writes it when the buffer fills, on a flush and on destruction. The first
// failure is permanent: later output is discarded, and main() reports it once at the end.
class StandardOutput : public std::streambuf {
 public:
  StandardOutput() { setp(buffer_, buffer_ + sizeof buffer_); }
  ~StandardOutput() override { sync(); }

  // The errno of the first failed write, 0 while none failed.
  int error() const { return error_; }

 protected:
  // Runs when the buffer is full. A successful sync() empties it, which makes room for c; an
  // end-of-file c asks for the flush alone.
  int_type overflow(int_type c) override {
    if (sync() != 0) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override {
    const char *next = pbase();
    // write() may take part of the data, so the loop goes on from there; an interrupted call is
    // repeated.
    while (error_ == 0 && next < pptr()) {
      ssize_t written = write(STDOUT_FILENO, next, static_cast<std::size_t>(pptr() - next));
      if (written < 0 && errno != EINTR) {
        error_ = errno;
      } else if (written > 0) {
        next += written;
      }
    }
    // The buffer is emptied even after a failure, dropping what was not written.
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0 ? 0 : -1;
  }

 private:
  char buffer_[64 * 1024];
  int error_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  using namespace hwmsim;
  StandardOutput buffer;
  std::ostream out(&buffer);
  // Stays in force for the handlers below that set no status of their own.
  int status = kExitInternal;
  try {
    std::function<void()> hand_over;
#if !defined(HWM_IMAGE_RUNNER)
    hand_over = [argv] { run_32_bit_hwmsim(argv); };
#endif
    status = run_hwmsim(std::vector<std::string>(argv + 1, argv + argc), {std::cin, out, std::cerr},
                        hand_over);
  } catch (const InputError &error) {
    print_message(std::cerr, error.what());
    status = kExitRefused;
  } catch (const std::bad_alloc &) {
    print_message(std::cerr, "out of memory");
  } catch (const std::exception &error) {
    print_message(std::cerr, std::string("internal error: ") + error.what());
  } catch (...) {
    print_message(std::cerr, "internal error: an exception of unknown type");
  }
  // The last bytes must be written before the error is checked, or a failure in them would go
  // unseen.
  out.flush();
  if (buffer.error() != 0) {
    print_message(std::cerr,
                  std::string("cannot write standard output: ") + std::strerror(buffer.error()));
    status = combined_exit_status(status, kExitOutput);
  }
  return status;
}
