// MethodRegistry.h -- every method the reader knows, one row each.
//
// A row says what a method id is: its name and how its property bytes read
// in the entry details, what kind of coder runs it and how its sizes relate,
// how to create that coder, and how much memory the coder keeps. The folder
// pipeline builds coders from the rows, the supported-folder check accepts a
// coder by its row, and the method text of a folder is written from the rows.
// A method that is named but has no creator (no coder) makes its folder
// unsupported and is still named in the messages that say so.
//
// The table itself is in MethodRegistry.cpp, with how to add a method.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../ground/DecodeContext.h"
#include "../ground/FolderModel.h"
#include "FilterCoder.h"
#include "StreamCoder.h"

namespace veskrd {

// The method ids the reader's code refers to by name. A row may just as well
// carry its id as a number. kMethodAes is in the folder model.
constexpr uint64_t kMethodCopy = 0x00;
constexpr uint64_t kMethodLzma = 0x030101;
constexpr uint64_t kMethodLzma2 = 0x21;
constexpr uint64_t kMethodPpmd = 0x030401;
constexpr uint64_t kMethodBcj = 0x03030103;
constexpr uint64_t kMethodBcj2 = 0x0303011B;
constexpr uint64_t kMethodDelta = 0x03;
// Branch converters: the long ids, then the short ids that mean the same.
constexpr uint64_t kMethodPowerPc = 0x03030205;
constexpr uint64_t kMethodIa64 = 0x03030401;
constexpr uint64_t kMethodArm = 0x03030501;
constexpr uint64_t kMethodArmThumb = 0x03030701;
constexpr uint64_t kMethodSparc = 0x03030805;
constexpr uint64_t kMethodBcjShort = 0x04;
constexpr uint64_t kMethodPowerPcShort = 0x05;
constexpr uint64_t kMethodIa64Short = 0x06;
constexpr uint64_t kMethodArmShort = 0x07;
constexpr uint64_t kMethodArmThumbShort = 0x08;
constexpr uint64_t kMethodSparcShort = 0x09;
constexpr uint64_t kMethodArm64 = 0x0A;
constexpr uint64_t kMethodRiscV = 0x0B;
constexpr uint64_t kMethodDeflate = 0x040108;
constexpr uint64_t kMethodDeflate64 = 0x040109;
constexpr uint64_t kMethodBzip2 = 0x040202;
constexpr uint64_t kMethodZstd = 0x04F71101;
constexpr uint64_t kMethodBrotli = 0x04F71102;
constexpr uint64_t kMethodSwap2 = 0x020302;
constexpr uint64_t kMethodSwap4 = 0x020304;
// Codecs of other 7z writers (LZ5 and Lizard are named, not decoded).
constexpr uint64_t kMethodLz4 = 0x04F71104;
constexpr uint64_t kMethodLz5 = 0x04F71105;
constexpr uint64_t kMethodLizard = 0x04F71106;

// A row's shortId when the method has one id only.
constexpr uint64_t kNoShortId = ~0ULL;

// Text built into a caller's buffer: what fits is written, all of it is
// counted, and nothing is terminated.
struct MethodText {
    char *out;  // may be null: count only
    uint32_t capacity;
    uint32_t length;

    void Put(char c);
    void Put(const char *s);
    void PutNumber(uint64_t value);
    // The id bytes in upper-case hexadecimal, at least two digits ("04F71101").
    void PutHexId(uint64_t id);
    // A size with the largest unit that divides it: "16m", "1536k", "1000b".
    void PutSize(uint64_t size);
    // The exponent of a power of two ("24"), else PutSize.
    void PutDictionary(uint64_t size);
};

// What kind of coder runs a method.
enum class MethodKind : uint8_t {
    Stream,      // one input, one output, behind StreamCoder: `create`
    Filter,      // one input converted in place into as many bytes: `filter`
    MultiInput,  // several inputs (inStreams) merged into one output, behind StreamCoder: `create`
    Aes,         // 7zAES: `create`, or decrypted where it lies when its input is in memory
};

// How a coder's input size relates to its output size.
enum class SizeRule : uint8_t {
    Any,     // compressors
    Same,    // Copy and the in-place filters keep the size
    Blocks,  // 7zAES: whole 16-byte blocks in, at most as many bytes out
};

// Writes the settings that follow the name (":24", ":o6:16m"), or nothing
// when the property bytes do not have the form the method stores.
using MethodPropertiesFn = void (*)(MethodText *text, const uint8_t *properties, uint32_t size);

// Creates a Stream, MultiInput or Aes coder (see StreamCoder.h for the contract).
using MethodCreateFn = CoderResult (*)(const CoderSetup &setup, const DecodeContext &context, StreamCoder **coder);

// The bytes a coder keeps beyond its fixed state when its output comes in
// pieces (its window or block buffer) for these property bytes and this
// output size; with linear output it uses the output instead. An upper
// bound; 0 for properties the coder refuses.
using MethodMemoryFn = uint64_t (*)(const uint8_t *properties, uint32_t size, uint64_t outputSize);

// A StreamCoderCreateFn as a row's creator.
template <StreamCoderCreateFn create>
CoderResult StreamCreator(const CoderSetup &setup, const DecodeContext &, StreamCoder **coder) {
    return create(setup, coder);
}

struct MethodRow {
    uint64_t id;
    uint64_t shortId = kNoShortId;            // the other id that means the same, if any
    const char *name;                         // as the entry details show it
    MethodPropertiesFn properties = nullptr;  // null: the name alone
    MethodKind kind = MethodKind::Stream;
    SizeRule sizeRule = SizeRule::Any;
    uint32_t inStreams = 1;                   // the coder's input count (its output count is 1)
    MethodCreateFn create = nullptr;          // Stream, MultiInput and Aes; null: named only, not decoded
    FilterMethod filter = {};                 // Filter; a null convert: named only, not decoded
    MethodMemoryFn memory = nullptr;          // null: nothing beyond a fixed state
};

// The row of a method id (long or short), or null for an unknown id.
[[nodiscard]] const MethodRow *FindMethod(uint64_t id);

// True when the reader has a coder for the row.
[[nodiscard]] bool MethodDecodable(const MethodRow &row);

// Creates the coder of a decodable row.
[[nodiscard]] CoderResult CreateMethodCoder(const MethodRow &row, const CoderSetup &setup,
                                            const DecodeContext &context, StreamCoder **coder);

// True for the method ids whose row is a decodable in-place filter.
[[nodiscard]] bool IsFilterMethod(uint64_t methodId);

// CreateFilterCoder for the filter of methodId's row; Unsupported for an id
// IsFilterMethod rejects.
[[nodiscard]] CoderResult CreateFilterCoder(uint64_t methodId, const CoderSetup &setup, StreamCoder **coder);

// The row's memory rule for these properties and output size.
[[nodiscard]] uint64_t MethodMemory(const MethodRow &row, const uint8_t *properties, uint32_t size,
                                    uint64_t outputSize);

// The coder as the entry details write it: the name and its settings, or the
// id in hexadecimal for an unknown method.
void PutMethodText(MethodText *text, const Coder &coder);

// All the rows, for tests that check every method.
[[nodiscard]] const MethodRow *MethodRows(size_t *count);

}  // namespace veskrd
