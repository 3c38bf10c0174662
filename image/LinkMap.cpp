// Reading lld-link's map: " Preferred load address is BASE", then the
// "Publics by Value" and "Static symbols" lines, each
// "section:offset name Rva+Base object".
#include "LinkMap.h"

#include <optional>
#include <string_view>
#include <utility>

#include "Format.h"
#include "InputFile.h"
#include "Json.h"
#include "PeImage.h"

namespace hwmsim {

// Turns the text of a map into a table from symbol name to RVA and answers lookups that must have
// exactly one match. read loads the file and passes it to parse, turning an InputError into an
// ImageError so that callers handle one kind of refusal. parse goes through the text line by line,
// collects absolute addresses and subtracts the preferred base at the end. Both rva lookups gather
// all their matches and leave it to only to refuse none or several.
LinkMap LinkMap::read(const std::string &path) {
  try {
    return parse(read_input_file(path, "link map"), path);
  } catch (const InputError &error) {
    throw ImageError(error.what());
  }
}

namespace {

// The longest line read: lld-link's lines are a few hundred characters at
// most, decorated names included.
constexpr std::size_t kMostLineBytes = 4096;

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void skip_spaces(std::string_view &text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
}

// The next word (a run of characters that are no space), taken from `text`.
std::string_view word(std::string_view &text) {
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) {
    end++;
  }
  std::string_view taken = text.substr(0, end);
  text.remove_prefix(end);
  return taken;
}

// Whether `text` is `least` to `most` hex digits.
bool hex_digits(std::string_view text, std::size_t least, std::size_t most) {
  if (text.size() < least || text.size() > most) {
    return false;
  }
  for (char c : text) {
    if (!is_hex(c)) {
      return false;
    }
  }
  return true;
}

uint64_t hex_value(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    // Digits sort before letters, so the comparison with '9' tells them apart, and OR-ing 0x20
    // folds upper case into lower: 'C' becomes 'c' and counts 12. Callers check the digits first
    // and pass at most 16, which just fills the result.
    value = value << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// " Preferred load address is BASE": the base, 8 to 16 hex digits.
std::optional<uint64_t> base_line(std::string_view line) {
  constexpr std::string_view kWords[] = {"Preferred", "load", "address", "is"};
  skip_spaces(line);
  for (std::string_view expected : kWords) {
    if (word(line) != expected) {
      return std::nullopt;
    }
    skip_spaces(line);
  }
  std::string_view base = word(line);
  skip_spaces(line);
  if (!line.empty() || !hex_digits(base, 8, 16)) {
    return std::nullopt;
  }
  return hex_value(base);
}

// " SSSS:OOOOOOOO name Rva+Base object": the name and its address.
std::optional<std::pair<std::string, uint64_t>> symbol_line(std::string_view line) {
  skip_spaces(line);
  std::string_view place = word(line);
  // Four section digits, the colon and eight offset digits make 13 characters.
  if (place.size() != 13 || place[4] != ':' || !hex_digits(place.substr(0, 4), 4, 4) ||
      !hex_digits(place.substr(5), 8, 8)) {
    return std::nullopt;
  }
  skip_spaces(line);
  std::string_view name = word(line);
  skip_spaces(line);
  std::string_view address = word(line);
  skip_spaces(line);
  // Something must follow the address, the object column, but its content is not looked at.
  if (name.empty() || !hex_digits(address, 8, 16) || line.empty()) {
    return std::nullopt;
  }
  return std::pair(std::string(name), hex_value(address));
}

}  // namespace

LinkMap LinkMap::parse(const std::string &text, const std::string &origin) {
  LinkMap map;
  map.origin_ = origin;
  bool have_base = false;
  bool in_symbols = false;
  // Kept as absolute addresses until the whole text is read, so the base line may stand anywhere
  // in it.
  std::vector<std::pair<std::string, uint64_t>> addresses;
  std::string_view rest = text;
  for (std::size_t number = 1; !rest.empty(); number++) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() > kMostLineBytes) {
      throw ImageError(origin + ": line " + std::to_string(number) + " is longer than " +
                       std::to_string(kMostLineBytes) + " characters: not an lld-link map");
    }
    if (std::optional<uint64_t> base = base_line(line)) {
      map.preferred_base_ = static_cast<uint32_t>(*base);
      have_base = true;
    } else if (line.find("Publics by Value") != std::string_view::npos) {
      in_symbols = true;
    } else if (in_symbols) {
      // Headings, blank lines and other text in the symbol part do not parse as symbols and are
      // passed over.
      if (auto symbol = symbol_line(line)) {
        addresses.push_back(std::move(*symbol));
      }
    }
  }
  if (!have_base || addresses.empty()) {
    throw ImageError(origin + ": not an lld-link map (no preferred load address or no symbols)");
  }
  for (const auto &[name, address] : addresses) {
    // A symbol exactly at the base is accepted as RVA 0. A base above 4 GiB was cut to 32 bits
    // earlier, and its symbols are refused here: with 0x140000000 cut to 0x40000000, 0x140001000
    // lies 0x100001000 away, more than UINT32_MAX.
    if (address < map.preferred_base_ || address - map.preferred_base_ > UINT32_MAX) {
      throw ImageError(origin + ": symbol " + name + " at " + hex(address, 8) +
                       " does not lie above the preferred base " + hex(map.preferred_base_, 8));
    }
    // The multimap keeps symbols of equal name side by side, so that a lookup can refuse an
    // ambiguous name.
    map.symbols_.emplace(name, static_cast<uint32_t>(address - map.preferred_base_));
  }
  return map;
}

uint32_t LinkMap::only(const std::vector<uint32_t> &matches, const std::string &what) const {
  if (matches.size() != 1) {
    throw ImageError(origin_ + ": " + std::to_string(matches.size()) + " symbols are " + what +
                     ", expected one");
  }
  return matches[0];
}

uint32_t LinkMap::rva(const std::string &name) const {
  std::vector<uint32_t> matches;
  auto [first, last] = symbols_.equal_range(name);
  for (auto it = first; it != last; ++it) {
    matches.push_back(it->second);
  }
  return only(matches, "named " + name);
}

uint32_t LinkMap::rva(const std::string &prefix, const std::string &suffix) const {
  std::vector<uint32_t> matches;
  // Names are sorted, so those sharing the prefix stand together, and the first one without it
  // ends the search.
  for (auto it = symbols_.lower_bound(prefix); it != symbols_.end(); ++it) {
    const std::string &name = it->first;
    if (name.compare(0, prefix.size(), prefix) != 0) {
      break;
    }
    // The length test keeps prefix and suffix from sharing characters: "?ab" and "bc" do not match
    // "?abc".
    if (name.size() >= prefix.size() + suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      matches.push_back(it->second);
    }
  }
  return only(matches, prefix + "..." + suffix);
}

}  // namespace hwmsim
