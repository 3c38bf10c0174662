// The lookup cache, the catalogue scan, detection, variant selection and the
// dispatch by family code, on the built-in catalogue and on test catalogues.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CatalogueIds.h"
#include "TestCatalogue.h"
#include "mmio_family/HwmMmioFamily.h"
#include "port_family/HwmPortFamily.h"
#include "sensors/HwmCatalogueData.h"
#include "sensors/HwmConversions.h"
#include "sensors/HwmDispatch.h"
#include "sensors/HwmFixedFamily.h"

namespace {

using hwmtest::AbsentId;
using hwmtest::TestCatalogue;

// Drives the sensor lookup and the read and write services on a fresh host context for each test.
// Some tests use the built-in index; others build a small one with TestCatalogue and the detectors
// below, which count calls, fail or change the value. This counter is shared by the detect
// functions and reset in SetUp, so it tells whether detection ran or the cache answered. The
// checks then look at the request, at Current and at the cache slots, because a refused request
// must leave some of these untouched and may change others.
int gDetectCalls = 0;

EFI_STATUS EFIAPI CountingDetect(HWM_HOST_CONTEXT *, UINT32 reserved) {
  EXPECT_EQ(reserved, 0u);
  gDetectCalls++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FailingDetect(HWM_HOST_CONTEXT *, UINT32) {
  gDetectCalls++;
  return EFI_NOT_FOUND;
}

// Sets a high half, to show that a read hands all 64 bits to the request.
EFI_STATUS EFIAPI SetHighHalf(UINT64 *, UINT64 *value) {
  *value |= 0x500000000ULL;
  return EFI_SUCCESS;
}

// Each detector pairs a detect function with a conversion. The test catalogues keep pointers to
// these records, so they live at namespace scope.
constexpr HWM_SENSOR_DETECTOR kCounting = {CountingDetect, HwmSucceed};
constexpr HWM_SENSOR_DETECTOR kFailing = {FailingDetect, HwmSucceed};
constexpr HWM_SENSOR_DETECTOR kByThree = {HwmSucceed, ScaleBy3};
constexpr HWM_SENSOR_DETECTOR kHighHalf = {HwmSucceed, SetHighHalf};

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override { gDetectCalls = 0; }

  HWM_HOST_CONTEXT &Context() { return *context_; }

  // The wanted id is passed in Current.SensorId, not as an argument. This path searches the
  // built-in catalogue.
  EFI_STATUS Lookup(INT32 id) {
    context_->Current.SensorId = id;
    return HwmLookupSensor(context_.get());
  }

  EFI_STATUS Read(INT32 id, const HWM_CATALOGUE_INDEX *index) {
    // Refills the request before each read with recognisable values, so a test can tell a field
    // that was written from one that was left alone.
    request_ = {id, 0x77, 0x1122334455667788ULL, 99};
    return HwmServeRead(context_.get(), &request_, index);
  }

  // Counts marked slots from slot 0 up to the first unmarked one. This is the number in use as
  // long as the cache fills in order without gaps.
  int MarkedSlots() const {
    int count = 0;
    // The bound is tested first, so a full cache does not lead to a read past the last slot.
    while (count < HWM_LOOKUP_CACHE_SLOTS &&
           context_->LookupCache[count].Marker == HWM_LOOKUP_MARKER) {
      count++;
    }
    return count;
  }

  // make_unique value-initialises the context, so no cache content carries over from another test.
  std::unique_ptr<HWM_HOST_CONTEXT> context_ = std::make_unique<HWM_HOST_CONTEXT>();
  HWM_SENSOR_REQUEST request_{};
  TestCatalogue catalogue_;
};

TEST_F(LookupTest, IdsOutsideTheCatalogueAreRefusedAndLeaveTheRequest) {
  std::vector<INT32> ids = hwmtest::AbsentIds();
  // HWM_SENSOR_ID_LIMIT is the id of the end pair itself, whose Entry is null, so it must not
  // count as found. The negative ids check the signed range.
  ids.insert(ids.end(), {HWM_SENSOR_ID_LIMIT, 1000, -1, INT32_MIN});
  for (INT32 id : ids) {
    EXPECT_EQ(Read(id, mHwmCatalogueIndex.Item), EFI_UNSUPPORTED) << id;
    EXPECT_EQ(request_.Value, 0x1122334455667788ULL);
    EXPECT_EQ(request_.Scale, 99u);
    EXPECT_EQ(request_.Reserved, 0x77u);
    // The refused id stays in Current; CurrentIsNotAFiftyFirstSlot depends on this.
    EXPECT_EQ(Context().Current.SensorId, id);
  }
  EXPECT_EQ(MarkedSlots(), 0);
}

TEST_F(LookupTest, FoundIdFillsCurrentAndTheFirstSlot) {
  ASSERT_EQ(Lookup(153), EFI_SUCCESS);
  const HWM_LOOKUP_SLOT &current = Context().Current;
  EXPECT_EQ(current.Marker, HWM_LOOKUP_MARKER);
  EXPECT_EQ(current.Entry, mHwmCatalogueIndex[hwmtest::CataloguePosition(153)].Entry);
  EXPECT_EQ(current.VariantList, current.Entry->VariantList);
  EXPECT_EQ(current.Detector, current.Entry->DetectorList[0]);
  // Compares the whole slot, so the cached copy has to carry the same id, marker, entry, lists,
  // detector and variant as Current.
  EXPECT_EQ(std::memcmp(&Context().LookupCache[0], &current, sizeof current), 0);
  EXPECT_EQ(MarkedSlots(), 1);
}

TEST_F(LookupTest, CacheHitSkipsDetection) {
  const HWM_SENSOR_VARIANT *variant = catalogue_.Variant(HWM_FAMILY_FIXED, HWM_KIND_TEMPERATURE);
  catalogue_.Entry(40, {&kCounting}, {variant});
  const HWM_CATALOGUE_INDEX *index = catalogue_.Index();
  EXPECT_EQ(Read(40, index), EFI_SUCCESS);
  EXPECT_EQ(Read(40, index), EFI_SUCCESS);
  // The second read took the cached slot. The value and scale checked below come from that read,
  // since Read resets the request each time.
  EXPECT_EQ(gDetectCalls, 1);
  EXPECT_EQ(request_.Value, 550u);
  EXPECT_EQ(request_.Scale, 10u);
}

TEST_F(LookupTest, FiftyFirstIdReplacesSlotZeroOnly) {
  std::vector<INT32> ids;
  // One id more than the cache has slots, so ids[50] is the first that finds no free slot.
  for (UINTN position = 0; position < 51; position++) {
    ids.push_back(mHwmCatalogueIndex[position].SensorId);
  }
  for (INT32 id : ids) {
    ASSERT_EQ(Lookup(id), EFI_SUCCESS);
  }
  EXPECT_EQ(Context().LookupCache[0].SensorId, ids[50]);
  for (int slot = 1; slot < HWM_LOOKUP_CACHE_SLOTS; slot++) {
    EXPECT_EQ(Context().LookupCache[slot].SensorId, ids[slot]);
  }
  // The displaced id comes back through the catalogue, again into slot 0.
  ASSERT_EQ(Lookup(ids[0]), EFI_SUCCESS);
  EXPECT_EQ(Context().LookupCache[0].SensorId, ids[0]);
  // ids[49] was never displaced, so this is a hit, and the checks below show that a hit neither
  // moves the slot nor writes slot 0.
  ASSERT_EQ(Lookup(ids[49]), EFI_SUCCESS);
  EXPECT_EQ(Context().LookupCache[0].SensorId, ids[0]);
  EXPECT_EQ(Context().LookupCache[49].SensorId, ids[49]);
}

// With every slot in use, Current holds the marker right after the last slot:
// an id left there by a failed request must not be taken for a hit.
TEST_F(LookupTest, CurrentIsNotAFiftyFirstSlot) {
  for (UINTN position = 0; position < HWM_LOOKUP_CACHE_SLOTS; position++) {
    ASSERT_EQ(Lookup(mHwmCatalogueIndex[position].SensorId), EFI_SUCCESS);
  }
  EXPECT_EQ(Lookup(AbsentId()), EFI_UNSUPPORTED);
  // The refusal left the marker of the last successful lookup in place, so Current now looks like
  // a valid slot for the absent id. A scan running one slot too far would accept it in the next
  // call.
  EXPECT_EQ(Context().Current.Marker, HWM_LOOKUP_MARKER);
  EXPECT_EQ(Lookup(AbsentId()), EFI_UNSUPPORTED);
}

TEST_F(LookupTest, DetectionFailureKeepsOnlyEntryAndVariantList) {
  const HWM_SENSOR_VARIANT *variant = catalogue_.Variant(HWM_FAMILY_FIXED, HWM_KIND_TEMPERATURE);
  // Two failing detectors show that the search goes on after the first failure, which gives two
  // calls.
  const HWM_SENSOR_ENTRY *failing = catalogue_.Entry(41, {&kFailing, &kFailing}, {variant});
  // With no detectors the list holds only its null end, so nothing can succeed and the entry is
  // refused.
  const HWM_SENSOR_ENTRY *empty = catalogue_.Entry(42, {}, {variant});
  const HWM_CATALOGUE_INDEX *index = catalogue_.Index();
  HWM_LOOKUP_SLOT before = Context().Current;
  // A value other than the valid marker, to show that a failed detection does not write the marker
  // at all.
  before.Marker = 0x1234;
  Context().Current = before;

  EXPECT_EQ(Read(41, index), EFI_UNSUPPORTED);
  EXPECT_EQ(gDetectCalls, 2);
  EXPECT_EQ(Context().Current.Entry, failing);
  EXPECT_EQ(Context().Current.VariantList, failing->VariantList);
  EXPECT_EQ(Context().Current.Marker, 0x1234u);
  EXPECT_EQ(Context().Current.Detector, before.Detector);
  EXPECT_EQ(Context().Current.Variant, before.Variant);
  EXPECT_EQ(Read(42, index), EFI_UNSUPPORTED);
  EXPECT_EQ(Context().Current.Entry, empty);
  EXPECT_EQ(MarkedSlots(), 0);
  // A failed lookup is not remembered: detection runs again.
  EXPECT_EQ(Read(41, index), EFI_UNSUPPORTED);
  // Two calls from each read of 41. The read of 42 between them adds none.
  EXPECT_EQ(gDetectCalls, 4);
}

struct SelectionCase {
  const char *name;
  UINT8 match_mode;
  // Only the low four bits are compared: 0x13 acts as 3 and 0x1F as 15.
  UINT16 threshold;
  UINT32 variant_key;
  bool taken;
};

// Adds the parameter interface to the existing fixture, so these cases share its context,
// catalogue and Read helper.
class SelectionTest : public LookupTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, CandidateIsTakenByItsMatchMode) {
  const SelectionCase &c = GetParam();
  const HWM_SENSOR_VARIANT *candidate =
      catalogue_.Variant(HWM_FAMILY_FIXED, HWM_KIND_VOLTAGE, 0, c.match_mode, c.threshold);
  // The fallback has the default mode, which matches always, so the read succeeds either way. The
  // value tells which variant was used: 120000 from the voltage candidate, 550 from the
  // temperature fallback.
  const HWM_SENSOR_VARIANT *fallback = catalogue_.Variant(HWM_FAMILY_FIXED, HWM_KIND_TEMPERATURE);
  catalogue_.Entry(50, {&kCounting}, {candidate, fallback});
  Context().VariantKey = c.variant_key;
  ASSERT_EQ(Read(50, catalogue_.Index()), EFI_SUCCESS);
  EXPECT_EQ(Context().Current.Variant, c.taken ? candidate : fallback);
  EXPECT_EQ(request_.Value, c.taken ? 120000u : 550u);
}

