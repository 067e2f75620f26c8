// PeBuilder.cpp -- see PeBuilder.h.
#include "PeBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vesktest {
namespace {

// Writes v low byte first, so 0x8664 lands as 64 86. It overwrites bytes in place and does not
// grow out, so the caller must have sized the vector to at least at + 2.
void Put16(std::vector<uint8_t> &out, size_t at, uint16_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = uint8_t(v >> (8 * i));
}

uint16_t OptionalHeaderSize(const PeImage &image) {
    return image.pe64 ? kPe64OptionalHeaderSize : kPe32OptionalHeaderSize;
}

// End of the section table, at 40 bytes per entry. It counts the sections really present, not the
// declared numberOfSections. A 32-bit image at 0x80 with one section ends at 128 + 24 + 224 + 40 =
// 416.
uint32_t HeadersEnd(const PeImage &image) {
    return PeSectionTableOffset(image) + 40 * uint32_t(image.sections.size());
}

}  // namespace

uint32_t PeSectionTableOffset(const PeImage &image) {
    // 24 is the 4-byte signature plus the 20-byte COFF file header.
    return image.peOffset + 24 + OptionalHeaderSize(image);
}

uint32_t PeSizeOfHeaders(const PeImage &image) {
    // An explicit value is returned as given, without rounding or a minimum, so a test can declare
    // an odd size.
    if (image.sizeOfHeaders)
        return *image.sizeOfHeaders;
    // Rounds up to the next multiple of 0x200: headers ending at 0x410 give 0x600, while 416 would
    // give 0x200 and is raised to 0x400.
    return std::max<uint32_t>(0x400, (HeadersEnd(image) + 0x1FF) & ~0x1FFu);
}

// Follows the bytes BuildPe really writes: a section declared as 0x200 but written as 0x100 moves
// the end by 0x100. The sum is 64-bit, so large sections do not wrap it.
uint64_t PeImageEnd(const PeImage &image) {
    uint64_t end = PeSizeOfHeaders(image);
    for (const PeSection &s : image.sections)
        end += s.writtenSize.value_or(s.rawSize);
    return end;
}

std::vector<uint8_t> BuildPe(const PeImage &image, const std::vector<uint8_t> &appended) {
    const uint32_t headersSize = PeSizeOfHeaders(image);
    // The header writes below index straight into a buffer of headersSize bytes, so the table must
    // fit in it. A peOffset under 0x40 would overlap the field at 0x3C.
    if (HeadersEnd(image) > headersSize || image.peOffset < 0x40)
        throw std::logic_error("PE headers do not fit below SizeOfHeaders");
    std::vector<uint8_t> out(headersSize, 0);
    out[0] = 'M';
    out[1] = 'Z';
    Put32(out, 0x3C, image.peOffset);

    const uint32_t p = image.peOffset;
    std::memcpy(&out[p], "PE\0\0", 4);
    Put16(out, p + 4, image.pe64 ? 0x8664 : 0x014C);  // Machine
    // An override changes the declared number alone; the table below still gets one entry per
    // section.
    Put16(out, p + 6, image.numberOfSections.value_or(uint16_t(image.sections.size())));
    // Likewise declared only: the table stays where the real layout size puts it, whatever this
    // field says.
    Put16(out, p + 20, image.sizeOfOptionalHeader.value_or(OptionalHeaderSize(image)));
    Put16(out, p + 22, 0x0102);                        // Characteristics: executable

    const uint32_t opt = p + 24;
    Put16(out, opt, image.pe64 ? 0x20B : 0x10B);       // Magic
    Put32(out, opt + 0x20, 0x1000);                    // SectionAlignment
    Put32(out, opt + 0x24, 0x200);                     // FileAlignment
    Put32(out, opt + 0x3C, headersSize);               // SizeOfHeaders
    // The field sits 132 bytes before the header's end, ahead of 16 directories of 8 bytes: offset
    // 92 in the 224-byte layout, 108 in the 240-byte one.
    Put32(out, opt + OptionalHeaderSize(image) - 132, 16);  // NumberOfRvaAndSizes

    uint32_t rawPointer = headersSize;
    uint32_t table = PeSectionTableOffset(image);
    for (size_t k = 0; k < image.sections.size(); ++k) {
        const PeSection &s = image.sections[k];
        size_t at = table + 40 * k;
        // Longer names are cut at 8 bytes. Shorter ones keep the zeros the buffer was filled with,
        // and a name of exactly 8 has no terminator.
        std::memcpy(&out[at], s.name.data(), std::min<size_t>(8, s.name.size()));
        Put32(out, at + 8, s.rawSize);                 // VirtualSize
        Put32(out, at + 12, 0x1000 * uint32_t(k + 1)); // VirtualAddress
        Put32(out, at + 16, s.rawSize);                // SizeOfRawData
        Put32(out, at + 20, rawPointer);               // PointerToRawData
        // Advances by the declared size, even where writtenSize makes the data below shorter or
        // longer.
        rawPointer += s.rawSize;
    }
    for (const PeSection &s : image.sections)
        out.insert(out.end(), s.writtenSize.value_or(s.rawSize), image.filler);
    out.insert(out.end(), appended.begin(), appended.end());
    return out;
}

}  // namespace vesktest
