// Naming a folder's coders: each method's form, dictionary sizes in each
// notation, properties of unexpected length, and folders too odd to order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/ArchiveDatabase.h"
#include "archive/MethodNames.h"
#include "decode/MethodRegistry.h"

namespace {

using veskrd::Folder;

// One coder of the chain that Name builds. Empty properties reach the coder as a null pointer with
// length 0.
struct Method {
    uint64_t id;
    std::vector<uint8_t> properties;
};

// A chain of single-stream coders, coder 0 on the packed side.
std::string Name(std::vector<Method> methods) {
    // The folder built below only borrows memory: it points into coders, pairs and the property
    // vectors in methods, so all of these must stay alive and unresized until the last format
    // call.
    std::vector<veskrd::Coder> coders(methods.size());
    std::vector<veskrd::BindPair> pairs;
    for (size_t i = 0; i < methods.size(); ++i) {
        veskrd::InitCoder(&coders[i]);
        // With one stream each way, a coder's stream number equals its index, which lets the bind
        // pairs below use plain coder indices.
        coders[i].inStreamCount = coders[i].outStreamCount = 1;
        coders[i].methodId = methods[i].id;
        coders[i].properties.length = static_cast<uint32_t>(methods[i].properties.size());
        coders[i].properties.data = methods[i].properties.empty() ? nullptr : methods[i].properties.data();
        // Coder 0 reads the packed stream and needs no pair, so n methods give n - 1 pairs: three
        // methods give {1, 0} and {2, 1}, the reading coder first.
        if (i > 0)
            pairs.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(i - 1)});
    }
    Folder folder;
    veskrd::InitFolder(&folder);
    folder.coderCount = static_cast<uint32_t>(coders.size());
    folder.coders = coders.data();
    folder.bindPairCount = static_cast<uint32_t>(pairs.size());
    folder.bindPairs = pairs.empty() ? nullptr : pairs.data();
    // A null buffer of size 0 only measures. The length counts no terminator, as the text is sized
    // by it and compared whole.
    uint32_t length = veskrd::FormatFolderMethods(&folder, nullptr, 0);
    std::string text(length, '?');
    // Any character the call fails to write stays '?' and shows up in the caller's comparison.
    EXPECT_EQ(veskrd::FormatFolderMethods(&folder, text.data(), length), length);
    // A short buffer takes the start of the text and nothing beyond it.
    if (length > 2) {
        char cut[3] = {'#', '#', '#'};
        // Even when the text is cut, the return value is the full length, so a caller can tell
        // that its buffer was too small.
        EXPECT_EQ(veskrd::FormatFolderMethods(&folder, cut, 2), length);
        EXPECT_EQ(std::string(cut, 2), text.substr(0, 2));
        EXPECT_EQ(cut[2], '#');
    }
    return text;
}

// The dictionary size follows the first byte in little-endian order: 1 << 16 gives 5D 00 00 01 00.
std::vector<uint8_t> LzmaProps(uint32_t dictionary) {
    return {0x5D, static_cast<uint8_t>(dictionary), static_cast<uint8_t>(dictionary >> 8),
            static_cast<uint8_t>(dictionary >> 16), static_cast<uint8_t>(dictionary >> 24)};
}

