// Scenario and profile input: what is refused, with which message, and the
// accepted forms of numbers and statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Json.h"
#include "Profile.h"
#include "Scenario.h"
#include "hw/HwmPrimitives.h"

namespace {

using hwmsim::BoardProfile;

// What one run of the command leaves behind. In these tests status 0 means the scenario ran to its
// end, 2 that the input was refused, and 3 that a step was stopped because it did not finish.
struct Output {
  int status;
  std::string out;
  std::string err;
};

// Runs a scenario held in memory, with no file or process involved. The factory can be replaced so
// that a test can run its own provider; by default it is the built-in one.
Output run_text(
    const std::string &text, const hwmsim::ProviderFactory &make_provider = [] {
      return std::make_unique<hwmsim::BuiltinProvider>();
    }) {
  std::istringstream in(text);
  std::ostringstream out, err;
  // The name "-" makes the command read the scenario from the given stream, which is why the
  // messages call the input <stdin>.
  int status = hwmsim::run_scenario_command("-", in, out, err, make_provider);
  return {status, out.str(), err.str()};
}

// A bad scenario and a part of the message it must give. The pointers own nothing, so only string
// literals belong here; text put together at run time needs a struct holding std::string.
struct Refusal {
  const char *scenario;
  const char *message;
};

// Checks that a scenario is refused before anything runs: status 2, nothing on the output stream,
// and the message somewhere in the error text. As only a part has to match, a row can leave out
// the file name or the end of a message.
void expect_refused(const Refusal &c) {
  Output run = run_text(c.scenario);
  EXPECT_EQ(run.status, 2) << c.scenario;
  EXPECT_EQ(run.out, "") << c.scenario;
  EXPECT_NE(run.err.find(c.message), std::string::npos)
      << c.scenario << "\n  message: " << run.err << "  expected to contain: " << c.message;
}

TEST(ScenarioInputTest, MalformedJsonGivesLineAndColumn) {
  for (const Refusal &c : {
           Refusal{"{\"steps\": [\n  {\"do\": \"load\",}\n]}",
                   "<stdin>: malformed JSON: parse error at line 2, column 17"},
           Refusal{"", "malformed JSON: parse error at line 1, column 1"},
           Refusal{"{\"steps\": []} x", "line 1, column 15"},
           // Too large for any number type; the reader threw past the refusal.
           Refusal{"{\"steps\": [{\"do\": \"read\", \"id\": 1e400}]}",
                   "<stdin>: malformed JSON: number overflow parsing '1e400'"},
       }) {
    expect_refused(c);
  }
}

// A JSON reader commonly keeps the last of two equal members, which would silently drop a setting.
// The path in the message is built from member names and list indexes, as in steps[1][1].b[0]. The
// last case also has steps that are lists, which are not valid steps, yet the repeat is what gets
// reported, so it outranks the check of a step's form.
TEST(ScenarioInputTest, RepeatedMemberNamesAnywhere) {
  for (
      const Refusal &c : {
          Refusal{R"j({"steps": [], "steps": []})j",
                  "<stdin>: top level: member \"steps\" is repeated"},
          Refusal{R"j({"steps": [{"do": "load"}, {"do": "read", "id": 1, "id": 2}]})j",
                  "steps[1]: member \"id\" is repeated"},
          Refusal{
              R"j({"board": {"base": "blank", "port_monitor": {"0x20": 1, "0x20": 2}}, "steps": []})j",
              "board.port_monitor: member \"0x20\" is repeated"},
          Refusal{R"j({"board": {"sio": {"ldn": {"4": {"0xf3": 0}}, "ldn": {}}}, "steps": []})j",
                  "board.sio: member \"ldn\" is repeated"},
          Refusal{R"j({"board": {"cpu": {"cpuid15": [1, {"a": 1, "a": 1}, 3, 4]}}, "steps": []})j",
                  "board.cpu.cpuid15[1]: member \"a\" is repeated"},
          Refusal{R"j({"steps": [[1, 2], [3, {"b": [{"c": 1, "c": 1}]}]]})j",
                  "steps[1][1].b[0]: member \"c\" is repeated"},
      }) {
    expect_refused(c);
  }
}

// Wraps the inner text in that many lists: nested(2, "1") gives [[1]].
std::string nested(std::size_t levels, const std::string &inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The scenario object and its steps list are two levels; each step counts
// from there.
TEST(ScenarioInputTest, NestingDeeperThanSixtyFourLevelsIsRefused) {
  // Both sides of the limit are tested: nested(62) inside the two outer levels makes 64 and gets
  // as far as the step check, while nested(63) makes 65 and is refused for depth. The run of
  // 100000 brackets is never closed, yet depth is reported, because the limit is met before the
  // end of the text.
  const std::string deeper = "<stdin>: JSON nested deeper than 64 levels\n";
  // Holds std::string because the scenarios are joined at run time; pointers into those
  // temporaries would dangle.
  struct Case {
    std::string scenario;
    std::string err;
  } cases[] = {
      {"{\"steps\": [" + nested(62) + "]}", "<stdin>: steps[0]: a step must be an object\n"},
      {"{\"steps\": [" + nested(63) + "]}", deeper},
      {nested(65), deeper},
      {std::string(100000, '['), deeper},
      {R"j({"board": {"base": "blank", "x": )j" + nested(70, "1") + "}, \"steps\": []}", deeper},
  };
  for (const Case &c : cases) {
    Output run = run_text(c.scenario);
    // Prints only the start of the scenario, as one of them is 100000 characters long.
    EXPECT_EQ(run.status, 2) << c.scenario.substr(0, 80);
    // Compared in full, unlike expect_refused, so a second message after the first would fail.
    EXPECT_EQ(run.err, "hwmsim: " + c.err) << c.scenario.substr(0, 80);
    EXPECT_EQ(run.out, "");
  }
}

// Steps are read while the text is parsed; a refused step still gives way to
// a malformed text after it and to the checks of the top level and board.
TEST(ScenarioInputTest, RefusalsComeInDocumentCheckOrder) {
  // Each scenario has more than one fault and the message shows which wins. In the third the
  // trailing comma comes after a bad step and still takes precedence. In the last, steps 1 and 2
  // are both bad and the earlier one is named.
  for (const Refusal &c : {
           Refusal{R"j({"steps": [{"do": "bogus"}], "board": {"bogus": 1}})j",
                   "<stdin>: board: unknown key \"bogus\""},
           Refusal{R"j({"steps": [{"do": "bogus"}], "extra": 1})j",
                   "<stdin>: unknown key \"extra\""},
           Refusal{R"j({"steps": [{"do": "bogus"}, {"do": "load",}]})j", "malformed JSON"},
           Refusal{R"j({"steps": [{"do": "load"}, {"do": "bogus"}, {"do": "read"}]})j",
                   "<stdin>: steps[1]: unknown \"do\" \"bogus\""},
       }) {
    expect_refused(c);
  }
}

// Messages give the full path down to the faulty key or value, with numbers quoted as they were
// written: 256 stays 256 and "0x100" keeps its quotes. A misspelt key is refused rather than
// ignored, since otherwise the board would quietly keep its default.
TEST(ScenarioInputTest, ProfileRefusals) {
  // Keys are compared by number, so "0x20" and "32" clash although their texts differ; the message
  // names such a pair in text order, "0x04" before "4", whatever the order in the profile. Limits
  // are tested just past their edge: tsc_step may be 4294967296 but not one more, and
  // ready_after_polls ends at 2147483647. Among statuses, WARN(0) is refused because code 0 is
  // success, and ERROR(2147483648) because that code would need the bit that marks an error.
  for (const Refusal &c : {
           Refusal{R"j({"board": {"prot_monitor": {}}, "steps": []})j",
                   "<stdin>: board: unknown key \"prot_monitor\""},
           Refusal{R"j({"board": {"cpu": {"tsc": 1}}, "steps": []})j",
                   "board.cpu: unknown key \"tsc\""},
           Refusal{R"j({"board": {"handshake": {"ready": 1}}, "steps": []})j",
                   "board.handshake: unknown key \"ready\""},
           Refusal{R"j({"board": {"base": "empty"}, "steps": []})j",
                   "board.base: \"empty\" is neither"},
           Refusal{R"j({"board": 5, "steps": []})j", "board: must be a profile object or the path"},
           Refusal{R"j({"board": {"port_monitor": {"0x100": 1}}, "steps": []})j",
                   "board.port_monitor: key \"0x100\" is out of range (0x00 to 0xff)"},
           Refusal{R"j({"board": {"port_monitor": {"-1": 1}}, "steps": []})j",
                   "key \"-1\" is out of range"},
           Refusal{R"j({"board": {"port_monitor": {"r1": 1}}, "steps": []})j",
                   "key \"r1\" is not a number"},
           Refusal{R"j({"board": {"mmio": {"0x10000": 1}}, "steps": []})j",
                   "board.mmio: key \"0x10000\" is out of range"},
           Refusal{R"j({"board": {"port_window": {"65536": 1}}, "steps": []})j",
                   "board.port_window: key \"65536\" is out of range"},
           Refusal{R"j({"board": {"port_monitor": {"0x20": 256}}, "steps": []})j",
                   "board.port_monitor.0x20: 256 is out of range (0 to 255)"},
           Refusal{R"j({"board": {"port_monitor": {"0x20": "0x100"}}, "steps": []})j",
                   "board.port_monitor.0x20: \"0x100\" is out of range"},
           Refusal{R"j({"board": {"port_monitor": {"0x20": "0x80", "32": 1}}, "steps": []})j",
                   "board.port_monitor: keys \"0x20\" and \"32\" name the same register"},
           Refusal{R"j({"board": {"sio": {"global": {"0x30": 1}}}, "steps": []})j",
                   "board.sio.global: key \"0x30\" is out of range (0x00 to 0x2f)"},
           Refusal{R"j({"board": {"sio": {"ldn": {"4": {"0x2f": 1}}}}, "steps": []})j",
                   "board.sio.ldn.4: key \"0x2f\" is out of range (0x30 to 0xff)"},
           Refusal{R"j({"board": {"sio": {"ldn": {"256": {}}}}, "steps": []})j",
                   "board.sio.ldn: key \"256\" is out of range"},
           Refusal{R"j({"board": {"sio": {"ldn": {"4": {}, "0x04": {}}}}, "steps": []})j",
                   "board.sio.ldn: keys \"0x04\" and \"4\" name the same logical device"},
           Refusal{
               R"j({"board": {"handshake": {"registers": {"0x29": 2, "0X29": 1}}}, "steps": []})j",
               "board.handshake.registers: keys \"0X29\" and \"0x29\" name the same register"},
           Refusal{
               R"j({"board": {"handshake": {"ready_after_polls": 2147483648}}, "steps": []})j",
               "board.handshake.ready_after_polls: 2147483648 is out of range (0 to 2147483647)"},
           Refusal{R"j({"board": {"handshake": {"ready_after_polls": "always"}}, "steps": []})j",
                   "\"always\" is not a number"},
           Refusal{R"j({"board": {"cpu": {"cpuid15": [1, 2, 3]}}, "steps": []})j",
                   "board.cpu.cpuid15: must be a list of four numbers"},
           Refusal{R"j({"board": {"cpu": {"cpuid15": [1, 2, 3, 4294967296]}}, "steps": []})j",
                   "board.cpu.cpuid15[3]: 4294967296 is out of range"},
           Refusal{R"j({"board": {"cpu": {"tsc_step": 0}}, "steps": []})j",
                   "board.cpu.tsc_step: 0 is out of range (1 to 4294967296)"},
           Refusal{R"j({"board": {"cpu": {"tsc_step": 4294967297}}, "steps": []})j",
                   "board.cpu.tsc_step: 4294967297 is out of range"},
           Refusal{R"j({"board": {"cpu": {"tsc_start": "0x8000000000000000"}}, "steps": []})j",
                   "board.cpu.tsc_start: \"0x8000000000000000\" is out of range"},
           Refusal{R"j({"board": {"host": {"host_ppi": "EFI_MISSING"}}, "steps": []})j",
                   "board.host.host_ppi: \"EFI_MISSING\" is not a status"},
           Refusal{R"j({"board": {"host": {"aux_ppi": "WARN(0)"}}, "steps": []})j",
                   "board.host.aux_ppi: \"WARN(0)\" is not a status"},
           Refusal{R"j({"board": {"host": {"host_query": "ERROR(2147483648)"}}, "steps": []})j",
                   "\"ERROR(2147483648)\" is not a status"},
           Refusal{R"j({"board": {"host": {"install_ppi": 4294967296}}, "steps": []})j",
                   "board.host.install_ppi: 4294967296 is not a 32-bit or 64-bit status code"},
           Refusal{R"j({"board": {"host": {"install_ppi": "0x8000000080000000"}}, "steps": []})j",
                   "is not a 32-bit or 64-bit status code"},
           Refusal{R"j({"board": {"host": {"install_ppi": -1}}, "steps": []})j",
                   "-1 is not a 32-bit or 64-bit status code"},
       }) {
    expect_refused(c);
  }
}

// Only whole numbers are accepted, bare or as a decimal or hex string, with no conversion from a
// float, a boolean or null. 1.0 and 1e3 are refused although their values are whole, and
// 18446744073709551616 is 2 to the 64th, one more than the field can hold.
TEST(ScenarioInputTest, NumberFormsOtherThanIntegersAndIntegerStringsAreRefused) {
  // These are pieces of JSON source, so the escaped quotes tell a string from a bare number.
  for (const char *number :
       {"1.0", "1e3", "true", "null", "\"\"", "\"0x\"", "\"+5\"", "\" 5\"", "\"5 \"", "\"0b1\"",
        "\"-\"", "\"0x-1\"", "\"1_000\"", "[1]", "18446744073709551616", "\"18446744073709551616\"",
        "\"0x10000000000000000\""}) {
    std::string scenario =
        std::string(R"j({"steps": [{"do": "read", "id": 1, "value": )j") + number + "}]}";
    Output run = run_text(scenario);
    EXPECT_EQ(run.status, 2) << number;
    // Only the path is checked, as the rest of the message differs with the form that was refused.
    EXPECT_NE(run.err.find("steps[0] (read).value: "), std::string::npos)
        << number << ": " << run.err;
  }
}

// A step is named by its index alone until its "do" is known to be valid, then by index and
// action, as in steps[0] (read). A fault in one field adds the field name to that path.
TEST(ScenarioInputTest, StepRefusalsNameTheStep) {
  // An id may be written as a signed or an unsigned 32-bit number, hence the range from
  // -2147483648 to 4294967295. The sio space needs "ldn" for register 0x30, while other spaces
  // refuse the field altogether. For register 0x25 an "ldn" is optional, but one that is given
  // still has to be in range.
  for (
      const Refusal &c : {
          Refusal{R"j({"board": {"base": "blank"}})j",
                  "<stdin>: \"steps\" must be given as a list of steps"},
          Refusal{R"j({"steps": {}})j", "\"steps\" must be given as a list"},
          Refusal{R"j({"steps": [], "stepz": []})j", "<stdin>: unknown key \"stepz\""},
          Refusal{R"j([])j", "a scenario must be a JSON object"},
          Refusal{R"j({"steps": ["load"]})j", "steps[0]: a step must be an object"},
          Refusal{R"j({"steps": [{"id": 1}]})j", "steps[0]: missing required field \"do\""},
          Refusal{R"j({"steps": [{"do": "load"}, {"do": "jump"}]})j",
                  "steps[1]: unknown \"do\" \"jump\""},
          Refusal{R"j({"steps": [{"do": "load", "id": 1}]})j",
                  "steps[0] (load): unknown field \"id\""},
          Refusal{R"j({"steps": [{"do": "read"}]})j",
                  "steps[0] (read): missing required field \"id\""},
          Refusal{R"j({"steps": [{"do": "read", "id": 1, "sclae": 1}]})j",
                  "steps[0] (read): unknown field \"sclae\""},
          Refusal{R"j({"steps": [{"do": "write", "id": 1}]})j",
                  "steps[0] (write): missing required field \"value\""},
          Refusal{R"j({"steps": [{"do": "call"}]})j",
                  "steps[0] (call): missing required field \"slot\""},
          Refusal{R"j({"steps": [{"do": "call", "slot": 7}]})j",
                  "steps[0] (call).slot: 7 is out of range (0 to 6)"},
          Refusal{R"j({"steps": [{"do": "read", "id": 4294967296}]})j",
                  "steps[0] (read).id: 4294967296 is out of range (-2147483648 to 4294967295)"},
          Refusal{R"j({"steps": [{"do": "read", "id": "-2147483649"}]})j",
                  "steps[0] (read).id: \"-2147483649\" is out of range"},
          Refusal{R"j({"steps": [{"do": "read", "id": 1, "scale": 4294967296}]})j",
                  "steps[0] (read).scale: 4294967296 is out of range"},
          Refusal{R"j({"steps": [{"do": "read", "id": 1, "value": -1}]})j",
                  "steps[0] (read).value: -1 is out of range"},
          Refusal{R"j({"steps": [{"do": "poke", "space": "mmio", "reg": 1}]})j",
                  "steps[0] (poke): missing required field \"value\""},
          Refusal{R"j({"steps": [{"do": "peek", "space": "ports", "reg": 1}]})j",
                  "steps[0] (peek).space: \"ports\" is not port_monitor"},
          Refusal{R"j({"steps": [{"do": "peek", "space": "port_monitor", "reg": "0x100"}]})j",
                  "steps[0] (peek).reg: \"0x100\" is out of range (0 to 255)"},
          Refusal{R"j({"steps": [{"do": "peek", "space": "mmio", "reg": 65536}]})j",
                  "steps[0] (peek).reg: 65536 is out of range (0 to 65535)"},
          Refusal{R"j({"steps": [{"do": "peek", "space": "handshake", "reg": 256}]})j",
                  "(peek).reg: 256 is out of range"},
          Refusal{
              R"j({"steps": [{"do": "poke", "space": "port_window", "reg": 0, "value": 256}]})j",
              "steps[0] (poke).value: 256 is out of range (0 to 255)"},
          Refusal{R"j({"steps": [{"do": "peek", "space": "context", "reg": "hooks"}]})j",
                  "steps[0] (peek).reg: \"hooks\" is not variant_key"},
          Refusal{R"j({"steps": [{"do": "peek", "space": "context", "reg": 1}]})j",
                  "steps[0] (peek).reg: 1 is not variant_key"},
          Refusal{
              R"j({"steps": [{"do": "poke", "space": "context", "reg": "variant_key", "value": 4294967296}]})j",
              "steps[0] (poke).value: 4294967296 is out of range (0 to 4294967295)"},
          Refusal{
              R"j({"steps": [{"do": "poke", "space": "context", "reg": "scale", "value": "0x100000000"}]})j",
              "(poke).value: \"0x100000000\" is out of range"},
          Refusal{R"j({"steps": [{"do": "peek", "space": "mmio", "reg": 0, "ldn": 4}]})j",
                  "steps[0] (peek): \"ldn\" belongs to the sio space only"},
          Refusal{R"j({"steps": [{"do": "peek", "space": "sio", "reg": "0x30"}]})j",
                  "steps[0] (peek): \"ldn\" is required for Super I/O register 0x30"},
          Refusal{R"j({"steps": [{"do": "peek", "space": "sio", "reg": "0x25", "ldn": 256}]})j",
                  "steps[0] (peek).ldn: 256 is out of range (0 to 255)"},
          Refusal{R"j({"steps": [{"do": "peek", "space": "sio", "reg": "0x100", "ldn": 4}]})j",
                  "(peek).reg: \"0x100\" is out of range"},
      }) {
    expect_refused(c);
  }
}

// The counterpart of the refusals: the extreme values and each spelling that must get through.
// 2147483657 is the 32-bit error form 0x80000009, and 0x800000000000000e is the 64-bit form of
// code 14, EFI_NOT_FOUND. The ids "-2147483648" and 2147483648 have the same 32-bit pattern.
TEST(ScenarioInputTest, AcceptedNumberAndStatusForms) {
  Output run = run_text(R"j({"board": {"base": "blank", "host": {"host_ppi": 1,
        "aux_ppi": "0x800000000000000e", "host_query": "ERROR(5)", "install_ppi": 2147483657}},
    "steps": [
      {"do": "read", "id": "0xffffffff", "value": "18446744073709551615", "scale": "0XFFFFFFFF"},
      {"do": "read", "id": "-2147483648", "value": "0x00ff"},
      {"do": "read", "id": 2147483648},
      {"do": "peek", "space": "sio", "reg": "0x25", "ldn": 5},
      {"do": "load"}]})j");
  // An ASSERT, because the lines parsed below would be missing or meaningless after a refusal.
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::vector<nlohmann::json> steps;
  // The output is one JSON object per line and per step, so each line is parsed by itself.
  for (std::string line; std::getline(lines, line);) {
    steps.push_back(nlohmann::json::parse(line));
  }
  // Stops the test if a line is missing, as the indexing below would otherwise run past the end of
  // the vector.
  ASSERT_EQ(steps.size(), 5u);
  // Read back as a 64-bit unsigned number, so a value that had passed through a double or a signed
  // type would show up here.
  EXPECT_EQ(steps[0]["value"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(steps[0]["scale"].get<uint64_t>(), UINT32_MAX);
  EXPECT_EQ(steps[1]["value"], 255);
  // The numeric status 1 comes back as WARN(1) and the 64-bit code as EFI_NOT_FOUND, which proves
  // how both were understood. The load ends after these three lookups, so the host_query and
  // install_ppi statuses are only shown to be accepted.
  EXPECT_EQ(steps[4]["trace"],
            nlohmann::json({"LocatePpi 8d5339e3-05c5-4b2a-b930-184853de6057 WARN(1)",
                            "LocatePpi 0270fc69-8926-4204-3ca7-320806a925b8 EFI_NOT_FOUND",
                            "LocatePpi 8d5339e3-05c5-4b2a-b930-184853de6057 WARN(1)"}));
}

// Checks both halves of layering: given entries replace those of the base, and the rest keep the
// base's values. Keys mix decimal, hex and upper-case prefixes on purpose; "37" has to land on
// register 0x25 and "0x04" on logical device 4.
TEST(ScenarioInputTest, ProfileLayersOverItsBase) {
  nlohmann::json object = hwmsim::parse_strict_json(
      R"j({"base": "blank", "port_monitor": {"0X2f": "0x80"}, "mmio": {"0x22d": 228},
          "handshake": {"registers": {"0x29": "0x03"}, "ready_after_polls": "never"},
          "sio": {"global": {"37": "0x10"}, "ldn": {"0x04": {"0xf3": 0}, "7": {"0xF6": 1}}},
          "cpu": {"cpuid15": ["0x2", 188, 0, 0], "tsc_start": "9223372036854775807", "tsc_step": 4294967296},
          "host": {"install_ppi": "EFI_NOT_READY"}})j",
      "profile");
  BoardProfile profile = hwmsim::read_profile(object, {"profile", ""});
  EXPECT_EQ(profile.port_monitor[0x2F], 0x80);
  EXPECT_EQ(profile.mmio[0x22D], 228);
  EXPECT_EQ(profile.handshake.registers[0x29], 0x03);
  // "never" is held as an absent value, not as a very large count, so code using the field must
  // test for it before comparing numbers.
  EXPECT_FALSE(profile.handshake.ready_after_polls.has_value());
  EXPECT_EQ(profile.sio.global[0x25], 0x10);
  // The blank board has 0x02 here, as the sparse profile below shows, so a given 0 must count as a
  // setting and not as something left out.
  EXPECT_EQ(profile.sio.ldn[4][0xF3], 0);
  EXPECT_EQ(profile.sio.ldn[7][0xF6], 1);
  EXPECT_EQ(profile.cpu.tsc_start, 0x7FFFFFFFFFFFFFFFULL);
  // The largest step allowed, 2 to the 32nd, does not fit in 32 bits; the field has to be wider.
  EXPECT_EQ(profile.cpu.tsc_step, 1ULL << 32);
  // A status given by name is stored in its 32-bit form: the error bit 0x80000000 plus code 6 for
  // EFI_NOT_READY.
  EXPECT_EQ(profile.host.install_ppi, 0x80000006u);
  // The profile has a host section but no host_ppi in it, so giving one member must not clear or
  // change its neighbours.
  EXPECT_EQ(profile.host.host_ppi, 0u);

  // What a profile leaves out keeps the blank board's value.
  BoardProfile sparse =
      hwmsim::read_profile(nlohmann::json::parse(R"j({"base": "blank"})j"), {"p", ""});
  EXPECT_EQ(sparse.handshake.registers[0x29], 0x01);
  EXPECT_EQ(sparse.sio.ldn[4][0xF3], 0x02);
  // An empty optional never equals a number, so this also proves that the blank board has a count,
  // unlike the profile with "never" above.
  EXPECT_EQ(sparse.handshake.ready_after_polls, 0u);
  EXPECT_EQ(sparse.cpu.cpuid15, (std::array<uint32_t, 4>{2, 188, 0, 0}));
  EXPECT_EQ(sparse.cpu.tsc_step, 16384u);
}

