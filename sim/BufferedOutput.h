// A stream buffer that collects output in a fixed buffer of its own and hands
// each full buffer, and what is there at each sync, to its writer: hwmsim's
// standard output and the image's process's framed output. After one failed
// hand-over the rest is dropped and every sync fails, so that lost output is
// reported once the command ends rather than written with a gap in it.
#pragma once

#include <cstddef>
#include <streambuf>

namespace hwmsim {

template <std::size_t Bytes>
class BufferedOutput : public std::streambuf {
 protected:
  BufferedOutput() { setp(buffer_, buffer_ + Bytes); }

  // Writes all `length` bytes of `data`; false when they cannot be written.
  virtual bool deliver(const char *data, std::size_t length) = 0;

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
    auto length = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + Bytes);
    if (failed_) {
      return -1;
    }
    if (length > 0 && !deliver(buffer_, length)) {
      failed_ = true;
      return -1;
    }
    return 0;
  }

 private:
  char buffer_[Bytes];
  bool failed_ = false;
};

}  // namespace hwmsim
