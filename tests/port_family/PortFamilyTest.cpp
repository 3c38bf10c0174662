// The family's start-up programming and its dispatch of reads and writes by
// kind.
#include <sstream>

#include "HwmKinds.h"
#include "PortFixture.h"

namespace porttest {
namespace {

// The start-up pairs as the monitor's documentation lists them, Index=Data.
constexpr const char *kStartupPairs =
    "04=FF 05=FF 06=00 07=00 08=00 09=80 0B=00 0C=30 10=FF 11=FF 12=FF 13=77 14=C7 1B=FF 1C=FF "
    "1D=FF 30=FF 31=00 32=FF 33=00 34=FF 35=00 36=FF 37=00 38=FF 39=00 3A=FF 3B=00 3C=FF 3D=00 "
    "3E=FF 3F=00 40=7F 41=7F 42=7F 43=7F 44=7F 45=7F 50=FF 51=38 52=7F 53=7F 54=7F 55=40 5C=80 "
    "56=00 57=00 59=00 5C=60 5D=00 5E=00 5F=00 60=00 61=14 62=41 63=80 64=1C 65=03 66=00 68=00 "
    "69=14 6A=41 6B=80 6C=1C 6D=03 6E=00 70=00 71=14 72=41 73=80 74=1C 75=03 76=00 84=FF 85=FF "
    "86=FF 87=FF 90=FF 91=00 92=00 94=FF 95=00 96=00 98=00 99=97 9C=40 9E=C0 00=19";

Lines StartupTrace() {
  std::istringstream pairs(kStartupPairs);
  Lines lines;
  std::string pair;
  while (pairs >> pair) {
    Lines write = IndexedWrite(std::stoul(pair.substr(0, 2), nullptr, 16),
                               std::stoul(pair.substr(3, 2), nullptr, 16));
    lines.insert(lines.end(), write.begin(), write.end());
  }
  return lines;
}

using PortFamilyInitTest = PortFamilyFixture;

TEST_F(PortFamilyInitTest, WritesTheStartupPairsInOrder) {
  const Lines expected = StartupTrace();
  ASSERT_EQ(expected.size(), 2u * HWM_PORT_INIT_PAIR_COUNT);
  PokeIndexed(0x5C, 0xAA);
  EXPECT_EQ(Run(PortFamilyInit), EFI_SUCCESS);
  EXPECT_EQ(lines_, expected);
  // 0x5C is written twice and keeps the second value; the last byte of all
  // is 0x19 to index 0x00.
  EXPECT_EQ(PeekIndexed(0x5C), 0x60);
  EXPECT_EQ(PeekIndexed(0x00), 0x19);
  EXPECT_EQ(Lines(lines_.end() - 2, lines_.end()), IndexedWrite(0x00, 0x19));
  // The context is not looked at.
  EXPECT_EQ(context().Value, kPresetValue);
  EXPECT_EQ(context().Scale, kPresetScale);
}

using PortFamilyDispatchTest = PortFamilyFixture;

// Adds 7 to the reading in place, so that a test sees the conversion ran
// through its output argument.
EFI_STATUS EFIAPI AddSeven(UINT64 *, UINT64 *Output) {
  *Output += 7;
  return EFI_UNSUPPORTED;
}

TEST_F(PortFamilyDispatchTest, RefusesKindsWithoutAnOperationUntouched) {
  for (uint8_t kind = 0; kind < 16; kind++) {
    const HWM_KIND_INFO *info = HwmFindKind(kind);
    const bool readable = info != nullptr && info->Readable;
    const bool writable = info != nullptr && info->Writable;
    Sensor(kind, 0);
    if (!readable) {
      EXPECT_EQ(Run(PortFamilyRead), EFI_UNSUPPORTED) << "read kind " << int(kind);
      EXPECT_EQ(lines_, Lines{}) << "read kind " << int(kind);
    }
    if (!writable) {
      EXPECT_EQ(Run(PortFamilyWrite), EFI_UNSUPPORTED) << "write kind " << int(kind);
      EXPECT_EQ(lines_, Lines{}) << "write kind " << int(kind);
    }
    EXPECT_EQ(context().Value, kPresetValue);
    EXPECT_EQ(context().Scale, kPresetScale);
  }
}

TEST_F(PortFamilyDispatchTest, KindNoneReadsZeroThroughTheConversionAndKeepsScale) {
  Sensor(HWM_KIND_NONE, 3);
  Convert(AddSeven);
  EXPECT_EQ(Run(PortFamilyRead), EFI_SUCCESS);
  EXPECT_EQ(lines_, Lines{});
  EXPECT_EQ(context().Value, 7u);
  EXPECT_EQ(context().Scale, kPresetScale);
}

TEST_F(PortFamilyDispatchTest, AppliesTheConversionAndIgnoresItsStatus) {
  Sensor(HWM_KIND_VOLTAGE, 1);
  PokeIndexed(0x21, 0x6E);
  Convert(ScaleBy11);
  EXPECT_EQ(Run(PortFamilyRead), EFI_SUCCESS);
  EXPECT_EQ(context().Value, 110u * 100 * 11);
  EXPECT_EQ(context().Scale, 100000u);

  Convert(AddSeven);
  EXPECT_EQ(Run(PortFamilyRead), EFI_SUCCESS);
  EXPECT_EQ(context().Value, 110u * 100 + 7);
}

// A head block reading FE FF FF FF in bytes 0 to 3 and 0 above is exactly
// the unavailable marker; with a nibble byte it is a real reading.
TEST_F(PortFamilyDispatchTest, RefusesOnlyTheExactUnavailableBlock) {
  Sensor(HWM_KIND_FAN_CONTROL, 0);
  PokeWindow(0x0951, 0xFE);
  PokeWindow(0x0952, 0xFF);
  PokeWindow(0x0953, 0xFF);
  PokeWindow(0x0954, 0xFF);
  EXPECT_EQ(Run(PortFamilyRead), EFI_UNSUPPORTED);
  EXPECT_EQ(lines_.size(), 6u);
  EXPECT_EQ(context().Value, kPresetValue);

  PokeWindow(0x0950, 0x01);
  EXPECT_EQ(Run(PortFamilyRead), EFI_SUCCESS);
  EXPECT_EQ(context().Value, 0x01000000FFFFFFFEull);
  EXPECT_EQ(context().Scale, 1u);
}

}  // namespace
}  // namespace porttest