// Gives each test a real folder with a boards folder inside, for the cases where one file names
// another and paths matter.
class BoardFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name is part of the folder name, so tests of this class that run side by side do
    // not overwrite or delete each other's files.
    folder_ = std::filesystem::temp_directory_path() /
              ("hwmsim-board-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_ / "boards");
  }
  // Deletes the whole tree, so folder_ must never point at anything but the folder made in SetUp.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the command opens it. Missing folders are not created; only the test folder and boards
  // exist.
  void write(const std::string &name, const std::string &text) {
    std::ofstream(folder_ / name) << text;
  }

  // Passes a full path, so the scenario comes from the file and the input stream stays empty.
  // Messages then carry the file name where run_text would show <stdin>.
  Output run_file(const std::string &name) {
    std::istringstream in;
    std::ostringstream out, err;
    int status = hwmsim::run_scenario_command((folder_ / name).string(), in, out, err, [] {
      return std::make_unique<hwmsim::BuiltinProvider>();
    });
    return {status, out.str(), err.str()};
  }

  std::filesystem::path folder_;
};

// The board path is given without the test folder, which is not the working directory, so the file
// is found only if the path is resolved against the scenario's own location.
TEST_F(BoardFileTest, BoardPathIsRelativeToTheScenarioFolder) {
  write("boards/absent-host.json", R"j({"base": "blank", "host": {"host_ppi": "EFI_NOT_FOUND"}})j");
  write("scenario.json", R"j({"board": "boards/absent-host.json", "steps": [{"do": "load"}]})j");
  Output run = run_file("scenario.json");
  EXPECT_EQ(run.status, 0) << run.err;
  // The run itself succeeds: a step that returns an error status is a result to be printed, not a
  // failure of the command. This status also proves that the board file was used, as it comes from
  // its missing host PPI.
  EXPECT_NE(run.out.find("\"status\":\"EFI_UNSUPPORTED\""), std::string::npos) << run.out;
}

