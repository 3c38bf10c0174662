// Runs hwmsim in-process on its arguments and keeps what it printed, runs
// the hwmsim program itself where a test needs a real standard output or a
// memory limit, and writes the small input files the command tests need.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

struct ProcessRun {
  // The exit status, or 128 + the signal that ended it.
  int status = 0;
  std::string err;
};

// The hwmsim program on `args`, its standard output going to `out_path`
// ("/dev/full", a file), standard error kept; with `address_space` (bytes)
// under that RLIMIT_AS.
inline ProcessRun run_program(const std::vector<std::string> &args, const std::string &out_path,
                              rlim_t address_space = RLIM_INFINITY) {
  std::string err_path = ::testing::TempDir() + "hwmsim-" + std::to_string(getpid()) + "-err";
  pid_t child = fork();
  if (child == 0) {
    rlimit limit{address_space, address_space};
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (setrlimit(RLIMIT_AS, &limit) != 0 || out < 0 || err < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0) {
      _exit(126);
    }
    std::vector<char *> argv = {const_cast<char *>(HWM_HWMSIM_PROGRAM)};
    for (const std::string &arg : args) {
      argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ProcessRun run;
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream file(err_path);
  run.err.assign(std::istreambuf_iterator<char>(file), {});
  std::remove(err_path.c_str());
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
