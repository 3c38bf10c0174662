// Reading lld-link's map: " Preferred load address is BASE", then the
// "Publics by Value" and "Static symbols" lines, each
// "section:offset name Rva+Base object".
#include "LinkMap.h"

#include <regex>
#include <sstream>

#include "Format.h"
#include "InputFile.h"
#include "Json.h"
#include "PeImage.h"

namespace hwmsim {

// An InputError from reading the file is rethrown as ImageError with the same text, the type the
// header promises for refusals.
LinkMap LinkMap::read(const std::string &path) {
  try {
    return parse(read_input_file(path, "link map"), path);
  } catch (const InputError &error) {
    throw ImageError(error.what());
  }
}

LinkMap LinkMap::parse(const std::string &text, const std::string &origin) {
  static const std::regex base_line(R"(^\s*Preferred load address is ([0-9A-Fa-f]{8,16})\s*$)");
  static const std::regex symbol_line(
      R"(^\s*[0-9A-Fa-f]{4}:[0-9A-Fa-f]{8}\s+(\S+)\s+([0-9A-Fa-f]{8,16})\s+\S.*$)");
  LinkMap map;
  map.origin_ = origin;
  bool have_base = false;
  bool in_symbols = false;
  // Addresses are collected as printed and turned into RVAs only after the last line, when the
  // preferred base is known wherever its line stood.
  std::vector<std::pair<std::string, uint64_t>> addresses;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::smatch match;
    if (std::regex_match(line, match, base_line)) {
      map.preferred_base_ = static_cast<uint32_t>(std::stoull(match[1], nullptr, 16));
      have_base = true;
    } else if (line.find("Publics by Value") != std::string::npos) {
      // Nothing clears this flag again, so symbol lines under later headings, such as the static
      // symbols, are taken too.
      in_symbols = true;
    } else if (in_symbols && std::regex_match(line, match, symbol_line)) {
      addresses.emplace_back(match[1], std::stoull(match[2], nullptr, 16));
    }
  }
  if (!have_base || addresses.empty()) {
    throw ImageError(origin + ": not an lld-link map (no preferred load address or no symbols)");
  }
  for (const auto &[name, address] : addresses) {
    // The first comparison keeps the subtraction from wrapping, and the second keeps the cast
    // below from losing bits. With base 0x10000000, address 0x10001040 becomes rva 0x1040.
    if (address < map.preferred_base_ || address - map.preferred_base_ > UINT32_MAX) {
      throw ImageError(origin + ": symbol " + name + " at " + hex(address, 8) +
                       " does not lie above the preferred base " + hex(map.preferred_base_, 8));
    }
    // The multimap keeps equal names side by side, so a repeated name is refused when it is looked
    // up, not here.
    map.symbols_.emplace(name, static_cast<uint32_t>(address - map.preferred_base_));
  }
  return map;
}

// No match and several matches are both refused, so a lookup cannot silently pick one of two
// candidates.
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
  // Names are sorted, so those with the prefix form one run starting at lower_bound; the first
  // name without it ends the search.
  for (auto it = symbols_.lower_bound(prefix); it != symbols_.end(); ++it) {
    const std::string &name = it->first;
    if (name.compare(0, prefix.size(), prefix) != 0) {
      break;
    }
    // The length check stops prefix and suffix from sharing characters: "ab" and "bc" do not match
    // "abc". It also keeps the subtraction below from wrapping.
    if (name.size() >= prefix.size() + suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      matches.push_back(it->second);
    }
  }
  return only(matches, prefix + "..." + suffix);
}

}  // namespace hwmsim