// A fault inside a board file is reported under that file's name, with a path that starts at its
// own top level: mmio, not board.mmio. A file that cannot be read is different, since the fault
// then lies in the scenario's reference, so the scenario and its board key are named along with
// the path.
TEST_F(BoardFileTest, RefusalsInABoardFileNameThatFile) {
  write("boards/bad.json", "{\"base\": \"blank\",\n \"mmio\": {\"0x1\": 1, \"1\": 2}}");
  write("broken.json", "{\"base\": \"blank\",\n \"mmio\": {\"0x1\": }}");
  write("bad-scenario.json", R"j({"board": "boards/bad.json", "steps": []})j");
  write("broken-scenario.json", R"j({"board": "broken.json", "steps": []})j");
  write("missing-scenario.json", R"j({"board": "boards/none.json", "steps": []})j");
  Output bad = run_file("bad-scenario.json");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("boards/bad.json: mmio: keys \"0x1\" and \"1\" name the same register"),
            std::string::npos)
      << bad.err;
  Output broken = run_file("broken-scenario.json");
  EXPECT_EQ(broken.status, 2);
  // Line and column refer to the board file's text: on its second line the brace standing where a
  // value should be is column 18.
  EXPECT_NE(broken.err.find("broken.json: malformed JSON: parse error at line 2, column 18"),
            std::string::npos)
      << broken.err;
  Output missing = run_file("missing-scenario.json");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("missing-scenario.json: board: cannot read"), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("boards/none.json"), std::string::npos) << missing.err;
}

