// AES: the standard's examples, the generated tables, and the three modes in
// every variant this machine has, with OpenSSL as the CBC reference.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <random>
#include <vector>

#include "TestBytes.h"
#include "crypto/Aes.h"

using namespace veskrd;

namespace {

using vesktest::RandomBytes;
using vesktest::FromHex;

// Checks the AES code against known vectors, against OpenSSL, and one variant against the other.
// ToWords and FromWords carry blocks between bytes and the little-endian words the block functions
// use. MakeContext puts the IV in words 0 to 3 and the key schedule from word 4, and the tests
// call AesGenTables, directly or through it, before setting a key. The mode functions work in
// place and leave their chain or counter in the context, which is what lets a run be split over
// several calls.
void ToWords(const uint8_t *p, uint32_t *w) {
    // Bytes 00 11 22 33 become 0x33221100. The top byte is cast first because shifting a promoted
    // int by 24 could reach its sign bit.
    for (int i = 0; i < 4; ++i)
        w[i] = p[4 * i] | (p[4 * i + 1] << 8) | (p[4 * i + 2] << 16) | (static_cast<uint32_t>(p[4 * i + 3]) << 24);
}

// The inverse of ToWords, done with shifts so the result does not depend on the machine's byte
// order.
std::vector<uint8_t> FromWords(const uint32_t *w) {
    std::vector<uint8_t> v(16);
    for (int i = 0; i < 16; ++i)
        v[i] = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
    return v;
}

struct Modes {
    const char *name;
    // All three share one signature: the context words, the data changed in place, and a count of
    // 16-byte blocks, not bytes.
    AesModeFn encode, decode, ctr;
};

std::vector<Modes> AvailableModes() {
    std::vector<Modes> m = {{"table", AesCbcEncode, AesCbcDecode, AesCtrCode}};
    // Without the AES instructions the hardware functions are left out, and the loops over this
    // list cover the table code alone.
    if (AesHardwareAvailable())
        m.push_back({"hardware", AesCbcEncodeHardware, AesCbcDecodeHardware, AesCtrCodeHardware});
    return m;
}

// A context holding the key's schedule (encryption or decryption) and the IV.
AesContext MakeContext(const std::vector<uint8_t> &key, const uint8_t *iv, bool decrypt) {
    // Has to come before the key setup and the table modes, which rely on the generated tables.
    // Repeating it for every context does no harm, as a test below confirms.
    AesGenTables();
    AesContext ctx{};
    if (decrypt)
        AesSetKeyDecrypt(ctx.words + 4, key.data(), static_cast<uint32_t>(key.size()));
    else
        AesSetKeyEncrypt(ctx.words + 4, key.data(), static_cast<uint32_t>(key.size()));
    AesCbcInit(ctx.words, iv);
    return ctx;
}

std::vector<uint8_t> OpenSslCbc(const std::vector<uint8_t> &key, const uint8_t *iv, const std::vector<uint8_t> &in,
                                bool decrypt) {
    const EVP_CIPHER *cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv, decrypt ? 0 : 1));
    // With padding off the output is as long as the input, and the input must be whole blocks.
    EVP_CIPHER_CTX_set_padding(c, 0);
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(c, out.data() + n, &m));
    EVP_CIPHER_CTX_free(c);
    out.resize(n + m);
    return out;
}

