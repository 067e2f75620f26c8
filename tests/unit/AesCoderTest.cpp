// The 7zAES coder: property parsing, the key derivation against OpenSSL's
// SHA-256 over the same message, decryption with password candidates, and
// the key cache (hits, eviction, refused allocations, wiping).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestBytes.h"
#include "archive/ArchiveDatabase.h"
#include "crypto/AesCoder.h"
#include "crypto/Sha256.h"
#include "ground/HostServices.h"

using namespace veskrd;

namespace {

using vesktest::RandomBytes;

// The tests encrypt with OpenSSL and decrypt with DecodeAesCoder, so the expected bytes do not
// come from the code being checked. EncryptedFolder builds the property bytes, plaintext and
// ciphertext, and its Decode passes a copy to the coder with the DecodeContext that TestContext
// makes. TestContext keeps the key cache from one Decode to the next, and the cache's counters
// show whether a key was derived again. FakeHost counts the blocks behind that cache. Utf16 only
// puts a zero after each byte, so test passwords have to stay ASCII.
std::vector<uint8_t> Utf16(const std::string &s) {
    std::vector<uint8_t> v;
    for (unsigned char c : s) {
        v.push_back(c);
        v.push_back(0);
    }
    return v;
}

// A host allocator on malloc that counts live blocks, can refuse requests
// from the k-th on, and checks that every released block holds only zeros
// when asked to (the key cache wipes what it gives back).
struct FakeHost {
    HostContext context{};
    int live = 0;
    int requests = 0;
    int refuseFrom = -1;  // refuse request number refuseFrom and later (0-based)
    bool expectWiped = false;
    int unwipedReleases = 0;

    // The allocator finds its FakeHost again through this stored address, so a FakeHost must stay
    // where it was constructed; a copy would still report to the original.
    FakeHost() {
        context.allocator.hostWord = this;
        context.allocator.allocate = Allocate;
        context.allocator.release = Release;
    }
    static FakeHost *Of(HostAllocator *a) { return static_cast<FakeHost *>(a->hostWord); }
    static void *Allocate(HostAllocator *a, uint32_t size) {
        FakeHost *h = Of(a);
        // The index is taken before the decision, so refused requests count too. With refuseFrom =
        // 1, request 0 succeeds and requests 1, 2 and so on fail; -1 turns refusal off. Sizes from
        // 0x80000000 up are refused regardless, which also keeps size + 16 from wrapping.
        const int index = h->requests++;
        if (size >= 0x80000000u || (h->refuseFrom >= 0 && index >= h->refuseFrom))
            return nullptr;
        // A header in front of the block remembers its size for Release. It takes 16 bytes rather
        // than 4 so that the returned pointer keeps malloc's 16-byte alignment.
        auto *block = static_cast<uint8_t *>(malloc(size + 16));
        memcpy(block, &size, sizeof(size));
        ++h->live;
        return block + 16;
    }
    static void Release(HostAllocator *a, void *p) {
        // A null pointer has no header to read and was never counted, so it must leave before live
        // is touched.
        if (p == nullptr)
            return;
        FakeHost *h = Of(a);
        uint8_t *block = static_cast<uint8_t *>(p) - 16;
        uint32_t size;
        memcpy(&size, block, sizeof(size));
        // The contents have to be inspected before free. The break makes the counter one per
        // block, however many nonzero bytes the block holds.
        if (h->expectWiped) {
            for (uint32_t i = 0; i < size; ++i) {
                if (static_cast<uint8_t *>(p)[i] != 0) {
                    ++h->unwipedReleases;
                    break;
                }
            }
        }
        --h->live;
        free(block);
    }
};

// What the coder is given instead of a handle: a FakeHost, password
// candidates (UTF-16LE), the one being tried and the key cache.
struct TestContext {
    FakeHost host;
    std::vector<std::vector<uint8_t>> passwords;
    size_t current = 0;
    // Stays null until the decoder stores a cache here through the address that context() hands
    // out.
    AesKeyCache *keyCache = nullptr;

