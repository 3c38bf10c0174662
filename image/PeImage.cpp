// Checking a PE32 or TE image file and laying it out as it lies in memory.
#include "PeImage.h"

#include <algorithm>
#include <cstring>

#include "Format.h"
#include "InputFile.h"
#include "Json.h"

namespace hwmsim {

namespace {

// Turns the bytes of a PE32 or TE file into a PeImage, or throws an ImageError at the first check
// that fails. parse tells the formats apart by their first two bytes and reduces either to one
// Headers record, so the later steps treat both alike but for a few te cases. The order is fixed:
// the headers size a zeroed layout, the sections are copied into it, and then the relocations are
// read from that layout, not from the file. Reader checks file offsets against the file's end,
// while RVAs are checked against the image size.
constexpr uint16_t kDosMagic = 0x5A4D;  // "MZ"
constexpr uint16_t kTeMagic = 0x5A56;   // "VZ"
// The TE header: Signature, Machine, NumberOfSections (1 byte), Subsystem (1 byte),
// StrippedSize, AddressOfEntryPoint, BaseOfCode, ImageBase (8 bytes), then the base relocation
// and debug directories.
constexpr uint32_t kTeHeaderSize = 40;
constexpr uint32_t kTeMachine = 2;
constexpr uint32_t kTeSectionCount = 4;
constexpr uint32_t kTeStrippedSize = 6;
constexpr uint32_t kTeEntryPoint = 8;
constexpr uint32_t kTeImageBase = 16;
constexpr uint32_t kTeRelocations = 24;
constexpr uint32_t kDosNewHeaderOffset = 0x3C;
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint16_t kRelocsStripped = 0x0001;
constexpr uint16_t kPe32Magic = 0x010B;
constexpr uint16_t kPe32PlusMagic = 0x020B;
constexpr uint32_t kPe32DirectoriesOffset = 96;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kImportDirectory = 1;
constexpr uint32_t kBaseRelocationDirectory = 5;
constexpr uint32_t kTlsDirectory = 9;
constexpr unsigned kRelocationAbsolute = 0;
constexpr unsigned kRelocationHighLow = 3;
// Far more than a PEIM needs; keeps a malformed header from mapping gigabytes.
constexpr uint32_t kMaxImageSize = 16u << 20;
// The granule of the copy's protections.
constexpr uint32_t kPageSize = 4096;

// Little-endian fields of the file, each checked against its end.
class Reader {
 public:
  Reader(const std::vector<uint8_t> &bytes, const std::string &origin)
      : bytes_(bytes), origin_(origin) {}

  // Both operands are 64 bits wide, so a 32-bit offset taken from the file cannot wrap: 0xFFFFFFFF
  // + 4 stays 0x100000003 and fails the comparison.
  bool holds(uint64_t offset, uint64_t size) const { return offset + size <= bytes_.size(); }

  void require(uint64_t offset, uint64_t size, const char *what) const {
    if (!holds(offset, size)) {
      throw ImageError(origin_ + ": truncated: the " + what + " at offset " + hex(offset, 8) +
                       " lies past the end of the file (" + std::to_string(bytes_.size()) +
                       " bytes)");
    }
  }

  // Assembles the value byte by byte, so neither alignment nor the host's byte order matters: the
  // bytes 4C 01 give 0x014C. The size must be at most 4, the width of the result.
  uint32_t field(uint64_t offset, unsigned size, const char *what) const {
    require(offset, size, what);
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) {
      value |= uint32_t{bytes_[offset + i]} << (8 * i);
    }
    return value;
  }

