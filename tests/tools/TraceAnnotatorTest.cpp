// The annotated trace: every access line kept with a meaning after it, runs
// of TSC reads folded into one wait line, and the device state followed from
// line to line.
#include <gtest/gtest.h>

#include "Catalogue.h"
#include "Profile.h"
#include "ToolRun.h"
#include "TraceAnnotator.h"

namespace hwmsim {
namespace {

// Checks that `annotated` is `trace` line for line, each followed by a
// meaning, with every run of two or more rdtsc lines as one wait line.
void expect_annotated(const std::vector<std::string> &trace,
                      const std::vector<std::string> &annotated) {
  // Two cursors move at different speeds: `in` counts raw trace lines and `out` annotated ones.
  // For a trace of rdtsc, rdtsc, in8 the first pass moves `in` by 2 and the second by 1, so `out`
  // ends at 2.
  std::size_t out = 0;
  // The increment of `out` sits in the loop header so that the `continue` of the wait branch gets
  // it too; each branch has to advance only `in`.
  for (std::size_t in = 0; in < trace.size(); out++) {
    // An ASSERT returns from this helper alone, before `annotated[out]` could index past the end;
    // the calling test goes on with its next step.
    ASSERT_LT(out, annotated.size());
    std::size_t reads = 0;
    // The bound is tested before the element is indexed. `rfind(prefix, 0) == 0` means "starts
    // with": searching back from position 0 can match nowhere else.
    while (in + reads < trace.size() && trace[in + reads].rfind("rdtsc ", 0) == 0) {
      reads++;
    }
    // A single read falls through to the ordinary check below, because a lone rdtsc keeps its own
    // line.
    if (reads >= 2) {
      // The count must cover the whole run, so a wait split over two lines fails here. The two
      // spaces at the end belong to the prefix: they are the least gap between an access and its
      // meaning.
      EXPECT_EQ(annotated[out].rfind("wait " + std::to_string(reads) + " x rdtsc  ", 0), 0u)
          << annotated[out];
      in += reads;
      continue;
    }
    const std::string &line = annotated[out];
    // This has to be an ASSERT: the `substr` below throws when the line is shorter than the trace
    // line it should begin with.
    ASSERT_EQ(line.rfind(trace[in] + "  ", 0), 0u) << line << " for " << trace[in];
    std::string meaning = line.substr(trace[in].size());
    // Finding nothing but spaces means that the access was kept but got padding instead of a
    // meaning.
    EXPECT_NE(meaning.find_first_not_of(' '), std::string::npos) << line;
    // The annotator says "unmapped memory" or "unmapped port" for an access outside the devices it
    // knows. The runs checked here must not contain one.
    EXPECT_EQ(meaning.find("unmapped"), std::string::npos) << line;
    in++;
  }
  // The loop stops when the trace is used up, so surplus annotated lines show only in this final
  // count.
  EXPECT_EQ(out, annotated.size());
}

// One annotator follows the whole session, because the meaning of an access can depend on a select
// or a key byte from an earlier step.
TEST(TraceAnnotatorTest, EveryStepOfADefaultBoardRunIsAnnotated) {
  Session session(default_profile());
  TraceAnnotator annotator;
  // A braced list is evaluated from left to right, so load runs before init. The pointers are used
  // only after all requests have run, so this relies on the session keeping its earlier steps in
  // place.
  std::vector<const SessionStep *> steps = {&session.load(), &session.init()};
  // The sensors are not filtered by readable or writable kind, so requests that a kind does not
  // serve are annotated as well. A step with an empty trace passes only if its annotation is empty
  // too.
  for (const CatalogueSensor &sensor : catalogue()) {
    steps.push_back(&session.read(sensor.id));
    steps.push_back(&session.write(sensor.id, 1, 0));
  }
  for (const SessionStep *step : steps) {
    // The helper's checks report the same source lines for every step; the scoped name tells which
    // step failed.
    SCOPED_TRACE(step->name);
    expect_annotated(trace_lines(step->result.trace), annotator.annotate(step->result.trace));
  }
}

TEST(TraceAnnotatorTest, PollsOfANeverReadyHandshakeEachGetTheirWait) {
  BoardProfile board = default_profile();
  // Without a poll count the handshake does not become ready, so init keeps polling until it gives
  // up. That makes its trace a long repetition of waits and polls.
  board.handshake.ready_after_polls = std::nullopt;
  Session session(board);
  session.load();
  const SessionStep &init = session.init();
  TraceAnnotator annotator;
  std::vector<std::string> annotated = annotator.annotate(init.result.trace);
  expect_annotated(trace_lines(init.result.trace), annotated);
  // Both counters are needed: a missing wait and a missing poll would each leave the other count
  // intact. That the lines stand in trace order is already settled by `expect_annotated`.
  unsigned waits = 0;
  unsigned not_ready = 0;
  for (const std::string &line : annotated) {
    // The wait text opens its line, so a prefix test fits. The handshake text below follows the
    // access and its padding, so it is searched for anywhere in the line.
    waits += line.rfind("wait 4 x rdtsc", 0) == 0 ? 1 : 0;
    not_ready += line.find("handshake 0x29: not ready") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(waits, 1200u);
  EXPECT_EQ(not_ready, 1200u);
}

TEST(TraceAnnotatorTest, MmioReadReadsAsItsHandshakeSuperIoAndRegisterSteps) {
  Session session(default_profile());
  TraceAnnotator annotator;
  // The returned lines are dropped on purpose. These two calls bring the annotator to the state
  // the devices are in when the read begins, and they must come in the order in which the session
  // runs.
  annotator.annotate(session.load().result.trace);
  annotator.annotate(session.init().result.trace);
  // The wait line can be checked by hand. Leaf 0x15 returns 2 and 0xbc (188) with no crystal
  // frequency, and 24 MHz x 188 / 2 gives 2256000000 Hz. From 0x10000 to 0x1c000 are 0xc000 =
  // 49152 ticks, which at that rate take 21.8 us. The comparison covers whole lines, so a change
  // of column width breaks it as surely as a change of wording.
  EXPECT_EQ(annotator.annotate(session.read(0).result.trace),
            (std::vector<std::string>{
                "out8 0x0b18 0x29            handshake: select 0x29 (window request)",
                "in8 0x0b19 0x02             handshake 0x29: ready",
                "out8 0x0b19 0x02            handshake 0x29: request the window",
                "cpuid 0x00000015 0x00000002 0x000000bc 0x00000000 0x00000000  CPUID 0x15: TSC "
                "2256000000 Hz",
                "wait 4 x rdtsc              TSC 0x10000 to 0x1c000: 49152 ticks, 21.8 us",
                "out8 0x0b18 0x29            handshake: select 0x29 (window request)",
                "in8 0x0b19 0x02             handshake 0x29: ready",
                "out8 0x002e 0x87            Super I/O: entry key 1/4",
                "out8 0x002e 0x01            Super I/O: entry key 2/4",
                "out8 0x002e 0x55            Super I/O: entry key 3/4",
                "out8 0x002e 0x55            Super I/O: entry key 4/4, configuration mode",
                "out8 0x002e 0x07            Super I/O: select 0x07 (logical device)",
                "out8 0x002f 0x04            Super I/O: logical device 4",
                "out8 0x002e 0xf3            Super I/O: select ldn 4 0xf3",
                "in8 0x002f 0x00             Super I/O: read ldn 4 0xf3",
                "out8 0x002e 0xf3            Super I/O: select ldn 4 0xf3",
                "out8 0x002f 0x00            Super I/O: write ldn 4 0xf3, window bit clear: held",
                "out8 0x002e 0x02            Super I/O: select 0x02 (configuration control)",
                "out8 0x002f 0x02            Super I/O: leave configuration mode",
                "rd8 0xfc000020 0x64         mmio monitor: read 0x020 (in0)",
                "rd8 0xfc00022d 0x91         mmio monitor: read 0x22d (in0-in3 low bits)",
                "out8 0x002e 0x87            Super I/O: entry key 1/4",
                "out8 0x002e 0x01            Super I/O: entry key 2/4",
                "out8 0x002e 0x55            Super I/O: entry key 3/4",
                "out8 0x002e 0x55            Super I/O: entry key 4/4, configuration mode",
                "out8 0x002e 0x07            Super I/O: select 0x07 (logical device)",
                "out8 0x002f 0x04            Super I/O: logical device 4",
                "out8 0x002e 0xf3            Super I/O: select ldn 4 0xf3",
                "in8 0x002f 0x00             Super I/O: read ldn 4 0xf3",
                "out8 0x002e 0xf3            Super I/O: select ldn 4 0xf3",
                "out8 0x002f 0x02            Super I/O: write ldn 4 0xf3, window bit set: released",
                "out8 0x0b18 0x29            handshake: select 0x29 (window request)",
                "in8 0x0b19 0x02             handshake 0x29: ready",
                "out8 0x0b19 0x03            handshake 0x29: release the window",
                "out8 0x002e 0x02            Super I/O: select 0x02 (configuration control)",
                "out8 0x002f 0x02            Super I/O: leave configuration mode",
            }));
}

// `line` is the access as the trace prints it and `meaning` the text after the padding. Keeping
// them apart lets the test ignore how wide the padding is.
struct LineCase {
  Access access;
  std::string line;
  std::string meaning;
};

// `where` holds a port number or a memory address, and `width` is in bytes, with 0 for rdtsc and
// cpuid, which touch no location. Fields not set here keep their defaults.
Access Record(AccessKind kind, int width, uint32_t where, uint64_t value) {
  Access access;
  access.kind = kind;
  access.width = static_cast<uint8_t>(width);
  access.where = where;
  access.value = value;
  return access;
}
Access In(uint16_t port, uint8_t value) { return Record(AccessKind::port_in, 1, port, value); }
Access Out(uint16_t port, uint8_t value) { return Record(AccessKind::port_out, 1, port, value); }
Access Load(int width, uint32_t address, uint32_t value) {
  return Record(AccessKind::load, width, address, value);
}
Access Store(int width, uint32_t address, uint32_t value) {
  return Record(AccessKind::store, width, address, value);
}
Access Tsc(uint64_t value) { return Record(AccessKind::rdtsc, 0, 0, value); }

// Records in order through one annotator: the Super I/O key restarting on a
// repeated 0x87, registers of another logical device, writes outside
// configuration mode, a lone TSC read, shared fan-control registers.
TEST(TraceAnnotatorTest, DeviceStateCarriesFromLineToLine) {
  // The rows form one sequence and cannot be reordered. The 0x42 throws away a key already at 2/4,
  // so the next 0x87 counts as 1/4 again. Once logical device 7 is chosen, 0xf3 is named under ldn
  // 7, and writing it says nothing of a window bit, as it would for ldn 4; register 0x25 carries
  // no device number at all. After the key mode is left, the data port is "outside" again, as in
  // the first row.
  const LineCase cases[] = {
      {Out(0x002f, 0x01), "out8 0x002f 0x01", "Super I/O: data port outside configuration mode"},
      {Out(0x002e, 0x87), "out8 0x002e 0x87", "Super I/O: entry key 1/4"},
      {Out(0x002e, 0x87), "out8 0x002e 0x87", "Super I/O: entry key 1/4"},
      {Out(0x002e, 0x01), "out8 0x002e 0x01", "Super I/O: entry key 2/4"},
      {Out(0x002e, 0x42), "out8 0x002e 0x42", "Super I/O: not an entry key byte"},
      {Out(0x002e, 0x87), "out8 0x002e 0x87", "Super I/O: entry key 1/4"},
      {Out(0x002e, 0x01), "out8 0x002e 0x01", "Super I/O: entry key 2/4"},
      {Out(0x002e, 0x55), "out8 0x002e 0x55", "Super I/O: entry key 3/4"},
      {Out(0x002e, 0x55), "out8 0x002e 0x55", "Super I/O: entry key 4/4, configuration mode"},
      {Out(0x002e, 0x07), "out8 0x002e 0x07", "Super I/O: select 0x07 (logical device)"},
      {Out(0x002f, 0x07), "out8 0x002f 0x07", "Super I/O: logical device 7"},
      {Out(0x002e, 0xf3), "out8 0x002e 0xf3", "Super I/O: select ldn 7 0xf3"},
      {Out(0x002f, 0x00), "out8 0x002f 0x00", "Super I/O: write ldn 7 0xf3"},
      {Out(0x002e, 0x25), "out8 0x002e 0x25", "Super I/O: select 0x25"},
      {In(0x002f, 0x00), "in8 0x002f 0x00", "Super I/O: read 0x25"},
      {Out(0x002e, 0x02), "out8 0x002e 0x02", "Super I/O: select 0x02 (configuration control)"},
      {Out(0x002f, 0x02), "out8 0x002f 0x02", "Super I/O: leave configuration mode"},
      {In(0x002f, 0xff), "in8 0x002f 0xff", "Super I/O: data port outside configuration mode"},
      {Out(0x0b18, 0x30), "out8 0x0b18 0x30", "handshake: select 0x30"},
      {In(0x0b19, 0x00), "in8 0x0b19 0x00", "handshake: read 0x30"},
      {Tsc(0x0000000000000010), "rdtsc 0x0000000000000010", "TSC read"},
      {Load(1, 0xfc00031d, 0x8a), "rd8 0xfc00031d 0x8a",
       "mmio monitor: read 0x31d (fanctl9-10 word low/flag)"},
      {Store(1, 0xfc00031c, 0x3e), "wr8 0xfc00031c 0x3e",
       "mmio monitor: write 0x31c (fanctl9-14 gate)"},
      {Load(1, 0xfc000015, 0xc8), "rd8 0xfc000015 0xc8",
       "mmio monitor: read 0x015 (fanctl0 gate/b7)"},
      {Load(2, 0xfc010959, 0x0abc), "rd16 0xfc010959 0x0abc",
       "port window: read 0x0959 (fanctl8 word/flag)"},
      {Load(4, 0xfc010c10, 0x073a0834), "rd32 0xfc010c10 0x073a0834",
       "port window: read 0x0c10 (fan3 speed)"},
      {Load(1, 0xfe000000, 0xff), "rd8 0xfe000000 0xff", "unmapped memory"},
      {In(0x0080, 0xff), "in8 0x0080 0xff", "unmapped port"},
  };
  // The annotator lives outside the loop: a new one for each case would forget the key bytes and
  // the selected register.
  TraceAnnotator annotator;
  for (const LineCase &c : cases) {
    // Each access gets a trace of its own, so state can reach the next case only through the
    // annotator, not through neighbouring records.
    Trace trace;
    trace.append(c.access);
    std::vector<std::string> annotated = annotator.annotate(trace);
    // The checks below index element 0, so the test has to stop if the count is wrong.
    ASSERT_EQ(annotated.size(), 1u);
    ASSERT_EQ(annotated[0].rfind(c.line + "  ", 0), 0u) << annotated[0];
    std::string meaning = annotated[0].substr(c.line.size());
    EXPECT_EQ(meaning.substr(meaning.find_first_not_of(' ')), c.meaning) << c.line;
  }
}

// The name each monitor register gets, written out from the monitors'
// register maps: the first and last channel of each table, the registers
// that break a table's pattern (input 7, the memory-mapped fans 3 to 5 with
// the low byte below the high one), and input 7's limit pair that only the
// init tables write.
TEST(TraceAnnotatorTest, MonitorRegistersAreNamedByTheirChannel) {
  // Register numbers are offsets from the window's base: 0xfc00022e less 0xfc000000 is 0x22e of
  // the mmio monitor, and 0xfc010c14 less 0xfc010000 is 0x0c14 of the port window. Select 0x27 is
  // expected without a name, since input 6 is at 0x26 and input 7 at 0x28. Most values are 0
  // because the name rests on the address.
  const std::pair<Access, std::string> cases[] = {
      {Out(0x0b15, 0x02), "port monitor: select 0x02 (status)"},
      {Out(0x0b15, 0x26), "port monitor: select 0x26 (in6)"},
      {Out(0x0b15, 0x27), "port monitor: select 0x27"},
      {Out(0x0b15, 0x28), "port monitor: select 0x28 (in7)"},
      {Out(0x0b15, 0x2b), "port monitor: select 0x2b (temp2)"},
      {Out(0x0b15, 0x18), "port monitor: select 0x18 (fan0 count high)"},
      {Out(0x0b15, 0x0f), "port monitor: select 0x0f (fan2 count low)"},
      {Out(0x0b15, 0x30), "port monitor: select 0x30 (in0 high limit)"},
      {Out(0x0b15, 0x3f), "port monitor: select 0x3f (in7 low limit)"},
      {Out(0x0b15, 0x45), "port monitor: select 0x45 (tempset2 second)"},
      {Out(0x0b15, 0x10), "port monitor: select 0x10 (fanset0 first)"},
      {Out(0x0b15, 0x1d), "port monitor: select 0x1d (fanset2 second)"},
      {Load(2, 0xfc010c14, 0x0834), "port window: read 0x0c14 (fan5 speed)"},
      {Load(1, 0xfc000002, 0), "mmio monitor: read 0x002 (status)"},
      {Load(1, 0xfc000028, 0), "mmio monitor: read 0x028 (in7)"},
      {Load(1, 0xfc00022e, 0), "mmio monitor: read 0x22e (in4-in7 low bits)"},
      {Load(1, 0xfc00002e, 0), "mmio monitor: read 0x02e (temp5)"},
      {Load(1, 0xfc00000d, 0), "mmio monitor: read 0x00d (fan0 count low)"},
      {Load(1, 0xfc000081, 0), "mmio monitor: read 0x081 (fan3 count high)"},
      {Load(1, 0xfc000080, 0), "mmio monitor: read 0x080 (fan3 count low)"},
      {Load(1, 0xfc00004c, 0), "mmio monitor: read 0x04c (fan5 count low)"},
      {Load(1, 0xfc00003e, 0), "mmio monitor: read 0x03e (in7 high limit)"},
      {Store(1, 0xfc000040, 0), "mmio monitor: write 0x040 (tempset0 first)"},
      {Store(1, 0xfc0000b4, 0), "mmio monitor: write 0x0b4 (tempset3 first)"},
      {Store(1, 0xfc0000b9, 0), "mmio monitor: write 0x0b9 (tempset5 second)"},
      {Store(1, 0xfc00001b, 0), "mmio monitor: write 0x01b (fanset0 second)"},
      {Store(1, 0xfc00004e, 0), "mmio monitor: write 0x04e (fanset5 first)"},
      {Store(1, 0xfc00000b, 0), "mmio monitor: write 0x00b (tempset4-5 enables)"},
      {Store(1, 0xfc00000c, 0), "mmio monitor: write 0x00c (tempset0-3 enables)"},
  };
  TraceAnnotator annotator;
  // The trace stays empty: the accesses are passed directly and not appended, and port and memory
  // accesses must get their names without it.
  Trace trace;
  for (const auto &[access, meaning] : cases) {
    // `record_meaning` returns the bare text without access or padding, so plain equality is
    // enough. EXPECT lets the remaining registers be checked after a mismatch.
    EXPECT_EQ(annotator.record_meaning(trace, access), meaning) << trace_line(trace, access);
  }
}

// Only leaf 0x15 sets the clock of the waits; a leaf without a ratio leaves
// them without a time.
TEST(TraceAnnotatorTest, CpuidLeavesAreToldApart) {
  Trace trace;
  // The default detail gives leaf 0x15 no ratio to work with. Both records get the same empty
  // detail, so only the leaf number can make their meanings differ.
  trace.append(Record(AccessKind::cpuid, 0, 0x15, 0), AccessDetail{});
  trace.append(Record(AccessKind::cpuid, 0, 0x16, 0), AccessDetail{});
  TraceAnnotator annotator;
  // The accesses are taken from the trace itself, because the details of a cpuid record are stored
  // there and not in the access.
  EXPECT_EQ(annotator.record_meaning(trace, trace.accesses[0]),
            "CPUID 0x15: no TSC ratio, waits end at once");
  EXPECT_EQ(annotator.record_meaning(trace, trace.accesses[1]), "CPUID leaf 0x16");
}

}  // namespace
}  // namespace hwmsim
