// The Super I/O configuration protocol's state machine.
#include "SuperIoProtocol.h"

namespace hwmsim {

namespace {

// Written out here, not taken from the provider: the board model is the
// independent check of the provider's key.
constexpr uint8_t kEntryKey[SioProtocol::kEntryKeyBytes] = {0x87, 0x01, 0x55, 0x55};

}  // namespace

SioProtocol::Step SioProtocol::index_write(uint8_t value) {
  if (configuring_) {
    selected_ = value;
    return Step::selected;
  }
  // A byte that breaks the key may start it again.
  if (value == kEntryKey[matched_]) {
    matched_++;
  } else {
    matched_ = value == kEntryKey[0] ? 1 : 0;
  }
  if (matched_ == kEntryKeyBytes) {
    configuring_ = true;
    matched_ = 0;
    return Step::entered;
  }
  return matched_ == 0 ? Step::not_key_byte : Step::key_byte;
}

SioProtocol::Step SioProtocol::data_write(uint8_t value) {
  if (!configuring_) {
    return Step::outside;
  }
  if (selected_ == kConfigControl && (value & kExitBit) != 0) {
    configuring_ = false;
    matched_ = 0;
    return Step::left;
  }
  return Step::written;
}

}  // namespace hwmsim