 private:
  // Both members are references, so the file and the origin string must outlive the Reader; parse
  // keeps them for its whole run.
  const std::vector<uint8_t> &bytes_;
  const std::string &origin_;
};

// The counterpart of Reader::field for the laid-out image, without a bounds check: the caller must
// have shown that rva + size lies inside the layout, as read_fixups does for the whole relocation
// table.
uint32_t layout_field(const std::vector<uint8_t> &layout, uint32_t rva, unsigned size) {
  uint32_t value = 0;
  for (unsigned i = 0; i < size; i++) {
    value |= uint32_t{layout[rva + i]} << (8 * i);
  }
  return value;
}

// Sections must not overlap, and no page may be both writable and
// executable: the copy is protected page by page, and a page gets what every
// section on it needs.
void check_section_layout(const std::vector<PeSection> &sections, const std::string &origin) {
  for (const PeSection &section : sections) {
    if (section.writable() && section.executable()) {
      throw ImageError(origin + ": section " + section.name + " (Characteristics " +
                       hex(section.characteristics, 8) + ") is both writable and executable");
    }
  }
  for (std::size_t i = 0; i < sections.size(); i++) {
    for (std::size_t j = i + 1; j < sections.size(); j++) {
      const PeSection &a = sections[i];
      const PeSection &b = sections[j];
      // An empty section has no bytes to overlap and no last byte for the page test below.
      if (a.memory_size() == 0 || b.memory_size() == 0) {
        continue;
      }
      uint64_t a_end = uint64_t{a.rva} + a.memory_size();
      uint64_t b_end = uint64_t{b.rva} + b.memory_size();
      if (a.rva < b_end && b.rva < a_end) {
        throw ImageError(origin + ": sections " + a.name + " and " + b.name + " overlap at rva " +
                         hex(std::max(a.rva, b.rva), 8));
      }
      // The ends are exclusive, hence the - 1: a section ending at 0x2000 has its last byte on
      // page 1, not on page 2. Sections at 0x1000..0x1240 and 0x1240..0x1300 do not overlap, yet
      // both lie on page 1 and so must not mix write and execute.
      bool share_page = a.rva / kPageSize <= (b_end - 1) / kPageSize &&
                        b.rva / kPageSize <= (a_end - 1) / kPageSize;
      if (share_page && ((a.writable() && b.executable()) || (a.executable() && b.writable()))) {
        throw ImageError(origin + ": sections " + a.name + " and " + b.name +
                         " share a page, which would be both writable and executable");
      }
    }
  }
}

std::string section_name(const std::vector<uint8_t> &file, uint32_t offset) {
  const char *name = reinterpret_cast<const char *>(&file[offset]);
  // The name field is 8 bytes padded with NULs, and a name that fills it has no terminator, so the
  // length is bounded. The caller has already checked that the section table lies inside the file.
  return std::string(name, strnlen(name, 8));
}

ImageError refusal(const std::string &origin, const std::string &why) {
  return ImageError(origin + ": " + why);
}

// The header fields the runner uses, each checked as it is read.
struct Headers {
  // Stays 0 for a TE image, so the stripped-relocations flag can only refuse a PE32 image.
  uint32_t file_flags = 0;
  uint32_t section_count = 0;
  uint64_t optional = 0;  // the optional header's offset in the file
  uint32_t optional_size = 0;
  uint32_t entry_rva = 0;
  uint32_t image_base = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;  // where the headers end in the image
  // The count the header claims; data_directory also limits it by the header's real size.
  uint32_t directory_count = 0;
  uint64_t section_table = 0;  // the section table's offset in the file
  // A TE image starts with its headers at header_rva in the image, and a section's data lies
  // raw_adjust bytes before the PointerToRawData its header gives (that of the PE32 image it
  // was made from). A PE32 image has neither.
  bool te = false;
  uint32_t header_rva = 0;
  uint32_t raw_adjust = 0;
  // The RVA and size of the base relocations; set for a TE image only.
  std::pair<uint32_t, uint32_t> te_relocations;
};

// The COFF header's offset, behind the DOS header and the PE signature.
uint64_t find_coff_header(const Reader &in, const std::string &origin) {
  // Asking holds first gives a file of fewer than two bytes the "not a PE image" refusal instead
  // of a truncation message.
  if (!in.holds(0, 2) || in.field(0, 2, "DOS header") != kDosMagic) {
    throw refusal(origin, "not a PE image: no MZ header (nor the VZ of a TE image)");
  }
  uint32_t pe = in.field(kDosNewHeaderOffset, 4, "DOS header");
  if (in.field(pe, 4, "PE signature") != kPeSignature) {
    throw refusal(origin, "not a PE image: no PE signature at offset " + hex(pe, 8));
  }
  return uint64_t{pe} + 4;
}

void check_machine(uint16_t machine, const std::string &origin) {
  if (machine == kMachineAmd64 || machine == kMachineArm64) {
    throw refusal(origin, "a 64-bit image (machine " + hex(machine, 4) +
                              "): only IA32 images (machine 0x014c) run here");
  }
  if (machine != kMachineI386) {
    throw refusal(origin, "machine " + hex(machine, 4) + " is not IA32 (0x014c)");
  }
}

// The COFF header of an IA32 image and a PE32 optional header.
Headers read_headers(const Reader &in, std::size_t file_size, const std::string &origin) {
  uint64_t coff = find_coff_header(in, origin);
  check_machine(static_cast<uint16_t>(in.field(coff, 2, "COFF header")), origin);
  Headers headers;
  headers.section_count = in.field(coff + 2, 2, "COFF header");
  headers.optional_size = in.field(coff + 16, 2, "COFF header");
  headers.file_flags = in.field(coff + 18, 2, "COFF header");
  headers.optional = coff + kCoffHeaderSize;
  uint64_t optional = headers.optional;
  uint16_t magic = static_cast<uint16_t>(in.field(optional, 2, "optional header"));
  if (magic == kPe32PlusMagic) {
    throw refusal(origin, "a 64-bit image (PE32+ optional header): only PE32 images run here");
  }
  if (magic != kPe32Magic) {
    throw refusal(origin, "not a PE32 image: optional header magic " + hex(magic, 4));
  }
  // The fixed fields read below end at byte 96, where the data directories begin, so a shorter
  // header would have them read from whatever follows it.
  if (headers.optional_size < kPe32DirectoriesOffset) {
    throw refusal(origin, "the optional header is " + std::to_string(headers.optional_size) +
                              " bytes, too short for PE32");
  }
  in.require(optional, headers.optional_size, "optional header");

  headers.entry_rva = in.field(optional + 16, 4, "optional header");
  headers.image_base = in.field(optional + 28, 4, "optional header");
  headers.size_of_image = in.field(optional + 56, 4, "optional header");
  headers.size_of_headers = in.field(optional + 60, 4, "optional header");
  headers.directory_count = in.field(optional + 92, 4, "optional header");
  // This size is allocated for the layout, so it is bounded before anything is built from it.
  if (headers.size_of_image == 0 || headers.size_of_image > kMaxImageSize) {
    throw refusal(
        origin, "SizeOfImage " + hex(headers.size_of_image, 8) + " is not a plausible image size");
  }
  // parse copies this many bytes from the file into the layout, so they have to fit both.
  if (headers.size_of_headers > headers.size_of_image || !in.holds(0, headers.size_of_headers)) {
    throw refusal(origin, "truncated: the headers (" + std::to_string(headers.size_of_headers) +
                              " bytes) do not fit the file (" + std::to_string(file_size) +
                              " bytes) and the image");
  }
  // The table starts where the header's own size field says the optional header ends, which need
  // not be the size of a full PE32 header.
  headers.section_table = optional + headers.optional_size;
  return headers;
}

// The TE header of an IA32 image. It has no SizeOfImage: the image ends where its last section
// does. Its headers lie in the image where the PE32 image's section table did, StrippedSize
// bytes from the start, behind the TE header itself.
Headers read_te_headers(const Reader &in, const std::string &origin) {
  in.require(0, kTeHeaderSize, "TE header");
  check_machine(static_cast<uint16_t>(in.field(kTeMachine, 2, "TE header")), origin);
  Headers headers;
  headers.te = true;
  headers.section_count = in.field(kTeSectionCount, 1, "TE header");
  uint32_t stripped = in.field(kTeStrippedSize, 2, "TE header");
  headers.entry_rva = in.field(kTeEntryPoint, 4, "TE header");
  // The field is 64 bits wide but Headers keeps 32, so the upper half must be zero for nothing to
  // be lost.
  if (in.field(kTeImageBase + 4, 4, "TE header") != 0) {
    throw refusal(origin, "the TE header's ImageBase lies above 4 GiB");
  }
  headers.image_base = in.field(kTeImageBase, 4, "TE header");
  headers.te_relocations = {in.field(kTeRelocations, 4, "TE header"),
                            in.field(kTeRelocations + 4, 4, "TE header")};
  // The subtractions below would wrap for a smaller value.
  if (stripped < kTeHeaderSize) {
    throw refusal(origin, "StrippedSize " + hex(stripped, 4) + " is smaller than the TE header");
  }
  headers.section_table = kTeHeaderSize;
  // With StrippedSize 440, the 40-byte TE header goes to RVA 400 and the section table behind it
  // to RVA 440. With three sections the headers then end at 440 + 120 = 560.
  headers.header_rva = stripped - kTeHeaderSize;
  // File offsets shift by the same distance: with StrippedSize 440, a PointerToRawData of 1024
  // means byte 624 of the TE file.
  headers.raw_adjust = stripped - kTeHeaderSize;
  uint64_t table_size = uint64_t{headers.section_count} * kSectionHeaderSize;
  in.require(kTeHeaderSize, table_size, "section table");
  headers.size_of_headers = static_cast<uint32_t>(stripped + table_size);
  // Starting from the end of the headers makes the image large enough to hold them whatever the
  // sections say.
  uint64_t end = headers.size_of_headers;
  for (uint32_t index = 0; index < headers.section_count; index++) {
    uint64_t header = kTeHeaderSize + uint64_t{index} * kSectionHeaderSize;
    uint32_t virtual_size = in.field(header + 8, 4, "section table");
    uint32_t raw_size = in.field(header + 16, 4, "section table");
    // A VirtualSize of 0 falls back to the raw size. The sum is 64 bits wide, so a section near 4
    // GiB exceeds the limit below instead of wrapping to a small end.
    uint64_t section_end = uint64_t{in.field(header + 12, 4, "section table")} +
                           (virtual_size ? virtual_size : raw_size);
    end = std::max(end, section_end);
  }
  if (end > kMaxImageSize) {
    throw refusal(
        origin, "the sections end at rva " + hex(end, 8) + ", which is not a plausible image size");
  }
  headers.size_of_image = static_cast<uint32_t>(end);
  return headers;
}

// Data directory `index` as {rva, size}; {0, 0} when the header has none.
std::pair<uint32_t, uint32_t> data_directory(const Reader &in, const Headers &headers,
                                             uint32_t index) {
  if (headers.te) {
    // A TE header holds the base relocation and debug directories only.
    return index == kBaseRelocationDirectory ? headers.te_relocations
                                             : std::pair<uint32_t, uint32_t>{0, 0};
  }
  // A directory counts as present only if the header both claims it and has room for it: an
  // optional header of 224 bytes has room for (224 - 96) / 8 = 16, however many it claims.
  uint32_t directories_in_header = (headers.optional_size - kPe32DirectoriesOffset) / 8;
  if (index >= headers.directory_count || index >= directories_in_header) {
    return {0, 0};
  }
  uint64_t entry = headers.optional + kPe32DirectoriesOffset + 8 * index;
  return {in.field(entry, 4, "data directory"), in.field(entry + 4, 4, "data directory")};
}

// The section table, each section's data copied to its place in `layout`
// (which holds the headers already).
std::vector<PeSection> read_sections(const Reader &in, const std::vector<uint8_t> &file,
                                     const Headers &headers, std::vector<uint8_t> &layout,
                                     const std::string &origin) {
  uint64_t table = headers.section_table;
  uint64_t table_size = uint64_t{headers.section_count} * kSectionHeaderSize;
  in.require(table, table_size, "section table");
  // In a TE image the two sides are equal by the way size_of_headers was computed, so only a PE32
  // image can fail here.
  if (headers.header_rva + table + table_size > headers.size_of_headers) {
    throw refusal(origin, "the section table lies outside the headers");
  }
  std::vector<PeSection> sections;
  for (uint32_t index = 0; index < headers.section_count; index++) {
    uint64_t header = table + uint64_t{index} * kSectionHeaderSize;
    PeSection section;
    section.name = section_name(file, static_cast<uint32_t>(header));
    section.virtual_size = in.field(header + 8, 4, "section table");
    section.rva = in.field(header + 12, 4, "section table");
    section.raw_size = in.field(header + 16, 4, "section table");
    uint32_t raw_pointer = in.field(header + 20, 4, "section table");
    section.characteristics = in.field(header + 36, 4, "section table");
    // File data beyond the memory size is padding and is left out; memory beyond the file data
    // keeps the layout's zeros. With raw size 0x200, a memory size of 0x1A0 copies 0x1A0 bytes,
    // and one of 0x1000 copies 0x200 and leaves 0xE00 zero.
    uint32_t copied = std::min(section.raw_size, section.memory_size());
    // Where data is copied, this keeps the subtraction below from wrapping and the data clear of
    // the headers. With StrippedSize 440 and three sections, the lowest pointer accepted is 400 +
    // 40 + 120 = 560, which is byte 160 of the file, right behind the table.
    if (headers.te && copied != 0 && raw_pointer < headers.raw_adjust + table + table_size) {
      throw refusal(origin, "section " + section.name + " has its data at " + hex(raw_pointer, 8) +
                                ", inside the headers the TE image stripped");
    }
    section.raw_offset = raw_pointer - headers.raw_adjust;
    if (!in.holds(section.raw_offset, copied)) {
      throw refusal(origin, "truncated: section " + section.name + " has its data at " +
                                hex(section.raw_offset, 8) + ".." +
                                hex(uint64_t{section.raw_offset} + copied, 8) +
                                ", past the end of the file (" + std::to_string(file.size()) +
                                " bytes)");
    }
    // The copy below writes into the layout without a check of its own. A section starting inside
    // the headers would overwrite them, and one ending past the image size would write beyond the
    // buffer.
    if (section.rva < headers.size_of_headers ||
        uint64_t{section.rva} + section.memory_size() > headers.size_of_image) {
      throw refusal(origin, "section " + section.name + " at rva " + hex(section.rva, 8) + ".." +
                                hex(uint64_t{section.rva} + section.memory_size(), 8) +
                                " lies outside the image (headers " +
                                hex(headers.size_of_headers, 8) + ", SizeOfImage " +
                                hex(headers.size_of_image, 8) + ")");
    }
    std::copy_n(file.begin() + section.raw_offset, copied, layout.begin() + section.rva);
    sections.push_back(section);
  }
  return sections;
}

// A PEIM's entry point lies in code, and it runs without imports or TLS.
void check_entry_and_directories(const Reader &in, const Headers &headers,
                                 const std::vector<PeSection> &sections,
                                 const std::string &origin) {
  bool entry_in_code = std::any_of(sections.begin(), sections.end(), [&](const PeSection &section) {
    // The first comparison guards the subtraction, which would wrap for an entry point below the
    // section.
    return section.executable() && headers.entry_rva >= section.rva &&
           headers.entry_rva - section.rva < section.memory_size();
  });
  if (!entry_in_code) {
    throw refusal(origin, "the entry point at rva " + hex(headers.entry_rva, 8) +
                              " lies in no executable section");
  }
  // Only the size decides, so a directory with an address but no size counts as absent. For a TE
  // image data_directory returns zeros here and for TLS, and both checks pass.
  if (data_directory(in, headers, kImportDirectory).second != 0) {
    throw refusal(origin, "the image imports functions; a PEIM runs without imports");
  }
  if (data_directory(in, headers, kTlsDirectory).second != 0) {
    throw refusal(origin,
                  "the image has a TLS directory; a PEIM runs without thread-local storage");
  }
}

// The RVA of every HIGHLOW fixup of one base relocation block's entries,
// from `entries` (the first entry) to `end`.
void read_relocation_block(const std::vector<uint8_t> &layout,
                           const std::vector<PeSection> &sections, uint32_t size_of_image,
                           uint32_t page, uint32_t entries, uint32_t end,
                           std::vector<uint32_t> &fixups, const std::string &origin) {
  for (uint32_t entry = entries; entry < end; entry += 2) {
    // The top 4 bits of an entry are its type and the low 12 an offset into the block's page:
    // 0x3A10 in the block for page 0x2000 is type 3, HIGHLOW, at RVA 0x2A10.
    uint32_t value = layout_field(layout, entry, 2);
    unsigned type = value >> 12;
    uint64_t target = uint64_t{page} + (value & 0xFFF);
    // Absolute entries are padding that fills a block up; they change nothing.
    if (type == kRelocationAbsolute) {
      continue;
    }
    if (type != kRelocationHighLow) {
      throw refusal(origin, "relocation type " + std::to_string(type) + " at rva " +
                                hex(target, 8) + " is not supported (only HIGHLOW)");
    }
    if (target + 4 > size_of_image) {
      throw refusal(origin, "the relocation at rva " + hex(target, 8) +
                                " lies outside the image (" + hex(size_of_image, 8) + " bytes)");
    }
    bool in_data =
        std::any_of(sections.begin(), sections.end(), [target](const PeSection &section) {
          // Only bytes that came from the file can hold an address to adjust, so a target in the
          // headers, in a gap or in a section's zeroed tail is refused. All four bytes must lie in
          // one section. relocated_layout patches the fixups without checks and relies on this.
          uint32_t data = std::min(section.raw_size, section.memory_size());
          return target >= section.rva && target + 4 <= uint64_t{section.rva} + data;
        });
    if (!in_data) {
      throw refusal(origin, "the relocation at rva " + hex(target, 8) +
                                " lies outside the initialised data of every section");
    }
    fixups.push_back(static_cast<uint32_t>(target));
  }
}

// The base relocations, which the image must have, read from the laid-out
// image.
std::vector<uint32_t> read_fixups(const Reader &in, const Headers &headers,
                                  const std::vector<uint8_t> &layout,
                                  const std::vector<PeSection> &sections,
                                  const std::string &origin) {
  auto [relocations, relocations_size] = data_directory(in, headers, kBaseRelocationDirectory);
  // A loaded copy is placed wherever there is room, so an image without relocations is refused
  // even if its headers are otherwise sound.
  if ((headers.file_flags & kRelocsStripped) != 0 || relocations_size == 0) {
    throw refusal(origin, "no base relocations: the image cannot run anywhere but at " +
                              hex(headers.image_base, 8));
  }
  // layout_field does not check its range, so the whole table is shown to lie in the image first.
  // This also keeps the 32-bit end computed below from wrapping.
  if (uint64_t{relocations} + relocations_size > headers.size_of_image) {
    throw refusal(origin, "the base relocations at rva " + hex(relocations, 8) + " (" +
                              std::to_string(relocations_size) + " bytes) lie outside the image");
  }
  std::vector<uint32_t> fixups;
  uint32_t block = relocations;
  uint32_t end = relocations + relocations_size;
  while (block < end) {
    // A block starts with 8 bytes, its page and its size, which must be there before they are
    // read.
    if (end - block < 8) {
      throw refusal(origin, "a base relocation block at rva " + hex(block, 8) + " is cut short");
    }
    uint32_t page = layout_field(layout, block, 4);
    uint32_t block_size = layout_field(layout, block + 4, 4);
    // The size counts the 8-byte block header, so 12 means two entries. A size of 0 would keep the
    // loop on the same block for good, an odd one would make the last 2-byte entry reach past the
    // block, and a larger one would leave the table.
    if (block_size < 8 || block_size % 2 != 0 || block_size > end - block) {
      throw refusal(origin, "the base relocation block at rva " + hex(block, 8) + " has size " +
                                std::to_string(block_size));
    }
    read_relocation_block(layout, sections, headers.size_of_image, page, block + 8,
                          block + block_size, fixups, origin);
    block += block_size;
  }
  return fixups;
}

}  // namespace

