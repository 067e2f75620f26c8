// PeBuilder.h -- minimal Windows executables for tests of the self-extractor
// scan: a DOS header ("MZ", e_lfanew at 0x3C), the "PE\0\0" signature, a
// COFF file header (Machine, NumberOfSections, SizeOfOptionalHeader), an
// optional header of 224 bytes (magic 0x10B) or 240 bytes (magic 0x20B) with
// SizeOfHeaders at its offset 0x3C, a section table, then the sections' raw
// data one after the other from SizeOfHeaders, then whatever is appended.
//
// Nothing here needs an oracle; it builds in every configuration.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesktest {

struct PeSection {
    std::string name;                     // up to 8 bytes, padded with zeros
    uint32_t rawSize = 0;                 // SizeOfRawData as declared
    std::optional<uint32_t> writtenSize;  // raw bytes actually written (default rawSize)

    PeSection(std::string name_, uint32_t rawSize_, std::optional<uint32_t> writtenSize_ = {})
        : name(std::move(name_)), rawSize(rawSize_), writtenSize(writtenSize_) {}
};

struct PeImage {
    bool pe64 = false;                  // 240-byte optional header, magic 0x20B
    uint32_t peOffset = 0x80;           // e_lfanew
    std::optional<uint32_t> sizeOfHeaders;  // default: the headers rounded up to 0x200, at least 0x400
    std::vector<PeSection> sections;
    std::optional<uint16_t> numberOfSections;      // declared count (default: sections.size())
    std::optional<uint16_t> sizeOfOptionalHeader;  // declared size (default: 224 or 240)
    uint8_t filler = 0xCC;              // the bytes of every section's raw data
};

// Offset of the optional header's end, where the section table starts.
uint32_t PeSectionTableOffset(const PeImage &image);
// SizeOfHeaders as written.
uint32_t PeSizeOfHeaders(const PeImage &image);
// Where the appended data begin: SizeOfHeaders plus every written raw size.
uint64_t PeImageEnd(const PeImage &image);
// The image bytes followed by appended.
std::vector<uint8_t> BuildPe(const PeImage &image, const std::vector<uint8_t> &appended = {});

// The optional header size each layout has.
constexpr uint16_t kPe32OptionalHeaderSize = 224;
constexpr uint16_t kPe64OptionalHeaderSize = 240;

}  // namespace vesktest