// KeyComparedUnsigned would be taken if 0xFFFFFFFF were read as -1. ThresholdHighBitsIgnored
// compares key 3 with 3; with the full 0x13 it would fail. Key 0 is below 15, so modes 3 and 15 do
// not act as "at least" and the candidate is taken.
INSTANTIATE_TEST_SUITE_P(
    MatchModes, SelectionTest,
    ::testing::Values(SelectionCase{"AtLeastBelow", HWM_MATCH_AT_LEAST, 3, 2, false},
                      SelectionCase{"AtLeastEqual", HWM_MATCH_AT_LEAST, 3, 3, true},
                      SelectionCase{"AtMostAbove", HWM_MATCH_AT_MOST, 3, 4, false},
                      SelectionCase{"AtMostEqual", HWM_MATCH_AT_MOST, 3, 3, true},
                      SelectionCase{"ThresholdHighBitsIgnored", HWM_MATCH_AT_LEAST, 0x13, 3, true},
                      SelectionCase{"ThresholdHighBitsIgnoredAtMost", HWM_MATCH_AT_MOST, 0x13, 4,
                                    false},
                      SelectionCase{"ThresholdTwelveAtLeast", HWM_MATCH_AT_LEAST, 12, 11, false},
                      SelectionCase{"ThresholdFifteenAtMost", HWM_MATCH_AT_MOST, 0x1F, 15, true},
                      SelectionCase{"KeyComparedUnsigned", HWM_MATCH_AT_MOST, 3, 0xFFFFFFFF, false},
                      SelectionCase{"Mode3", 3, 15, 0, true},
                      SelectionCase{"Mode15", 15, 15, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LookupTest, NoMatchingVariantLeavesTheLastCandidate) {
  const HWM_SENSOR_VARIANT *first =
      catalogue_.Variant(HWM_FAMILY_FIXED, HWM_KIND_VOLTAGE, 0, HWM_MATCH_AT_LEAST, 5);
  const HWM_SENSOR_VARIANT *second =
      catalogue_.Variant(HWM_FAMILY_FIXED, HWM_KIND_VOLTAGE, 0, HWM_MATCH_AT_MOST, 0);
  catalogue_.Entry(51, {&kCounting}, {first, second});
  catalogue_.Entry(52, {&kCounting}, {});
  const HWM_CATALOGUE_INDEX *index = catalogue_.Index();
  // Key 1 is below 5 and above 0, so it fails both the "at least" and the "at most" candidate.
  Context().VariantKey = 1;
  EXPECT_EQ(Read(51, index), EFI_UNSUPPORTED);
  EXPECT_EQ(Context().Current.Variant, second);
  // A list that starts with its end leaves Variant as it was.
  EXPECT_EQ(Read(52, index), EFI_UNSUPPORTED);
  EXPECT_EQ(Context().Current.Variant, second);
  EXPECT_EQ(request_.Value, 0x1122334455667788ULL);
}

TEST_F(LookupTest, FamilyWithoutTableIsRefusedAfterResolution) {
  // Three family codes that have no operations table. Adding the code to 60 keeps the ids 60, 66
  // and 75 apart, so no pass hits another's cache slot.
  for (UINT8 family : {0, 6, 15}) {
    const HWM_SENSOR_VARIANT *variant = catalogue_.Variant(family, HWM_KIND_VOLTAGE);
    catalogue_.Entry(60 + family, {&kCounting}, {variant});
    const HWM_CATALOGUE_INDEX *index = catalogue_.Index();
    EXPECT_EQ(Read(60 + family, index), EFI_UNSUPPORTED);
    // Variant and marker are filled in, which shows that the lookup succeeded and the refusal came
    // from the dispatch after it.
    EXPECT_EQ(Context().Current.Variant, variant);
    EXPECT_EQ(Context().Current.Marker, HWM_LOOKUP_MARKER);
    EXPECT_EQ(request_.Scale, 99u);
    HWM_SENSOR_REQUEST write{60 + family, 0, 1, 2};
    EXPECT_EQ(HwmServeWrite(context_.get(), &write, index), EFI_UNSUPPORTED);
  }
  EXPECT_EQ(HwmGetDeviceOps(HWM_FAMILY_PORT_INDEXED), &mHwmPortFamilyOps);
  EXPECT_EQ(HwmGetDeviceOps(HWM_FAMILY_FIXED), &mHwmFixedFamilyOps);
  EXPECT_EQ(HwmGetDeviceOps(HWM_FAMILY_MMIO_WINDOW), &mHwmMmioFamilyOps);
}

TEST_F(LookupTest, ReadHandsAll64BitsAndWriteKeepsRequestValuesInContext) {
  catalogue_.Entry(70, {&kHighHalf}, {catalogue_.Variant(HWM_FAMILY_FIXED, HWM_KIND_TEMPERATURE)});
  catalogue_.Entry(71, {&kByThree}, {catalogue_.Variant(HWM_FAMILY_FIXED, HWM_KIND_VOLTAGE)});
  const HWM_CATALOGUE_INDEX *index = catalogue_.Index();
  ASSERT_EQ(Read(70, index), EFI_SUCCESS);
  // A copy through 32 bits would lose the high half and leave just 550.
  EXPECT_EQ(request_.Value, 0x500000000ULL + 550);
  ASSERT_EQ(Read(71, index), EFI_SUCCESS);
  // The fixed 120000 times 3. The conversion changes only the value; the scale stays 100000.
  EXPECT_EQ(request_.Value, 360000u);
  EXPECT_EQ(request_.Scale, 100000u);
  EXPECT_EQ(request_.Reserved, 0x77u);

  // Family 5 writes nothing: the request's value and scale stay in the context.
  HWM_SENSOR_REQUEST write{71, 0, 0xABCDEF0123ULL, 42};
  EXPECT_EQ(HwmServeWrite(context_.get(), &write, index), EFI_UNSUPPORTED);
  EXPECT_EQ(Context().Value, 0xABCDEF0123ULL);
  EXPECT_EQ(Context().Scale, 42u);
  EXPECT_EQ(write.Value, 0xABCDEF0123ULL);
}

}  // namespace
