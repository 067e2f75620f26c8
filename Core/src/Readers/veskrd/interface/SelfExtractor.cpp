// SelfExtractor.cpp -- finding an archive appended to a Windows executable.
//
// A self-extracting executable is a PE image followed by the archive it
// unpacks. The scan reads just enough of the PE headers to learn where the
// image's own bytes end (SizeOfHeaders plus the raw size of every section up
// to one named "_winzip_"), looks at what follows, and copies a 7z or RAR
// archive found there -- from its first byte to the end of the input -- into
// a temporary host stream (mode "a+"). OpenArchive then reads that stream as
// its input, so every archive offset counts from the archive's first byte.
// A ZIP archive there is recognised and left alone: the temporary stream
// stays empty and the open fails on the missing 7z signature.
//
// All input positions are 32-bit and summed in 32 bits; every seek counts
// from the start of the input. One 2048-byte buffer on the stack serves
// every read, and the header reads ask for exactly what they use.
//
// The section table is first read where a 224-byte optional header (the
// 32-bit layout) puts it. A 64-bit image has a 240-byte optional header,
// which that position misreads; so when the first look copies nothing and
// the image's SizeOfOptionalHeader is not 224, the section walk and the look
// behind it run once more from the table's real position. Images the first
// look handles never reach that second look. The temporary stream is made at
// most once: the second look reuses the (still empty) stream of the first,
// or makes one only when it has found an archive to copy, so it never
// replaces a stream that the caller's handle already owns.
#include "SelfExtractor.h"

