// The built-in catalogue read through its record chains, as the lookup and
// the host see it.
#include <gtest/gtest.h>

#include <set>

#include "HwmCatalogue.h"
#include "sensors/HwmCatalogueData.h"
#include "sensors/HwmConversions.h"

namespace {

const HWM_SENSOR_ENTRY *EntryOf(INT32 id) {
  for (const HWM_CATALOGUE_INDEX &pair : mHwmCatalogueIndex) {
    if (pair.SensorId == id) {
      return pair.Entry;
    }
  }
  return nullptr;
}

const HWM_SENSOR_VARIANT &VariantOf(INT32 id) { return *EntryOf(id)->VariantList[0]; }

TEST(CatalogueTest, EveryEntryHasOneDetectorOneVariantAndTheSharedListEnd) {
  for (UINTN position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    const HWM_SENSOR_ENTRY *entry = mHwmCatalogueIndex[position].Entry;
    ASSERT_NE(entry, nullptr) << position;
    ASSERT_NE(entry->DetectorList[0], nullptr);
    EXPECT_EQ(entry->DetectorList[1], nullptr);
    EXPECT_EQ(entry->DetectorList[0]->Detect, static_cast<HWM_DETECT>(HwmSucceed));
    EXPECT_EQ(entry->VariantList[1], &mHwmVariantListEnd);
    const HWM_SENSOR_VARIANT &variant = *entry->VariantList[0];
    EXPECT_LT(variant.Channel, HWM_VARIANT_LIST_END);
    EXPECT_EQ(HWM_ATTR_MATCH_MODE(variant.Attributes), HWM_MATCH_ALWAYS);
    EXPECT_EQ(variant.Attributes >> 16, 0u);
    EXPECT_EQ(variant.SelectThreshold, 0u);
  }
  EXPECT_EQ(mHwmVariantListEnd.Channel, HWM_VARIANT_LIST_END);
  EXPECT_EQ(mHwmVariantListEnd.Attributes, 0u);
  EXPECT_EQ(mHwmVariantListEnd.StateCell, nullptr);
}

TEST(CatalogueTest, ConversionsFollowTheIds) {
  EXPECT_EQ(EntryOf(14)->DetectorList[0]->Convert, ScaleBy11);
  EXPECT_EQ(EntryOf(2)->DetectorList[0]->Convert, ScaleRatio16490);
  EXPECT_EQ(EntryOf(6)->DetectorList[0]->Convert, ScaleRatio9000);
  EXPECT_EQ(EntryOf(3)->DetectorList[0]->Convert, ScaleRatio2500);
  EXPECT_EQ(EntryOf(12)->DetectorList[0]->Convert, ScaleBy3);
  EXPECT_EQ(EntryOf(153)->DetectorList[0]->Convert, static_cast<HWM_CONVERT>(HwmSucceed));
}

TEST(CatalogueTest, FanControlRowsExpandInStep) {
  const HWM_SENSOR_VARIANT &head = VariantOf(83);
  EXPECT_EQ(head.Channel, 0);
  EXPECT_EQ(VariantOf(214).Channel, 8);
  EXPECT_EQ(VariantOf(222).Channel, 16);
  const HWM_SENSOR_VARIANT &last = VariantOf(251);
  EXPECT_EQ(last.Channel, 52);
  EXPECT_EQ(HWM_ATTR_FAMILY(last.Attributes), HWM_FAMILY_PORT_INDEXED);
  EXPECT_EQ(HWM_ATTR_KIND(last.Attributes), HWM_KIND_FAN_CONTROL);
  EXPECT_EQ(HWM_ATTR_CLASS(last.Attributes), HWM_CLASS_FAN);
  const HWM_SENSOR_DESCRIPTOR &descriptor = *EntryOf(169)->Descriptor;
  EXPECT_EQ(descriptor.HostTag, 0x36DBu);
  EXPECT_EQ(descriptor.HostIndex, 0x25u);
  EXPECT_EQ(descriptor.HostSetting, 0x37u);
  EXPECT_EQ(descriptor.HostSettingFlag, 1u);
  EXPECT_EQ(*VariantOf(169).StateCell, 2u);
}

TEST(CatalogueTest, StateCellsAreSharedOnlyBy19And22) {
  EXPECT_EQ(VariantOf(19).StateCell, VariantOf(22).StateCell);
  EXPECT_EQ(*VariantOf(19).StateCell, 8u);
  std::set<const UINT32 *> cells;
  for (UINTN position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    cells.insert(mHwmCatalogueIndex[position].Entry->VariantList[0]->StateCell);
  }
  EXPECT_EQ(cells.size(), HWM_CATALOGUE_SIZE - 1);
  EXPECT_EQ(*VariantOf(15).StateCell, 1u);
}

}  // namespace
