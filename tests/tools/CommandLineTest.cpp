// The command line: read and write requests, refused arguments and boards
// with exit status 2, --strict with 4, a runaway wait with 3, --help on every
// command, and run's JSON lines untouched by --trace and --strict.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "CatalogueIds.h"
#include "ToolRun.h"

namespace hwmsim {
namespace {

using nlohmann::json;

// A board whose handshake never reports ready: every family-7 access then
// happens without a grant.
constexpr const char *kNeverReadyBoard = R"({"handshake": {"ready_after_polls": "never"}})";

// An id the catalogue does not hold, as the read command's argument.
std::string AbsentArgument() { return std::to_string(hwmtest::AbsentId()); }

// Ids are right-aligned in five columns, so the padding for the absent id is 5 minus its length;
// this needs an id of at most five characters, since the subtraction is unsigned. 0xffffffff is
// accepted as a 32-bit pattern and comes back as the signed id -1.
TEST(CommandLineTest, ReadPrintsEachRequestWithItsReadingOrStatus) {
  const std::string absent = AbsentArgument();
  ToolRun run = run_tool({"read", "14", absent, "0xffffffff", "262", "95", "19"});
  // Requests that cannot be read still leave the exit status at 0; their EFI status stands in the
  // line instead of a reading.
  ASSERT_EQ(run.status, 0) << run.err;
  // The raw value over its scale gives the reading: 104500 / 100000 is 1.045 V and 410 / 10 is
  // 41.0 °C. Id 95 has a label, fanset0, yet cannot be read, while an id without a label shows a
  // dash.
  EXPECT_EQ(run.out, "   14  in1           1.045 V      104500 / 100000\n" +
                         std::string(5 - absent.size(), ' ') + absent +
                         "  -         EFI_UNSUPPORTED\n"
                         "   -1  -         EFI_UNSUPPORTED\n"
                         "  262  -         EFI_UNSUPPORTED\n"
                         "   95  fanset0   EFI_UNSUPPORTED\n"
                         "   19  temp0          41.0 °C        410 / 10\n");
  EXPECT_EQ(run.err, "");
}

TEST(CommandLineTest, ReadAsJson) {
  ToolRun run = run_tool({"read", "2", AbsentArgument(), "--json"});
  ASSERT_EQ(run.status, 0);
  json document = json::parse(run.out);
  ASSERT_EQ(document["reads"].size(), 2u);
  const json &rail = document["reads"][0];
  EXPECT_EQ(rail["label"], "in1");
  EXPECT_EQ(rail["status"], "EFI_SUCCESS");
  EXPECT_EQ(rail["value"], 330459);
  EXPECT_EQ(rail["scale"], 100000);
  // 330459 / 100000 is 3.30459, which is rounded to three decimals before it goes into the JSON;
  // the raw value and scale keep the full precision.
  EXPECT_EQ(rail["reading"], 3.305);
  EXPECT_EQ(rail["unit"], "V");
  const json &absent = document["reads"][1];
  // The label key has to be there with a null value: operator[] on a const json object cannot add
  // a missing key and must not be called for one.
  EXPECT_TRUE(absent["label"].is_null());
  EXPECT_EQ(absent["status"], "EFI_UNSUPPORTED");
}

// A write that the module turns down is still a completed command, so the unsupported voltage
// write exits with 0 too. Without --scale the request goes out with scale 0, hence "1 / 0".
TEST(CommandLineTest, WritePrintsTheStatusAndTheRequest) {
  ToolRun setting = run_tool({"write", "95", "1"});
  EXPECT_EQ(setting.status, 0);
  EXPECT_EQ(setting.out, "   95  fanset0   EFI_SUCCESS  value 1 / 0\n");
  ToolRun voltage = run_tool({"write", "14", "5", "--scale", "7"});
  EXPECT_EQ(voltage.status, 0);
  EXPECT_EQ(voltage.out, "   14  in1       EFI_UNSUPPORTED  value 5 / 7\n");
  json block = json::parse(run_tool({"write", "83", "0x0103", "--json"}).out)["writes"][0];
  EXPECT_EQ(block["status"], "EFI_SUCCESS");
  EXPECT_EQ(block["value"], 0x0103);
  EXPECT_FALSE(block.contains("block"));
}

TEST(CommandLineTest, StartupIsShownWhenItFailedOrWithTrace) {
  std::string board = temp_file("no-host-read.json", R"({"host": {"host_ppi": "EFI_NOT_FOUND"}})");
  // With host_ppi not found the load fails and leaves no hook to call, so init and the read both
  // report NO_HOOK. The two startup lines appear here without --trace because startup failed.
  EXPECT_EQ(run_tool({"read", "14", "--board", board}).out,
            "load: EFI_UNSUPPORTED\n"
            "init: NO_HOOK\n"
            "   14  in1       NO_HOOK\n");
  std::vector<std::string> traced = lines_of(run_tool({"read", "14", "--trace"}).out);
  // Stops the test before traced[0] and traced[1] are indexed in a shorter vector.
  ASSERT_GT(traced.size(), 2u);
  EXPECT_EQ(traced[0], "load: EFI_SUCCESS");
  // Fourteen characters cover the four spaces of indent, the nine letters of LocatePpi and the
  // space after it; the rest of the line is left unchecked.
  EXPECT_EQ(traced[1].substr(0, 14), "    LocatePpi ");
}

// The message is a part of the expected error line, not the whole of it, so a case can pin only
// the words that matter to it.
struct RefusedCase {
  std::vector<std::string> args;
  std::string message;
};

class RefusedArgumentsTest : public ::testing::TestWithParam<RefusedCase> {};

// Each refusal: exit status 2, nothing on standard output, one line on
// standard error that says what was wrong.
TEST_P(RefusedArgumentsTest, ExitTwoWithOneLine) {
  ToolRun run = run_tool(GetParam().args);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(lines_of(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  EXPECT_EQ(run.err.substr(0, 8), "hwmsim: ");
}

// The board files are written when the test parameters are generated, before a test body runs, so
// their paths can be part of both the arguments and the expected messages.
std::vector<RefusedCase> refused_cases() {
  // The port monitor has 256 registers, 0x00 to 0xff, so 0x100 is the first key out of range.
  std::string bad_register = temp_file("bad-register.json", R"({"port_monitor": {"0x100": 1}})");
  std::string malformed = temp_file("malformed.json", "{\"mmio\": {\"0x20\": 1,}\n");
  std::string unknown_key = temp_file("unknown-key.json", R"({"fans": {}})");
  std::string missing = ::testing::TempDir() + "hwmsim-no-such-board.json";
  const std::string id_message = "sensor id must be a 32-bit integer";
  // The numeric cases sit one step outside each range: 4294967296 is 2^32, -2147483649 is one
  // below the smallest 32-bit integer, and 18446744073709551616 is 2^64. "1.5", "12x" and a bare
  // "0x" show that the whole argument has to be a number, not just its start.
  return {
      {{"read", "abc"},
       id_message + " from -2147483648 to 4294967295 (decimal, or hex with 0x), "
                    "not \"abc\""},
      {{"read", "14", "4294967296"}, id_message},
      {{"read", "-2147483649"}, id_message},
      {{"read", "1.5"}, id_message},
      {{"write", "0x", "1"}, id_message},
      {{"write", "95", "12x"}, "value must be a number from 0 to 18446744073709551615"},
      {{"write", "95", "-1"}, "value must be a number"},
      {{"write", "95", "18446744073709551616"}, "value must be a number"},
      {{"write", "95", "1", "--scale", "0x100000000"},
       "scale must be a number from 0 to 4294967295"},
      {{"sensors", "--board", missing}, "cannot read board file " + missing},
      {{"read", "14", "--board", bad_register}, bad_register + ": port_monitor: key \"0x100\""},
      {{"sensors", "--board", malformed}, malformed + ": malformed JSON"},
      {{"write", "95", "1", "--board", unknown_key}, "unknown key \"fans\""},
      {{"sensors", "--bogus"}, "--bogus"},
      {{"read"}, "id is required (see hwmsim read --help)"},
      {{"board", "--base", "fancy"}, "fancy"},
      {{}, "A subcommand is required"},
  };
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedArgumentsTest, ::testing::ValuesIn(refused_cases()));

TEST(CommandLineTest, StrictTurnsViolationsIntoExitFour) {
  std::string board = temp_file("never-ready.json", kNeverReadyBoard);
  ToolRun lenient = run_tool({"read", "19", "--board", board});
  EXPECT_EQ(lenient.status, 0);
  EXPECT_NE(lenient.out.find("   19  temp0          41.0 °C        410 / 10\n"
                             "       violation: window-not-granted 0xfc000029\n"),
            std::string::npos);

  // --strict stands before the subcommand here and after it in the last two checks; both places
  // have to work. It changes the exit status and standard error, while standard output stays the
  // same.
  ToolRun strict = run_tool({"--strict", "read", "19", "--board", board});
  EXPECT_EQ(strict.status, 4);
  EXPECT_EQ(strict.out, lenient.out);
  json document = json::parse(run_tool({"read", "19", "--board", board, "--json"}).out);
  // Standard error lists one line per violation of init and of the read. Init runs first, so the
  // read's violation is the last line.
  std::size_t expected =
      document["init"]["violations"].size() + document["reads"][0]["violations"].size();
  std::vector<std::string> listed = lines_of(strict.err);
  EXPECT_EQ(listed.size(), expected);
  EXPECT_EQ(listed.back(), "hwmsim: violation in read 19: window-not-granted 0xfc000029");

  // Without violations --strict leaves the status at 0, also for a command that only prints the
  // catalogue.
  EXPECT_EQ(run_tool({"read", "19", "--strict"}).status, 0);
  EXPECT_EQ(run_tool({"catalogue", "--strict"}).status, 0);
}

TEST(CommandLineTest, RunawayWaitExitsThree) {
  // A 1e15 Hz TSC that steps by 1: one 20-microsecond wait would read it
  // 2e10 times.
  std::string board = temp_file(
      "runaway.json", R"({"cpu": {"cpuid15": [1, 1000000, 1000000000, 0], "tsc_step": 1}})");
  // The clock is 1000000000 * 1000000 / 1 = 1e15 Hz, so the 2e10 reads the wait needs are far past
  // the limit of one million at which it is stopped.
  ToolRun run = run_tool({"sensors", "--board", board});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "hwmsim: init: a wait read the TSC 1000000 times without ending\n");
}

TEST(CommandLineTest, RunKeepsItsLinesUnderTraceAndStrict) {
  std::string board = temp_file("never-ready-run.json", kNeverReadyBoard);
  // The scenario names its board by the bare file name, without a folder. If the path had no
  // slash, npos + 1 would wrap to 0 and keep the whole string.
  std::string board_name = board.substr(board.rfind('/') + 1);
  std::string scenario =
      temp_file("never-ready-run-scenario.json",
                R"({"board": ")" + board_name +
                    R"(", "steps": [{"do": "load"}, {"do": "init"}, {"do": "read", "id": 19}]})");
  ToolRun plain = run_tool({"run", scenario});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(lines_of(plain.out).size(), 3u);

