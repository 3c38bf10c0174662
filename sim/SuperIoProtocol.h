// The Super I/O configuration protocol as the device follows it. Outside
// configuration mode, bytes written to the index port are matched against
// the entry key, and its last byte enters the mode. In the mode, an index
// write selects a register and a data write goes to it, except that a write
// with the exit bit to the configuration control register leaves the mode.
// The board model, the trace annotator and the timeline follow the writes
// through this one state machine.
#pragma once

#include <cstdint>

namespace hwmsim {

class SioProtocol {
 public:
  static constexpr unsigned kEntryKeyBytes = 4;
  // The global registers the protocol itself uses.
  static constexpr uint8_t kLdnSelect = 0x07;
  static constexpr uint8_t kConfigControl = 0x02;
  static constexpr uint8_t kExitBit = 0x02;

  // What one write did.
  enum class Step {
    key_byte,      // a byte of the entry key before its last; matched() says how many
    not_key_byte,  // an index write outside the mode that matches no key byte
    entered,       // the key's last byte: configuration mode
    selected,      // an index write in the mode: selected() is the register
    outside,       // a data write outside configuration mode, which the device ignores
    written,       // a data write to the selected register
    left,          // the exit write: configuration mode left
  };

  Step index_write(uint8_t value);
  Step data_write(uint8_t value);

  bool configuring() const { return configuring_; }
  // Entry-key bytes matched so far, outside configuration mode.
  unsigned matched() const { return matched_; }
  uint8_t selected() const { return selected_; }

 private:
  bool configuring_ = false;
  unsigned matched_ = 0;
  uint8_t selected_ = 0;
};

}  // namespace hwmsim
