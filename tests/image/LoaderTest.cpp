// The loader on the built image and on damaged copies of it: what it refuses,
// how it relocates a copy, how it protects it, and how the link map is
// matched to the image.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ImageProvider.h"
#include "LinkMap.h"
#include "MappedImage.h"
#include "PeImage.h"

namespace {

using hwmsim::ImageError;
using hwmsim::PeImage;
using Bytes = std::vector<uint8_t>;

const std::string kImage = HWM_TEST_IMAGE;
// The same image in the TE form (tools/ffs/hwmte.py).
const std::string kTeImage = HWM_TEST_TE_IMAGE;
// The map's path is derived from the image's path, so the two files have to lie where map_beside
// expects them.
const std::string kMap = hwmsim::FirmwareImage::map_beside(HWM_TEST_IMAGE);

// The empty braces are the end-of-stream iterator, so reading runs to the end without asking for a
// size. That matters for /proc files, which report a size of zero. A file that cannot be opened
// yields an empty string, not an error.
std::string file_text(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

Bytes file_bytes(const std::string &path) {
  std::string text = file_text(path);
  return Bytes(text.begin(), text.end());
}

// Reads `size` bytes, at most 4, as a little-endian number on a little-endian host. The value
// starts at zero, so the upper half of a 2-byte field reads as zero, and memcpy allows any
// alignment. The caller keeps offset + size within the bytes.
uint32_t field(const Bytes &bytes, uint32_t offset, unsigned size) {
  uint32_t value = 0;
  std::memcpy(&value, &bytes[offset], size);
  return value;
}

// Stores the low `size` bytes of the value: 0x20B with size 2 becomes 0B 02, and the bytes after
// it stay as they were.
void set_field(Bytes &bytes, uint32_t offset, unsigned size, uint32_t value) {
  std::memcpy(&bytes[offset], &value, size);
}

// Offsets in the built image's headers.
struct Headers {
  uint32_t coff;
  uint32_t optional;
  uint32_t relocations;
  uint32_t first_section;
};

// Follows the PE32 headers by offset. The 24 bytes skipped are the 4-byte signature and the
// 20-byte COFF header. The data directories start 96 bytes into the optional header, 8 bytes each,
// and entry 5 is the base relocation table. The section table begins right after the optional
// header, whose length comes from the COFF header.
Headers headers(const Bytes &bytes) {
  uint32_t pe = field(bytes, 0x3C, 4);
  uint32_t optional = pe + 24;
  uint32_t optional_size = field(bytes, pe + 4 + 16, 2);
  // Section alignment equals file alignment: an RVA is its file offset.
  return {pe + 4, optional, field(bytes, optional + 96 + 5 * 8, 4), optional + optional_size};
}

// Only ImageError counts as a refusal; any other exception escapes and fails the test. The word
// "accepted" contains none of the expected messages, so an image that parses fails the check in
// expect_refusals.
std::string refusal(const Bytes &bytes) {
  try {
    PeImage::parse(bytes, "damaged.efi");
  } catch (const ImageError &error) {
    return error.what();
  }
  return "accepted";
}

// A way to damage an image, and what the refusal of the damaged image says.
struct Damage {
  const char *name;
  // Changes the bytes in place, and may also shorten or replace them entirely.
  std::function<void(Bytes &)> damage;
  // A part of the expected message, not the whole of it.
  const char *message;
};

// Each damage applied to `good` alone is refused with its message, naming the file.
void expect_refusals(const Bytes &good, const std::vector<Damage> &cases) {
  for (const Damage &c : cases) {
    // A fresh copy for each case keeps one damage from hiding behind another.
    Bytes damaged = good;
    c.damage(damaged);
    std::string message = refusal(damaged);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(message.rfind("damaged.efi: ", 0), 0u) << c.name << ": " << message;
  }
}

TEST(Loader, ReadsTheBuiltImage) {
  PeImage image = PeImage::read(kImage);
  EXPECT_EQ(image.image_base(), 0x400000u);
  std::vector<std::string> names;
  for (const hwmsim::PeSection &section : image.sections()) {
    names.push_back(section.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".rdata", ".data", ".reloc"}));
  // Without this an image with no fixups would pass the loop below unchecked.
  ASSERT_FALSE(image.fixups().empty());
  for (uint32_t rva : image.fixups()) {
    // An ASSERT, because the memcpy below would otherwise read past the end of the layout.
    ASSERT_LE(rva + 4, image.size_of_image());
    // Every relocated field of a PEIM holds an address inside the image.
    uint32_t value;
    std::memcpy(&value, &image.layout()[rva], 4);
    // The subtraction is unsigned, so one comparison checks both ends: 0x3FFFFF - 0x400000 wraps
    // to 0xFFFFFFFF and fails just as an address past the end does.
    EXPECT_LT(value - image.image_base(), image.size_of_image()) << "rva " << rva;
  }
}

TEST(Loader, RefusesDamagedImages) {
  const Bytes good = file_bytes(kImage);
  const Headers at = headers(good);
  // The lambdas hold `at` by reference, so it must outlive the call that runs them. Offsets 56 and
  // 16 in the optional header are SizeOfImage and the entry point. Directories 1 and 9 are imports
  // and TLS, and the 4 added to them selects the size field. Section headers take 40 bytes, so 2 *
  // 40 + 8 is the virtual size of the third, .data.
  const std::vector<Damage> cases = {
      {"cut inside the DOS header", [](Bytes &b) { b.resize(40); }, "truncated: the DOS header"},
      {"cut inside the headers", [&](Bytes &b) { b.resize(at.first_section + 20); },
       "truncated: the headers"},
      {"cut inside the code", [](Bytes &b) { b.resize(1000); }, "truncated: section .text"},
      {"an ELF file", [](Bytes &b) { b = file_bytes("/proc/self/exe"); }, "not a PE image"},
      {"a DOS program", [](Bytes &b) { set_field(b, field(b, 0x3C, 4), 4, 0); },
       "not a PE image: no PE signature"},
      {"an x64 machine", [&](Bytes &b) { set_field(b, at.coff, 2, 0x8664); },
       "a 64-bit image (machine 0x8664)"},
      {"a PE32+ optional header", [&](Bytes &b) { set_field(b, at.optional, 2, 0x20B); },
       "a 64-bit image (PE32+"},
      {"a relocation block past the image",
       [&](Bytes &b) { set_field(b, at.relocations, 4, field(b, at.optional + 56, 4)); },
       "lies outside the image"},
      {"a relocation in the image's last bytes",
       [&](Bytes &b) {
         // Moves the first relocation block to the page that holds the image's last two bytes.
         // With an image size of 0x5000, 0x4FFE gives page 0x4000.
         set_field(b, at.relocations, 4, (field(b, at.optional + 56, 4) - 2) & ~0xFFFu);
         // The block's first entry follows its 8-byte header: type 3, a 32-bit field, in the top
         // four bits and the page offset below. In the same example 0x3FFE targets 0x4FFE, so the
         // field runs two bytes past the image.
         set_field(b, at.relocations + 8, 2,
                   0x3000 | ((field(b, at.optional + 56, 4) - 2) & 0xFFF));
       },
       "relocation at rva"},
      {"a relocation of another type",
       [&](Bytes &b) { set_field(b, at.relocations + 8, 2, 0xA000); }, "relocation type 10"},
      {"relocations stripped",
       [&](Bytes &b) { set_field(b, at.coff + 18, 2, field(b, at.coff + 18, 2) | 1); },
       "no base relocations"},
      {"an import directory", [&](Bytes &b) { set_field(b, at.optional + 96 + 8 * 1 + 4, 4, 40); },
       "the image imports functions"},
      {"a TLS directory", [&](Bytes &b) { set_field(b, at.optional + 96 + 8 * 9 + 4, 4, 24); },
       "the image has a TLS directory"},
      {"an entry point in the headers", [&](Bytes &b) { set_field(b, at.optional + 16, 4, 0); },
       "the entry point at rva 0x00000000 lies in no executable section"},
      {"a section larger than the image",
       [&](Bytes &b) { set_field(b, at.first_section + 2 * 40 + 8, 4, 0x100000); },
       "section .data at rva"},
  };
  expect_refusals(good, cases);
}

// Offsets in the TE header.
constexpr uint32_t kTeMachine = 2;
constexpr uint32_t kTeStrippedSize = 6;
// The field is 8 bytes wide, so writing 1 at offset 4 within it puts the base at or above 4 GiB.
constexpr uint32_t kTeImageBase = 16;
constexpr uint32_t kTeRelocationsSize = 28;
// The section table follows directly, so the first section's address is at 40 + 12 and its file
// pointer at 40 + 20.
constexpr uint32_t kTeHeaderSize = 40;

TEST(Loader, LaysOutTheTeFormAsThePe32Image) {
  PeImage pe32 = PeImage::read(kImage);
  PeImage te = PeImage::read(kTeImage);
  EXPECT_EQ(te.image_base(), pe32.image_base());
  EXPECT_EQ(te.entry_rva(), pe32.entry_rva());
  EXPECT_EQ(te.fixups(), pe32.fixups());
  // Stops here on a mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(te.sections().size(), pe32.sections().size());
  for (std::size_t i = 0; i < te.sections().size(); i++) {
    const hwmsim::PeSection &a = pe32.sections()[i];
    const hwmsim::PeSection &b = te.sections()[i];
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.rva, a.rva);
    EXPECT_EQ(b.memory_size(), a.memory_size());
    EXPECT_EQ(b.characteristics, a.characteristics);
    EXPECT_TRUE(std::equal(pe32.layout().begin() + a.rva,
                           pe32.layout().begin() + a.rva + a.memory_size(),
                           te.layout().begin() + b.rva))
        << a.name;
  }
  // The TE header lies where the PE32 image's optional header ended.
  const Bytes file = file_bytes(kTeImage);
  // StrippedSize counts the bytes taken from the front of the PE32 file. The 40-byte TE header
  // stands in for their tail, so it is expected in the layout at StrippedSize - 40, and the
  // section table keeps its old RVA.
  uint32_t stripped = field(file, kTeStrippedSize, 2);
  EXPECT_EQ(stripped, headers(file_bytes(kImage)).first_section);
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + kTeHeaderSize,
                         te.layout().begin() + stripped - kTeHeaderSize));
}