  ToolRun traced = run_tool({"run", scenario, "--trace"});
  EXPECT_EQ(traced.status, 0);
  EXPECT_EQ(traced.out, plain.out);
  // Steps count from 0: load is step 0, init step 1 and the read step 2. The trace goes to
  // standard error, which keeps the JSON lines on standard output parseable.
  EXPECT_NE(traced.err.find("step 2 (read): EFI_SUCCESS\n"), std::string::npos);
  // The address is the window's base 0xfc000000 plus register 0x029. The 0x29 after it is the byte
  // that was read, 41 degrees, which happens to equal the register number.
  EXPECT_NE(traced.err.find("rd8 0xfc000029 0x29         mmio monitor: read 0x029 (temp0)\n"),
            std::string::npos);

  ToolRun strict = run_tool({"--strict", "run", scenario});
  EXPECT_EQ(strict.status, 4);
  EXPECT_EQ(strict.out, plain.out);
  EXPECT_EQ(lines_of(strict.err).back(),
            "hwmsim: violation in step 2 (read): window-not-granted 0xfc000029");

  // "-" takes the scenario from standard input, and this one names no board, which is allowed.
  ToolRun from_stdin = run_tool({"run", "-"}, R"({"steps": [{"do": "load"}]})");
  EXPECT_EQ(from_stdin.status, 0);
  EXPECT_EQ(lines_of(from_stdin.out).size(), 1u);
}

class HelpTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(HelpTest, EveryCommandHasHelp) {
  ToolRun run = run_tool(GetParam());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::string usage = "Usage: hwmsim";
  // A lone --help asks for the program's own usage; with more arguments the first one is the
  // command, which the usage line must name.
  if (GetParam().size() > 1) {
    usage += " " + GetParam()[0];
  }
  EXPECT_NE(run.out.find(usage), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("--strict"), std::string::npos);
}

// One command is asked with -h so that the short form is covered as well.
INSTANTIATE_TEST_SUITE_P(Commands, HelpTest,
                         ::testing::Values(std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"sensors", "--help"},
                                           std::vector<std::string>{"read", "--help"},
                                           std::vector<std::string>{"write", "-h"},
                                           std::vector<std::string>{"catalogue", "--help"},
                                           std::vector<std::string>{"board", "--help"},
                                           std::vector<std::string>{"run", "--help"}));

}  // namespace
}  // namespace hwmsim