    explicit TestContext(std::vector<std::string> candidates = {}) {
        for (const auto &c : candidates)
            passwords.push_back(Utf16(c));
    }
    ~TestContext() {
        // The host is a member and is still alive in this body, so the cache can give its blocks
        // back before the count is checked. A test that has already freed the cache arrives here
        // with a null pointer.
        FreeAesKeyCache(&host.context, &keyCache);
        EXPECT_EQ(host.live, 0) << "blocks left after the cache was freed";
    }
    DecodeContext context() {
        // Passing the address of keyCache, not its value, lets a cache created in one call be
        // found by the next.
        DecodeContext c{&host.context, nullptr, nullptr, 0, &keyCache, 0};
        // An index past the list or an empty candidate leaves the null password and zero length in
        // place. Otherwise the context borrows the bytes of passwords, so it must not outlive this
        // object.
        if (current < passwords.size() && !passwords[current].empty()) {
            c.password = passwords[current].data();
            c.passwordLength = static_cast<uint32_t>(passwords[current].size());
        }
        return c;
    }
};

// The key as OpenSSL's SHA-256 computes it over the whole message at once.
std::vector<uint8_t> OracleKey(const std::vector<uint8_t> &salt, const std::vector<uint8_t> &password,
                               uint32_t cyclesPower) {
    std::vector<uint8_t> message;
    // The message is 2^cyclesPower rounds of salt, password and counter, all held in memory. Salt
    // 16, password 200 and power 9 give 512 * 224 = 114688 bytes, and each further power doubles
    // that, so the tests use small powers.
    for (uint64_t i = 0; i < (uint64_t{1} << cyclesPower); ++i) {
        message.insert(message.end(), salt.begin(), salt.end());
        message.insert(message.end(), password.begin(), password.end());
        // The round number goes in as eight bytes, lowest first: round 258 ends in 02 01 followed
        // by six zeros.
        for (int b = 0; b < 8; ++b)
            message.push_back(static_cast<uint8_t>(i >> (8 * b)));
    }
    std::vector<uint8_t> key(32);
    SHA256(message.data(), message.size(), key.data());
    return key;
}

std::vector<uint8_t> OracleEncrypt(const std::vector<uint8_t> &key, const uint8_t *iv, const std::vector<uint8_t> &plain) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv));
    // Without this OpenSSL would append a padding block and the ciphertext would be longer than
    // the plaintext. In return the plaintext must be a multiple of 16 bytes, or the final call
    // fails.
    EVP_CIPHER_CTX_set_padding(c, 0);
    std::vector<uint8_t> out(plain.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(c, out.data() + n, &m));
    EVP_CIPHER_CTX_free(c);
    out.resize(n + m);
    return out;
}

// Property bytes announcing both salt and IV.
std::vector<uint8_t> Properties(uint32_t cyclesPower, const std::vector<uint8_t> &salt, const std::vector<uint8_t> &iv) {
    std::vector<uint8_t> p;
    const uint32_t s = static_cast<uint32_t>(salt.size()), v = static_cast<uint32_t>(iv.size());
    // With neither salt nor IV the power byte stands alone, since no flag bit announces a second
    // byte.
    if (s == 0 && v == 0) {
        p.push_back(static_cast<uint8_t>(cyclesPower));
        return p;
    }
    // Sizes 1..16: the top bit of byte 0 adds one, so byte 1 carries size - 1.
    const uint32_t sBit = s != 0 ? 1 : 0, vBit = v != 0 ? 1 : 0;
    // The power must stay below 64 to keep clear of the two flag bits. For power 19 with 16 bytes
    // of salt and 16 of IV, this byte is 0xC0 | 0x13 = 0xD3 and the next is 0xFF.
    p.push_back(static_cast<uint8_t>(cyclesPower | (sBit << 7) | (vBit << 6)));
    // The salt size sits in the high four bits and the IV size in the low four. A 5-byte salt
    // without an IV gives 0x40; a size above 16 would not fit its half.
    p.push_back(static_cast<uint8_t>(((s - sBit) << 4) | (v - vBit)));
    p.insert(p.end(), salt.begin(), salt.end());
    p.insert(p.end(), iv.begin(), iv.end());
    return p;
}

