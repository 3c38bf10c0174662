// The timeline: phases found in each step's records, and the Trace Event
// document written as the steps come.
#include "Timeline.h"

#include <algorithm>
#include <optional>

#include "Board.h"
#include "Format.h"
#include "InputFile.h"
#include "Json.h"
#include "SuperIoProtocol.h"
#include "hw/HwmPrimitives.h"
#include "hw/HwmSuperIo.h"
#include "mmio_family/HwmMmioRegisters.h"

namespace hwmsim {

namespace {

using nlohmann::ordered_json;

// Process id of every event: one run is one process.
constexpr int kPid = 1;
constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr uint64_t kNanosPerMicro = 1'000;
// A run of more consecutive TSC reads than this shows only its first and
// last read as events: a wait at tsc_step 1 makes thousands.
constexpr std::size_t kShownTscRun = 16;
// Times past this many nanoseconds (292 years) are shown as this.
constexpr long double kMaxNanos = static_cast<long double>(INT64_MAX);

bool is_port(const Access &access, uint16_t port) {
  return (access.kind == AccessKind::port_in || access.kind == AccessKind::port_out) &&
         access.where == port;
}

bool in_window(const Access &access, uint32_t base) {
  return (access.kind == AccessKind::load || access.kind == AccessKind::store) &&
         access.where - base < kWindowBytes;
}

bool is_host_call(const Access &access) {
  return access.kind == AccessKind::locate_ppi || access.kind == AccessKind::install_ppi ||
         access.kind == AccessKind::host_query || access.kind == AccessKind::service_call;
}

bool is_timing(const Access &access) {
  return access.kind == AccessKind::cpuid || access.kind == AccessKind::rdtsc;
}

// The device a run of records belongs to, for the spans of consecutive
// accesses outside the arbitration; none for records that form no run.
enum class Group { none, port_monitor, port_window, mmio_window, host };

Group group_of(const Access &access) {
  if (is_port(access, Board::kMonitorIndexPort) || is_port(access, Board::kMonitorDataPort)) {
    return Group::port_monitor;
  }
  if (in_window(access, Board::kPortWindow)) {
    return Group::port_window;
  }
  if (in_window(access, Board::kMmioWindow)) {
    return Group::mmio_window;
  }
  return is_host_call(access) ? Group::host : Group::none;
}

std::string group_name(Group group, bool initialisation) {
  switch (group) {
    case Group::port_monitor:
      return initialisation ? "init table: port-indexed monitor" : "port-indexed monitor";
    case Group::port_window:
      return initialisation ? "init: port window" : "port window";
    case Group::mmio_window:
      return initialisation ? "init tables: memory-mapped monitor" : "memory-mapped window";
    case Group::host:
      return "host calls";
    case Group::none:
      break;
  }
  return "";
}

// One pass of Super I/O configuration mode: from the entry key's first byte
// to the write that leaves it (or the step's last record).
struct SioBlock {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<uint8_t> ldns;
  // The handshake register is written with the request bit set inside it.
  bool releases = false;
};

struct Request {
  std::size_t begin = 0;  // the handshake register's select before its read-modify-write
  std::size_t write = 0;  // the write that clears the request bit
};

std::string decimal_micros(uint64_t nanos) {
  std::string fraction = std::to_string(nanos % kNanosPerMicro);
  return std::to_string(nanos / kNanosPerMicro) + "." + std::string(3 - fraction.size(), '0') +
         fraction;
}

}  // namespace

uint64_t cpuid_tsc_hz(const std::array<uint32_t, 4> &cpuid15) {
  HWM_CPUID_REGISTERS registers = {cpuid15[0], cpuid15[1], cpuid15[2], cpuid15[3]};
  return TscFrequencyFromLeaf15(&registers);
}

// What one pass over a step's records finds: the Super I/O blocks, the
// window requests, and which records are polls of the handshake register.
struct PhaseReader::Scan {
  std::vector<SioBlock> blocks;
  std::vector<Request> requests;
  std::vector<bool> polls;
  std::vector<bool> ready;
};

PhaseReader::Scan PhaseReader::scan(const std::vector<Access> &records) {
  const std::size_t count = records.size();
  Scan found{{}, {}, std::vector<bool>(count, false), std::vector<bool>(count, false)};
  std::optional<std::size_t> handshake_select;
  std::size_t key_begin = 0;
  std::optional<SioBlock> open;
  for (std::size_t i = 0; i < count; i++) {
    const Access &access = records[i];
    auto byte = static_cast<uint8_t>(access.value);
    bool out = access.kind == AccessKind::port_out;
    if (out && access.where == HWM_HANDSHAKE_INDEX) {
      handshake_index_ = byte;
      handshake_select = i;
    } else if (access.where == HWM_HANDSHAKE_DATA && handshake_index_ == HWM_HANDSHAKE_REGISTER &&
               (out || access.kind == AccessKind::port_in)) {
      if (!out) {
        found.polls[i] = true;
        found.ready[i] = (byte & HWM_HANDSHAKE_READY) != 0;
      } else if ((byte & HWM_HANDSHAKE_REQUEST) == 0) {
        if (!open) {
          found.requests.push_back({handshake_select.value_or(i), i});
        }
      } else if (open) {
        open->releases = true;
      }
    } else if (out && access.where == HWM_SIO_INDEX_PORT) {
      SioProtocol::Step step = sio_.index_write(byte);
      if (step == SioProtocol::Step::key_byte && sio_.matched() == 1) {
        key_begin = i;
      } else if (step == SioProtocol::Step::entered) {
        open = SioBlock{key_begin, i, {}, false};
      }
    } else if (out && access.where == HWM_SIO_DATA_PORT) {
      const uint8_t reg = sio_.selected();
      SioProtocol::Step step = sio_.data_write(byte);
      if (step == SioProtocol::Step::written && reg == SioProtocol::kLdnSelect && open) {
        open->ldns.push_back(byte);
      } else if (step == SioProtocol::Step::left && open) {
        open->end = i;
        found.blocks.push_back(*open);
        open.reset();
      }
    }
  }
  if (open) {
    open->end = count - 1;
    found.blocks.push_back(*open);
  }
  return found;
}

namespace {

// Builds a step's spans from what the scan found, marking the records each
// top-level span covers so that the later kinds of span leave them alone.
class SpanBuilder {
 public:
  SpanBuilder(const Trace &trace, const std::vector<SioBlock> &blocks)
      : trace_(trace),
        records_(trace.accesses),
        blocks_(blocks),
        block_at_(records_.size(), -1),
        in_block_(records_.size(), false),
        covered_(records_.size(), false),
        owned_(blocks.size(), false) {
    for (std::size_t b = 0; b < blocks_.size(); b++) {
      block_at_[blocks_[b].begin] = static_cast<int>(b);
      fill(in_block_, blocks_[b].begin, blocks_[b].end);
    }
  }

