// Runs hwmsim in-process on its arguments and keeps what it printed, and
// writes the small input files the command tests need.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Commands.h"

namespace hwmsim {

struct ToolRun {
  int status = 0;
  std::string out;
  std::string err;
};

inline ToolRun run_tool(const std::vector<std::string> &args, const std::string &input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  ToolRun run;
  run.status = run_hwmsim(args, {in, out, err});
  run.out = out.str();
  run.err = err.str();
  return run;
}

// The files temp_file wrote, removed when the test program ends.
class TempFiles {
 public:
  ~TempFiles() {
    for (const std::string &path : paths_) {
      std::remove(path.c_str());
    }
  }
  void add(const std::string &path) { paths_.push_back(path); }

 private:
  std::vector<std::string> paths_;
};

// A file in the temporary folder, written with `text`. The name carries the
// process id: CTest runs the cases of one program in parallel processes.
inline std::string temp_file(const std::string &name, const std::string &text) {
  static TempFiles files;
  std::string path = ::testing::TempDir() + "hwmsim-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path) << text;
  files.add(path);
  return path;
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace hwmsim