// A folder with one AES coder, encrypted by OpenSSL. The coder's property pointer refers to this
// object's own vector: moving the object keeps that buffer, while a copy would still point into
// the object it was copied from.
struct EncryptedFolder {
    std::vector<uint8_t> properties, plain, cipher;
    Coder coder{};
    EncryptedFolder(const std::vector<uint8_t> &password, uint32_t cyclesPower, const std::vector<uint8_t> &salt,
                    const std::vector<uint8_t> &iv, size_t size, uint32_t seed) {
        properties = Properties(cyclesPower, salt, iv);
        plain = RandomBytes(size, seed);
        // An IV shorter than 16 bytes is filled up with zeros at the end, the same rule the
        // property test checks in p.iv.
        uint8_t fullIv[16] = {};
        std::copy(iv.begin(), iv.end(), fullIv);
        cipher = OracleEncrypt(OracleKey(salt, password, cyclesPower), fullIv, plain);
        coder.inStreamCount = coder.outStreamCount = 1;
        coder.methodId = kMethodAes;
        coder.properties.length = static_cast<uint32_t>(properties.size());
        coder.properties.data = properties.data();
    }
    // Decodes a copy of the ciphertext with the context's current password.
    std::vector<uint8_t> Decode(TestContext &t, AesResult *result = nullptr) const {
        // Decoding works in place, so a copy keeps the ciphertext intact and the same folder can
        // be decoded again with another password or cache state.
        std::vector<uint8_t> buf = cipher;
        AesResult r = DecodeAesCoder(t.context(), &coder, static_cast<uint32_t>(buf.size()), buf.data());
        if (result)
            *result = r;
        return buf;
    }
};

TEST(AesCoderProperties, ParsesEveryPropertyShape) {
    // 34 bytes are the longest form: two header bytes, 16 of salt and 16 of IV. The rising values
    // make a wrong offset visible: the salt is 0xA2 to 0xB1 and the IV 0xB2 to 0xC1.
    std::vector<uint8_t> full(34);
    for (int i = 0; i < 34; ++i)
        full[i] = static_cast<uint8_t>(0xA0 + i);
    full[0] = 0xC0 | 19;
    full[1] = 0xFF;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        AesResult result;
        // For Truncated cases the two sizes are placeholders, because the loop does not compare
        // them.
        uint32_t cyclesPower, saltSize, ivSize;
    } cases[] = {
        {"empty: one round, no salt, zero IV", {}, AesResult::Ok, 0, 0, 0},
        {"no salt/IV bits: the rest is ignored", {0x13, 0xFF, 1, 2, 3}, AesResult::Ok, 19, 0, 0},
        {"bit 7 alone needs byte 1", {0x80 | 5}, AesResult::Truncated, 5, 0, 0},
        {"bit 6 alone needs byte 1", {0x40 | 5}, AesResult::Truncated, 5, 0, 0},
        {"0x80|p, byte1 0: salt of 1 needs 3 bytes, 2 given", {0x80 | 6, 0x00}, AesResult::Truncated, 6, 0, 0},
        {"0x80|p, byte1 0: salt of 1", {0x80 | 6, 0x00, 0x5A}, AesResult::Ok, 6, 1, 0},
        {"0x40|p, byte1 0x03: IV of 4", {0x40 | 1, 0x03, 9, 8, 7, 6}, AesResult::Ok, 1, 0, 4},
        {"bits 6+7, byte1 0xFF: 33 bytes are short", std::vector<uint8_t>(full.begin(), full.begin() + 33),
         AesResult::Truncated, 19, 0, 0},
        {"bits 6+7, byte1 0xFF: 16 + 16 in 34 bytes", full, AesResult::Ok, 19, 16, 16},
        {"cycles power 24 accepted", {24}, AesResult::Ok, 24, 0, 0},
        {"cycles power 25 rejected without salt/IV bits", {25}, AesResult::TooManyRounds, 25, 0, 0},
        {"cycles power 63 rejected", {0x3F}, AesResult::TooManyRounds, 63, 0, 0},
        {"cycles power 25 rejected with salt and IV", {0xC0 | 25, 0x00, 1, 2}, AesResult::TooManyRounds, 25, 1, 1},
    };
    for (const Case &c : cases) {
        AesCoderProperties p;
        // The filler exposes fields the parser leaves unset; the unused tail of salt and IV must
        // come back as zeros, not 0xEE.
        memset(&p, 0xEE, sizeof(p));
        EXPECT_EQ(ReadAesProperties(&p, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.result) << c.what;
        // Checked for failures as well: the power comes from byte 0 and is reported even when
        // later bytes are lacking.
        EXPECT_EQ(p.cyclesPower, c.cyclesPower) << c.what;
        // After TooManyRounds the checks go on, so salt and IV must be filled in despite the
        // rejection. The last case expects one salt byte of 1 and one IV byte of 2.
        if (c.result == AesResult::Truncated)
            continue;
        EXPECT_EQ(p.saltSize, c.saltSize) << c.what;
        EXPECT_EQ(p.ivSize, c.ivSize) << c.what;
        for (uint32_t i = 0; i < 16; ++i) {
            EXPECT_EQ(p.salt[i], i < c.saltSize ? c.bytes[2 + i] : 0) << c.what << " salt byte " << i;
            EXPECT_EQ(p.iv[i], i < c.ivSize ? c.bytes[2 + c.saltSize + i] : 0) << c.what << " IV byte " << i;
        }
    }
}