  // An acquire: the request, then the polls with their waits, and the Super
  // I/O block that locks the window right after them.
  void acquires(const std::vector<Request> &requests, const std::vector<bool> &polls,
                const std::vector<bool> &ready) {
    const std::size_t count = records_.size();
    for (std::size_t r = 0; r < requests.size(); r++) {
      const Request &request = requests[r];
      std::size_t begin = request.begin;
      if (in_block_[begin] || covered_[begin] || request.write - begin > 2) {
        begin = request.write;
      }
      std::size_t limit = r + 1 < requests.size() ? requests[r + 1].begin : count;
      std::size_t next = request.write + 1;
      while (next < limit && !in_block_[next] &&
             (is_timing(records_[next]) || is_port(records_[next], HWM_HANDSHAKE_INDEX) ||
              polls[next])) {
        next++;
      }
      std::size_t end = next - 1;
      std::optional<std::size_t> block;
      if (next < count && block_at_[next] >= 0) {
        block = static_cast<std::size_t>(block_at_[next]);
        end = blocks_[*block].end;
      }
      TimelineSpan acquire{begin, end, 1, "acquire window"};
      std::size_t at = spans_.size();
      spans_.push_back({});
      poll_spans(request.write + 1, next, polls, ready, acquire);
      spans_[at] = acquire;
      if (block) {
        owned_[*block] = true;
        spans_.push_back(block_span(blocks_[*block], 2));
      }
      fill(covered_, begin, end);
    }
  }

