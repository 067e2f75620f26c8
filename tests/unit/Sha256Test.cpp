// SHA-256: standard digests, padding boundaries, piece splits, the 64-bit
// byte count, and agreement of every compression variant this machine has.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "TestBytes.h"
#include "crypto/Sha256.h"

using namespace veskrd;

namespace {

using vesktest::Hex;
using vesktest::RandomBytes;

// Runs the whole Init, Update, Final sequence in one call. The length is narrowed to 32 bits for
// Update, so inputs of 4 GiB or more would be cut short; the tests here pass at most 200 bytes.
std::string OursHex(const uint8_t *data, size_t n) {
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, data, static_cast<uint32_t>(n));
    uint8_t digest[32];
    Sha256Final(&ctx, digest);
    return Hex(digest, 32);
}

std::string OpenSslHex(const uint8_t *data, size_t n) {
    uint8_t digest[32];
    SHA256(data, n, digest);
    return Hex(digest, 32);
}

const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Every suite below runs once per compression variant available here.
class Sha256Variants : public ::testing::TestWithParam<Sha256Variant> {
protected:
    // A skip raised in SetUp also keeps the test body from running, so an unavailable variant is
    // reported as skipped rather than tested under another implementation.
    void SetUp() override {
        if (!Sha256UseVariant(GetParam()))
            GTEST_SKIP() << "variant not available on this processor";
    }
    // Runs after a skipped SetUp too, so a forced variant does not stay selected for tests that
    // follow.
    void TearDown() override { (void)Sha256UseVariant(Sha256Variant::Automatic); }
};

// Names every value other than Portable "Hardware". Instance names must be unique within a suite,
// so adding a third value to the list below needs its own name here.
std::string VariantName(const ::testing::TestParamInfo<Sha256Variant> &info) {
    return info.param == Sha256Variant::Portable ? "Portable" : "Hardware";
}

INSTANTIATE_TEST_SUITE_P(Sha256, Sha256Variants, ::testing::Values(Sha256Variant::Portable, Sha256Variant::Hardware),
                         VariantName);

