// hwmsim catalogue: every entry of the built-in catalogue with every field,
// as a table or as one JSON document.
#include <cstdio>
#include <memory>
#include <ostream>

#include "Catalogue.h"
#include "Commands.h"
#include "Format.h"

namespace hwmsim {

namespace {

using nlohmann::ordered_json;

// The first id opens the bracket and the last line closes it only if there was an id: a cell
// starting at 1 gives "1" alone, or "1 (shared with 5, 9)".
std::string shared_cell_text(const CatalogueSensor &sensor) {
  std::string text = std::to_string(sensor.state_cell_initial);
  for (std::size_t i = 0; i < sensor.state_cell_shared_with.size(); i++) {
    text += (i == 0 ? " (shared with " : ", ") + std::to_string(sensor.state_cell_shared_with[i]);
  }
  return sensor.state_cell_shared_with.empty() ? text : text + ")";
}

// One table line; the header and every row share the column widths.
std::string table_line(const std::vector<std::string> &cells) {
  // `snprintf` cuts a line at 255 characters instead of overrunning the buffer; a very long list
  // of shared ids would lose its end.
  char line[256];
  // The widths are minimums, so an overlong cell pushes the rest of its row to the right. Exactly
  // the cells 0 to 12 are read without a bounds check, so callers must pass at least 13.
  std::snprintf(
      line, sizeof line, "%4s %4s  %-15s %-20s %7s  %-12s %-16s %-5s  %-6s  %-5s  %-7s  %4s  %s",
      cells[0].c_str(), cells[1].c_str(), cells[2].c_str(), cells[3].c_str(), cells[4].c_str(),
      cells[5].c_str(), cells[6].c_str(), cells[7].c_str(), cells[8].c_str(), cells[9].c_str(),
      cells[10].c_str(), cells[11].c_str(), cells[12].c_str());
  return line;
}

// The cells have to follow the order of the titles in `print_table`; nothing checks that they
// match. The match column joins two fields, so mode 1 with threshold 3 reads "1/3".
std::string table_row(const CatalogueSensor &sensor) {
  return table_line(
      {std::to_string(sensor.position), std::to_string(sensor.id),
       std::to_string(sensor.family) + " " + family_name(sensor.family), kind_name(sensor.kind),
       std::to_string(sensor.channel), class_name(sensor.sensor_class), sensor.conversion,
       std::to_string(sensor.match_mode) + "/" + std::to_string(sensor.select_threshold),
       hex(sensor.descriptor.HostTag, 4), hex(sensor.descriptor.HostIndex, 3),
       hex(sensor.descriptor.HostSetting, 3), std::to_string(sensor.descriptor.HostSettingFlag),
       shared_cell_text(sensor)});
}

void print_table(std::ostream &out) {
  out << table_line({"pos", "id", "family", "kind", "channel", "class", "conversion", "match",
                     "tag", "index", "setting", "flag", "cell"})
      << '\n';
  for (const CatalogueSensor &sensor : catalogue()) {
    out << table_row(sensor) << '\n';
  }
}

// `ordered_json` keeps insertion order, so the order of these assignments is the order of the keys
// in the output. Numbers stay plain numbers here, where the table shows some of them in hex.
ordered_json entry_json(const CatalogueSensor &sensor) {
  ordered_json entry;
  entry["position"] = sensor.position;
  entry["id"] = sensor.id;
  entry["family"] = sensor.family;
  entry["family_name"] = family_name(sensor.family);
  entry["kind"] = sensor.kind;
  entry["kind_name"] = kind_name(sensor.kind);
  entry["channel"] = sensor.channel;
  entry["class"] = sensor.sensor_class;
  entry["class_name"] = class_name(sensor.sensor_class);
  entry["match_mode"] = sensor.match_mode;
  entry["select_threshold"] = sensor.select_threshold;
  entry["conversion"] = sensor.conversion;
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
  entry["descriptor"] = {{"host_tag", sensor.descriptor.HostTag},
                         {"host_index", sensor.descriptor.HostIndex},
                         {"host_setting", sensor.descriptor.HostSetting},
                         {"host_setting_flag", sensor.descriptor.HostSettingFlag}};
  // `shared_with` is present for every entry and is an empty array when the cell is not shared, so
  // readers need not test for the key.
  entry["state_cell"] = {{"initial", sensor.state_cell_initial},
                         {"shared_with", sensor.state_cell_shared_with}};
  return entry;
}

}  // namespace

void add_catalogue_command(CLI::App &app, CommandContext &context) {
  CLI::App *command = app.add_subcommand(
      "catalogue",
      "List the built-in sensor catalogue: position, id, family, kind, channel, class, "
      "conversion, match mode and threshold, descriptor and state cell of every entry");
  // Shared ownership, because the flag is filled and read during parsing, when this function has
  // already returned.
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print the catalogue as one JSON document");
  command->callback([json, &context] {
    if (*json) {
      // Starting from an explicit array makes an empty catalogue print as [] rather than null.
      ordered_json entries = ordered_json::array();
      for (const CatalogueSensor &sensor : catalogue()) {
        entries.push_back(entry_json(sensor));
      }
      // Depth 2 lays out the outer object and the `entries` array one item per line; each entry,
      // at depth 0, is then written compactly on a single line.
      context.io.out << json_document({{"entries", entries}}, 2);
    } else {
      print_table(context.io.out);
    }
    context.exit_status = 0;
  });
}

}  // namespace hwmsim