TEST(AesCoderKey, DerivedKeyEqualsOpenSslOverTheSameMessage) {
    struct Case {
        // Lengths are in bytes. A round takes saltSize + passwordLength + 8, so {7, 4089, 3} makes
        // 8 rounds of 4104 bytes. Odd lengths such as 7 also make rounds start at varying
        // positions within SHA-256's 64-byte blocks.
        uint32_t saltSize, passwordLength, cyclesPower;
    } cases[] = {
        {0, 0, 0},   {0, 16, 1},  {16, 16, 12}, {1, 2, 7},    {5, 30, 10},
        {16, 200, 9}, {0, 40, 11}, {7, 4089, 3}, {16, 5000, 4}, // rounds longer than the stack buffer
    };
    for (const Case &c : cases) {
        const auto salt = RandomBytes(c.saltSize, c.saltSize + 100);
        const auto password = RandomBytes(c.passwordLength, c.passwordLength + 200);
        // The IV fields stay zero because the IV has no part in the key.
        AesCoderProperties p{};
        p.cyclesPower = c.cyclesPower;
        p.saltSize = c.saltSize;
        std::copy(salt.begin(), salt.end(), p.salt);
        const auto expected = OracleKey(salt, password, c.cyclesPower);
        uint8_t key[32];
        DeriveAesKeyFromPassword(password.data(), c.passwordLength, &p, key);
        EXPECT_EQ(std::vector<uint8_t>(key, key + 32), expected)
            << "salt " << c.saltSize << " password " << c.passwordLength << " power " << c.cyclesPower;
    }
}