TEST(Aes, StandardExamplesEncryptAndDecryptForAllKeySizes) {
    struct Case {
        const char *key, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    AesGenTables();
    const auto plain = FromHex("00112233445566778899aabbccddeeff");
    for (const Case &c : cases) {
        const auto key = FromHex(c.key);
        // 64 words suffice for the longest key: 15 round keys of 4 words make 60, and word 0 of
        // the schedule holds a count.
        uint32_t schedule[64] = {}, in[4], out[4];
        AesSetKeyEncrypt(schedule, key.data(), static_cast<uint32_t>(key.size()));
        // The count is half the number of rounds: 5, 6 and 7 for keys of 16, 24 and 32 bytes,
        // which use 10, 12 and 14 rounds.
        EXPECT_EQ(schedule[0], key.size() / 8 + 3);
        ToWords(plain.data(), in);
        AesEncryptBlock(schedule, in, out);
        EXPECT_EQ(FromWords(out), FromHex(c.cipher)) << c.key;
        // The block function must read all its input before it writes, or this call would destroy
        // words it still needs.
        AesEncryptBlock(schedule, in, in);  // output over input
        EXPECT_EQ(FromWords(in), FromHex(c.cipher));

        AesSetKeyDecrypt(schedule, key.data(), static_cast<uint32_t>(key.size()));
        ToWords(FromHex(c.cipher).data(), in);
        AesDecryptBlock(schedule, in, out);
        EXPECT_EQ(FromWords(out), plain) << c.key;
    }
}

TEST(Aes, GeneratedTablesHoldTheKnownFirstEntriesAndInvertTheSbox) {
    AesGenTables();
    const uint32_t t0 = AesEncTables[0], d0 = AesDecTables[0];
    uint8_t t[4], d[4];
    // The comparison is by bytes in memory, so on a little-endian machine c66363a5 is the word
    // 0xA56363C6.
    memcpy(t, &t0, 4);
    memcpy(d, &d0, 4);
    EXPECT_EQ(std::vector<uint8_t>(t, t + 4), FromHex("c66363a5"));
    EXPECT_EQ(std::vector<uint8_t>(d, d + 4), FromHex("51f4a750"));
    // Passing for all 256 values also shows that no two inputs share an S-box output, since each
    // output leads back to a single x.
    for (int x = 0; x < 256; ++x)
        ASSERT_EQ(AesInvSbox[AesSbox[x]], x);
    // Each of T1..T3 and D1..D3 is the previous table rotated by one byte.
    for (int i = 1; i < 4; ++i) {
        for (int x = 0; x < 256; ++x) {
            const uint32_t e = AesEncTables[(i - 1) * 256 + x], dd = AesDecTables[(i - 1) * 256 + x];
            // A rotation left by 8 bits: 0xA56363C6 in the first table becomes 0x6363C6A5 in the
            // second.
            ASSERT_EQ(AesEncTables[i * 256 + x], (e << 8) | (e >> 24));
            ASSERT_EQ(AesDecTables[i * 256 + x], (dd << 8) | (dd >> 24));
        }
    }
}

TEST(Aes, GeneratingTablesAgainChangesNothing) {
    AesGenTables();
    std::vector<uint32_t> enc(AesEncTables, AesEncTables + 1024), dec(AesDecTables, AesDecTables + 1024);
    std::vector<uint8_t> inv(AesInvSbox, AesInvSbox + 256);
    // The functions selected for each mode are recorded too, so generating the tables again must
    // not change which variant is in use.
    const AesModeFn slots[3] = {AesVariantInUse(AesMode::CbcEncode).function,
                                AesVariantInUse(AesMode::CbcDecode).function, AesVariantInUse(AesMode::Ctr).function};
    AesGenTables();
    EXPECT_EQ(enc, std::vector<uint32_t>(AesEncTables, AesEncTables + 1024));
    EXPECT_EQ(dec, std::vector<uint32_t>(AesDecTables, AesDecTables + 1024));
    EXPECT_EQ(inv, std::vector<uint8_t>(AesInvSbox, AesInvSbox + 256));
    EXPECT_EQ(slots[0], AesVariantInUse(AesMode::CbcEncode).function);
    EXPECT_EQ(slots[1], AesVariantInUse(AesMode::CbcDecode).function);
    EXPECT_EQ(slots[2], AesVariantInUse(AesMode::Ctr).function);
}

TEST(Aes, CbcMatchesOpenSslForAllKeySizesAndVariants) {
    // 35 blocks leave a remainder for code that works in groups of 2, 4 or 8, so both grouped and
    // single-block paths would be reached.
    const auto data = RandomBytes(16 * 35, 10);
    const auto iv = RandomBytes(16, 11);
    for (size_t keySize : {16u, 24u, 32u}) {
        const auto key = RandomBytes(keySize, static_cast<uint32_t>(keySize));
        const auto cipher = OpenSslCbc(key, iv.data(), data, false);
        // Confirms that the reference undoes its own encryption before anything is measured
        // against it.
        ASSERT_EQ(OpenSslCbc(key, iv.data(), cipher, true), data);
        for (const Modes &m : AvailableModes()) {
            auto buf = cipher;
            AesContext dctx = MakeContext(key, iv.data(), true);
            m.decode(dctx.words, buf.data(), 35);
            EXPECT_EQ(buf, data) << m.name << " decrypt, key " << keySize;
            // The next call needs this block as its chain. The buffer has been overwritten with
            // plaintext by now, so the expected value comes from the untouched cipher, block 34
            // counting from 0.
            EXPECT_EQ(0, memcmp(dctx.words, cipher.data() + 34 * 16, 16)) << "chain is the last ciphertext block";

            buf = data;
            AesContext ectx = MakeContext(key, iv.data(), false);
            m.encode(ectx.words, buf.data(), 35);
            EXPECT_EQ(buf, cipher) << m.name << " encrypt, key " << keySize;
        }
    }
}

TEST(Aes, CbcSplitAcrossCallsEqualsOneCall) {
    const auto key = RandomBytes(32, 20);
    const auto iv = RandomBytes(16, 21);
    const auto data = RandomBytes(16 * 35, 22);
    for (const Modes &m : AvailableModes()) {
        // Every length up to 35 is tried, so each possible remainder of a grouped loop occurs. The
        // input is plain random data, as only equality between the ways of splitting matters.
        for (uint32_t total = 1; total <= 35; ++total) {
            std::vector<uint8_t> whole(data.begin(), data.begin() + 16 * total);
            AesContext one = MakeContext(key, iv.data(), true);
            m.decode(one.words, whole.data(), total);

            // The splits include 0 and total, so a call with no blocks must pass the chain on
            // unchanged. For total = 1 some values repeat, but none exceeds total.
            for (uint32_t first : {0u, 1u, total / 2, total - 1, total}) {
                std::vector<uint8_t> split(data.begin(), data.begin() + 16 * total);
                AesContext two = MakeContext(key, iv.data(), true);
                m.decode(two.words, split.data(), first);
                m.decode(two.words, split.data() + 16 * first, total - first);
                ASSERT_EQ(split, whole) << m.name << " " << first << "+" << total - first;
            }
            // One block per call, as well.
            std::vector<uint8_t> single(data.begin(), data.begin() + 16 * total);
            AesContext three = MakeContext(key, iv.data(), true);
            for (uint32_t b = 0; b < total; ++b)
                m.decode(three.words, single.data() + 16 * b, 1);
            ASSERT_EQ(single, whole) << m.name;

            std::vector<uint8_t> enc1(data.begin(), data.begin() + 16 * total), enc2 = enc1;
            AesContext e1 = MakeContext(key, iv.data(), false), e2 = MakeContext(key, iv.data(), false);
            m.encode(e1.words, enc1.data(), total);
            // For total = 1 this encodes no blocks and the next call does all the work.
            m.encode(e2.words, enc2.data(), total / 2);
            m.encode(e2.words, enc2.data() + 16 * (total / 2), total - total / 2);
            ASSERT_EQ(enc1, enc2) << m.name;
        }
    }
}

TEST(Aes, CbcEncodeThenDecodeRestoresTheData) {
    const auto key = RandomBytes(32, 30);
    const auto iv = RandomBytes(16, 31);
    const auto data = RandomBytes(16 * 100, 32);
    for (const Modes &m : AvailableModes()) {
        auto buf = data;
        AesContext e = MakeContext(key, iv.data(), false);
        m.encode(e.words, buf.data(), 100);
        EXPECT_NE(buf, data);
        AesContext d = MakeContext(key, iv.data(), true);
        m.decode(d.words, buf.data(), 100);
        EXPECT_EQ(buf, data) << m.name;
    }
}

TEST(Aes, ZeroBlocksLeaveDataAndChainUnchanged) {
    const auto key = RandomBytes(32, 40);
    const auto iv = RandomBytes(16, 41);
    for (const Modes &m : AvailableModes()) {
        for (AesModeFn fn : {m.encode, m.decode, m.ctr}) {
            auto buf = RandomBytes(16, 42);
            const auto before = buf;
            // Only CBC decoding takes the decryption schedule; counter mode encrypts its counters
            // in either direction.
            AesContext ctx = MakeContext(key, iv.data(), fn == m.decode);
            const AesContext saved = ctx;
            fn(ctx.words, buf.data(), 0);
            EXPECT_EQ(buf, before) << m.name;
            EXPECT_EQ(0, memcmp(&ctx, &saved, sizeof(ctx))) << m.name;
        }
    }
}

TEST(Aes, CounterModeCarriesFromWordZeroIntoWordOneBeforeTheFirstBlock) {
    const auto key = RandomBytes(32, 50);
    AesGenTables();
    for (const Modes &m : AvailableModes()) {
        AesContext ctx{};
        AesSetKeyEncrypt(ctx.words + 4, key.data(), 32);
        // The counter is raised before each block, so word 0 wraps to 0 at once and carries,
        // turning word 1 from 7 into 8.
        ctx.words[0] = 0xFFFFFFFFu;
        ctx.words[1] = 7;
        ctx.words[2] = 0x01020304;
        ctx.words[3] = 0xA0B0C0D0;
        std::vector<uint8_t> buf(48, 0);
        m.ctr(ctx.words, buf.data(), 3);
        // Three blocks used counters 0, 1 and 2, and the context keeps the last one used, not the
        // next.
        EXPECT_EQ(ctx.words[0], 2u) << m.name;
        EXPECT_EQ(ctx.words[1], 8u) << m.name;
        // The carry stops at word 1, so the upper two words must stay as they were set.
        EXPECT_EQ(ctx.words[2], 0x01020304u);
        EXPECT_EQ(ctx.words[3], 0xA0B0C0D0u);
        // Zero data reveals the keystream: blocks of counters 8:0, 8:1, 8:2.
        for (uint32_t b = 0; b < 3; ++b) {
            const uint32_t counter[4] = {b, 8, 0x01020304, 0xA0B0C0D0};
            uint32_t stream[4];
            AesEncryptBlock(ctx.words + 4, counter, stream);
            EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16 * b, buf.begin() + 16 * b + 16), FromWords(stream))
                << m.name << " block " << b;
        }
    }
}

