// A timeline of what the module did, in the Trace Event format that
// Perfetto's UI and about:tracing open: one track per step, spans for the
// phases the access trace shows (initialisation tables, window acquire with
// its polls and waits, Super I/O configuration, window accesses, release,
// host calls) and one instant event per access with its annotation, on the
// virtual TSC clock in microseconds.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "BoardProfile.h"
#include "Platform.h"
#include "Session.h"
#include "SuperIoProtocol.h"
#include "TraceAnnotator.h"

namespace hwmsim {

// The TSC frequency that CPUID leaf 0x15 reports, computed by the module's
// own rule (crystal × EBX / EAX, the crystal 24 MHz when ECX is 0); 0 when
// EAX or EBX is 0.
uint64_t cpuid_tsc_hz(const std::array<uint32_t, 4> &cpuid15);

// Where each record of a step belongs, as the spans of the step's track.
struct TimelineSpan {
  std::size_t begin = 0;  // first and last record
  std::size_t end = 0;
  int depth = 0;  // 0: the step itself
  std::string name;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
};

// Follows the handshake and Super I/O state from step to step, as the
// devices do, and finds the phases in each step's records.
class PhaseReader {
 public:
  // The spans of a step's records, the step's own span not included, in
  // record order (a span before the spans it holds).
  std::vector<TimelineSpan> phases(const Trace &trace, bool initialisation);

 private:
  struct Scan;
  // Finds the Super I/O blocks, the window requests and the polls, and
  // carries the device state on to the next step.
  Scan scan(const std::vector<Access> &records);

  uint8_t handshake_index_ = 0;
  SioProtocol sio_;
};

// Where an output file's bytes go once its path is checked and the file
// created: the image's confined process hands them to its parent, which
// writes the file, so that it holds no descriptor of a user's file.
using OutputFiles = std::function<std::unique_ptr<std::streambuf>(const std::string &path)>;
void write_output_files_through(OutputFiles files);

class Timeline {
 public:
  // Opens `path` for writing; an InputError when it cannot, or when it is an
  // input of the command (describe_input). `title` names the run.
  Timeline(const std::string &path, std::string title);
  Timeline(const Timeline &) = delete;
  Timeline &operator=(const Timeline &) = delete;

  // The board, whose CPUID leaf 0x15 sets the clock; before the first step.
  void set_board(const BoardProfile &board);
  // Each step in the order it ran; `initialisation` for the init hook.
  void add_step(const std::string &name, const StepResult &result, bool initialisation);
  // Ends the document; OutputLost when the file could not be written.
  void finish();

 private:
  void event(const std::string &text);
  void metadata();
  void track_metadata(std::size_t tid, const std::string &track);
  void span_event(std::size_t tid, const std::string &name, uint64_t from, uint64_t to,
                  const nlohmann::ordered_json &args);
  void record_events(std::size_t tid, const Trace &trace, const std::vector<uint64_t> &times,
                     const std::vector<TimelineSpan> &spans);
  uint64_t nanos(uint64_t tsc) const;
  uint64_t place(uint64_t nanos);

  std::string path_;
  std::string title_;
  std::ofstream file_;
  std::unique_ptr<std::streambuf> elsewhere_;
  std::ostream out_{nullptr};
  uint64_t tsc_hz_ = 0;
  uint64_t tsc_start_ = 0;
  // The time of the last record placed; a step without records takes the
  // nanosecond after it.
  bool placed_ = false;
  uint64_t last_nanos_ = 0;
  bool started_ = false;
  bool first_event_ = true;
  std::size_t steps_ = 0;
  PhaseReader phases_;
  TraceAnnotator annotator_;
};

// --timeline FILE, for the commands that run the provider.
CLI::Option *add_timeline_option(CLI::App &command, std::optional<std::string> &path);

// Runs `body` and writes the timeline of every step `session` runs to
// `path`, if there is one, each step as it ends; a runaway wait that ends the
// body early ends the timeline too. The file is opened first, so one that
// cannot be written is refused before anything runs.
int with_timeline(const std::optional<std::string> &path, const std::string &title,
                  const BoardProfile &board, Session &session, const std::function<int()> &body);

}  // namespace hwmsim