// LZMA and LZMA2 print a power of two as its exponent, other sizes in the largest unit that
// divides them: 1536 << 10 is no whole number of MiB, hence 1536k. PPMd always takes a unit, so 1
// << 24 reads 16m. Properties of the wrong length or out of range leave the bare name, and an
// unknown id prints as hex, two digits a byte.
TEST(MethodNames, EachMethodItsForm) {
    struct {
        // Packed side first, the same order as the names in text.
        std::vector<Method> chain;
        const char *text;
    } cases[] = {
        {{{veskrd::kMethodCopy, {}}}, "Copy"},
        {{{veskrd::kMethodLzma, LzmaProps(1u << 16)}}, "LZMA:16"},
        {{{veskrd::kMethodLzma, LzmaProps(3u << 20)}}, "LZMA:3m"},
        {{{veskrd::kMethodLzma, LzmaProps(1536u << 10)}}, "LZMA:1536k"},
        {{{veskrd::kMethodLzma, LzmaProps(1000)}}, "LZMA:1000b"},
        {{{veskrd::kMethodLzma, LzmaProps(0)}}, "LZMA:0b"},
        {{{veskrd::kMethodLzma, {0x5D}}}, "LZMA"},
        {{{veskrd::kMethodLzma2, {0}}}, "LZMA2:12"},
        {{{veskrd::kMethodLzma2, {1}}}, "LZMA2:6k"},
        {{{veskrd::kMethodLzma2, {39}}}, "LZMA2:3072m"},
        {{{veskrd::kMethodLzma2, {40}}}, "LZMA2:4294967295b"},
        {{{veskrd::kMethodLzma2, {41}}}, "LZMA2"},
        {{{0x030401, {6, 0, 0, 0, 1}}}, "PPMd:o6:16m"},
        {{{0x030401, {32, 0, 0xC0, 0, 0}}}, "PPMd:o32:48k"},
        {{{0x030401, {6}}}, "PPMd"},
        {{{veskrd::kMethodDelta, {0}}}, "Delta:1"},
        {{{veskrd::kMethodDelta, {255}}}, "Delta:256"},
        {{{veskrd::kMethodDelta, {}}}, "Delta"},
        {{{veskrd::kMethodAes, {0x13}}, {veskrd::kMethodLzma, LzmaProps(1u << 24)}}, "7zAES LZMA:24"},
        {{{veskrd::kMethodLzma2, {24}}, {veskrd::kMethodBcj, {}}}, "LZMA2:24 BCJ"},
        {{{veskrd::kMethodDeflate, {}}, {veskrd::kMethodArm64, {}}}, "Deflate ARM64"},
        {{{veskrd::kMethodBzip2, {}}, {veskrd::kMethodSparcShort, {}}}, "BZip2 SPARC"},
        {{{veskrd::kMethodDeflate64, {}}, {veskrd::kMethodPowerPc, {}}, {veskrd::kMethodIa64Short, {}}},
         "Deflate64 PPC IA64"},
        {{{veskrd::kMethodCopy, {}},
          {veskrd::kMethodArmThumb, {}},
          {veskrd::kMethodArm, {}},
          {veskrd::kMethodRiscV, {}}},
         "Copy ARMT ARM RISCV"},
        {{{veskrd::kMethodBcjShort, {}}, {veskrd::kMethodBcj2, {}}}, "BCJ BCJ2"},
        {{{veskrd::kMethodZstd, {1, 5, 19, 0, 0}}, {veskrd::kMethodBcj, {}}}, "ZSTD:19 BCJ"},
        {{{veskrd::kMethodZstd, {}}}, "ZSTD"},
        {{{0x0D0E0F01, {}}}, "0D0E0F01"},
        {{{veskrd::kMethodLz4, {1, 9, 3, 0, 0}}}, "LZ4:3"},
        {{{veskrd::kMethodLz4, {1, 9}}}, "LZ4"},
        {{{veskrd::kMethodLzma2, {12}}, {veskrd::kMethodSwap2, {}}, {veskrd::kMethodSwap4, {}}},
         "LZMA2:18 SWAP2 SWAP4"},
        {{{veskrd::kMethodLz5, {1, 0, 3, 0, 0}}, {veskrd::kMethodLizard, {}}}, "LZ5 Lizard"},
        {{{0x01, {}}}, "01"},
        {{{0x0102030405060708ULL, {}}}, "0102030405060708"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(Name(k.chain), k.text);
}

TEST(MethodNames, OddFoldersStillGetAText) {
    // A bind-pair cycle: each coder named once.
    veskrd::Coder coders[2];
    for (veskrd::Coder &c : coders) {
        veskrd::InitCoder(&c);
        c.inStreamCount = c.outStreamCount = 1;
    }
    // Coder 0 keeps the id InitCoder gave it, which the expected text names Copy.
    coders[1].methodId = veskrd::kMethodBcj;
    // Each coder reads the other's output, so neither end of a chain exists to start from.
    veskrd::BindPair cycle[2] = {{0, 1}, {1, 0}};
    Folder folder;
    veskrd::InitFolder(&folder);
    folder.coderCount = 2;
    folder.coders = coders;
    folder.bindPairCount = 2;
    folder.bindPairs = cycle;
    uint32_t length = veskrd::FormatFolderMethods(&folder, nullptr, 0);
    std::string text(length, '?');
    (void)veskrd::FormatFolderMethods(&folder, text.data(), length);
    // A cycle has no first coder, so either order passes, but a missing or repeated name fails.
    EXPECT_TRUE(text == "Copy BCJ" || text == "BCJ Copy") << text;

    // More coders than any real folder: header order.
    std::vector<Method> many(veskrd::kMaxOrderedCoders + 1, Method{veskrd::kMethodCopy, {}});
    // Only the last coder differs, so the end of the text reveals the order: reversed, BCJ would
    // come first.
    many.back().id = veskrd::kMethodBcj;
    std::string longText = Name(many);
    EXPECT_EQ(longText.substr(longText.size() - 8), "Copy BCJ");
}

}  // namespace
