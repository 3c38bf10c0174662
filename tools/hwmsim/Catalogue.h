// The built-in sensor catalogue as the tool shows it: one record per index
// position with every field of its entry, detector, variant, descriptor and
// state cell, and the names and labels the listings use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HwmCatalogue.h"

namespace hwmsim {

struct CatalogueSensor {
  unsigned position = 0;
  int32_t id = 0;
  unsigned family = 0;
  unsigned kind = 0;
  unsigned channel = 0;
  unsigned sensor_class = 0;
  unsigned match_mode = 0;
  unsigned select_threshold = 0;
  std::string conversion;
  HWM_SENSOR_DESCRIPTOR descriptor{};
  uint32_t state_cell_initial = 0;
  // Ids of the other variants whose StateCell is the same variable.
  std::vector<int32_t> state_cell_shared_with;
};

// Every position of the built-in index, in index order.
const std::vector<CatalogueSensor> &catalogue();

// The catalogue sensor with this id, if any.
const CatalogueSensor *find_sensor(int32_t id);

// "port-indexed", "fixed", "mmio-window", or "family N".
std::string family_name(unsigned family);
// "voltage", "temperature", ..., "fan-control", "none", or "kind N".
std::string kind_name(unsigned kind);
std::string class_name(unsigned sensor_class);

// Kind and channel as one short label: in2, temp0, fan3, fanctl8, ...
std::string sensor_label(unsigned kind, unsigned channel);

// Kinds that a read request serves (and kinds the kind table does not know);
// the others are settings and write-only.
bool is_readable_kind(unsigned kind);
// Kinds that a write request serves.
bool is_writable_kind(unsigned kind);

// Position of the kind in listings: measurements first, then fan control,
// then the write-only settings; kinds the tool does not know come last.
unsigned kind_listing_rank(unsigned kind);

}  // namespace hwmsim
