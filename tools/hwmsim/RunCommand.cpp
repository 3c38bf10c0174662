// hwmsim run FILE|-: a scenario on the simulated platform, one JSON line per
// step. With --trace the annotated trace of each step goes to standard
// error, and --strict turns violations into exit status 4; the JSON lines
// stay as they are.
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "Commands.h"
#include "Provider.h"
#include "Scenario.h"

namespace hwmsim {

namespace {

// Passes everything written through to `out` unchanged and hands each
// complete line to `on_line` as it ends.
class LineTap : public std::streambuf {
 public:
  LineTap(std::ostream &out, std::function<void(const std::string &)> on_line)
      : out_(out), on_line_(std::move(on_line)) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    char character = traits_type::to_char_type(c);
    out_.put(character);
    if (character == '\n') {
      on_line_(line_);
      line_.clear();
    } else {
      line_ += character;
    }
    return c;
  }

  int sync() override {
    out_.flush();
    return 0;
  }

 private:
  std::ostream &out_;
  std::function<void(const std::string &)> on_line_;
  std::string line_;
};

// What --trace and --strict take from each output line.
class StepObserver {
 public:
  StepObserver(const Reporting &reporting, std::ostream &err) : reporting_(reporting), err_(err) {}

  void observe(const std::string &line) {
    nlohmann::json step = nlohmann::json::parse(line);
    std::string name = "step " + std::to_string(step["step"].get<std::size_t>()) + " (" +
                       step["do"].get<std::string>() + ")";
    StepResult result;
    result.trace = step["trace"].get<std::vector<std::string>>();
    result.violations = step["violations"].get<std::vector<std::string>>();
    if (reporting_.trace) {
      err_ << name << (step.contains("status") ? ": " + step["status"].get<std::string>() : "")
           << '\n';
      print_step_details(err_, annotator_, result, true, std::string(4, ' '));
    }
    for (const std::string &violation : result.violations) {
      violations_.push_back(name + ": " + violation);
    }
  }

  int finish(int status) const {
    if (status != 0 || !reporting_.strict || violations_.empty()) {
      return status;
    }
    for (const std::string &violation : violations_) {
      err_ << "hwmsim: violation in " << violation << '\n';
    }
    return kExitViolations;
  }

 private:
  const Reporting &reporting_;
  std::ostream &err_;
  TraceAnnotator annotator_;
  std::vector<std::string> violations_;
};

int run_command(const std::string &path, CommandContext &context) {
  const ProviderFactory &provider = context.provider;
  const Reporting &reporting = context.reporting;
  if (!reporting.trace && !reporting.strict) {
    return run_scenario_command(path, context.io.in, context.io.out, context.io.err, provider);
  }
  StepObserver observer(reporting, context.io.err);
  LineTap tap(context.io.out, [&](const std::string &line) { observer.observe(line); });
  std::ostream tapped(&tap);
  int status = run_scenario_command(path, context.io.in, tapped, context.io.err, provider);
  return observer.finish(status);
}

}  // namespace

void add_run_command(CLI::App &app, CommandContext &context) {
  CLI::App *run = app.add_subcommand(
      "run",
      "Run a scenario and print one JSON line per step; --trace writes the annotated trace of each "
      "step to standard error");
  auto path = std::make_shared<std::string>();
  run->add_option("scenario", *path, "Scenario file, or - for standard input")
      ->required()
      ->type_name("FILE");
  run->callback([path, &context] { context.exit_status = run_command(*path, context); });
}

}  // namespace hwmsim
