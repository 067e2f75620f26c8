// Aes.h -- the AES block cipher (FIPS-197; 128-, 192- and 256-bit keys) and
// three block modes over whole 16-byte blocks: CBC encryption, CBC
// decryption and a 64-bit counter mode.
//
// Form. The portable cipher is the 32-bit table form: four encryption tables
// T0..T3 and four decryption tables D0..D3 of 256 words and an inverse S-box,
// all generated at run time from the constant S-box. A block is four
// little-endian words; word c holds column c of the state with row r in
// byte r, so data is read and written in memory order.
//
// Schedules and contexts. A key schedule is an array of uint32: word 0 holds
// the number of rounds divided by 2 (5, 6 or 7), words 1..3 are unused and
// the round keys follow from word 4, round key 0 first (key size in bytes +
// 28 words). A decryption schedule keeps that order with InvMixColumns
// applied to round keys 1..Nr-1 and is walked from the end. A context is
// four words of chaining value (the IV, then the last ciphertext block; the
// counter block in counter mode) followed by a schedule, and starts on a
// 16-byte boundary (AesContext below has the size for a 256-bit key).
//
// Tables and slots. AesGenTables builds the tables once per process
// (pthread_once); calling it again does nothing, so it is safe from any
// number of threads, and nothing is rewritten while another thread reads.
// It must have run before AesSetKeyDecrypt, a block operation or a slot is
// used (AesSetKeyEncrypt needs only the constants). The three slots run the
// mode in the variant the CPU-feature selector picks (ground/CpuFeatures.h):
// where the features in use include the AES instructions, the hardware
// variants, with results identical to the table form.
//
// No operation reports an error; block counts of 0 do nothing.
#pragma once

#include <stdint.h>

#include "../ground/CpuFeatures.h"

namespace veskrd {

extern const uint8_t AesSbox[256];
// 0x00 and the ten round constants; entry 0 is never read.
extern const uint8_t AesRcon[11];

// Built by AesGenTables.
extern uint8_t AesInvSbox[256];
extern uint32_t AesEncTables[4 * 256];  // T0, T1, T2, T3
extern uint32_t AesDecTables[4 * 256];  // D0, D1, D2, D3

// A mode: (context, data, number of 16-byte blocks), in place.
using AesModeFn = void (*)(uint32_t *context, uint8_t *data, uint32_t blockCount);
// The modes in the selected variant.
void AesCbcEncodeSlot(uint32_t *context, uint8_t *data, uint32_t blockCount);
void AesCbcDecodeSlot(uint32_t *context, uint8_t *data, uint32_t blockCount);
void AesCtrSlot(uint32_t *context, uint8_t *data, uint32_t blockCount);

constexpr uint32_t kAesBlockSize = 16;
// Chaining value plus a schedule for a 256-bit key: 4 + 4 + 60 words.
constexpr uint32_t kAesContextWords = 68;

struct alignas(16) AesContext {
    uint32_t words[kAesContextWords];
};

void AesGenTables();

// keySize is 16, 24 or 32 bytes.
void AesSetKeyEncrypt(uint32_t *schedule, const uint8_t *key, uint32_t keySize);
void AesSetKeyDecrypt(uint32_t *schedule, const uint8_t *key, uint32_t keySize);

// One block; input and output may be the same storage.
void AesEncryptBlock(const uint32_t *schedule, const uint32_t *input, uint32_t *output);
void AesDecryptBlock(const uint32_t *schedule, const uint32_t *input, uint32_t *output);

// Copies the 16 IV bytes into the context's chaining value.
void AesCbcInit(uint32_t *context, const uint8_t *iv);

// The table-form modes. Each continues from the chaining value the previous
// call left. CBC decryption in place is safe; after it the chaining value is
// the last ciphertext block. The counter mode adds 1 to the 64-bit
// little-endian counter in words 0 (low) and 1 (high) before each block,
// encrypts words 0..3 and xors the result into the block.
void AesCbcEncode(uint32_t *context, uint8_t *data, uint32_t blockCount);
void AesCbcDecode(uint32_t *context, uint8_t *data, uint32_t blockCount);
void AesCtrCode(uint32_t *context, uint8_t *data, uint32_t blockCount);

// ---- Hardware variants (internal; the slots pick them, tests compare) ----

constexpr uint32_t kAesHardwareNeeds = kCpuAes | kCpuSse2;
// True when the processor has the AES instructions (and SSE2), whatever the
// feature switch says; false in the portable build.
[[nodiscard]] bool AesHardwareAvailable();
// Same contexts, same results as the table forms. Call only when
// AesHardwareAvailable() is true (the portable build has only the table
// forms behind these names).
void AesCbcEncodeHardware(uint32_t *context, uint8_t *data, uint32_t blockCount);
void AesCbcDecodeHardware(uint32_t *context, uint8_t *data, uint32_t blockCount);
void AesCtrCodeHardware(uint32_t *context, uint8_t *data, uint32_t blockCount);

// Each mode's variants, best first, and the one its slot runs.
enum class AesMode { CbcEncode, CbcDecode, Ctr };
[[nodiscard]] CpuVariantList<AesModeFn> AesVariants(AesMode mode);
[[nodiscard]] const CpuVariant<AesModeFn> &AesVariantInUse(AesMode mode);

}  // namespace veskrd
