// The command line of hwmsim: global options, subcommands, argument numbers
// and the exit statuses of refused input.
#include <algorithm>
#include <ostream>

#include "Commands.h"
#include "InputFile.h"
#include "Json.h"
#include "Spool.h"

namespace hwmsim {

namespace {

using nlohmann::ordered_json;

// Builds a document's text, handing it to `stream` (when there is one) a
// piece at a time, and expands the spooled lists from `spool`.
struct JsonWriter {
  // Text built but not yet handed on. Without a stream nothing empties it, so at the end it holds
  // the whole document.
  std::string text;
  std::ostream *stream = nullptr;
  // When null, spooled lists are not looked for and each value is written as it stands.
  Spool *spool = nullptr;

  // The size is tested after an append, so a piece can exceed the bound by the last text added.
  // Clearing keeps the string object itself, so references to `text` held by callers stay valid.
  void flush_if_large() {
    if (stream != nullptr && text.size() >= kJsonChunk) {
      *stream << text;
      text.clear();
    }
  }
  static constexpr std::size_t kJsonChunk = 64 * 1024;
};

// Writes one spooled list as a JSON array of strings, one per line of the segment, without holding
// the whole list in memory. With depth 1 and indent 2 the strings stand at four spaces and the
// closing bracket at two; with depth 0 everything stays on one line.
void write_spooled(JsonWriter &writer, Spool::Segment segment, int depth, int indent) {
  if (segment.size == 0) {
    writer.text += "[]";
    return;
  }
  bool first = true;
  writer.text += depth == 0 ? "[" : "[\n";
  writer.spool->read_lines(segment, [&](std::string_view line) {
    if (!first) {
      writer.text += depth == 0 ? "," : ",\n";
    }
    first = false;
    if (depth != 0) {
      writer.text.append(indent + 2, ' ');
    }
    // Only quotes, backslashes and control characters need escaping, so other lines skip the cost
    // of a JSON value. The cast matters where char is signed: byte 0xC3 would be -61 there and
    // count as a control character.
    bool plain = std::all_of(line.begin(), line.end(), [](char c) {
      return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
    });
    if (plain) {
      writer.text += '"';
      writer.text += line;
      writer.text += '"';
    } else {
      writer.text += ordered_json(std::string(line)).dump();
    }
    writer.flush_if_large();
  });
  writer.text += depth == 0 ? "]" : "\n" + std::string(indent, ' ') + "]";
}

// Writes `value` with its outer `depth` levels spread over lines and everything deeper compact. At
// depth 1, {"a":[1,2]} becomes an opening brace, then "a": [1,2] indented by two, then the closing
// brace on its own line.
void write_json(JsonWriter &writer, const ordered_json &value, int depth, int indent) {
  Spool::Segment segment;
  // Tested before the value's own type, because a value that stands for a spooled list would
  // otherwise be written out literally.
  if (writer.spool != nullptr && spooled_segment(value, segment)) {
    write_spooled(writer, segment, depth, indent);
    return;
  }
  std::string &out = writer.text;
  // Empty objects and arrays go this way too, so they stay {} or [] at any depth.
  if (!value.is_structured() || value.empty()) {
    out += value.dump();
    writer.flush_if_large();
    return;
  }
  if (depth == 0) {
    // As dump() writes it, with the spooled lists expanded.
    bool object = value.is_object();
    out += object ? '{' : '[';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) {
        out += ',';
      }
      if (object) {
        out += ordered_json(it.key()).dump() + ":";
      }
      write_json(writer, *it, 0, 0);
    }
    out += object ? '}' : ']';
    return;
  }
  bool object = value.is_object();
  out += object ? "{\n" : "[\n";
  std::size_t index = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++index) {
    out += std::string(indent + 2, ' ');
    if (object) {
      out += ordered_json(it.key()).dump() + ": ";
    }
    write_json(writer, *it, depth - 1, indent + 2);
    out += index + 1 < value.size() ? ",\n" : "\n";
  }
  out += std::string(indent, ' ') + (object ? "}" : "]");
}

// Replaces the reader's InputError with one that says what was expected and quotes the argument.
// Other exceptions pass through.
template <typename Read>
auto parsed_argument(const std::string &text, const std::string &what, Read read) {
  try {
    // This makes a JSON string holding the text, it does not parse it: 0x13 reaches the reader as
    // a string.
    return read(nlohmann::json(text));
  } catch (const InputError &) {
    throw InputError(what + " \"" + text + "\"");
  }
}

// `--` ends the options: every argument after it is an operand of the
// command. CLI11 leaves a command at `--` once its operands are complete and
// parses the rest as options of hwmsim itself; this last operand, which
// always has room, keeps them in the command and refuses them.
void add_surplus_operands(CLI::App &command) {
  command
      .add_option_function<std::vector<std::string>>(
          "surplus",
          [](const std::vector<std::string> &surplus) { throw CLI::ExtrasError(surplus); })
      ->expected(1, -1)
      ->group("");
}

}  // namespace