TEST_P(Sha256Variants, StandardExamplesGiveTheirDigests) {
    const std::string abc = "abc";
    EXPECT_EQ(OursHex(reinterpret_cast<const uint8_t *>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // 56 is the shortest length that spills padding into a second block: 56 data bytes, the 0x80
    // byte and the 8-byte length make 65.
    ASSERT_EQ(two.size(), 56u);
    EXPECT_EQ(OursHex(reinterpret_cast<const uint8_t *>(two.data()), two.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Update must accept a null pointer when the length is zero.
    EXPECT_EQ(OursHex(nullptr, 0), kEmptyDigest);
}

TEST_P(Sha256Variants, EveryLengthAroundThePaddingBoundariesMatchesOpenSsl) {
    // 55 fits one padded block, 56..63 need a second, 64 pads a fresh block;
    // the range covers the same boundaries in the second and third block.
    const auto data = RandomBytes(200, 1);
    for (size_t n = 0; n <= 200; ++n)
        EXPECT_EQ(OursHex(data.data(), n), OpenSslHex(data.data(), n)) << "length " << n;
}

TEST_P(Sha256Variants, PieceSplitsDoNotChangeTheDigest) {
    const auto data = RandomBytes(1000, 2);
    const std::string expected = OpenSslHex(data.data(), data.size());
    // 63, 64 and 65 fall just short of, on and just past a block; 129 is two blocks plus one byte;
    // 1000 passes everything in a single call.
    for (uint32_t piece : {1u, 7u, 63u, 64u, 65u, 129u, 1000u}) {
        Sha256Context ctx;
        Sha256Init(&ctx);
        for (size_t at = 0; at < data.size(); at += piece) {
            Sha256Update(&ctx, nullptr, 0);  // empty pieces in between read nothing
            Sha256Update(&ctx, data.data() + at, static_cast<uint32_t>(std::min<size_t>(piece, data.size() - at)));
        }
        // Has to be checked before Final, which sets the count back to zero.
        EXPECT_EQ(ctx.byteCount, data.size());
        uint8_t digest[32];
        Sha256Final(&ctx, digest);
        EXPECT_EQ(Hex(digest, 32), expected) << "pieces of " << piece;
    }
    // Irregular pieces: 0, 1, 7, 64 repeated.
    Sha256Context ctx;
    Sha256Init(&ctx);
    const uint32_t pattern[] = {0, 1, 7, 64};
    size_t at = 0;
    // The zero-length piece leaves at unchanged, but i still advances, so the loop ends. One cycle
    // takes 72 bytes; after 13 cycles (936 bytes) and the pieces 0, 1 and 7, the last 64 is
    // clipped to 56.
    for (int i = 0; at < data.size(); ++i) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(pattern[i % 4], data.size() - at));
        Sha256Update(&ctx, data.data() + at, n);
        at += n;
    }
    uint8_t digest[32];
    Sha256Final(&ctx, digest);
    EXPECT_EQ(Hex(digest, 32), expected);
}

TEST_P(Sha256Variants, FinalReinitialisesSoASecondFinalGivesTheEmptyDigest) {
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3);
    uint8_t digest[32];
    Sha256Final(&ctx, digest);
    EXPECT_EQ(ctx.byteCount, 0u);
    Sha256Final(&ctx, digest);
    EXPECT_EQ(Hex(digest, 32), kEmptyDigest);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST_P(Sha256Variants, ByteCountCarriesPastFourGibibytesIntoTheLengthEncoding) {
    // Start a context as if 2^32 - 5 bytes had been hashed, with the same
    // chaining value and partial block in OpenSSL's context, then cross 2^32
    // in one update. OpenSSL keeps its own bit count, so the length it pads
    // with is an independent reference.
    const uint64_t start = (uint64_t{1} << 32) - 5;
    // 2^32 is a multiple of 64, so five bytes less leaves 59 bytes in the partial block.
    const auto partial = RandomBytes(start % 64, 3);
    const auto tail = RandomBytes(150, 4);

    Sha256Context ours;
    Sha256Init(&ours);
    // Only the count and the buffer are set, so Update has to find the fill level, 59, from
    // byteCount.
    ours.byteCount = start;
    memcpy(ours.buffer, partial.data(), partial.size());

    SHA256_CTX theirs;
    SHA256_Init(&theirs);
    // Here bits is 2^35 - 40, which splits into Nh = 7 and Nl = 0xFFFFFFD8.
    const uint64_t bits = start * 8;
    theirs.Nl = static_cast<SHA_LONG>(bits);
    theirs.Nh = static_cast<SHA_LONG>(bits >> 32);
    theirs.num = static_cast<unsigned>(partial.size());
    memcpy(theirs.data, partial.data(), partial.size());

    // 59 + 150 = 209 bytes, so three blocks are compressed and 17 bytes stay buffered. The first 5
    // bytes bring the count to exactly 2^32.
    Sha256Update(&ours, tail.data(), static_cast<uint32_t>(tail.size()));
    SHA256_Update(&theirs, tail.data(), tail.size());
    EXPECT_EQ(ours.byteCount, start + tail.size());
    EXPECT_EQ(ours.byteCount >> 32, 1u);

    uint8_t a[32], b[32];
    Sha256Final(&ours, a);
    SHA256_Final(b, &theirs);
    EXPECT_EQ(Hex(a, 32), Hex(b, 32));
}
#pragma GCC diagnostic pop

// Calls both block functions directly, so the selected variant plays no part and the fixture is
// not needed.
TEST(Sha256, HardwareBlocksEqualPortableBlocksFromAnyState) {
    if (!Sha256HardwareAvailable())
        GTEST_SKIP() << "no SHA extensions on this processor";
    std::mt19937 gen(5);
    const auto data = RandomBytes(64 * 40, 6);
    for (size_t blocks = 1; blocks <= 40; blocks += 3) {
        uint32_t a[8], b[8];
        // Both sides start from the same random chaining value, which reaches states that hashing
        // from Init would not. The fixed seed makes a failure repeatable.
        for (int i = 0; i < 8; ++i)
            a[i] = b[i] = static_cast<uint32_t>(gen());
        Sha256BlocksPortable(a, data.data(), blocks);
        Sha256BlocksHardware(b, data.data(), blocks);
        EXPECT_EQ(0, memcmp(a, b, sizeof(a))) << blocks << " blocks";
    }
}

}  // namespace