PeImage PeImage::read(const std::string &path) {
  std::string text;
  try {
    text = read_input_file(path, "image");
  } catch (const InputError &error) {
    // Rethrown so that a file that cannot be read and one that is malformed reach the caller as
    // the same type.
    throw ImageError(error.what());
  }
  return parse(std::vector<uint8_t>(text.begin(), text.end()), path);
}

PeImage PeImage::parse(std::vector<uint8_t> file, const std::string &origin) {
  Reader in(file, origin);
  // A file too short for the two magic bytes takes the PE path, whose refusal names both formats.
  bool te = in.holds(0, 2) && in.field(0, 2, "TE header") == kTeMagic;
  Headers headers = te ? read_te_headers(in, origin) : read_headers(in, file.size(), origin);
  PeImage image;
  image.origin_ = origin;
  image.entry_rva_ = headers.entry_rva;
  image.image_base_ = headers.image_base;
  image.size_of_headers_ = headers.size_of_headers;
  // The zeros matter: gaps between sections and memory without file data are not written again
  // here.
  image.layout_.assign(headers.size_of_image, 0);
  // size_of_headers counts from the start of the image, while a TE file's headers begin at
  // header_rva, so the difference is the number of bytes in the file. For PE32 header_rva is 0 and
  // the headers go to the start.
  std::copy_n(file.begin(), headers.size_of_headers - headers.header_rva,
              image.layout_.begin() + headers.header_rva);
  image.sections_ = read_sections(in, file, headers, image.layout_, origin);
  check_section_layout(image.sections_, origin);
  check_entry_and_directories(in, headers, image.sections_, origin);
  // Has to follow read_sections, because the relocation table lies in a section and is read from
  // the filled layout.
  image.fixups_ = read_fixups(in, headers, image.layout_, image.sections_, origin);
  return image;
}

}  // namespace hwmsim
