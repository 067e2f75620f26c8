// Aes.cpp -- the table form of AES, its key schedules, the run-time tables
// and the three modes.
//
// Only the S-box and the round constants are constant data; the inverse
// S-box and the eight 1 KiB round tables are computed once per process by
// AesGenTables behind pthread_once. Each mode slot is picked once by the
// CPU-feature selector: the hardware variant where the features in use
// include the AES instructions, the table form otherwise.
// Every table round costs 16 table reads and xors; data is handled as
// 32-bit little-endian words.
#include "Aes.h"

#include <pthread.h>

namespace veskrd {

// Read by the table generator, by both key schedules and by the last encryption round. The inverse
// S-box and all eight round tables are derived from it, so a single changed byte would alter every
// result of the table form.
const uint8_t AesSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Indexed by i / nk in the key schedule. A 16-byte key reaches entry 10 (i = 40, nk = 4), a
// 24-byte key stops at 8 and a 32-byte key at 7.
const uint8_t AesRcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// These three arrays are all zero until GenerateTables has run. A block operation before that
// reports nothing and simply produces wrong data.
uint8_t AesInvSbox[256];
uint32_t AesEncTables[4 * 256];
uint32_t AesDecTables[4 * 256];

namespace {

pthread_once_t g_tablesOnce = PTHREAD_ONCE_INIT;

// Assembles the word byte by byte, so p needs no alignment and the result is the same on hosts of
// either byte order.
inline uint32_t LoadWord(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreWord(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The arguments are not masked: each must be in 0..255, or its upper bits would spill into the
// neighbouring bytes.
inline uint32_t Bytes(uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
    return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

// Multiplication by 2 in GF(2^8) modulo the AES polynomial.
inline uint32_t Times2(uint32_t v) { return ((v << 1) ^ ((v & 0x80) ? 0x1b : 0)) & 0xff; }

inline uint32_t B0(uint32_t w) { return w & 0xff; }
inline uint32_t B1(uint32_t w) { return (w >> 8) & 0xff; }
inline uint32_t B2(uint32_t w) { return (w >> 16) & 0xff; }
inline uint32_t B3(uint32_t w) { return w >> 24; }

// The inverse S-box gets a full pass of its own because the second loop reads AesInvSbox[x] in
// index order, while the first fills it in S-box order.
void GenerateTables() {
    for (uint32_t x = 0; x < 256; ++x)
        AesInvSbox[AesSbox[x]] = static_cast<uint8_t>(x);
    for (uint32_t x = 0; x < 256; ++x) {
        const uint32_t s = AesSbox[x];
        const uint32_t s2 = Times2(s);
        const uint32_t s3 = s2 ^ s;
        // Each entry joins the S-box with one column of MixColumns (factors 2, 1, 1, 3). For x =
        // 0, s = 0x63, s2 = 0xc6 and s3 = 0xa5, giving 0xa56363c6. The other three tables hold the
        // same word rotated by one more byte each, one table per state row.
        AesEncTables[0 * 256 + x] = Bytes(s2, s, s, s3);
        AesEncTables[1 * 256 + x] = Bytes(s3, s2, s, s);
        AesEncTables[2 * 256 + x] = Bytes(s, s3, s2, s);
        AesEncTables[3 * 256 + x] = Bytes(s, s, s3, s2);

        // The decryption tables join the inverse S-box with InvMixColumns, whose factors 9, 11, 13
        // and 14 are sums of the 1, 2, 4 and 8 multiples. For x = 0, t = 0x52 gives t9 = 0xf4, tb
        // = 0x50, td = 0xa7 and te = 0x51, so the first entry is 0x50a7f451.
        const uint32_t t = AesInvSbox[x];
        const uint32_t t2 = Times2(t);
        const uint32_t t4 = Times2(t2);
        const uint32_t t8 = Times2(t4);
        const uint32_t t9 = t8 ^ t;
        const uint32_t tb = t8 ^ t2 ^ t;
        const uint32_t td = t8 ^ t4 ^ t;
        const uint32_t te = t8 ^ t4 ^ t2;
        AesDecTables[0 * 256 + x] = Bytes(te, t9, td, tb);
        AesDecTables[1 * 256 + x] = Bytes(tb, te, t9, td);
        AesDecTables[2 * 256 + x] = Bytes(td, tb, te, t9);
        AesDecTables[3 * 256 + x] = Bytes(t9, td, tb, te);
    }
}

#if !defined(VESKRD_PORTABLE) && (defined(__x86_64__) || defined(__i386__))
// Both forms expand to an array initialiser with the table form last, so a list is never empty and
// its last row needs no CPU feature.
#define VESK_AES_VARIANT(hardware, table) \
    {{"aes-instructions", kAesHardwareNeeds, hardware}, {"table", 0, table}}
#else
#define VESK_AES_VARIANT(hardware, table) {{"table", 0, table}}
#endif

// Best first, per mode; the table form needs nothing.
const CpuVariant<AesModeFn> kCbcEncodeVariants[] = VESK_AES_VARIANT(AesCbcEncodeHardware, AesCbcEncode);
const CpuVariant<AesModeFn> kCbcDecodeVariants[] = VESK_AES_VARIANT(AesCbcDecodeHardware, AesCbcDecode);
const CpuVariant<AesModeFn> kCtrVariants[] = VESK_AES_VARIANT(AesCtrCodeHardware, AesCtrCode);

#undef VESK_AES_VARIANT

// Declared ahead of the slots because the two depend on each other: a slot's initial value is its
// resolver, and the resolver's body takes the slot's address.
void ResolveCbcEncode(uint32_t *context, uint8_t *data, uint32_t blockCount);
void ResolveCbcDecode(uint32_t *context, uint8_t *data, uint32_t blockCount);
void ResolveCtr(uint32_t *context, uint8_t *data, uint32_t blockCount);

// The variants in use; each starts at its resolver.
AesModeFn g_cbcEncode = ResolveCbcEncode;
AesModeFn g_cbcDecode = ResolveCbcDecode;
AesModeFn g_ctr = ResolveCtr;

// Reached when a slot still holds its initial value. The function that ResolveCpuSlot returns is
// called at once with the same arguments, so the first call also processes its blocks.
void ResolveCbcEncode(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    ResolveCpuSlot(&g_cbcEncode, ListOf(kCbcEncodeVariants))(context, data, blockCount);
}
void ResolveCbcDecode(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    ResolveCpuSlot(&g_cbcDecode, ListOf(kCbcDecodeVariants))(context, data, blockCount);
}
void ResolveCtr(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    ResolveCpuSlot(&g_ctr, ListOf(kCtrVariants))(context, data, blockCount);
}

}  // namespace

void AesCbcEncodeSlot(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    LoadCpuSlot(&g_cbcEncode)(context, data, blockCount);
}
void AesCbcDecodeSlot(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    LoadCpuSlot(&g_cbcDecode)(context, data, blockCount);
}
void AesCtrSlot(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    const AesModeFn code = LoadCpuSlot(&g_ctr);
    code(context, data, blockCount);
}

// Ctr leaves the switch and shares the final return, so every path returns a list.
CpuVariantList<AesModeFn> AesVariants(AesMode mode) {
    switch (mode) {
    case AesMode::CbcEncode: return ListOf(kCbcEncodeVariants);
    case AesMode::CbcDecode: return ListOf(kCbcDecodeVariants);
    case AesMode::Ctr: break;
    }
    return ListOf(kCtrVariants);
}

// The resolver is passed along with the slot because a slot that has not been used yet holds it,
// and it appears in no variant list. Slot, resolver and list must belong to the same mode.
const CpuVariant<AesModeFn> &AesVariantInUse(AesMode mode) {
    switch (mode) {
    case AesMode::CbcEncode:
        return CpuVariantInSlot(&g_cbcEncode, static_cast<AesModeFn>(ResolveCbcEncode), ListOf(kCbcEncodeVariants));
    case AesMode::CbcDecode:
        return CpuVariantInSlot(&g_cbcDecode, static_cast<AesModeFn>(ResolveCbcDecode), ListOf(kCbcDecodeVariants));
    case AesMode::Ctr: break;
    }
    return CpuVariantInSlot(&g_ctr, static_cast<AesModeFn>(ResolveCtr), ListOf(kCtrVariants));
}

// pthread_once makes concurrent callers wait for the one running GenerateTables, so the tables are
// complete for each caller on return.
void AesGenTables() { (void)pthread_once(&g_tablesOnce, GenerateTables); }

// The schedule must have room for keySize + 32 words: the four leading words and the round keys.
// The key size is not checked.
void AesSetKeyEncrypt(uint32_t *schedule, const uint8_t *key, uint32_t keySize) {
    const uint32_t nk = keySize / 4;
    // Four words for each round key, one more key than there are rounds: 16 + 28 = 44 words for 10
    // rounds, 52 for 12 and 60 for 14.
    const uint32_t total = keySize + 28;
    uint32_t *rk = schedule + 4;
    schedule[0] = nk / 2 + 3;
    for (uint32_t i = 0; i < nk; ++i)
        rk[i] = LoadWord(key + 4 * i);
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t t = rk[i - 1];
        if (i % nk == 0) {
            // Taking bytes 1, 2, 3, 0 rotates the word by one byte before substitution. The round
            // constant goes into the low byte, which is row 0 of the column.
            t = Bytes(AesSbox[B1(t)] ^ AesRcon[i / nk], AesSbox[B2(t)], AesSbox[B3(t)], AesSbox[B0(t)]);
        } else if (nk > 6 && i % nk == 4) {
            // Only 32-byte keys (nk = 8) get here: they need an extra substitution, without
            // rotation or constant, halfway through each group of eight words.
            t = Bytes(AesSbox[B0(t)], AesSbox[B1(t)], AesSbox[B2(t)], AesSbox[B3(t)]);
        }
        rk[i] = rk[i - nk] ^ t;
    }
}

void AesSetKeyDecrypt(uint32_t *schedule, const uint8_t *key, uint32_t keySize) {
    AesSetKeyEncrypt(schedule, key, keySize);
    uint32_t *rk = schedule + 4;
    const uint32_t *d = AesDecTables;
    // Leaves out the first and last round keys, which are xored in outside the table rounds. For a
    // 16-byte key this converts words 4 to 39 and keeps 0 to 3 and 40 to 43.
    for (uint32_t i = 4; i < keySize + 24; ++i) {
        const uint32_t w = rk[i];
        // The decryption tables apply the inverse S-box first, so passing each byte through
        // AesSbox cancels it and leaves InvMixColumns alone. AesDecryptBlock adds its round keys
        // after that step and therefore needs them converted.
        rk[i] = d[AesSbox[B0(w)]] ^ d[256 + AesSbox[B1(w)]] ^ d[512 + AesSbox[B2(w)]] ^ d[768 + AesSbox[B3(w)]];
    }
}

void AesEncryptBlock(const uint32_t *schedule, const uint32_t *input, uint32_t *output) {
    const uint32_t *t0 = AesEncTables, *t1 = t0 + 256, *t2 = t0 + 512, *t3 = t0 + 768;
    const uint32_t rounds = schedule[0] * 2;
    const uint32_t *rk = schedule + 4;
    uint32_t s0 = input[0] ^ rk[0], s1 = input[1] ^ rk[1], s2 = input[2] ^ rk[2], s3 = input[3] ^ rk[3];
    for (uint32_t r = 1; r < rounds; ++r) {
        rk += 4;
        // Row r of new column c comes from old column (c + r) mod 4, which is ShiftRows. The
        // results go to n0..n3 first because each one reads all four old columns.
        const uint32_t n0 = t0[B0(s0)] ^ t1[B1(s1)] ^ t2[B2(s2)] ^ t3[B3(s3)] ^ rk[0];
        const uint32_t n1 = t0[B0(s1)] ^ t1[B1(s2)] ^ t2[B2(s3)] ^ t3[B3(s0)] ^ rk[1];
        const uint32_t n2 = t0[B0(s2)] ^ t1[B1(s3)] ^ t2[B2(s0)] ^ t3[B3(s1)] ^ rk[2];
        const uint32_t n3 = t0[B0(s3)] ^ t1[B1(s0)] ^ t2[B2(s1)] ^ t3[B3(s2)] ^ rk[3];
        s0 = n0;
        s1 = n1;
        s2 = n2;
        s3 = n3;
    }
    rk += 4;
    const uint8_t *sb = AesSbox;
    // The last round has no MixColumns, so it uses the plain S-box instead of the round tables.
    const uint32_t o0 = Bytes(sb[B0(s0)], sb[B1(s1)], sb[B2(s2)], sb[B3(s3)]) ^ rk[0];
    const uint32_t o1 = Bytes(sb[B0(s1)], sb[B1(s2)], sb[B2(s3)], sb[B3(s0)]) ^ rk[1];
    const uint32_t o2 = Bytes(sb[B0(s2)], sb[B1(s3)], sb[B2(s0)], sb[B3(s1)]) ^ rk[2];
    const uint32_t o3 = Bytes(sb[B0(s3)], sb[B1(s0)], sb[B2(s1)], sb[B3(s2)]) ^ rk[3];
    output[0] = o0;
    output[1] = o1;
    output[2] = o2;
    output[3] = o3;
}

void AesDecryptBlock(const uint32_t *schedule, const uint32_t *input, uint32_t *output) {
    const uint32_t *d0 = AesDecTables, *d1 = d0 + 256, *d2 = d0 + 512, *d3 = d0 + 768;
    const uint32_t rounds = schedule[0] * 2;
    // Starts at the last round key and steps back to round key 0; with 10 rounds that is schedule
    // word 44 down to word 4.
    const uint32_t *rk = schedule + 4 + 4 * rounds;
    uint32_t s0 = input[0] ^ rk[0], s1 = input[1] ^ rk[1], s2 = input[2] ^ rk[2], s3 = input[3] ^ rk[3];
    for (uint32_t r = 1; r < rounds; ++r) {
        rk -= 4;
        // The columns shift the opposite way from encryption: row r comes from old column (c - r)
        // mod 4.
        const uint32_t n0 = d0[B0(s0)] ^ d1[B1(s3)] ^ d2[B2(s2)] ^ d3[B3(s1)] ^ rk[0];
        const uint32_t n1 = d0[B0(s1)] ^ d1[B1(s0)] ^ d2[B2(s3)] ^ d3[B3(s2)] ^ rk[1];
        const uint32_t n2 = d0[B0(s2)] ^ d1[B1(s1)] ^ d2[B2(s0)] ^ d3[B3(s3)] ^ rk[2];
        const uint32_t n3 = d0[B0(s3)] ^ d1[B1(s2)] ^ d2[B2(s1)] ^ d3[B3(s0)] ^ rk[3];
        s0 = n0;
        s1 = n1;
        s2 = n2;
        s3 = n3;
    }
    rk -= 4;
    const uint8_t *ib = AesInvSbox;
    const uint32_t o0 = Bytes(ib[B0(s0)], ib[B1(s3)], ib[B2(s2)], ib[B3(s1)]) ^ rk[0];
    const uint32_t o1 = Bytes(ib[B0(s1)], ib[B1(s0)], ib[B2(s3)], ib[B3(s2)]) ^ rk[1];
    const uint32_t o2 = Bytes(ib[B0(s2)], ib[B1(s1)], ib[B2(s0)], ib[B3(s3)]) ^ rk[2];
    const uint32_t o3 = Bytes(ib[B0(s3)], ib[B1(s2)], ib[B2(s1)], ib[B3(s0)]) ^ rk[3];
    output[0] = o0;
    output[1] = o1;
    output[2] = o2;
    output[3] = o3;
}

// Touches only words 0..3, so a new message can be started under the same key without rebuilding
// the schedule at word 4.
void AesCbcInit(uint32_t *context, const uint8_t *iv) {
    for (int i = 0; i < 4; ++i)
        context[i] = LoadWord(iv + 4 * i);
}

void AesCbcEncode(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    for (; blockCount != 0; --blockCount, data += 16) {
        for (int i = 0; i < 4; ++i)
            context[i] ^= LoadWord(data + 4 * i);
        // Encrypts the chaining value in place. The result is both this block's ciphertext and the
        // value xored into the next block.
        AesEncryptBlock(context + 4, context, context);
        for (int i = 0; i < 4; ++i)
            StoreWord(data + 4 * i, context[i]);
    }
}

void AesCbcDecode(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    uint32_t cipher[4], plain[4];
    for (; blockCount != 0; --blockCount, data += 16) {
        // The ciphertext is kept aside because the plaintext overwrites it in data, yet the next
        // block still needs it for chaining.
        for (int i = 0; i < 4; ++i)
            cipher[i] = LoadWord(data + 4 * i);
        AesDecryptBlock(context + 4, cipher, plain);
        for (int i = 0; i < 4; ++i) {
            StoreWord(data + 4 * i, plain[i] ^ context[i]);
            context[i] = cipher[i];
        }
    }
}

// Encrypting and decrypting are the same operation here, and both need a schedule from
// AesSetKeyEncrypt.
void AesCtrCode(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    uint32_t stream[4];
    for (; blockCount != 0; --blockCount, data += 16) {
        // The counter advances before use, so the first block is coded with the initial value plus
        // 1. When word 0 wraps from 0xffffffff to 0, the carry goes into word 1; words 2 and 3
        // never change.
        if (++context[0] == 0)
            ++context[1];
        // The output goes to a separate buffer so that the counter in the context survives for the
        // next block.
        AesEncryptBlock(context + 4, context, stream);
        for (int i = 0; i < 4; ++i)
            StoreWord(data + 4 * i, LoadWord(data + 4 * i) ^ stream[i]);
    }
}

}  // namespace veskrd
