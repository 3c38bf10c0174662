// The scaling conversions and the identity: low 32 bits in 32-bit arithmetic,
// high half kept, the ratios truncating before the factor 3.
#include <gtest/gtest.h>

#include "sensors/HwmConversions.h"

namespace {

// Calls each conversion through its function pointer with one input and checks the status, the
// converted value and that the first argument is left alone. Each row below becomes one test,
// named after its name field.
struct ConversionCase {
  const char *name;
  HWM_CONVERT convert;
  UINT64 input;
  UINT64 expected;
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, ConvertsInPlaceThroughTheSecondArgument) {
  const ConversionCase &c = GetParam();
  // A marker value in the first argument: a conversion that wrote there, or took its input from
  // there, would show.
  UINT64 untouched = 0x1234;
  UINT64 value = c.input;
  EXPECT_EQ(c.convert(&untouched, &value), EFI_SUCCESS);
  EXPECT_EQ(value, c.expected);
  EXPECT_EQ(untouched, 0x1234u);
}

// Worked rows: input 10 gives 48, which is 16 times 3, so the fraction is dropped before the
// factor is applied. In By11Wraps32Bits, 0x20000000 times 11 is 0x160000000; the carry is lost,
// 0x60000000 stays in the low half and the high half is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Conversions, ConversionTest,
    ::testing::Values(ConversionCase{"Ratio16490Of1", ScaleRatio16490, 1, 3},
                      ConversionCase{"Ratio9000Of1", ScaleRatio9000, 1, 18},
                      ConversionCase{"Ratio2500Of1", ScaleRatio2500, 1, 6},
                      ConversionCase{"Ratio16490Of10", ScaleRatio16490, 10, 48},
                      ConversionCase{"By3KeepsHighHalf", ScaleBy3, 0x10000000AULL, 0x10000001EULL},
                      ConversionCase{"By11", ScaleBy11, 110, 1210},
                      // The largest family-7 voltage reading stays within 32 bits.
                      ConversionCase{"Ratio16490OfLargest", ScaleRatio16490, 255 * 400 + 300,
                                     506076},
                      ConversionCase{"By11Wraps32Bits", ScaleBy11,
                                     0x7FFFFFFF00000000ULL | 0x20000000, 0x7FFFFFFF60000000ULL},
                      ConversionCase{"IdentityKeepsAll64Bits", HwmSucceed, 0xFFFFFFFEFFFFFFFFULL,
                                     0xFFFFFFFEFFFFFFFFULL}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
