// AesCoder.h -- the 7zAES coder (method kMethodAes): AES-256-CBC with a key
// derived from the password by iterated SHA-256.
//
// The key is the SHA-256 digest of one long message: for i = 0 .. 2^p - 1,
// the salt, the password (UTF-16LE bytes of the context's current candidate)
// and i as 8 little-endian bytes. The coder never judges the password: a
// wrong one just gives wrong bytes, which the stages after it notice.
//
// Key cache. Deriving a key costs 2^p rounds (p up to 24), and an archive
// whose files each sit in their own encrypted folder would pay that once per
// folder. The archive handle therefore keeps the keys it derived (reached
// through the decode context), keyed by the password bytes, the salt and p;
// a later folder with the same three takes the key from there. The cache comes from the host allocator: when a block
// is refused the key is simply not kept, and the result is the same.
// FreeAesKeyCache wipes and releases it when the archive closes.
//
// Secrets (keys, schedules, contexts that held password bytes) are wiped
// before their storage is released or their stack frame ends.
#pragma once

#include <stdint.h>

#include "../ground/DecodeContext.h"
#include "../ground/FolderModel.h"

namespace veskrd {

constexpr uint32_t kAesKeySize = 32;

// What the coder's steps report: only the property bytes can be refused.
enum class AesResult : uint8_t {
    Ok,
    Truncated,      // too few bytes for the salt and IV they announce
    TooManyRounds,  // a key derivation of more than 2^24 rounds
};
constexpr uint32_t kAesMaxCyclesPower = 24;

// The coder's property bytes, parsed.
struct AesCoderProperties {
    uint32_t cyclesPower;  // 0..24 once accepted
    uint32_t saltSize;     // 0..16
    uint8_t salt[16];      // zero after saltSize bytes
    uint32_t ivSize;       // 0..16
    uint8_t iv[16];        // zero after ivSize bytes
};

// One remembered key. The password bytes follow the record in the same block.
struct AesKeyCacheEntry {
    AesKeyCacheEntry *next;
    uint32_t cyclesPower;
    uint32_t saltSize;
    uint8_t salt[16];
    uint8_t key[kAesKeySize];
    uint32_t passwordLength;
};

// The cache a DecodeContext points at, most recently used first.
struct AesKeyCache {
    AesKeyCacheEntry *entries;
    uint32_t entryCount;
    uint32_t derivations;  // key derivations run for this cache since the cache was made
    uint32_t hits;         // keys taken from the cache
};

// At most this many keys are kept; the least recently used goes first.
constexpr uint32_t kAesKeyCacheCapacity = 16;

// Decrypts size bytes at data in place with the context's current password
// candidate. size is a multiple of 16. Ok, or what ReadAesProperties says of
// properties it does not accept (data is then left as it is).
[[nodiscard]] AesResult DecodeAesCoder(const DecodeContext &context, const Coder *coder, uint32_t size, uint8_t *data);

// Wipes and releases a cache of derived keys (at close). Leaves *cache null;
// harmless when there is no cache.
void FreeAesKeyCache(HostContext *host, AesKeyCache **cache);

// ---- The steps of DecodeAesCoder (internal; tests call them) ----

// Parses the property bytes: Ok, Truncated or TooManyRounds.
[[nodiscard]] AesResult ReadAesProperties(AesCoderProperties *properties, const uint8_t *bytes, uint32_t length);

// Derives the key from the context's current password, always afresh (no cache).
void DeriveAesKey(const DecodeContext &context, const AesCoderProperties *properties, uint8_t *key);

// The same from explicit password bytes.
void DeriveAesKeyFromPassword(const uint8_t *password, uint32_t passwordLength, const AesCoderProperties *properties,
                              uint8_t *key);

// Obtains the key (from the cache, or derived and then kept) and CBC-decrypts
// size / 16 whole blocks in place.
void DecryptAesData(const DecodeContext &context, const AesCoderProperties *properties, uint8_t *data,
                    uint32_t size);

// The key for the properties with the context's password, from the cache or
// derived (and then kept). The caller wipes it after use.
void ObtainAesKey(const DecodeContext &context, const AesCoderProperties *properties, uint8_t *key);

}  // namespace veskrd