  // The Super I/O blocks no acquire took: a release when the handshake is
  // written inside it, a plain configuration otherwise.
  void other_blocks() {
    for (std::size_t b = 0; b < blocks_.size(); b++) {
      if (owned_[b] || covered_[blocks_[b].begin]) {
        continue;
      }
      if (blocks_[b].releases) {
        spans_.push_back({blocks_[b].begin, blocks_[b].end, 1, "release window"});
        spans_.push_back(block_span(blocks_[b], 2));
      } else {
        spans_.push_back(block_span(blocks_[b], 1));
      }
      fill(covered_, blocks_[b].begin, blocks_[b].end);
    }
  }

  // Runs of accesses to one device among the records left over.
  void device_runs(bool initialisation) {
    const std::size_t count = records_.size();
    for (std::size_t i = 0; i < count;) {
      Group group = covered_[i] ? Group::none : group_of(records_[i]);
      std::size_t end = i;
      while (group != Group::none && end + 1 < count && !covered_[end + 1] &&
             group_of(records_[end + 1]) == group) {
        end++;
      }
      if (group != Group::none) {
        TimelineSpan span{i, end, 1, group_name(group, initialisation)};
        span.args["accesses"] = end - i + 1;
        spans_.push_back(span);
      }
      i = end + 1;
    }
  }

  // In record order, a span before the spans it holds.
  std::vector<TimelineSpan> sorted() {
    std::stable_sort(spans_.begin(), spans_.end(),
                     [](const TimelineSpan &a, const TimelineSpan &b) {
                       return a.begin != b.begin ? a.begin < b.begin : a.depth < b.depth;
                     });
    return std::move(spans_);
  }

 private:
  static void fill(std::vector<bool> &marks, std::size_t begin, std::size_t end) {
    std::fill(marks.begin() + static_cast<std::ptrdiff_t>(begin),
              marks.begin() + static_cast<std::ptrdiff_t>(end) + 1, true);
  }

  static TimelineSpan block_span(const SioBlock &block, int depth) {
    TimelineSpan span{block.begin, block.end, depth, "Super I/O configuration"};
    span.args["ldn"] = block.ldns;
    return span;
  }

  // The polls of an acquire from `first` up to `next`, each with the wait
  // before it; the acquire's own args from them.
  void poll_spans(std::size_t first, std::size_t next, const std::vector<bool> &polls,
                  const std::vector<bool> &ready, TimelineSpan &acquire) {
    std::size_t segment = first;
    unsigned poll_count = 0;
    bool granted = false;
    for (std::size_t i = first; i < next; i++) {
      if (!polls[i]) {
        continue;
      }
      TimelineSpan poll{segment, i, 2, "poll"};
      poll.args["poll"] = ++poll_count;
      poll.args["ready"] = static_cast<bool>(ready[i]);
      granted = ready[i];
      spans_.push_back(poll);
      std::size_t wait = segment;
      while (wait < i && !is_timing(records_[wait])) {
        wait++;
      }
      std::size_t wait_end = wait;
      uint64_t reads = 0;
      while (wait_end < i && is_timing(records_[wait_end])) {
        reads += records_[wait_end].kind == AccessKind::rdtsc;
        wait_end++;
      }
      if (reads > 0) {
        TimelineSpan span{wait, wait_end - 1, 3, "wait"};
        span.args["tsc_reads"] = reads;
        span.args["ticks"] = trace_.tsc_at(records_[wait_end - 1]) - trace_.tsc_at(records_[wait]);
        spans_.push_back(span);
      }
      segment = i + 1;
    }
    acquire.args["polls"] = poll_count;
    acquire.args["ready"] = granted;
  }