TEST(AesCoderKey, PortableHashGivesTheSameKey) {
    const auto salt = RandomBytes(16, 1);
    const auto password = Utf16("correct horse");
    AesCoderProperties p{};
    p.cyclesPower = 10;
    p.saltSize = 16;
    memcpy(p.salt, salt.data(), 16);
    uint8_t automatic[32], portable[32];
    DeriveAesKeyFromPassword(password.data(), static_cast<uint32_t>(password.size()), &p, automatic);
    ASSERT_TRUE(Sha256UseVariant(Sha256Variant::Portable));
    DeriveAesKeyFromPassword(password.data(), static_cast<uint32_t>(password.size()), &p, portable);
    // The chosen variant stays in force after the call, so it is set back before the keys are
    // compared; a mismatch then cannot leave the portable hash selected for later tests.
    ASSERT_TRUE(Sha256UseVariant(Sha256Variant::Automatic));
    EXPECT_EQ(0, memcmp(automatic, portable, 32));
    // Agreement between the two variants alone could hide an error they share, so one of them is
    // also compared with OpenSSL.
    EXPECT_EQ(std::vector<uint8_t>(automatic, automatic + 32), OracleKey(salt, password, 10));
}

TEST(AesCoderKey, NoCandidateOrNullCandidateMeansAnEmptyPassword) {
    // Empty properties and no password: the key is the digest of eight zero bytes.
    const std::vector<uint8_t> nothing;
    // Power 0 means a single round, and with no salt and no password that round is just the
    // counter 0 in eight bytes.
    const auto key = OracleKey(nothing, nothing, 0);
    uint8_t zeros[8] = {};
    uint8_t digest[32];
    SHA256(zeros, 8, digest);
    ASSERT_EQ(key, std::vector<uint8_t>(digest, digest + 32));

    AesCoderProperties p{};
    uint8_t ours[32];
    TestContext none;
    DeriveAesKey(none.context(), &p, ours);
    EXPECT_EQ(std::vector<uint8_t>(ours, ours + 32), key);

    TestContext nullPassword({"x"});
    // The candidate "x" exists, but its pointer and length are cleared by hand, so the null must
    // count as an empty password instead of being replaced by the candidate.
    DecodeContext context = nullPassword.context();
    context.password = nullptr;
    context.passwordLength = 0;
    DeriveAesKey(context, &p, ours);
    EXPECT_EQ(std::vector<uint8_t>(ours, ours + 32), key);
}

TEST(AesCoderDecode, DecryptsInPlaceWithTheOracleKeyAndIvPadding) {
    const auto salt = RandomBytes(16, 2);
    for (size_t ivSize : {0u, 1u, 8u, 16u}) {
        const auto iv = RandomBytes(ivSize, 3);
        EncryptedFolder folder(Utf16("secret"), 6, salt, iv, 16 * 37, 4);
        TestContext t({"secret"});
        // Starts as a failure value, so Ok can only come from the call.
        AesResult result = AesResult::Truncated;
        EXPECT_EQ(folder.Decode(t, &result), folder.plain) << "IV of " << ivSize;
        EXPECT_EQ(result, AesResult::Ok);
    }
    // Empty properties, no candidate.
    EncryptedFolder empty({}, 0, {}, {}, 64, 5);
    // The constructor wrote one property byte of 0. Dropping it tests that length 0 with a null
    // pointer means the same: power 0, no salt and a zero IV.
    empty.properties.clear();
    empty.coder.properties.length = 0;
    empty.coder.properties.data = nullptr;
    TestContext t;
    EXPECT_EQ(empty.Decode(t), empty.plain);
}

TEST(AesCoderDecode, SecondCandidateDecryptsAfterTheFirstGaveWrongBytes) {
    EncryptedFolder folder(Utf16("right"), 5, RandomBytes(8, 6), RandomBytes(16, 7), 160, 8);
    TestContext t({"wrong", "right"});
    AesResult result = AesResult::Truncated;
    const auto first = folder.Decode(t, &result);
    EXPECT_EQ(result, AesResult::Ok) << "a wrong password is not judged here";
    // CBC carries no check of its own, so a wrong key gives wrong bytes and still Ok. That result
    // says the properties were usable, not that the password was right.
    EXPECT_NE(first, folder.plain);
    t.current = 1;
    EXPECT_EQ(folder.Decode(t, &result), folder.plain);
    EXPECT_EQ(result, AesResult::Ok);
}

