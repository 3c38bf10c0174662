// A fixture for the memory-mapped family on the simulated platform: requests
// on a crafted Current, and the expected trace lines of the window hold, the
// Super I/O setup and window accesses written compactly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BoardProfile.h"
#include "Platform.h"

namespace hwmtest {

using Lines = std::vector<std::string>;

inline constexpr UINT64 kSentinelValue = 0xDEADBEEFCAFEF00DULL;
inline constexpr UINT32 kSentinelScale = 77;

// Trace lines of byte port accesses, and of byte accesses to the family-7
// window at `offset`; every address comes from the provider's headers.
std::string Out(uint16_t port, uint8_t value);
std::string In(uint16_t port, uint8_t value);
std::string Rd(uint16_t offset, uint8_t value);
std::string Wr(uint16_t offset, uint8_t value);

// Window accesses and Super I/O setups, space-separated: "r020:80" reads 0x80
// from window offset 0x020, "w030:ff" writes 0xff to 0x030, "SIO" is the
// one-time setup on a board whose registers 0x25 and 0xC0 (device 7) are 0.
Lines Expand(std::string_view accesses);

// Drops the CPUID and TSC lines of the waits.
Lines WithoutTiming(const Lines &lines);
// Only the accesses to the family-7 window.
Lines WindowOnly(const Lines &lines);
Lines Concat(std::initializer_list<Lines> pieces);
void Append(Lines &lines, const Lines &more);
std::string Joined(const Lines &lines);

Lines SioEnter();
Lines SioExit();
// The window request: the handshake register reads `read` and is written
// with its request bit cleared.
Lines HandshakeRequest(uint8_t read);
// One poll of the handshake register, which reads `value`.
Lines HandshakePoll(uint8_t value);
// The Super I/O half of the hold: bit 1 of register 0xF3 of device 4, which
// reads `f3`, cleared.
Lines HoldF3(uint8_t f3);
// The acquire without its timing lines: the handshake register reads
// `handshake`, the poll sees not-ready `not_ready_polls` times and then, when
// `ready`, ready once; register 0xF3 reads `f3`.
Lines AcquireLines(uint8_t handshake, int not_ready_polls, uint8_t f3, bool ready = true);
// The release: register 0xF3 reads `f3`, the handshake register `handshake`.
Lines ReleaseLines(uint8_t f3, uint8_t handshake);
Lines SioSetupLines(uint8_t reg25, uint8_t ldn7_c0);

// The hold of every request on a board whose window is released and granted
// on the first poll.
Lines ReleasedAcquire();
Lines ReleasedRelease();

struct Outcome {
  EFI_STATUS status = EFI_SUCCESS;
  UINT64 value = 0;
  UINT32 scale = 0;
  Lines trace;
  Lines violations;
};

class MmioFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(hwmsim::blank_profile()); }

  // A new platform on `profile`, loaded; the family's Init has not run.
  void Boot(const hwmsim::BoardProfile &profile);

  void Poke(std::string_view pokes);  // "020=80 22d=e4": window offset=value
  uint8_t Peek(uint16_t offset);

  // The family's Read or Write on a Current of family 7 with this kind and
  // channel; Value and Scale start as the sentinels (a write: Value = value).
  Outcome Read(UINT8 kind, UINT8 channel, const HWM_SENSOR_DETECTOR *detector = nullptr);
  Outcome Write(UINT8 kind, UINT8 channel, UINT64 value);

  HWM_HOST_CONTEXT &Context() { return platform_->host_context(); }
  hwmsim::Platform &Platform() { return *platform_; }

 private:
  Outcome Run(UINT8 kind, UINT8 channel, const HWM_SENSOR_DETECTOR *detector, bool write);

  std::unique_ptr<hwmsim::Platform> platform_;
  HWM_SENSOR_VARIANT variant_{};
};

// The request was bracketed by a full hold around `middle`, and the platform
// saw no violation.
void ExpectHeld(const Outcome &outcome, const Lines &middle);

}  // namespace hwmtest
