// A family-4 sensor of any kind and channel on a blank simulated board, and
// the trace lines its accesses make.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Format.h"
#include "Platform.h"
#include "hw/HwmPrimitives.h"
#include "port_family/HwmPortFamily.h"
#include "port_family/HwmPortRegisters.h"
#include "sensors/HwmConversions.h"

namespace porttest {

using Lines = std::vector<std::string>;
using hwmsim::Board;
using hwmsim::hex;

// An access to an indexed register through the index/data port pair.
inline Lines IndexedRead(uint8_t index, uint8_t value) {
  return {"out8 " + hex(HWM_PORT_INDEX, 4) + " " + hex(index, 2),
          "in8 " + hex(HWM_PORT_DATA, 4) + " " + hex(value, 2)};
}

inline Lines IndexedWrite(uint8_t index, uint8_t value) {
  return {"out8 " + hex(HWM_PORT_INDEX, 4) + " " + hex(index, 2),
          "out8 " + hex(HWM_PORT_DATA, 4) + " " + hex(value, 2)};
}

// A sized access to the window at HWM_PORT_WINDOW_BASE + offset.
inline Lines WindowRead(int bytes, uint16_t offset, uint32_t value) {
  return {"rd" + std::to_string(8 * bytes) + " " + hex(HWM_PORT_WINDOW_BASE + offset, 8) + " " +
          hex(value, 2 * bytes)};
}

inline Lines WindowWrite(int bytes, uint16_t offset, uint32_t value) {
  return {"wr" + std::to_string(8 * bytes) + " " + hex(HWM_PORT_WINDOW_BASE + offset, 8) + " " +
          hex(value, 2 * bytes)};
}

inline Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines &part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Value and Scale before each operation, to show what an operation leaves.
inline constexpr uint64_t kPresetValue = 0x1122334455667788ull;
inline constexpr uint32_t kPresetScale = 77;

class PortFamilyFixture : public ::testing::Test {
 protected:
  PortFamilyFixture() {
    context().Current.Variant = &variant_;
    context().Current.Detector = &detector_;
    context().Value = kPresetValue;
    context().Scale = kPresetScale;
  }

  void Sensor(uint8_t kind, uint8_t channel) {
    variant_.Channel = channel;
    variant_.Attributes =
        HWM_ATTRIBUTES(HWM_FAMILY_PORT_INDEXED, kind, HWM_MATCH_ALWAYS, HWM_CLASS_VOLTAGE);
  }

  void Convert(HWM_CONVERT conversion) { detector_.Convert = conversion; }

  void PokeIndexed(uint8_t index, uint8_t value) {
    platform_.board().poke(Board::Space::port_monitor, index, value);
  }
  void PokeWindow(uint16_t offset, uint8_t value) {
    platform_.board().poke(Board::Space::port_window, offset, value);
  }
  uint8_t PeekIndexed(uint8_t index) {
    return platform_.board().peek(Board::Space::port_monitor, index);
  }
  uint8_t PeekWindow(uint16_t offset) {
    return platform_.board().peek(Board::Space::port_window, offset);
  }

  // Runs one family operation on the board; its trace lands in lines_. No
  // access of this family may break a protocol rule.
  EFI_STATUS Run(HWM_DEVICE_OPERATION operation) {
    EFI_STATUS status = EFI_SUCCESS;
    hwmsim::Trace trace = platform_.capture([&] { status = operation(&context()); });
    EXPECT_EQ(hwmsim::violation_lines(trace), Lines{});
    lines_ = hwmsim::trace_lines(trace);
    return status;
  }

  HWM_HOST_CONTEXT &context() { return platform_.host_context(); }

  hwmsim::Platform platform_{hwmsim::blank_profile()};
  HWM_SENSOR_VARIANT variant_{};
  HWM_SENSOR_DETECTOR detector_{static_cast<HWM_DETECT>(HwmSucceed),
                                static_cast<HWM_CONVERT>(HwmSucceed)};
  Lines lines_;
};

}  // namespace porttest