TEST(AesCoderDecode, RejectedPropertiesAreReportedAndLeaveTheData) {
    // In order: too many rounds; a 1-byte salt announced with no byte for it; both flags set but
    // no size byte; 16 + 16 bytes announced, which needs 34, with 5 given.
    const std::vector<std::vector<uint8_t>> bad = {{25}, {0x80 | 3, 0x00}, {0xC0}, {0xC0 | 1, 0xFF, 1, 2, 3}};
    TestContext t({"p"});
    for (const auto &props : bad) {
        Coder coder{};
        coder.methodId = kMethodAes;
        coder.properties.length = static_cast<uint32_t>(props.size());
        coder.properties.data = const_cast<uint8_t *>(props.data());
        auto data = RandomBytes(32, 9);
        const auto before = data;
        EXPECT_NE(DecodeAesCoder(t.context(), &coder, 32, data.data()), AesResult::Ok);
        EXPECT_EQ(data, before);
    }
}

TEST(AesCoderDecode, SizeZeroChangesNothing) {
    EncryptedFolder folder(Utf16("p"), 2, {}, RandomBytes(16, 10), 16, 11);
    TestContext t({"p"});
    uint8_t byte = 0x5A;
    EXPECT_EQ(DecodeAesCoder(t.context(), &folder.coder, 0, &byte), AesResult::Ok);
    EXPECT_EQ(byte, 0x5A);
}

TEST(AesKeyCache, LaterFoldersWithTheSameKeyInputsSkipTheDerivation) {
    const auto salt = RandomBytes(16, 12);
    TestContext t({"alpha", "beta"});
    std::vector<EncryptedFolder> folders;
    // The IV is used only after the key is derived, so folders that differ in IV and data share
    // one key: one derivation and three hits.
    for (uint32_t i = 0; i < 4; ++i)  // same password, salt and power; different IVs and data
        folders.emplace_back(Utf16("alpha"), 8, salt, RandomBytes(16, 20 + i), 16 * (i + 1), 30 + i);
    for (const auto &f : folders)
        EXPECT_EQ(f.Decode(t), f.plain);
    ASSERT_NE(t.keyCache, nullptr);
    EXPECT_EQ(t.keyCache->derivations, 1u);
    EXPECT_EQ(t.keyCache->hits, 3u);

    // Any of the three inputs changed: a new derivation, and the right key.
    EncryptedFolder otherSalt(Utf16("alpha"), 8, RandomBytes(16, 13), RandomBytes(16, 14), 32, 40);
    EXPECT_EQ(otherSalt.Decode(t), otherSalt.plain);
    EncryptedFolder otherPower(Utf16("alpha"), 9, salt, RandomBytes(16, 15), 32, 41);
    EXPECT_EQ(otherPower.Decode(t), otherPower.plain);
    EncryptedFolder otherPassword(Utf16("beta"), 8, salt, RandomBytes(16, 16), 32, 42);
    // Candidate 0 is still "alpha", whose key for this salt and power is already cached. This
    // decode therefore gives wrong bytes without adding a derivation.
    EXPECT_NE(otherPassword.Decode(t), otherPassword.plain) << "candidate 0 is alpha";
    t.current = 1;
    EXPECT_EQ(otherPassword.Decode(t), otherPassword.plain);
    // One for the first four folders, then one each for the other salt, the other power and
    // "beta".
    EXPECT_EQ(t.keyCache->derivations, 4u);

    // And the first key is still there for the first password.
    t.current = 0;
    EXPECT_EQ(folders[0].Decode(t), folders[0].plain);
    EXPECT_EQ(t.keyCache->derivations, 4u);
}

