// Runs one provider path of Paths.h a given number of times with callgrind
// collecting only around those runs, so that the instruction count of the
// run divided by the count is the path's cost per operation, the same on
// every run.
//
// Usage: valgrind --tool=callgrind --collect-atstart=no hwm_callgrind_paths NAME [COUNT]
//        hwm_callgrind_paths --list
#include <valgrind/callgrind.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "Paths.h"

int main(int argc, char **argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const hwmbench::Path &path : hwmbench::paths()) {
      std::cout << path.name << '\t' << path.what << '\n';
    }
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: hwm_callgrind_paths NAME [COUNT] | --list\n";
    return 2;
  }
  long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1000;
  for (const hwmbench::Path &path : hwmbench::paths()) {
    if (path.name != argv[1]) {
      continue;
    }
    hwmbench::BenchHost host;
    hwmbench::prepare_checked(path, host);
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < count; i++) {
      path.run(host);
    }
    CALLGRIND_TOGGLE_COLLECT;
    return 0;
  }
  std::cerr << "hwm_callgrind_paths: no path " << argv[1] << '\n';
  return 2;
}