TEST(Aes, HardwareModesEqualTableModesOnLongRuns) {
    if (!AesHardwareAvailable())
        GTEST_SKIP() << "no AES instructions on this processor";
    const auto key = RandomBytes(32, 60);
    const auto iv = RandomBytes(16, 61);
    const auto data = RandomBytes(16 * 1000, 62);
    struct Pair {
        AesModeFn table, hardware;
        bool decrypt;
    } pairs[] = {{AesCbcEncode, AesCbcEncodeHardware, false},
                 {AesCbcDecode, AesCbcDecodeHardware, true},
                 {AesCtrCode, AesCtrCodeHardware, false}};
    for (const Pair &p : pairs) {
        auto a = data, b = data;
        // The second context is a copy of the first, so both variants start from the same schedule
        // and IV.
        AesContext ca = MakeContext(key, iv.data(), p.decrypt), cb = ca;
        // Word 0 reaches zero at the 256th block and ends at 744 after 1000, so the carry falls
        // inside the run. For the CBC pairs this only changes the IV, equally on both sides.
        ca.words[0] = cb.words[0] = 0xFFFFFF00u;  // the counter mode carries on the way
        p.table(ca.words, a.data(), 1000);
        p.hardware(cb.words, b.data(), 1000);
        EXPECT_EQ(a, b);
        // Comparing whole contexts covers the final chain or counter, so a run could be continued
        // by the other variant.
        EXPECT_EQ(0, memcmp(&ca, &cb, sizeof(ca)));
    }
}

static_assert(alignof(AesContext) == 16, "the context starts on a 16-byte boundary");
// Four words of chain or counter, followed by the 64 that the single-block test above sets aside
// for a schedule.
static_assert(sizeof(AesContext) == kAesContextWords * 4, "a context for a 256-bit key is 68 words");

}  // namespace
