// The memory-mapped family fixture and its trace-line builders.
#include "MmioFixture.h"

#include <sstream>

#include "Format.h"
#include "hw/HwmPrimitives.h"
#include "hw/HwmSuperIo.h"
#include "mmio_family/HwmMmioFamily.h"
#include "mmio_family/HwmMmioRegisters.h"
#include "sensors/HwmConversions.h"

namespace hwmtest {

namespace {

// Neither hook converts anything, so a Read without a detector of its own returns the value as the
// family produced it.
constexpr HWM_SENSOR_DETECTOR kIdentity = {HwmSucceed, HwmSucceed};

// The Super I/O index and data ports, and a register behind them.
std::string SioIndex(uint8_t value) { return Out(HWM_SIO_INDEX_PORT, value); }
std::string SioData(uint8_t value) { return Out(HWM_SIO_DATA_PORT, value); }
std::string SioRead(uint8_t value) { return In(HWM_SIO_DATA_PORT, value); }

// Banked registers belong to the device selected last, so these two writes come before any access
// to one.
Lines SelectDevice(uint8_t ldn) { return {SioIndex(HWM_SIO_LDN_SELECT), SioData(ldn)}; }

// A read-modify-write that selects the index again before the write, which the expected trace must
// show as a second index line.
Lines UpdateF3(uint8_t read, uint8_t written) {
  return {SioIndex(HWM_SIO_REG_F3), SioRead(read), SioIndex(HWM_SIO_REG_F3), SioData(written)};
}

}  // namespace

std::string Out(uint16_t port, uint8_t value) {
  return "out8 " + hwmsim::hex(port, 4) + " " + hwmsim::hex(value, 2);
}

std::string In(uint16_t port, uint8_t value) {
  return "in8 " + hwmsim::hex(port, 4) + " " + hwmsim::hex(value, 2);
}

// Takes an offset into the window and prints the absolute address, as the trace does.
std::string Rd(uint16_t offset, uint8_t value) {
  return "rd8 " + hwmsim::hex(HWM_MMIO_WINDOW_BASE + offset, 8) + " " + hwmsim::hex(value, 2);
}

std::string Wr(uint16_t offset, uint8_t value) {
  return "wr8 " + hwmsim::hex(HWM_MMIO_WINDOW_BASE + offset, 8) + " " + hwmsim::hex(value, 2);
}

// Turns a short form such as "r015:fa w015:3a" into trace lines, all numbers in hex without a
// prefix. The word SIO stands for the whole one-time setup with both of its registers read as
// 0x00.
Lines Expand(std::string_view accesses) {
  Lines lines;
  std::istringstream words{std::string(accesses)};
  std::string word;
  while (words >> word) {
    if (word == "SIO") {
      Lines setup = SioSetupLines(0x00, 0x00);
      lines.insert(lines.end(), setup.begin(), setup.end());
      continue;
    }
    size_t colon = word.find(':');
    if ((word[0] != 'r' && word[0] != 'w') || colon == std::string::npos) {
      // A malformed word fails the test but does not end it; the fatal assertions of GoogleTest
      // cannot be used in a function that returns a value.
      ADD_FAILURE() << "bad access " << word;
      continue;
    }
    uint16_t offset = static_cast<uint16_t>(std::stoul(word.substr(1, colon - 1), nullptr, 16));
    uint8_t value = static_cast<uint8_t>(std::stoul(word.substr(colon + 1), nullptr, 16));
    lines.push_back(word[0] == 'r' ? Rd(offset, value) : Wr(offset, value));
  }
  return lines;
}

Lines WithoutTiming(const Lines &lines) {
  Lines kept;
  for (const std::string &line : lines) {
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    if (line.rfind("cpuid ", 0) != 0 && line.rfind("rdtsc ", 0) != 0) {
      kept.push_back(line);
    }
  }
  return kept;
}

Lines WindowOnly(const Lines &lines) {
  // The window's 64 KiB share the top 16 address bits.
  const std::string page = hwmsim::hex(HWM_MMIO_WINDOW_BASE >> 16, 4);
  Lines kept;
  for (const std::string &line : lines) {
    if (line.rfind("rd8 " + page, 0) == 0 || line.rfind("wr8 " + page, 0) == 0) {
      kept.push_back(line);
    }
  }
  return kept;
}

Lines Concat(std::initializer_list<Lines> pieces) {
  Lines all;
  for (const Lines &piece : pieces) {
    all.insert(all.end(), piece.begin(), piece.end());
  }
  return all;
}

// The second list must not be the first one itself: a vector may not insert a range of its own
// elements.
void Append(Lines &lines, const Lines &more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

std::string Joined(const Lines &lines) {
  std::string text;
  for (const std::string &line : lines) {
    text += line + "\n";
  }
  return text;
}

// The order of these four writes is part of the sequence. Each Super I/O block below opens with it
// and closes with SioExit.
Lines SioEnter() { return {SioIndex(0x87), SioIndex(0x01), SioIndex(0x55), SioIndex(0x55)}; }

Lines SioExit() { return {SioIndex(HWM_SIO_CONFIG_CONTROL), SioData(0x02)}; }

// Clears bit 0 and keeps the rest: 0x01 becomes 0x00, 0xA5 becomes 0xA4. The index is selected
// once and serves both the read and the write, unlike in UpdateF3.
Lines HandshakeRequest(uint8_t read) {
  return {Out(HWM_HANDSHAKE_INDEX, HWM_HANDSHAKE_REGISTER), In(HWM_HANDSHAKE_DATA, read),
          Out(HWM_HANDSHAKE_DATA, read & 0xFE)};
}

Lines HandshakePoll(uint8_t value) {
  return {Out(HWM_HANDSHAKE_INDEX, HWM_HANDSHAKE_REGISTER), In(HWM_HANDSHAKE_DATA, value)};
}

Lines HoldF3(uint8_t f3) {
  return Concat({SioEnter(), SelectDevice(HWM_SIO_LDN_WINDOW), UpdateF3(f3, f3 & 0xFD), SioExit()});
}

// With ready false the trace ends its polling without a ready answer, so the caller passes the
// full poll limit as the count; the F3 part follows in both cases.
Lines AcquireLines(uint8_t handshake, int not_ready_polls, uint8_t f3, bool ready) {
  Lines lines = HandshakeRequest(handshake);
  // What an unready poll reads: bit 0 is gone through the request and bit 1, the ready bit, is
  // still down. A first read of 0x02 thus gives 0x00, and 0xA5 gives 0xA4.
  uint8_t stored = handshake & 0xFC;
  for (int poll = 0; poll < not_ready_polls; poll++) {
    Append(lines, HandshakePoll(stored));
  }
  if (ready) {
    Append(lines, HandshakePoll(stored | 0x02));
  }
  return Concat({lines, HoldF3(f3)});
}

// The handshake write sits between the F3 update and the exit, so the request bit comes back while
// configuration mode is still on. Only bit 1 of F3 and bit 0 of the handshake are set: 0xFD
// becomes 0xFF, 0xA4 becomes 0xA5.
Lines ReleaseLines(uint8_t f3, uint8_t handshake) {
  return Concat({SioEnter(),
                 SelectDevice(HWM_SIO_LDN_WINDOW),
                 UpdateF3(f3, (f3 & 0xFD) | 0x02),
                 {Out(HWM_HANDSHAKE_INDEX, HWM_HANDSHAKE_REGISTER),
                  In(HWM_HANDSHAKE_DATA, handshake), Out(HWM_HANDSHAKE_DATA, handshake | 0x01)},
                 SioExit()});
}

// Registers 0x25 and 0xC0 are read and changed by one bit each, while 0xF6 is written without a
// read, so its old content never shows in the trace.
Lines SioSetupLines(uint8_t reg25, uint8_t ldn7_c0) {
  return Concat({SioEnter(),
                 SelectDevice(HWM_SIO_LDN_SETUP),
                 {SioIndex(HWM_SIO_SETUP_REG_25), SioRead(reg25), SioIndex(HWM_SIO_SETUP_REG_25),
                  SioData(reg25 | 0x20), SioIndex(HWM_SIO_SETUP_REG_C0), SioRead(ldn7_c0),
                  SioIndex(HWM_SIO_SETUP_REG_C0), SioData(ldn7_c0 & 0xDF),
                  SioIndex(HWM_SIO_SETUP_REG_F6), SioData(0x0D)},
                 SioExit()});
}

// An acquire from the free state: request bit set, F3 bit 1 set, and ready at the first poll.
Lines ReleasedAcquire() { return AcquireLines(0x01, 0, 0x02); }

// The acquire left the request bit clear, so the release reads it as ready.
Lines ReleasedRelease() { return ReleaseLines(0x00, 0x02); }

void MmioFamilyTest::Boot(const hwmsim::BoardProfile &profile) {
  // Destroys the old platform before the new one is built; the assignment alone would have both
  // alive for a while.
  platform_.reset();
  platform_ = std::make_unique<hwmsim::Platform>(profile);
  // A failure here returns from Boot only, and the calling test goes on.
  ASSERT_EQ(platform_->load().status, 0u);
}

void MmioFamilyTest::Poke(std::string_view pokes) {
  std::istringstream words{std::string(pokes)};
  std::string word;
  while (words >> word) {
    size_t equals = word.find('=');
    platform_->poke(hwmsim::Board::Space::mmio, std::stoul(word.substr(0, equals), nullptr, 16),
                    static_cast<uint8_t>(std::stoul(word.substr(equals + 1), nullptr, 16)));
  }
}

uint8_t MmioFamilyTest::Peek(uint16_t offset) {
  return static_cast<uint8_t>(platform_->peek(hwmsim::Board::Space::mmio, offset).value);
}

Outcome MmioFamilyTest::Read(UINT8 kind, UINT8 channel, const HWM_SENSOR_DETECTOR *detector) {
  return Run(kind, channel, detector, false);
}

Outcome MmioFamilyTest::Write(UINT8 kind, UINT8 channel, UINT64 value) {
  // Set before Run, which leaves the value alone for a write.
  Context().Value = value;
  return Run(kind, channel, nullptr, true);
}

Outcome MmioFamilyTest::Run(UINT8 kind, UINT8 channel, const HWM_SENSOR_DETECTOR *detector,
                            bool write) {
  // Kept in a member because the context still points to it after this call returns.
  variant_ = {channel, {0, 0, 0}, HWM_ATTRIBUTES(HWM_FAMILY_MMIO_WINDOW, kind, 0, 0), nullptr, 0,
              0,       0};
  HWM_HOST_CONTEXT &context = Context();
  context.Current.Variant = &variant_;
  context.Current.Detector = detector != nullptr ? detector : &kIdentity;
  if (!write) {
    // A read that is refused must leave this mark in place, which is how tests tell an untouched
    // value from a stored one.
    context.Value = kSentinelValue;
  }
  context.Scale = kSentinelScale;
  Outcome outcome;
  // Only the hook itself runs inside the capture, so the preparation above adds nothing to the
  // trace.
  hwmsim::Trace trace = platform_->capture([&] {
    outcome.status = write ? mHwmMmioFamilyOps.Write(&context) : mHwmMmioFamilyOps.Read(&context);
  });
  outcome.value = context.Value;
  outcome.scale = context.Scale;
  outcome.trace = hwmsim::trace_lines(trace);
  outcome.violations = hwmsim::violation_lines(trace);
  for (const std::string &violation : outcome.violations) {
    // Touching the window outside a hold fails every request at once, even in tests that never
    // look at the violations. Other kinds are left for the caller to check.
    if (violation.rfind("window-not-held", 0) == 0) {
      ADD_FAILURE() << "request touched the window outside a hold: " << violation;
    }
  }
  return outcome;
}

// Expects the window to be free beforehand and granted at the first poll. An empty middle means
// that the request took and returned the window without touching a register in it, as for
// fan-control channel 60.
void ExpectHeld(const Outcome &outcome, const Lines &middle) {
  EXPECT_EQ(WithoutTiming(outcome.trace), Concat({ReleasedAcquire(), middle, ReleasedRelease()}));
  EXPECT_TRUE(outcome.violations.empty()) << Joined(outcome.violations);
}

}  // namespace hwmtest