TEST(AesKeyCache, SaltsDifferingOnlyInSizeAreDifferentKeys) {
    // A salt of one zero byte and no salt both leave salt[] all zero.
    TestContext t({"pw"});
    // The hashed messages differ: "pw" takes 4 bytes, so a round is 13 bytes with the one-byte
    // salt and 12 without. A cache comparing only salt[] would return the wrong key for the second
    // folder.
    EncryptedFolder withByte(Utf16("pw"), 3, {0x00}, RandomBytes(16, 17), 32, 50);
    EncryptedFolder without(Utf16("pw"), 3, {}, RandomBytes(16, 18), 32, 51);
    EXPECT_EQ(withByte.Decode(t), withByte.plain);
    EXPECT_EQ(without.Decode(t), without.plain);
    EXPECT_EQ(t.keyCache->derivations, 2u);
}

TEST(AesKeyCache, KeepsAtMostItsCapacityAndStillDecryptsEveryFolder) {
    TestContext t({"pw"});
    std::vector<EncryptedFolder> folders;
    // Four more salts than the cache has room for, so entries must be replaced during the first
    // pass.
    for (uint32_t i = 0; i < kAesKeyCacheCapacity + 4; ++i)
        folders.emplace_back(Utf16("pw"), 1, RandomBytes(4, 60 + i), RandomBytes(16, 90 + i), 32, 120 + i);
    // The second pass meets folders whose keys may have been pushed out, and they must decrypt all
    // the same.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto &f : folders)
            EXPECT_EQ(f.Decode(t), f.plain);
    EXPECT_EQ(t.keyCache->entryCount, kAesKeyCacheCapacity);
    // One block for each entry and one for the cache itself; a replaced entry that was not
    // released would raise the count.
    EXPECT_EQ(t.host.live, static_cast<int>(kAesKeyCacheCapacity) + 1);
}

TEST(AesKeyCache, RefusedAllocationsStillDecryptCorrectly) {
    const auto salt = RandomBytes(16, 19);
    EncryptedFolder a(Utf16("pw"), 6, salt, RandomBytes(16, 70), 48, 71);
    EncryptedFolder b(Utf16("pw"), 6, salt, RandomBytes(16, 72), 48, 73);
    // Request 0 is the cache and later requests are its entries, so 0 refuses everything and 1
    // refuses only the entries.
    for (int refuseFrom : {0, 1}) {  // no cache at all; a cache whose entries are refused
        TestContext t({"pw"});
        t.host.refuseFrom = refuseFrom;
        EXPECT_EQ(a.Decode(t), a.plain);
        EXPECT_EQ(b.Decode(t), b.plain);
        EXPECT_EQ(a.Decode(t), a.plain);
        if (refuseFrom == 0) {
            EXPECT_EQ(t.keyCache, nullptr);
        } else {
            ASSERT_NE(t.keyCache, nullptr);
            EXPECT_EQ(t.keyCache->entryCount, 0u);
            // The key inputs are identical in the three decodes, but with no entry stored each one
            // has to derive the key afresh.
            EXPECT_EQ(t.keyCache->derivations, 3u);
        }
    }
}

TEST(AesKeyCache, FreeingWipesEveryBlockAndLeavesNoCache) {
    TestContext t({"pw", "other"});
    EncryptedFolder a(Utf16("pw"), 4, RandomBytes(16, 80), RandomBytes(16, 81), 32, 82);
    EncryptedFolder b(Utf16("other"), 4, RandomBytes(16, 83), RandomBytes(16, 84), 32, 85);
    EXPECT_EQ(a.Decode(t), a.plain);
    t.current = 1;
    EXPECT_EQ(b.Decode(t), b.plain);
    // The cache block and one entry for each of the two passwords.
    EXPECT_EQ(t.host.live, 3);
    // Set only now, so the wipe check covers the blocks released by the call below.
    t.host.expectWiped = true;
    FreeAesKeyCache(&t.host.context, &t.keyCache);
    EXPECT_EQ(t.keyCache, nullptr);
    EXPECT_EQ(t.host.live, 0);
    EXPECT_EQ(t.host.unwipedReleases, 0);
    FreeAesKeyCache(&t.host.context, &t.keyCache);  // a second call is harmless
}

}  // namespace
