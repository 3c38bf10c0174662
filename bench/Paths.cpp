// The measured paths.
#include "Paths.h"

#include <stdexcept>
#include <string>

#include "FlatBoard.h"
#include "host/HwmProvider.h"
#include "sensors/HwmCatalogueData.h"
#include "sensors/HwmDispatch.h"
#include "sim/ModuleReload.h"

namespace hwmbench {

namespace {

// Fan speed of channel 0 in each family (two register reads and a
// division); a cold lookup of either passes the index pairs before it.
constexpr int32_t kPortFanSpeed = 35;
constexpr int32_t kMmioFanSpeed = 27;
// Fan settings, and the first fan-control entry of each family.
constexpr int32_t kPortFanSetting = 95;
constexpr int32_t kMmioFanSetting = 89;
constexpr int32_t kPortFanControl = 83;
constexpr int32_t kMmioFanControl = 75;

// A cold lookup: slot 0 loses its marker, so the scan stops there, goes
// through the catalogue and fills slot 0 again.
void forget_slot_0(BenchHost &host) { host.context().LookupCache[0].Marker = 0; }

// For paths whose run sets up its own starting state, or needs none.
void nothing(BenchHost &) {}

// The status is dropped on purpose: only the cached lookup matters here, and the fan settings are
// warmed with a read although they are write-only.
void warm(BenchHost &host, int32_t id) { host.read(id); }

// Fills the 50 slots with the first 50 catalogue ids.
void fill_cache(BenchHost &host) {
  // The order matters. On a freshly booted host the cache is empty, so position n lands in slot n,
  // which the two lookup paths rely on.
  for (unsigned position = 0; position < HWM_LOOKUP_CACHE_SLOTS; position++) {
    host.read(mHwmCatalogueIndex[position].SensorId);
  }
}

// Sets the key in Current and calls the lookup directly, so neither a hook nor a register access
// is part of the cost.
EFI_STATUS lookup(BenchHost &host, int32_t id) {
  host.context().Current.SensorId = id;
  return HwmLookupSensor(&host.context());
}

// The id at the catalogue's last index position.
int32_t last_catalogue_id() { return mHwmCatalogueIndex[HWM_CATALOGUE_SIZE - 1].SensorId; }

// The temperature and fan settings, which are written and not read.
unsigned write_only_ids() {
  unsigned count = 0;
  for (unsigned position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    // The kind is taken from the first variant alone, which stands for the whole entry.
    UINT32 kind = HWM_ATTR_KIND(mHwmCatalogueIndex[position].Entry->VariantList[0]->Attributes);
    count += kind == HWM_KIND_TEMPERATURE_SETTING || kind == HWM_KIND_FAN_SETTING;
  }
  return count;
}

// Prepare runs once but run repeats many times, so each run must leave the state the next one
// needs, or restore it itself at its start.
const Path kPaths[] = {
    {"port_read_hit", "family-4 fan speed (id 35), cache hit",
     [](BenchHost &host) { warm(host, kPortFanSpeed); },
     [](BenchHost &host) { return host.read(kPortFanSpeed); }, EFI_SUCCESS},
    {"port_read_cold", "family-4 fan speed (id 35), cold lookup", nothing,
     [](BenchHost &host) {
       // Belongs in run and not in prepare: the read fills slot 0 again, so without this the
       // second operation would be a cache hit.
       forget_slot_0(host);
       return host.read(kPortFanSpeed);
     },
     EFI_SUCCESS},
    {"mmio_read_hit", "family-7 fan speed (id 27), cache hit",
     [](BenchHost &host) { warm(host, kMmioFanSpeed); },
     [](BenchHost &host) { return host.read(kMmioFanSpeed); }, EFI_SUCCESS},
    {"mmio_read_cold", "family-7 fan speed (id 27), cold lookup", nothing,
     [](BenchHost &host) {
       forget_slot_0(host);
       return host.read(kMmioFanSpeed);
     },
     EFI_SUCCESS},
    {"port_write", "family-4 fan setting (id 95), cache hit",
     [](BenchHost &host) { warm(host, kPortFanSetting); },
     [](BenchHost &host) { return host.write(kPortFanSetting, 1); }, EFI_SUCCESS},
    {"mmio_write", "family-7 fan setting (id 89), cache hit",
     [](BenchHost &host) { host.write(kMmioFanSetting, 1); },
     [](BenchHost &host) { return host.write(kMmioFanSetting, 1); }, EFI_SUCCESS},
    {"port_fan_control_write", "family-4 fan-control block (id 83), cache hit",
     [](BenchHost &host) { warm(host, kPortFanControl); },
     [](BenchHost &host) { return host.write(kPortFanControl, 0x050A07FF04030201ull); },
     EFI_SUCCESS},
    {"mmio_fan_control_write", "family-7 fan-control block (id 75), cache hit",
     [](BenchHost &host) { warm(host, kMmioFanControl); },
     [](BenchHost &host) { return host.write(kMmioFanControl, 0x0F0702AD44332211ull); },
     EFI_SUCCESS},
    {"sweep", "read of every catalogue id, in catalogue order", nothing,
     [](BenchHost &host) {
       // Folds all the statuses into one. The sweep succeeds only if the number of served reads
       // equals the catalogue size less the write-only settings; the walk that counts those
       // settings is part of each sweep's cost.
       unsigned served = 0;
       for (unsigned position = 0; position < HWM_CATALOGUE_SIZE; position++) {
         served += host.read(mHwmCatalogueIndex[position].SensorId) == EFI_SUCCESS;
       }
       return served == HWM_CATALOGUE_SIZE - write_only_ids() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
     },
     EFI_SUCCESS},
    {"init", "init hook, full register programming of both families", nothing,
     [](BenchHost &host) {
       // The constructor has already run the init hook, so the flags go back to 0 for each run to
       // do the full programming.
       host.context().DeviceFlags = 0;
       EFI_STATUS status = host.init();
       // The hook calls the host, which appends trace lines; kept, they would pile up over the
       // repetitions.
       host.drop_trace();
       return status;
     },
     EFI_SUCCESS},
    {"lookup_hit_slot_49", "lookup alone, hit in the last of 50 cache slots", fill_cache,
     [](BenchHost &host) {
       // Position 49 sits in slot 49 because fill_cache reads in index order, so the scan passes
       // 49 other slots first.
       return lookup(host, mHwmCatalogueIndex[HWM_LOOKUP_CACHE_SLOTS - 1].SensorId);
     },
     EFI_SUCCESS},
    {"lookup_miss_last", "lookup alone, miss in 50 slots, last catalogue position", fill_cache,
     [](BenchHost &host) {
       // Slot 0 keeps its marker but no longer matches the key.
       host.context().LookupCache[0].SensorId = -1;
       // With all slots in use the found id is put in slot 0, so the key there has to be spoilt
       // before each lookup, or the next one would hit at once.
       return lookup(host, last_catalogue_id());
     },
     EFI_SUCCESS},
};

}  // namespace

BenchHost::BenchHost() : host_(trace_, hwmsim::HostStatuses{}) {
  // The board is a global shared by all hosts, so constructing a second BenchHost resets the
  // registers under the first. Board and module data are both reset before the entry point runs,
  // which makes each boot start alike.
  reset_flat_board();
  HwmResetModuleData();
  if (HwmProviderEntryPoint(nullptr, host_.pei_services()) != EFI_SUCCESS ||
      init() != EFI_SUCCESS) {
    throw std::runtime_error("the provider did not start on the flat board");
  }
  drop_trace();
}

EFI_STATUS BenchHost::request(unsigned slot, int32_t id, uint64_t value) {
  // The record is local, so a value that a read delivers is discarded and the caller gets only the
  // status.
  HWM_SENSOR_REQUEST request{id, 0, value, 0};
  return context().Hooks[slot](&context(), &request);
}

EFI_STATUS BenchHost::read(int32_t id) { return request(HWM_HOOK_READ, id, 0); }

EFI_STATUS BenchHost::write(int32_t id, uint64_t value) {
  return request(HWM_HOOK_WRITE, id, value);
}

// Init is the one hook called without a request record.
EFI_STATUS BenchHost::init() { return context().Hooks[HWM_HOOK_INIT](&context(), nullptr); }

std::span<const Path> paths() { return kPaths; }

void prepare_checked(const Path &path, BenchHost &host) {
  path.prepare(host);
  // This checked run also counts as the first operation: measuring starts from the state it
  // leaves, not straight from prepare.
  EFI_STATUS status = path.run(host);
  if (status != path.expected) {
    throw std::runtime_error(std::string(path.name) + " returned status " + std::to_string(status));
  }
}

}  // namespace hwmbench
