// Escaping and printing the one-line messages.
#include "Message.h"

#include <ostream>

#include "Format.h"

namespace hwmsim {

std::string escape_controls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char character : text) {
    auto byte = static_cast<unsigned char>(character);
    // Bytes from 0x80 up pass through, so UTF-8 text stays readable. The unsigned cast matters: as
    // a negative char they would fail the 0x20 test.
    if (byte >= 0x20 && byte != 0x7F) {
      escaped += character;
    } else if (character == '\n') {
      escaped += "\\n";
    } else if (character == '\r') {
      escaped += "\\r";
    } else if (character == '\t') {
      escaped += "\\t";
    } else {
      // substr(2) drops the prefix of hex's result: byte 0x07 comes out as \x07.
      escaped += "\\x" + hex(byte, 2).substr(2);
    }
  }
  return escaped;
}

std::string without_nul(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char character : text) {
    if (character == '\0') {
      // These four characters are printable, so escape_controls later leaves them as they are.
      kept += "\\x00";
    } else {
      kept += character;
    }
  }
  return kept;
}

void print_message(std::ostream &err, std::string_view message) {
  err << "hwmsim: " << escape_controls(message) << '\n';
}

}  // namespace hwmsim
