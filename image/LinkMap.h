// The link map that lld-link writes beside an image: its preferred base and
// the address of every public and static symbol, as RVAs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hwmsim {

class LinkMap {
 public:
  // Refusals are ImageError, starting with `origin`.
  static LinkMap parse(const std::string &text, const std::string &origin);
  static LinkMap read(const std::string &path);

  const std::string &origin() const { return origin_; }
  uint32_t preferred_base() const { return preferred_base_; }

  // The RVA of the one symbol named `name`.
  uint32_t rva(const std::string &name) const;
  // The RVA of the one symbol whose name starts with `prefix` and ends with
  // `suffix`: a decorated C++ name, chosen by its function and signature.
  uint32_t rva(const std::string &prefix, const std::string &suffix) const;

 private:
  LinkMap() = default;
  uint32_t only(const std::vector<uint32_t> &matches, const std::string &what) const;

  std::string origin_;
  uint32_t preferred_base_ = 0;
  std::multimap<std::string, uint32_t> symbols_;
};

}  // namespace hwmsim
