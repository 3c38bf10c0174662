// hwmsim: the hardware-monitor provider on the simulated platform. Standard
// output goes through a buffer that remembers why a write failed, so that
// lost output is reported; nothing unexpected leaves main unreported.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "BufferedOutput.h"
#include "Commands.h"
#include "Json.h"

namespace {

class StandardOutput : public hwmsim::BufferedOutput<64 * 1024> {
 public:
  ~StandardOutput() override { sync(); }

  // The errno of the first failed write, 0 while none failed.
  int error() const { return error_; }

 protected:
  bool deliver(const char *data, std::size_t length) override {
    const char *next = data;
    while (next < data + length) {
      ssize_t written = write(STDOUT_FILENO, next, static_cast<std::size_t>(data + length - next));
      if (written < 0 && errno != EINTR) {
        error_ = errno;
        return false;
      }
      if (written > 0) {
        next += written;
      }
    }
    return true;
  }

 private:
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