TEST(Loader, RefusesDamagedTeImages) {
  const Bytes good = file_bytes(kTeImage);
  const uint32_t stripped = field(good, kTeStrippedSize, 2);
  const std::vector<Damage> cases = {
      {"cut inside the TE header", [](Bytes &b) { b.resize(30); }, "truncated: the TE header"},
      {"cut inside the section table", [](Bytes &b) { b.resize(kTeHeaderSize + 50); },
       "truncated: the section table"},
      {"cut inside the code", [](Bytes &b) { b.resize(1000); }, "truncated: section .text"},
      {"an x64 machine", [](Bytes &b) { set_field(b, kTeMachine, 2, 0x8664); },
       "a 64-bit image (machine 0x8664)"},
      {"an image base above 4 GiB", [](Bytes &b) { set_field(b, kTeImageBase + 4, 4, 1); },
       "ImageBase lies above 4 GiB"},
      {"StrippedSize below the TE header", [](Bytes &b) { set_field(b, kTeStrippedSize, 2, 8); },
       "smaller than the TE header"},
      {"a section's data inside the stripped headers",
       [&](Bytes &b) { set_field(b, kTeHeaderSize + 20, 4, stripped); },
       "inside the headers the TE image stripped"},
      {"no base relocations", [](Bytes &b) { set_field(b, kTeRelocationsSize, 4, 0); },
       "no base relocations"},
      {"a section past any plausible image",
       [](Bytes &b) { set_field(b, kTeHeaderSize + 12, 4, 0x7FFFFFFF); },
       "not a plausible image size"},
  };
  expect_refusals(good, cases);
}

