// hwmsim board from register dumps: the sample dumps of tests/tools/dumps
// land in the profile where they belong and nowhere else, the printed
// profile reads back as itself, the module reads on it what the dumped
// registers imply, and bad dumps are refused with the file and line.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "Board.h"
#include "Format.h"
#include "Json.h"
#include "Profile.h"
#include "RegisterDump.h"
#include "ToolRun.h"
#include "hw/HwmSuperIo.h"

namespace hwmsim {
namespace {

using nlohmann::json;

// The paths below are built from this string when the program starts. Objects in one source file
// are initialized in the order they are defined, so it has to stay above them.
const std::string kDumps = HWM_DUMP_SAMPLES;
const std::string kPortDump = kDumps + "/port-monitor.txt";
const std::string kLdn4Dump = kDumps + "/sio-ldn4.txt";
const std::string kLdn7Dump = kDumps + "/sio-ldn7.txt";
const std::string kPortWindowDump = kDumps + "/port-window.bin";
const std::string kMmioWindowDump = kDumps + "/mmio-window.bin";

// Binary mode keeps carriage returns and bytes of the window images as they are. A file that
// cannot be opened gives an empty string, not an error, so a caller that depends on the content
// has to check for that.
std::string file_text(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The expected table comes from parse_isadump_table itself, so comparing with it shows where the
// bytes land, not that they were read correctly; the readings worked out by hand cover that.
std::array<uint8_t, 256> table_of(const std::string &path) {
  return parse_isadump_table(file_text(path), path);
}

// One logical device number is given in decimal and the other in hex, so both spellings are
// exercised whenever the full set of dumps is used.
std::vector<std::string> all_dumps(const std::string &base) {
  return {"board",
          "--base",
          base,
          "--port-dump",
          kPortDump,
          "--sio-dump",
          "4=" + kLdn4Dump,
          "--sio-dump",
          "0x07=" + kLdn7Dump,
          "--window-dump",
          hex(Board::kPortWindow, 8) + "=" + kPortWindowDump,
          "--window-dump",
          hex(Board::kMmioWindow, 8) + "=" + kMmioWindowDump};
}

BoardProfile parsed(const std::string &text) {
  return read_profile(parse_strict_json(text, "printed"), {"printed", ""});
}

// Bytes [0, image size) from the image, the rest from the base.
template <std::size_t N>
void expect_window(const std::array<uint8_t, N> &window, const std::string &image_path,
                   const std::array<uint8_t, N> &base) {
  std::string image = file_text(image_path);
  // An empty image would leave only base bytes to compare, and a missing sample file would then
  // pass unnoticed.
  ASSERT_FALSE(image.empty());
  for (std::size_t offset = 0; offset < N; offset++) {
    uint8_t expected = offset < image.size() ? static_cast<uint8_t>(image[offset]) : base[offset];
    // Stops at the first wrong byte instead of reporting up to a whole window of them. It returns
    // from this helper only; the calling test goes on.
    ASSERT_EQ(window[offset], expected) << image_path << " offset " << hex(offset, 4);
  }
}

TEST(RegisterDumpTest, DumpsLandWhereTheyBelongOverEitherBase) {
  // The list holds string literals, and each is turned into a std::string so that the comparison
  // with "blank" is one of text, not of pointers.
  for (const std::string base : {"blank", "default"}) {
    SCOPED_TRACE(base);
    // The profile before the dumps is the reference for everything they do not cover: those bytes
    // must keep the base's values, not become zero.
    BoardProfile start = base == "blank" ? blank_profile() : default_profile();
    ToolRun run = run_tool(all_dumps(base));
    ASSERT_EQ(run.status, 0) << run.err;
    BoardProfile profile = parsed(run.out);
    // Printed again, the profile is the same text: it reads back unchanged.
    EXPECT_EQ(write_profile(profile), run.out);

    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both tables.
    EXPECT_TRUE(profile.port_monitor == table_of(kPortDump));
    expect_window(profile.port_window, kPortWindowDump, start.port_window);
    expect_window(profile.mmio, kMmioWindowDump, start.mmio);
    for (auto [ldn, path] : {std::pair{4, kLdn4Dump}, std::pair{7, kLdn7Dump}}) {
      std::array<uint8_t, 256> table = table_of(path);
      // Registers from kSioGlobalRegisters up belong to the one device that was dumped. Those
      // below it are shared by all devices and appear in each dump, so the next loop checks them
      // against both tables.
      for (unsigned reg = kSioGlobalRegisters; reg < 256; reg++) {
        EXPECT_EQ(profile.sio.ldn[ldn][reg], table[reg]) << path << " " << hex(reg, 2);
      }
      for (unsigned reg = 0; reg < kSioGlobalRegisters; reg++) {
        // The selector holds the dumped device while the dump is taken, not
        // the device selected at start.
        uint8_t expected = reg == HWM_SIO_LDN_SELECT ? start.sio.global[reg] : table[reg];
        EXPECT_EQ(profile.sio.global[reg], expected) << path << " " << hex(reg, 2);
      }
    }
    // No dump covers these.
    EXPECT_TRUE(profile.sio.ldn[5] == start.sio.ldn[5]);
    EXPECT_TRUE(profile.handshake.registers == start.handshake.registers);
    EXPECT_EQ(profile.handshake.ready_after_polls, start.handshake.ready_after_polls);
    EXPECT_EQ(profile.cpu.cpuid15, start.cpu.cpuid15);
    EXPECT_EQ(profile.host.install_ppi, start.host.install_ppi);
  }
}

// A short image fills the window from its start over the default board's
// fan-control bytes further up.
TEST(RegisterDumpTest, ShortWindowImageKeepsTheRestOfTheBase) {
  std::string image = temp_file("short.bin", "\x12\x34\x56");
  ToolRun run = run_tool({"board", "--window-dump", hex(Board::kPortWindow, 8) + "=" + image});
  ASSERT_EQ(run.status, 0) << run.err;
  // The image holds three bytes, so offsets 0 to 2 come from it and everything from offset 3 on
  // from the default board.
  expect_window(parsed(run.out).port_window, image, default_profile().port_window);
}

// On the qemu base a window image is the memory behind the window; the base
// has no monitor or Super I/O to dump.
TEST(RegisterDumpTest, WindowImageOnTheQemuBaseReadsBack) {
  ToolRun run = run_tool({"board", "--base", "qemu", "--window-dump",
                          hex(Board::kMmioWindow, 8) + "=" + kMmioWindowDump});
  ASSERT_EQ(run.status, 0) << run.err;
  BoardProfile profile = parsed(run.out);
  // This has to hold before the rest means anything: the printed text must read back as a qemu
  // profile, not as an ordinary board that has the same window.
  ASSERT_TRUE(profile.qemu);
  EXPECT_EQ(write_profile(profile), run.out);
  expect_window(profile.mmio, kMmioWindowDump, qemu_profile().mmio);
}

// Readings worked out by hand from the sample dumps' registers.
TEST(RegisterDumpTest, SensorsOnTheDumpedBoardReadWhatTheRegistersImply) {
  // On the blank base the expected readings can come only from the dumps. The printed board goes
  // through a file into the sensors command, so this covers the way from dump to reading across
  // both commands.
  ToolRun board = run_tool(all_dumps("blank"));
  ASSERT_EQ(board.status, 0) << board.err;
  std::string path = temp_file("dumped-board.json", board.out);
  ToolRun run = run_tool({"sensors", "--board", path, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  json document = json::parse(run.out);
  // The report nests sensors under their monitors; indexing them by id lets each expected reading
  // be found without knowing its monitor.
  std::map<int32_t, json> sensors;
  for (const json &monitor : document["monitors"]) {
    for (const json &sensor : monitor["sensors"]) {
      sensors[sensor["id"].get<int32_t>()] = sensor;
    }
  }
  struct Expected {
    int32_t id;
    uint64_t value;
    uint64_t scale;
    const char *why;
  };
  // 0x6e is 110, and 110 * 1100 / 100000 is 1.21 V. 0x258 is 600, so fan0 gives 1350000 / 1200 =
  // 1125. The mmio voltage joins 0x6a and two low bits to (106 * 4) + 1 = 425 counts, or 127500 /
  // 100000 = 1.275 V.
  const Expected kExpected[] = {
      {14, 110 * 1100, 100000, "port in1: register 0x21 = 0x6e, 11 mV a count"},
      {153, 440, 10, "port temp0: register 0x29 = 0x2c, 44 degrees"},
      {35, 1350000 / (2 * 0x258), 1, "port fan0: registers 0x18/0x0d = 0x02/0x58"},
      {37, 0x0708, 1, "port fan3: window word 0x0c10 = 0x0708, the speed itself"},
      {0, ((0x6a << 2) | 1) * 300, 100000,
       "mmio in0: 0x020 = 0x6a, 0x22d bits 0-1 = 1, 3 mV a count"},
  };
  for (const Expected &expected : kExpected) {
    SCOPED_TRACE(expected.why);
    // at() throws when a sensor is absent from the report, which fails the test; operator[] would
    // insert a null entry instead.
    const json &sensor = sensors.at(expected.id);
    EXPECT_EQ(sensor["status"], "EFI_SUCCESS");
    EXPECT_EQ(sensor["value"], expected.value);
    EXPECT_EQ(sensor["scale"], expected.scale);
  }
}

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) {
    out += line + "\n";
  }
  return out;
}

// The sample table with one line replaced (line 1 is the header).
std::string table_with_line(std::size_t line, const std::string &text) {
  std::vector<std::string> lines = lines_of(file_text(kPortDump));
  lines.at(line - 1) = text;
  return joined(lines);
}

// The header and the first `rows` rows of the sample table.
std::string table_cut(std::size_t rows) {
  std::vector<std::string> lines = lines_of(file_text(kPortDump));
  lines.resize(rows + 1);
  return joined(lines);
}

TEST(RegisterDumpTest, TablesInEveryPrintedFormRead) {
  std::string sample = file_text(kPortDump);
  std::string upper = sample;
  for (char &c : upper) {
    // The cast is needed because toupper is undefined for negative values other than EOF, and char
    // may be signed. Both the hex digits and the column letters of the header change case.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string crlf;
  for (const std::string &line : lines_of(sample)) {
    crlf += line + "\r\n";
  }
  // Upper case, carriage returns and blank lines at the end must all give the same 256 bytes as
  // the sample.
  for (const std::string &text : {upper, crlf, sample + "\n\n"}) {
    EXPECT_TRUE(parse_isadump_table(text, "t") == table_of(kPortDump));
  }
}

TEST(RegisterDumpTest, BadDumpsAreRefusedNamingFileAndLine) {
  // This row has fifteen cells on purpose. A case appends its own sixteenth, which is register
  // 0x3f, or leaves it out to get a short row.
  std::string row_30 = "30: ff 00 ff 00 ff 00 ff 00 ff 00 ff 00 ff 00 00";
  // The sixteen cells of row 00 without their label, so that a case can put a wrong label in front
  // and have nothing else amiss in the line.
  std::string cells_00 = " 11 00 00 00 00 00 00 00 00 00 00 00 00 58 f4 84";
  std::string fifo = ::testing::TempDir() + "hwmsim-" + std::to_string(getpid()) + "-dump.fifo";
  // mkfifo fails if the path already exists, so the process id in the name matters. No process
  // opens the pipe for writing, and a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string window_file = temp_file("oversized.bin", std::string(kWindowBytes + 1, '\0'));
  std::string empty_file = temp_file("empty.bin", "");
  struct Case {
    const char *name;
    std::string table;  // a --port-dump file; empty: `args` only
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> kCases = {
      {"unreadable cell", table_with_line(5, row_30 + " XX"), {}, "line 5: register 0x3f is XX"},
      {"bad hex", table_with_line(5, row_30 + " 0g"), {}, "line 5: register 0x3f: \"0g\""},
      {"one digit", table_with_line(5, row_30 + " 0"), {}, "line 5: register 0x3f: \"0\""},
      {"short row", table_with_line(5, row_30), {}, "line 5: row \"30:\" has 15 cells"},
      {"long row", table_with_line(5, row_30 + " 00 00"), {}, "line 5: row \"30:\" has 17 cells"},
      {"rows out of order",
       table_with_line(5, "40:" + row_30.substr(3) + " 00"),
       {},
       "line 5: expected row \"30:\", found \"40:\""},
      {"no header", table_with_line(1, "00: 11"), {}, "line 1: expected the column header"},
      {"16-bit table",
       table_with_line(1, "     0    2    4    6    8    a    c    e"),
       {},
       "line 1: expected the column header"},
      {"header with a wrong column",
       table_with_line(1, "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  f  e"),
       {},
       "line 1: expected the column header"},
      {"header a column short",
       table_with_line(1, "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e"),
       {},
       "line 1: expected the column header"},
      {"label without its colon",
       table_with_line(2, "00" + cells_00),
       {},
       "line 2: expected row \"00:\", found \"00\""},
      {"label with another mark",
       table_with_line(2, "00;" + cells_00),
       {},
       "line 2: expected row \"00:\", found \"00;\""},
      {"label of one digit",
       table_with_line(2, "0:" + cells_00),
       {},
       "line 2: expected row \"00:\", found \"0:\""},
      {"label of three digits",
       table_with_line(2, "000:" + cells_00),
       {},
       "line 2: expected row \"00:\", found \"000:\""},
      {"NUL in a cell",
       table_with_line(5, row_30 + std::string(" 0\0", 3)),
       {},
       "line 5: register 0x3f: \"0\\x00\" is not two hex digits"},
      {"missing rows", table_cut(7), {}, "the table ends before row \"70:\" (line 9)"},
      {"text after the table", file_text(kPortDump) + "end\n", {}, "line 18: text after"},
      {"ldn twice",
       "",
       {"--sio-dump", "4=" + kLdn4Dump, "--sio-dump", "0x4=" + kLdn7Dump},
       "logical device 4 is given twice"},
      {"ldn out of range", "", {"--sio-dump", "256=" + kLdn4Dump}, "from 0 to 255"},
      {"no ldn", "", {"--sio-dump", kLdn4Dump}, "expected LDN=FILE"},
      {"globals disagree",
       "",
       {"--sio-dump", "4=" + kLdn4Dump, "--sio-dump",
        "5=" + temp_file("ldn5.txt",
                         [] {
                           std::string text = file_text(kLdn4Dump);
                           text.replace(text.find("20: 5a"), 6, "20: 5b");
                           return text;
                         }())},
       "line 4: global register 0x20 is 0x5b, but " + kLdn4Dump + " line 4 has 0x5a"},
      {"oversized window",
       "",
       {"--window-dump", hex(Board::kMmioWindow, 8) + "=" + window_file},
       window_file + ": larger than the 65536-byte window"},
      {"empty window",
       "",
       {"--window-dump", hex(Board::kPortWindow, 8) + "=" + empty_file},
       empty_file + ": empty"},
      {"not a window",
       "",
       {"--window-dump", "0xfc020000=" + kMmioWindowDump},
       "the windows are at"},
      {"window twice",
       "",
       {"--window-dump", hex(Board::kMmioWindow, 8) + "=" + kMmioWindowDump, "--window-dump",
        std::to_string(Board::kMmioWindow) + "=" + kMmioWindowDump},
       "window 0xfc000000 is given twice"},
      {"missing file",
       "",
       {"--port-dump", kDumps + "/absent.txt"},
       "cannot read register dump " + kDumps + "/absent.txt: "},
      // Refused by its type, not waited on: nothing ever writes to it.
      {"pipe as a table",
       "",
       {"--port-dump", fifo},
       "cannot read register dump " + fifo + ": it is a pipe"},
      {"pipe as a Super I/O table", "", {"--sio-dump", "4=" + fifo}, fifo + ": it is a pipe"},
      {"pipe as a window image",
       "",
       {"--window-dump", hex(Board::kMmioWindow, 8) + "=" + fifo},
       fifo + ": it is a pipe"},
      {"devices on the qemu base",
       "",
       {"--base", "qemu", "--sio-dump", "4=" + kLdn4Dump},
       "devices that the qemu base does not have"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"board"};
    std::string origin;
    // A case with a table gets it as a --port-dump file, ahead of its own arguments, and the path
    // is kept so that the error can be checked for naming that file.
    if (!c.table.empty()) {
      origin = temp_file("bad-table.txt", c.table);
      args.insert(args.end(), {"--port-dump", origin});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, kExitRefused);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The file name must be followed by a colon, as in the other messages. A case without a table
    // has no origin to look for, so its own message has to name the file where that matters.
    EXPECT_NE(run.err.find(origin + ": "), std::string::npos) << run.err;
  }
  // The pipe is made by this test directly, not through temp_file, so it is removed here.
  std::remove(fifo.c_str());
}

}  // namespace
}  // namespace hwmsim