  const Trace &trace_;
  const std::vector<Access> &records_;
  const std::vector<SioBlock> &blocks_;
  // The block that starts at each record, -1 where none does.
  std::vector<int> block_at_;
  std::vector<bool> in_block_;
  std::vector<bool> covered_;
  std::vector<bool> owned_;
  std::vector<TimelineSpan> spans_;
};

}  // namespace

std::vector<TimelineSpan> PhaseReader::phases(const Trace &trace, bool initialisation) {
  Scan found = scan(trace.accesses);
  SpanBuilder builder(trace, found.blocks);
  builder.acquires(found.requests, found.polls, found.ready);
  builder.other_blocks();
  builder.device_runs(initialisation);
  return builder.sorted();
}

namespace {
OutputFiles gOutputFiles;
}

void write_output_files_through(OutputFiles files) { gOutputFiles = std::move(files); }

Timeline::Timeline(const std::string &path, std::string title)
    : path_(path), title_(std::move(title)) {
  if (std::optional<std::string> input = describe_input(path)) {
    throw InputError("the timeline " + path + " is the " + *input +
                     " of this command: an output never replaces an input");
  }
  file_.open(path, std::ios::binary | std::ios::trunc);
  if (!file_) {
    throw InputError("cannot write the timeline " + path);
  }
  if (gOutputFiles) {
    file_.close();
    elsewhere_ = gOutputFiles(path);
    out_.rdbuf(elsewhere_.get());
  } else {
    out_.rdbuf(file_.rdbuf());
  }
  out_ << "{\"traceEvents\":[";
}

void Timeline::set_board(const BoardProfile &board) {
  tsc_hz_ = cpuid_tsc_hz(board.cpu.cpuid15);
  tsc_start_ = board.cpu.tsc_start;
}

void Timeline::event(const std::string &text) {
  out_ << (first_event_ ? "\n" : ",\n") << text;
  first_event_ = false;
}

// A TSC value as nanoseconds since the scenario's first TSC value; without
// a frequency from CPUID one tick counts as a microsecond.
uint64_t Timeline::nanos(uint64_t tsc) const {
  auto ticks = static_cast<long double>(tsc - tsc_start_);
  long double nanos = tsc_hz_ == 0 ? ticks * kNanosPerMicro : ticks * kNanosPerSecond / tsc_hz_;
  return static_cast<uint64_t>(std::min(nanos, kMaxNanos));
}

void Timeline::metadata() {
  std::string clock = tsc_hz_ != 0 ? "TSC " + std::to_string(tsc_hz_) + " Hz"
                                   : "no TSC frequency from CPUID: 1 tick = 1 us";
  ordered_json name = {{"name", "process_name"},
                       {"ph", "M"},
                       {"ts", 0},
                       {"pid", kPid},
                       {"tid", 0},
                       {"args", {{"name", title_ + " (" + clock + ")"}}}};
  event(name.dump());
}

// The track of one step: its name and its place among the tracks.
void Timeline::track_metadata(std::size_t tid, const std::string &track) {
  event(ordered_json({{"name", "thread_name"},
                      {"ph", "M"},
                      {"ts", 0},
                      {"pid", kPid},
                      {"tid", tid},
                      {"args", {{"name", track}}}})
            .dump());
  event(ordered_json({{"name", "thread_sort_index"},
                      {"ph", "M"},
                      {"ts", 0},
                      {"pid", kPid},
                      {"tid", tid},
                      {"args", {{"sort_index", tid}}}})
            .dump());
}

// A span lasts from its first record to 1 ns past its last, so that a span
// never reaches past the one that holds it and siblings never overlap.
void Timeline::span_event(std::size_t tid, const std::string &name, uint64_t from, uint64_t to,
                          const ordered_json &args) {
  event("{\"name\":" + ordered_json(name).dump() + ",\"ph\":\"X\",\"ts\":" + decimal_micros(from) +
        ",\"dur\":" + decimal_micros(to + 1 - from) + ",\"pid\":" + std::to_string(kPid) +
        ",\"tid\":" + std::to_string(tid) + ",\"args\":" + args.dump() + "}");
}

void Timeline::add_step(const std::string &name, const StepResult &result, bool initialisation) {
  if (!started_) {
    metadata();
    started_ = true;
  }
  const Trace &trace = result.trace;
  const std::size_t tid = steps_++;
  track_metadata(tid, "step " + std::to_string(tid) + ": " + name);

  ordered_json step_args = ordered_json::object();
  step_args["accesses"] = trace.accesses.size();
  if (result.status) {
    step_args["status"] = status_name(*result.status);
  }
  if (trace.accesses.empty()) {
    uint64_t now = place(nanos(tsc_start_));
    span_event(tid, name, now, now, step_args);
    return;
  }
  std::vector<uint64_t> times;
  times.reserve(trace.accesses.size());
  for (const Access &access : trace.accesses) {
    times.push_back(place(nanos(trace.tsc_at(access))));
  }
  span_event(tid, name, times.front(), times.back(), step_args);
  record_events(tid, trace, times, phases_.phases(trace, initialisation));
}

// Each record as an instant event after the spans that start at it; of a
// long run of TSC reads only the first and the last.
void Timeline::record_events(std::size_t tid, const Trace &trace,
                             const std::vector<uint64_t> &times,
                             const std::vector<TimelineSpan> &spans) {
  std::size_t next_span = 0;
  // The run of consecutive TSC reads that holds record i, [run_begin, run_end).
  std::size_t run_begin = 0;
  std::size_t run_end = 0;
  auto is_tsc_read = [&](std::size_t i) { return trace.accesses[i].kind == AccessKind::rdtsc; };
  for (std::size_t i = 0; i < trace.accesses.size(); i++) {
    const Access &access = trace.accesses[i];
    for (; next_span < spans.size() && spans[next_span].begin == i; next_span++) {
      const TimelineSpan &span = spans[next_span];
      span_event(tid, span.name, times[span.begin], times[span.end], span.args);
    }
    if (is_tsc_read(i) && i >= run_end) {
      run_begin = i;
      run_end = tsc_run_end(trace.accesses, i);
    }
    bool folded = is_tsc_read(i) && run_end - run_begin > kShownTscRun;
    if (folded && i != run_begin && i + 1 != run_end) {
      continue;
    }
    std::string line = trace_line(trace, access);
    ordered_json args = {{"annotation", annotator_.record_meaning(trace, access)}};
    if (folded && i + 1 == run_end) {
      args["tsc_reads_folded"] = run_end - run_begin - 2;
    }
    std::string violation;
    append_violation(violation, access);
    if (!violation.empty()) {
      args["violation"] = violation;
    }
    event("{\"name\":" + ordered_json(line).dump() +
          ",\"ph\":\"i\",\"ts\":" + decimal_micros(times[i]) + ",\"pid\":" + std::to_string(kPid) +
          ",\"tid\":" + std::to_string(tid) + ",\"args\":" + args.dump() + "}");
  }
}

// Records between two TSC reads share one TSC value; each is placed 1 ns
// after the one before, so that every record has a time of its own.
uint64_t Timeline::place(uint64_t nanos) {
  uint64_t time = placed_ ? std::max(nanos, last_nanos_ + 1) : nanos;
  placed_ = true;
  last_nanos_ = time;
  return time;
}

void Timeline::finish() {
  if (!started_) {
    metadata();
    started_ = true;
  }
  out_ << "\n]}\n";
  out_.flush();
  if (file_.is_open()) {
    file_.close();
  }
  if (!out_ || file_.fail()) {
    throw OutputLost("cannot write the timeline " + path_);
  }
}

CLI::Option *add_timeline_option(CLI::App &command, std::optional<std::string> &path) {
  return command
      .add_option("--timeline", path,
                  "Write a timeline of the run to FILE: Trace Event JSON for Perfetto's UI or "
                  "about:tracing, one track per step")
      ->type_name("FILE");
}

int with_timeline(const std::optional<std::string> &path, const std::string &title,
                  const BoardProfile &board, Session &session, const std::function<int()> &body) {
  if (!path) {
    return body();
  }
  Timeline timeline(*path, title);
  timeline.set_board(board);
  session.observe([&](const SessionStep &step) {
    timeline.add_step(step.name, step.result, step.name == "init");
  });
  int status = 0;
  try {
    status = body();
  } catch (const RunawayWait &) {
    timeline.finish();
    throw;
  }
  timeline.finish();
  return status;
}

}  // namespace hwmsim