// A provider whose entry point waits for ever.
class SpinningProvider : public hwmsim::BuiltinProvider {
 public:
  EFI_STATUS enter(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) override {
    // At the blank board's step of 16384 ticks, a million reads advance the counter by about 16
    // billion, nowhere near this wait, so the simulator's limit on reads is what ends it.
    TscWaitTicks(UINT64_MAX - 1);
    return EFI_SUCCESS;
  }
};

// The provider's entry runs in the load step, between two context steps. The first must be
// reported and the last must not run.
TEST(ScenarioRunTest, RunawayWaitStopsTheRunWithStatusThree) {
  Output run = run_text(
      R"j({"board": {"base": "blank"}, "steps": [{"do": "context"}, {"do": "load"}, {"do": "context"}]})j",
      [] { return std::make_unique<SpinningProvider>(); });
  EXPECT_EQ(run.status, 3);
  // Position 0 means the output starts with this record; the result of a finished step is kept
  // when a later one is stopped.
  EXPECT_EQ(run.out.find("{\"step\":0,\"do\":\"context\""), 0u);
  // One newline is one record, so the stopped step leaves no partial line behind.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  EXPECT_EQ(run.err, "hwmsim: step 1 (load): a wait read the TSC 1000000 times without ending\n");
}

// Every poll wait of a never-ready acquire ends (about 47,000 TSC reads at
// tsc_step 1), but its 1,200 polls make some 56 million accesses.
TEST(ScenarioRunTest, StepThatDoesNotEndStopsTheRunWithStatusThree) {
  // No single wait here reaches the limit of 1000000 TSC reads, so only the limit on accesses per
  // step can end it. At about 47,000 reads a wait, 10000000 accesses are used up after some 213 of
  // the 1,200 polls. The step of 1 is needed: at the default 16384 the same wait would take about
  // three reads.
  Output run = run_text(
      R"j({"board": {"base": "blank", "handshake": {"ready_after_polls": "never"},
                     "cpu": {"tsc_step": 1}},
           "steps": [{"do": "load"}, {"do": "init"}, {"do": "context"}]})j");
  EXPECT_EQ(run.status, 3);
  // The load before it succeeds in reporting its result, and the count below shows that neither
  // init nor the context step after it printed a record.
  EXPECT_EQ(run.out.find("{\"step\":0,\"do\":\"load\""), 0u);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  EXPECT_EQ(run.err,
            "hwmsim: step 1 (init): the step made 10000000 traced accesses without ending\n");
}

// The first step is valid and could have run; the second lacks its id. Empty output shows that the
// whole list is checked before any step starts, so a refused scenario leaves no half-finished
// results.
TEST(ScenarioRunTest, NothingRunsWhenALaterStepIsRefused) {
  Output run = run_text(R"j({"steps": [{"do": "load"}, {"do": "read"}]})j");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
}

}  // namespace
