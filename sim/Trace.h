// The ordered record of one step: every access and host call the provider
// made, as trace lines, and every protocol violation the platform saw.
#pragma once

#include <string>
#include <vector>

namespace hwmsim {

struct Trace {
  std::vector<std::string> lines;
  std::vector<std::string> violations;

  void clear() {
    lines.clear();
    violations.clear();
  }
};

}  // namespace hwmsim