namespace veskrd {
namespace {

constexpr int32_t kBufferSize = 2048;
constexpr int32_t kProbeSize = 1024;             // first read at 0 and at imageEnd
constexpr int32_t kCoffReadSize = 20;            // read at the PE signature
constexpr int32_t kOptionalHeaderReadSize = 224; // read at P + 24
constexpr uint32_t kAssumedOptionalHeaderSize = 224;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kMaxSections = 50;
constexpr uint32_t kSecondLookDistance = 512;
constexpr int32_t kRarMarkerRead = 8;

constexpr uint8_t k7zSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr uint8_t kRarMarker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr uint8_t kWinzipName[8] = {'_', 'w', 'i', 'n', 'z', 'i', 'p', '_'};

static_assert(kMaxSections * kSectionHeaderSize <= static_cast<uint32_t>(kBufferSize),
              "the section table must fit the work buffer");

bool SameBytes(const uint8_t *a, const uint8_t *b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

struct Scan {
    HostContext *context;
    HostStream *input;
    HostStream **sfxStream;  // the caller's place; owned by the caller once set
    uint8_t *buffer;         // kBufferSize bytes
    bool streamRequested;    // createTempStream has been called
    bool wrote;              // something has been written to the stream
};

bool SeekTo(Scan &s, uint32_t offset) { return StreamSeek(s.input, static_cast<int64_t>(offset), 0); }

// True when the read delivered at least count bytes.
bool ReadFull(Scan &s, int32_t count) { return StreamRead(s.input, s.buffer, count) >= count; }

// Makes and opens the temporary stream the first time; later calls only
// report whether the stream the first call made is usable. The result is
// stored in the caller's place at once, null included.
[[nodiscard]] int32_t MakeSfxStream(Scan &s) {
    if (s.streamRequested)
        return *s.sfxStream != nullptr ? 0 : StatusTempStreamError;
    s.streamRequested = true;
    HostStream *stream = nullptr;
    if (s.context->createTempStream != nullptr)
        stream = s.context->createTempStream(s.context, 0, "a+");
    *s.sfxStream = stream;
    if (stream == nullptr || !StreamOpen(stream)) {
        // An unopened stream stays with the caller, which closes and destroys it.
        return StatusTempStreamError;
    }
    return 0;
}

void Write(Scan &s, const uint8_t *bytes, int32_t count) {
    s.wrote = true;
    (void)StreamWrite(*s.sfxStream, bytes, count);
}

// Copies the input from its current position to its end, in reads of 2048
// bytes, until a read delivers anything but a full buffer.
void CopyRest(Scan &s) {
    for (;;) {
        int32_t got = StreamRead(s.input, s.buffer, kBufferSize);
        if (got > 0)
            Write(s, s.buffer, got);
        if (got != kBufferSize)
            return;
    }
}

// The ZIP scan over the c bytes behind the image: a local file header or the
// 50 4B 07 08 marker wholly inside them means a ZIP archive; a control byte
// (1 to 31, not 0) ends the search.
bool FindsZipMarker(const uint8_t *data, int32_t c) {
    for (int32_t i = 0; i < c; ++i) {
        if (i + 4 <= c && data[i] == 0x50 && data[i + 1] == 0x4B &&
            ((data[i + 2] == 0x03 && data[i + 3] == 0x04) || (data[i + 2] == 0x07 && data[i + 3] == 0x08)))
            return true;
        if (data[i] >= 1 && data[i] <= 31)
            return false;
    }
    return false;
}

// Walks the section table at tableOffset and examines the bytes where the
// image ends. With deferStream the temporary stream is made only once an
// archive to copy has been found; otherwise it is made as soon as there are
// bytes behind the image to examine.
[[nodiscard]] int32_t LookBehindSections(Scan &s, uint32_t tableOffset, uint32_t sectionCount,
                                         uint32_t sizeOfHeaders, bool deferStream) {
    int32_t tableSize = static_cast<int32_t>(sectionCount * kSectionHeaderSize);
    if (!SeekTo(s, tableOffset) || !ReadFull(s, tableSize))
        return StatusDataError;

    uint32_t imageEnd = sizeOfHeaders;
    for (uint32_t k = 0; k < sectionCount; ++k) {
        const uint8_t *section = s.buffer + k * kSectionHeaderSize;
        if (SameBytes(section, kWinzipName, sizeof kWinzipName))
            break;
        imageEnd += LoadLe32(section + 16);  // SizeOfRawData
    }

    if (!SeekTo(s, imageEnd))
        return StatusDataError;
    int32_t c = StreamRead(s.input, s.buffer, kProbeSize);
    if (c < 8)
        return StatusDataError;

    if (!deferStream)
        VESK_TRY(MakeSfxStream(s));

    if (SameBytes(s.buffer, k7zSignature, sizeof k7zSignature)) {
        VESK_TRY(MakeSfxStream(s));
        Write(s, s.buffer, c);
        CopyRest(s);
        return 0;
    }

    if (FindsZipMarker(s.buffer, c))
        return 0;

    if (SameBytes(s.buffer, kRarMarker, sizeof kRarMarker)) {
        VESK_TRY(MakeSfxStream(s));
        Write(s, s.buffer, kRarMarkerRead);
        if (!SeekTo(s, imageEnd + 8))
            return StatusDataError;
        CopyRest(s);
        return 0;
    }

    if (!SeekTo(s, imageEnd + kSecondLookDistance) || !ReadFull(s, kRarMarkerRead))
        return StatusDataError;
    if (SameBytes(s.buffer, kRarMarker, sizeof kRarMarker)) {
        VESK_TRY(MakeSfxStream(s));
        Write(s, s.buffer, kRarMarkerRead);
        CopyRest(s);
    }
    return 0;
}

}  // namespace

int32_t ScanSelfExtractor(HostContext *context, HostStream *input, HostStream **sfxStream) {
    uint8_t buffer[kBufferSize];
    Scan s{context, input, sfxStream, buffer, false, false};

    if (!SeekTo(s, 0) || !ReadFull(s, kProbeSize))
        return StatusDataError;
    uint32_t peOffset = LoadLe32(buffer + 0x3C);  // e_lfanew

    if (!SeekTo(s, peOffset) || !ReadFull(s, kCoffReadSize))
        return StatusDataError;
    uint32_t sectionCount = LoadLe16(buffer + 6);  // NumberOfSections
    if (sectionCount > kMaxSections)
        return StatusDataError;

    if (!SeekTo(s, peOffset + 24) || !ReadFull(s, kOptionalHeaderReadSize))
        return StatusDataError;
    uint32_t sizeOfHeaders = LoadLe32(buffer + 0x3C);

    int32_t result = LookBehindSections(s, peOffset + 24 + kAssumedOptionalHeaderSize, sectionCount,
                                        sizeOfHeaders, false);
    // Something was copied, or the stream could not be made: that is final.
    if (s.wrote || result == StatusTempStreamError)
        return result;

    // Nothing found behind a table read for a 224-byte optional header: if
    // the image declares another size, look again from the real table.
    if (!SeekTo(s, peOffset + 20) || !ReadFull(s, 2))
        return result;
    uint32_t optionalHeaderSize = LoadLe16(buffer);  // SizeOfOptionalHeader
    if (optionalHeaderSize == kAssumedOptionalHeaderSize)
        return result;
    int32_t second = LookBehindSections(s, peOffset + 24 + optionalHeaderSize, sectionCount, sizeOfHeaders, true);
    return s.wrote ? second : result;
}

}  // namespace veskrd
