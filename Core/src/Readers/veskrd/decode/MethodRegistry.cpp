// MethodRegistry.cpp -- the method table, the property texts and the
// lookups the pipeline, the supported-folder check and the entry details use.
#include "MethodRegistry.h"

#include "../crypto/AesCoder.h"
#include "BasicCoders.h"
#include "Bcj2Decoder.h"
#include "BrotliDecoder.h"
#include "Bzip2Decoder.h"
#include "DeflateDecoder.h"
#include "BranchConverters.h"
#include "Lz4Decoder.h"
#include "Lzma2Decoder.h"
#include "LzmaCoder.h"
#include "PpmdDecoder.h"
#include "ZstdDecoder.h"

namespace veskrd {

void MethodText::Put(char c) {
    if (out != nullptr && length < capacity)
        out[length] = c;
    ++length;
}

void MethodText::Put(const char *s) {
    while (*s != 0)
        Put(*s++);
}

void MethodText::PutNumber(uint64_t value) {
    char digits[20];
    uint32_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        Put(digits[--n]);
}

void MethodText::PutHexId(uint64_t id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    uint32_t bytes = 1;
    while (bytes < 8 && (id >> (8 * bytes)) != 0)
        ++bytes;
    for (uint32_t i = bytes; i-- > 0;) {
        uint32_t b = static_cast<uint32_t>(id >> (8 * i)) & 0xFF;
        Put(kHex[b >> 4]);
        Put(kHex[b & 0x0F]);
    }
}

void MethodText::PutSize(uint64_t size) {
    if (size != 0 && size % (1u << 20) == 0) {
        PutNumber(size >> 20);
        Put('m');
    } else if (size != 0 && size % (1u << 10) == 0) {
        PutNumber(size >> 10);
        Put('k');
    } else {
        PutNumber(size);
        Put('b');
    }
}

void MethodText::PutDictionary(uint64_t size) {
    if (size != 0 && (size & (size - 1)) == 0) {
        uint32_t exponent = 0;
        while ((1ULL << exponent) != size)
            ++exponent;
        PutNumber(exponent);
    } else {
        PutSize(size);
    }
}

namespace {

// ---- Property texts ----

// LZMA:d, d the dictionary size (bytes 1 to 4 of five).
void LzmaText(MethodText *text, const uint8_t *p, uint32_t n) {
    if (n != 5)
        return;
    text->Put(':');
    text->PutDictionary(LoadLe32(p + 1));
}

// LZMA2:d, d the dictionary size the one property byte names.
void Lzma2Text(MethodText *text, const uint8_t *p, uint32_t n) {
    if (n != 1 || p[0] > 40)
        return;
    text->Put(':');
    text->PutDictionary(Lzma2DictionarySize(p[0]));
}

// PPMd:oN:M, the model order (byte 0) and the memory size (bytes 1 to 4).
void PpmdText(MethodText *text, const uint8_t *p, uint32_t n) {
    if (n != 5)
        return;
    text->Put(":o");
    text->PutNumber(p[0]);
    text->Put(':');
    text->PutSize(LoadLe32(p + 1));
}

// Delta:N, the distance N (the byte plus 1).
void DeltaText(MethodText *text, const uint8_t *p, uint32_t n) {
    if (n != 1)
        return;
    text->Put(':');
    text->PutNumber(static_cast<uint32_t>(p[0]) + 1);
}

// ":L", L the level that third-party writers store in byte 2, after their
// library's major and minor version, in properties of size bytes: Brotli
// writes three, LZ4 five (major, minor, level, 0, 0).
template <uint32_t size>
void LevelText(MethodText *text, const uint8_t *p, uint32_t n) {
    if (n != size)
        return;
    text->Put(':');
    text->PutNumber(p[2]);
}
constexpr auto BrotliText = LevelText<3>;
constexpr auto Lz4Text = LevelText<5>;

CoderResult CreateAes(const CoderSetup &setup, const DecodeContext &context, StreamCoder **coder) {
    return CreateAesCoder(setup, context, coder);
}

constexpr FilterMethod Branch(FilterConvertFn convert) { return {StartBranchFilter, convert}; }

// ZSTD:L, L the compression level the writer recorded (byte 2 of five: the
// library's major and minor version come first, two zero bytes last).
void ZstdText(MethodText *text, const uint8_t *p, uint32_t n) {
    if (n != 5)
        return;
    text->Put(':');
    text->PutNumber(p[2]);
}

// The row of a stream coder (one input, any size relation).
constexpr MethodRow StreamRow(uint64_t id, const char *name, MethodCreateFn create,
                              MethodPropertiesFn properties = nullptr, MethodMemoryFn memory = nullptr) {
    return {.id = id, .name = name, .properties = properties, .create = create, .memory = memory};
}

// The row of an in-place filter.
constexpr MethodRow FilterRow(uint64_t id, uint64_t shortId, const char *name, FilterMethod filter,
                              MethodPropertiesFn properties = nullptr) {
    return {.id = id,
            .shortId = shortId,
            .name = name,
            .properties = properties,
            .kind = MethodKind::Filter,
            .sizeRule = SizeRule::Same,
            .filter = filter};
}

// ---- The table ----
//
// Adding a method: write its coder in a file of its own, then add one row.
//  - A stream coder (one input, one output): a creator of the
//    StreamCoderCreateFn shape, in a row made by
//    StreamRow(id, name, StreamCreator<CreateXCoder>, text, memory), the
//    memory rule given when it keeps a window or block buffer that grows
//    with its properties or output.
//  - An in-place filter: a FilterConvertFn (or a kernel of the form
//    (data, size, position) through ConvertBranch<>), in a row made by
//    FilterRow(id, shortId, name, {starter, converter}), with one of the
//    starters of FilterCoder.h or its own for its property bytes.
//  - A coder of several inputs (BCJ2): a creator as for a stream coder, in
//    a row of kind MultiInput with its inStreams; the coder reads its
//    second and later inputs from CoderIo::more.
//  - A property text (MethodPropertiesFn) when its settings belong in the
//    method text.
// A row without a creator (or a filter without a converter) names the method
// in the entry details and in the messages of folders it makes unsupported.
constexpr MethodRow kRows[] = {
    {.id = kMethodCopy, .name = "Copy", .sizeRule = SizeRule::Same, .create = StreamCreator<CreateCopyCoder>},
    StreamRow(kMethodLzma, "LZMA", StreamCreator<CreateLzmaCoder>, LzmaText, LzmaCoderMemory),
    StreamRow(kMethodLzma2, "LZMA2", StreamCreator<CreateLzma2Coder>, Lzma2Text, Lzma2CoderMemory),
    StreamRow(kMethodPpmd, "PPMd", StreamCreator<CreatePpmdCoder>, PpmdText, PpmdCoderMemory),
    StreamRow(kMethodBzip2, "BZip2", StreamCreator<CreateBzip2Coder>, nullptr, Bzip2CoderMemory),
    StreamRow(kMethodDeflate, "Deflate", StreamCreator<CreateDeflateCoder>, nullptr, DeflateCoderMemory),
    StreamRow(kMethodDeflate64, "Deflate64", StreamCreator<CreateDeflate64Coder>, nullptr, Deflate64CoderMemory),
    StreamRow(kMethodZstd, "ZSTD", StreamCreator<CreateZstdCoder>, ZstdText, ZstdCoderMemory),
    StreamRow(kMethodBrotli, "Brotli", StreamCreator<CreateBrotliCoder>, BrotliText, BrotliCoderMemory),
    StreamRow(kMethodLz4, "LZ4", StreamCreator<CreateLz4Coder>, Lz4Text, Lz4CoderMemory),
    {.id = kMethodLz5, .name = "LZ5"},
    {.id = kMethodLizard, .name = "Lizard"},
    {.id = kMethodAes, .name = "7zAES", .kind = MethodKind::Aes, .sizeRule = SizeRule::Blocks, .create = CreateAes},
    {.id = kMethodBcj2,
     .name = "BCJ2",
     .kind = MethodKind::MultiInput,
     .inStreams = 4,
     .create = StreamCreator<CreateBcj2Coder>},
    FilterRow(kMethodBcj, kMethodBcjShort, "BCJ", {StartIgnoringProperties, ConvertX86Filter}),
    FilterRow(kMethodPowerPc, kMethodPowerPcShort, "PPC", Branch(ConvertBranch<ConvertPowerPcBranches>)),
    FilterRow(kMethodIa64, kMethodIa64Short, "IA64", Branch(ConvertBranch<ConvertIa64Branches>)),
    FilterRow(kMethodArm, kMethodArmShort, "ARM", Branch(ConvertBranch<ConvertArmBranches>)),
    FilterRow(kMethodArmThumb, kMethodArmThumbShort, "ARMT", Branch(ConvertBranch<ConvertArmThumbBranches>)),
    FilterRow(kMethodSparc, kMethodSparcShort, "SPARC", Branch(ConvertBranch<ConvertSparcBranches>)),
    FilterRow(kMethodArm64, kNoShortId, "ARM64", Branch(ConvertBranch<ConvertArm64Branches>)),
    FilterRow(kMethodRiscV, kNoShortId, "RISCV", {StartRiscVFilter, ConvertBranch<ConvertRiscVBranches>}),
    FilterRow(kMethodSwap2, kNoShortId, "SWAP2", {StartWithoutProperties, ConvertBranch<ConvertSwap2>}),
    FilterRow(kMethodSwap4, kNoShortId, "SWAP4", {StartWithoutProperties, ConvertBranch<ConvertSwap4>}),
    FilterRow(kMethodDelta, kNoShortId, "Delta", {StartDeltaFilter, ConvertDeltaFilter}, DeltaText),
};

}  // namespace

const MethodRow *FindMethod(uint64_t id) {
    for (const MethodRow &row : kRows)
        if (row.id == id || (row.shortId == id && id != kNoShortId))
            return &row;
    return nullptr;
}

bool MethodDecodable(const MethodRow &row) {
    switch (row.kind) {
    case MethodKind::Filter: return row.filter.convert != nullptr;
    default: return row.create != nullptr;
    }
}

CoderResult CreateMethodCoder(const MethodRow &row, const CoderSetup &setup, const DecodeContext &context,
                              StreamCoder **coder) {
    *coder = nullptr;
    if (row.kind == MethodKind::Filter)
        return CreateFilterCoder(row.filter, setup, coder);
    if (row.create == nullptr)
        return CoderResult::Unsupported;
    return row.create(setup, context, coder);
}

bool IsFilterMethod(uint64_t methodId) {
    const MethodRow *row = FindMethod(methodId);
    return row != nullptr && row->kind == MethodKind::Filter && MethodDecodable(*row);
}

CoderResult CreateFilterCoder(uint64_t methodId, const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    if (!IsFilterMethod(methodId))
        return CoderResult::Unsupported;
    return CreateFilterCoder(FindMethod(methodId)->filter, setup, coder);
}

uint64_t MethodMemory(const MethodRow &row, const uint8_t *properties, uint32_t size, uint64_t outputSize) {
    return row.memory == nullptr ? 0 : row.memory(properties, size, outputSize);
}

void PutMethodText(MethodText *text, const Coder &coder) {
    const MethodRow *row = FindMethod(coder.methodId);
    if (row == nullptr) {
        text->PutHexId(coder.methodId);
        return;
    }
    text->Put(row->name);
    if (row->properties != nullptr)
        row->properties(text, coder.properties.data, coder.properties.length);
}

const MethodRow *MethodRows(size_t *count) {
    *count = sizeof(kRows) / sizeof(kRows[0]);
    return kRows;
}

}  // namespace veskrd