std::string json_document(const ordered_json &document, int depth) {
  JsonWriter writer;
  write_json(writer, document, depth, 0);
  return writer.text + "\n";
}

// Pieces go out while the document is still being built, so an exception on the way leaves its
// beginning already written.
void write_json_document(std::ostream &out, const ordered_json &document, int depth, Spool &spool) {
  JsonWriter writer{{}, &out, &spool};
  write_json(writer, document, depth, 0);
  // Flushing happens only after scalars, empty containers and spooled lines, so the last closing
  // brackets are still in the buffer here.
  out << writer.text << '\n';
}

int32_t parse_sensor_id(const std::string &text) {
  // Ids from 2^31 up are their 32-bit two's complement, as in a scenario.
  return parsed_argument(
      text,
      "sensor id must be a 32-bit integer from -2147483648 to 4294967295 (decimal, or hex with "
      "0x), not",
      [](const nlohmann::json &value) {
        // 4294967295 becomes 0xFFFFFFFF and then -1, so it names the same sensor as -1.
        return static_cast<int32_t>(
            static_cast<uint32_t>(read_signed(value, INT32_MIN, UINT32_MAX, "id")));
      });
}

uint64_t parse_request_value(const std::string &text) {
  return parsed_argument(
      text, "value must be a number from 0 to 18446744073709551615 (decimal, or hex with 0x), not",
      [](const nlohmann::json &value) { return read_unsigned(value, UINT64_MAX, "value"); });
}

uint32_t parse_request_scale(const std::string &text) {
  return parsed_argument(
      text, "scale must be a number from 0 to 4294967295 (decimal, or hex with 0x), not",
      [](const nlohmann::json &value) {
        return static_cast<uint32_t>(read_unsigned(value, UINT32_MAX, "scale"));
      });
}

CLI::Option *add_board_option(CLI::App &command, std::string &path) {
  return command
      .add_option("--board", path,
                  "Board profile file to run on (default: the built-in default board)")
      ->type_name("FILE");
}

void add_reporting_flags(CLI::App &command, Reporting &reporting) {
  command.add_flag("--trace", reporting.trace,
                   "Show the access trace of every step, annotated with what each access means");
  command.add_flag("--strict", reporting.strict,
                   "Exit with status 4 when the platform reports a protocol violation, and list "
                   "the violations on standard error");
}

// Turns the four expected failures into a message on `err` and an exit status. Any other exception
// goes on to the caller.
int guarded_command(std::ostream &err, const std::function<int()> &body) {
  try {
    return body();
  } catch (const InputError &error) {
    print_message(err, error.what());
    return kExitRefused;
  } catch (const RunawayWait &runaway) {
    print_message(err, runaway.what());
    return kExitRunaway;
  } catch (const ImageFault &fault) {
    print_message(err, fault.what());
    return kExitImageFault;
  } catch (const OutputLost &lost) {
    print_message(err, lost.what());
    return kExitOutput;
  }
}

int run_hwmsim(const std::vector<std::string> &args, Io io,
               const std::function<void()> &hand_over) {
  forget_inputs();
  CLI::App app{"hwmsim: the hardware-monitor provider on the simulated platform", "hwmsim"};
  app.require_subcommand(1);
  CommandContext context{
      io, {}, 0, [] { return std::make_unique<BuiltinProvider>(); }, hand_over, [](std::size_t) {},
      {}};
  add_reporting_flags(app, context.reporting);
  add_image_option(app, context);
  add_sensors_command(app, context);
  add_request_commands(app, context);
  add_catalogue_command(app, context);
  add_board_command(app, context);
  add_run_command(app, context);
  // The empty filter yields every registered command, so this loop must follow the calls that add
  // them. It also puts the surplus operand after each command's own operands. Flags set here share
  // `context` with those of the app, so they work before or after the command's name.
  for (CLI::App *command : app.get_subcommands({})) {
    add_reporting_flags(*command, context.reporting);
    add_image_option(*command, context);
    add_surplus_operands(*command);
  }
  try {
    // CLI11 takes a vector of arguments from its back, so the order must be reversed.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp &help) {
    // Help is itself a ParseError in CLI11, so it must be caught before the general handler or it
    // would end as refused input.
    return app.exit(help, io.out, io.err);
  } catch (const CommandRanElsewhere &child) {
    return child.status;
  } catch (const CLI::ParseError &error) {
    // Without a filter this lists only the commands met while parsing; it is empty when the error
    // came before any command was recognised.
    std::vector<CLI::App *> selected = app.get_subcommands();
    std::string help =
        selected.empty() ? "hwmsim --help" : "hwmsim " + selected[0]->get_name() + " --help";
    print_message(io.err, error.what() + (" (see " + help + ")"));
    return kExitRefused;
  }
  return context.exit_status;
}

}  // namespace hwmsim