TEST(Loader, RelocatesEachCopyByItsDistanceFromThePreferredBase) {
  PeImage image = PeImage::read(kImage);
  hwmsim::MappedImage first(image, {});
  // This copy is made with a single byte replaced at the entry point, while the first has no
  // patch.
  hwmsim::MappedImage second(image, {{image.entry_rva(), {0xCC}}});
  for (const hwmsim::MappedImage *copy : {&first, &second}) {
    // At the preferred base the distance would be zero, and a loader that relocated nothing would
    // pass.
    ASSERT_NE(copy->base(), image.image_base());
    const auto *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(copy->base()));
    Bytes expected = image.layout();
    for (uint32_t rva : image.fixups()) {
      // Arithmetic modulo 2^32 works for a copy above or below the preferred base. For example,
      // 0x401010 with a copy at 0x10000000 becomes 0x10001010.
      set_field(expected, rva, 4, field(expected, rva, 4) - image.image_base() + copy->base());
    }
    if (copy == &second) {
      expected[image.entry_rva()] = 0xCC;
    }
    // The whole image is compared, so a byte changed outside the fixups and the patch fails too.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes));
  }
  EXPECT_NE(first.base(), second.base());
}

// The protections of the mappings that hold a copy, from /proc/self/maps
// (the kernel may merge the last one with a neighbour).
std::vector<std::string> protections(const hwmsim::MappedImage &copy) {
  std::vector<std::string> found;
  std::istringstream maps(file_text("/proc/self/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    uint32_t begin = 0, end = 0;
    char mode[5] = {};
    // Both ranges are half-open: a mapping that starts exactly where the copy ends is not counted.
    // Lines that do not give all three fields are skipped.
    if (std::sscanf(line.c_str(), "%x-%x %4s", &begin, &end, mode) == 3 &&
        begin < copy.base() + copy.size() && end > copy.base()) {
      found.push_back(mode);
    }
  }
  return found;
}

TEST(Loader, ProtectsTheCopyAsItsSectionsAsk) {
  PeImage image = PeImage::read(kImage);
  hwmsim::MappedImage copy(image, {});
  std::vector<std::string> modes = protections(copy);
  ASSERT_FALSE(modes.empty());
  bool executable = false;
  bool writable = false;
  for (const std::string &mode : modes) {
    // A mode reads like "r-xp", with the write flag at index 1 and the execute flag at index 2.
    EXPECT_FALSE(mode[1] == 'w' && mode[2] == 'x') << "a page both writable and executable";
    executable = executable || mode[2] == 'x';
    writable = writable || mode[1] == 'w';
  }
  EXPECT_TRUE(executable);
  EXPECT_TRUE(writable);
}

TEST(Loader, TakesTheLinkMapOfThisImageOnly) {
  hwmsim::LinkMap map = hwmsim::LinkMap::read(kMap);
  EXPECT_EQ(map.preferred_base(), 0x400000u);
  EXPECT_EQ(map.rva("_HwmProviderEntryPoint"), PeImage::read(kImage).entry_rva());
  EXPECT_THROW(map.rva("?HwmUnsupportedHook@@", ""), ImageError);  // the hook and the family op

  std::string other = file_text(kMap);
  std::size_t entry = other.find("_HwmProviderEntryPoint");
  ASSERT_NE(entry, std::string::npos);
  // Overwrites the 16-digit address that follows the entry point's name with one of equal length.
  // The map stays well formed but puts the entry at RVA 0x10, which disagrees with the image.
  other.replace(other.find("00000000004", entry), 16, "0000000000400010");
  std::string path = testing::TempDir() + "other.map";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(path) << other;
  try {
    hwmsim::FirmwareImage::read(kImage, path);
    ADD_FAILURE() << "a map of another image was taken";
  } catch (const ImageError &error) {
    EXPECT_NE(std::string(error.what()).find("the map is not this image's"), std::string::npos)
        << error.what();
  }
  EXPECT_THROW(hwmsim::LinkMap::parse("not a map\n", "text"), ImageError);
}

// A map's lines are read as the linker writes them, and bounded: a line far
// longer than any the linker writes is refused by its number (it once ran a
// regular expression out of stack), and one at the bound is read.
TEST(Loader, ReadsMapLinesWithinTheirBound) {
  const std::string head = " Preferred load address is 0000000000400000\n Publics by Value\n";
  auto symbol_line = [](const std::string &name) {
    return " 0001:00000010       " + name + " 0000000000401010     HwmProvider.efi.lto.obj\n";
  };
  hwmsim::LinkMap map = hwmsim::LinkMap::parse(head + symbol_line("_Entry"), "text");
  EXPECT_EQ(map.rva("_Entry"), 0x1010u);
  std::string longest = symbol_line("_" + std::string(4000, 'x'));
  // Takes off the newline so that the padding brings the text itself to exactly 4096 characters;
  // the newline is added again when the map is parsed.
  longest.pop_back();
  longest.append(4096 - longest.size(), ' ');
  EXPECT_EQ(hwmsim::LinkMap::parse(head + longest + "\n", "text").rva("_" + std::string(4000, 'x')),
            0x1010u);
  // One character over the bound, a long line with no map structure, and a symbol line with an
  // overlong name.
  for (const std::string &line :
       {longest + " ", std::string(40000, 'x'), symbol_line("_" + std::string(40000, 'x'))}) {
    try {
      hwmsim::LinkMap::parse(head + symbol_line("_Entry") + line + "\n", "text");
      ADD_FAILURE() << "a line of " << line.size() << " characters was read";
    } catch (const ImageError &error) {
      EXPECT_STREQ(error.what(),
                   "text: line 4 is longer than 4096 characters: not an lld-link map");
    }
  }
  // Lines that are not the linker's are not symbols.
  for (const std::string &line : {std::string(" 001:00000010 _Bad 0000000000401010 obj\n"),
                                  std::string(" 0001:0000001 _Bad 0000000000401010 obj\n"),
                                  std::string(" 0001:00000010 _Bad 0401010 obj\n"),
                                  std::string(" 0001:00000010 _Bad 0000000000401010\n"),
                                  std::string(" 0001:000000g0 _Bad 0000000000401010 obj\n")}) {
    // Each line breaks the format in one place: a short section number, offset or address, a
    // missing object name, or a digit that is not hexadecimal. Parsing must still succeed, as an
    // exception here would fail the test; only the lookup of the name throws.
    hwmsim::LinkMap taken = hwmsim::LinkMap::parse(head + symbol_line("_Entry") + line, "text");
    EXPECT_THROW(taken.rva("_Bad"), ImageError) << line;
  }
}

}  // namespace
