// AesCoder.cpp -- the 7zAES coder: property parsing, key derivation with the
// context's key cache, and CBC decryption in place.
//
// Key derivation. The message hashed is 2^p repetitions of (salt, password,
// 8-byte little-endian counter). Rather than three small updates per round,
// the rounds are laid out in a stack buffer that holds a whole number of
// rounds (and, where it fits, a whole number of 64-byte blocks), so each
// update hands the hash full blocks straight from that buffer; only the
// counters are rewritten between updates. The bytes hashed are the same, so
// the digest is the same. A round longer than the buffer (a password of
// thousands of characters) is fed piece by piece instead.
#include "AesCoder.h"

#include <string.h>

#include "../ground/HostServices.h"
#include "Aes.h"
#include "Sha256.h"

namespace veskrd {

namespace {

// Sets both the stack use of HashRoundsBuffered and the longest round DeriveAesKeyFromPassword
// sends there.
constexpr uint32_t kRoundBufferSize = 4096;

inline void StoreLe64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Euclid's algorithm; for (18, 64) the remainders run 18, 10, 8, 2, 0 and the result is 2.
uint32_t GreatestCommonDivisor(uint32_t a, uint32_t b) {
    while (b != 0) {
        uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Needs 8 <= roundSize <= kRoundBufferSize, so that at least one round fits. Salt and password are
// laid out once for perUpdate rounds, and the loop then rewrites just the 8 counter bytes of each
// round.
void HashRoundsBuffered(Sha256Context *sha, const uint8_t *password, uint32_t passwordLength,
                        const AesCoderProperties *properties, uint64_t rounds, uint32_t roundSize) {
    uint8_t buffer[kRoundBufferSize];
    const uint32_t saltSize = properties->saltSize;
    // With no salt and a 10-byte password a round is 18 bytes: 227 fit, the block period is 64 / 2
    // = 32, and 227 is cut to 224 rounds, which is 4032 bytes or exactly 63 blocks. A 101-byte
    // round has period 64 but only 40 fit, so the count stays at 40 and updates may end inside a
    // block.
    uint32_t perUpdate = kRoundBufferSize / roundSize;
    // Rounds per update that end on a block boundary keep every later update
    // free of copies into the hash's own buffer.
    const uint32_t blockPeriod = 64 / GreatestCommonDivisor(roundSize, 64);
    if (perUpdate >= blockPeriod)
        perUpdate -= perUpdate % blockPeriod;
    if (rounds < perUpdate)
        perUpdate = static_cast<uint32_t>(rounds);

    for (uint32_t r = 0; r < perUpdate; ++r) {
        uint8_t *round = buffer + r * roundSize;
        if (saltSize != 0)
            memcpy(round, properties->salt, saltSize);
        if (passwordLength != 0)
            memcpy(round + saltSize, password, passwordLength);
    }
    const uint32_t counterOffset = saltSize + passwordLength;
    for (uint64_t counter = 0; counter < rounds;) {
        uint64_t left = rounds - counter;
        // The last update may be short: 2^19 rounds at 224 per update leave 128 for the final one.
        const uint32_t n = left < perUpdate ? static_cast<uint32_t>(left) : perUpdate;
        for (uint32_t r = 0; r < n; ++r)
            StoreLe64(buffer + r * roundSize + counterOffset, counter + r);
        Sha256Update(sha, buffer, n * roundSize);
        counter += n;
    }
    // Bytes past perUpdate rounds were never written, so wiping this much covers every password
    // copy in the buffer.
    SecureWipe(buffer, static_cast<uint64_t>(perUpdate) * roundSize);
}

void HashRoundsPiecewise(Sha256Context *sha, const uint8_t *password, uint32_t passwordLength,
                         const AesCoderProperties *properties, uint64_t rounds) {
    uint8_t counter[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (uint64_t i = 0; i < rounds; ++i) {
        Sha256Update(sha, properties->salt, properties->saltSize);
        Sha256Update(sha, password, passwordLength);
        Sha256Update(sha, counter, 8);
        // Adds one to the little-endian counter, carrying only while a byte wraps to zero: after
        // 255, byte 0 becomes 0 and byte 1 becomes 1, the same bytes StoreLe64 gives for 256.
        for (int b = 0; b < 8 && ++counter[b] == 0; ++b) {
        }
    }
}

// ---- Key cache ----

uint8_t *EntryPassword(AesKeyCacheEntry *entry) { return reinterpret_cast<uint8_t *>(entry + 1); }

// The entry must already be out of the list, or its successor saved, because the wipe clears next
// too. The size includes the password bytes stored behind the record.
void ReleaseEntry(HostContext *host, AesKeyCacheEntry *entry) {
    SecureWipe(entry, sizeof(AesKeyCacheEntry) + entry->passwordLength);
    HostRelease(host, entry);
}

// Creates the cache on first use. Null means the context has no slot or the allocation was
// refused; the slot then stays null, so a later call tries again.
AesKeyCache *EnsureCache(const DecodeContext &context) {
    if (context.keyCache == nullptr)
        return nullptr;
    if (*context.keyCache == nullptr) {
        auto *cache = static_cast<AesKeyCache *>(HostAllocate(context.host, sizeof(AesKeyCache)));
        if (cache == nullptr)
            return nullptr;
        cache->entries = nullptr;
        cache->entryCount = 0;
        cache->derivations = 0;
        cache->hits = 0;
        *context.keyCache = cache;
    }
    return *context.keyCache;
}

// Comparing all 16 salt bytes works because ReadAesProperties zeroes the unused tail; saltSize is
// still compared, since a salt ending in zeros would otherwise equal a shorter one. The IV is left
// out because the key does not depend on it.
bool EntryMatches(AesKeyCacheEntry *entry, const uint8_t *password, uint32_t passwordLength,
                  const AesCoderProperties *properties) {
    return entry->cyclesPower == properties->cyclesPower && entry->saltSize == properties->saltSize &&
           memcmp(entry->salt, properties->salt, sizeof(entry->salt)) == 0 &&
           entry->passwordLength == passwordLength &&
           (passwordLength == 0 || memcmp(EntryPassword(entry), password, passwordLength) == 0);
}

// Finds a kept key and moves its entry to the front.
bool LookUpKey(AesKeyCache *cache, const uint8_t *password, uint32_t passwordLength,
               const AesCoderProperties *properties, uint8_t *key) {
    // link addresses the pointer that leads to entry, so unlinking is the same for the head and
    // for later entries.
    AesKeyCacheEntry **link = &cache->entries;
    for (AesKeyCacheEntry *entry = *link; entry != nullptr; link = &entry->next, entry = entry->next) {
        if (!EntryMatches(entry, password, passwordLength, properties))
            continue;
        *link = entry->next;
        // The entry is unlinked before this read. If it was already the head, cache->entries now
        // holds its old successor, so the entry does not end up pointing at itself.
        entry->next = cache->entries;
        cache->entries = entry;
        memcpy(key, entry->key, kAesKeySize);
        return true;
    }
    return false;
}

// Does not look for duplicates; ObtainAesKey calls it only after LookUpKey has missed.
void KeepKey(HostContext *host, AesKeyCache *cache, const uint8_t *password, uint32_t passwordLength,
             const AesCoderProperties *properties, const uint8_t *key) {
    // Keeps the block size within a signed 32-bit value, as the cast in the allocation below
    // requires.
    if (passwordLength > 0x7FFFFFFFu - sizeof(AesKeyCacheEntry))
        return;
    // A full cache has at least one entry, so the walk can dereference the head; it stops at the
    // link to the tail, the entry unused for longest. If the allocation below then fails, the
    // cache is simply one entry smaller.
    if (cache->entryCount >= kAesKeyCacheCapacity) {
        AesKeyCacheEntry **link = &cache->entries;
        while ((*link)->next != nullptr)
            link = &(*link)->next;
        ReleaseEntry(host, *link);
        *link = nullptr;
        --cache->entryCount;
    }
    auto *entry = static_cast<AesKeyCacheEntry *>(HostAllocate(
        host, AllocationSizeSum(static_cast<int32_t>(passwordLength), sizeof(AesKeyCacheEntry))));
    if (entry == nullptr)
        return;
    entry->cyclesPower = properties->cyclesPower;
    entry->saltSize = properties->saltSize;
    memcpy(entry->salt, properties->salt, sizeof(entry->salt));
    memcpy(entry->key, key, kAesKeySize);
    entry->passwordLength = passwordLength;
    if (passwordLength != 0)
        memcpy(EntryPassword(entry), password, passwordLength);
    entry->next = cache->entries;
    cache->entries = entry;
    ++cache->entryCount;
}

}  // namespace

void ObtainAesKey(const DecodeContext &context, const AesCoderProperties *properties, uint8_t *key) {
    const uint8_t *password = context.password;
    // A null password counts as an empty one, and the zero length keeps the null pointer away from
    // memcmp and memcpy.
    uint32_t passwordLength = password != nullptr ? context.passwordLength : 0;
    AesKeyCache *cache = EnsureCache(context);
    if (cache != nullptr && LookUpKey(cache, password, passwordLength, properties, key)) {
        ++cache->hits;
        return;
    }
    DeriveAesKeyFromPassword(password, passwordLength, properties, key);
    if (cache != nullptr) {
        // Counts the derivation even if KeepKey then stores nothing.
        ++cache->derivations;
        KeepKey(context.host, cache, password, passwordLength, properties, key);
    }
}

AesResult ReadAesProperties(AesCoderProperties *properties, const uint8_t *bytes, uint32_t length) {
    properties->cyclesPower = 0;
    properties->saltSize = 0;
    properties->ivSize = 0;
    memset(properties->salt, 0, sizeof(properties->salt));
    memset(properties->iv, 0, sizeof(properties->iv));
    // No property bytes means one round, no salt and a zero IV; bytes is not read.
    if (length == 0)
        return AesResult::Ok;
    const uint32_t first = bytes[0];
    properties->cyclesPower = first & 0x3F;
    if ((first & 0xC0) != 0) {
        if (length < 2)
            return AesResult::Truncated;
        const uint32_t second = bytes[1];
        // Each size is a nibble of the second byte plus one flag bit of the first, so at most 15 +
        // 1 = 16, which fits the arrays. For example, 0x53 0x0F gives cyclesPower 19, no salt and
        // a 16-byte IV, and needs 18 bytes in total.
        const uint32_t saltSize = (second >> 4) + (first >> 7);
        const uint32_t ivSize = (second & 0x0F) + ((first >> 6) & 1);
        if (2 + saltSize + ivSize > length)
            return AesResult::Truncated;
        properties->saltSize = saltSize;
        properties->ivSize = ivSize;
        memcpy(properties->salt, bytes + 2, saltSize);
        memcpy(properties->iv, bytes + 2 + saltSize, ivSize);
    }
    // Checked last, so input that is both short and over the limit reports Truncated.
    if (properties->cyclesPower > kAesMaxCyclesPower)
        return AesResult::TooManyRounds;
    return AesResult::Ok;
}

void DeriveAesKeyFromPassword(const uint8_t *password, uint32_t passwordLength, const AesCoderProperties *properties,
                              uint8_t *key) {
    const uint64_t rounds = static_cast<uint64_t>(1) << properties->cyclesPower;
    // Summed in 64 bits so that a huge passwordLength cannot wrap to a small round and pick the
    // buffered path.
    const uint64_t roundSize = static_cast<uint64_t>(properties->saltSize) + passwordLength + 8;
    Sha256Context sha;
    Sha256Init(&sha);
    if (roundSize <= kRoundBufferSize)
        HashRoundsBuffered(&sha, password, passwordLength, properties, rounds, static_cast<uint32_t>(roundSize));
    else
        HashRoundsPiecewise(&sha, password, passwordLength, properties, rounds);
    Sha256Final(&sha, key);
    // Sha256Final resets the state and count but not the block buffer, which can still hold
    // password bytes.
    SecureWipe(&sha, sizeof(sha));
}

void DeriveAesKey(const DecodeContext &context, const AesCoderProperties *properties, uint8_t *key) {
    DeriveAesKeyFromPassword(context.password, context.password != nullptr ? context.passwordLength : 0, properties,
                             key);
}

void DecryptAesData(const DecodeContext &context, const AesCoderProperties *properties, uint8_t *data,
                    uint32_t size) {
    uint8_t key[kAesKeySize];
    ObtainAesKey(context, properties, key);
    AesGenTables();
    AesContext cipher;
    // The first four words hold the CBC chaining value, set from the IV below; the key schedule
    // starts after them.
    AesSetKeyDecrypt(cipher.words + 4, key, kAesKeySize);
    SecureWipe(key, sizeof(key));
    AesCbcInit(cipher.words, properties->iv);
    AesCbcDecodeSlot(cipher.words, data, size / kAesBlockSize);
    SecureWipe(&cipher, sizeof(cipher));
}

AesResult DecodeAesCoder(const DecodeContext &context, const Coder *coder, uint32_t size, uint8_t *data) {
    AesCoderProperties properties;
    const AesResult r = ReadAesProperties(&properties, coder->properties.data, coder->properties.length);
    if (r == AesResult::Ok)
        DecryptAesData(context, &properties, data, size);
    // Reached on refusal as well, so a parsed salt and IV are cleared either way.
    SecureWipe(&properties, sizeof(properties));
    return r;
}

void FreeAesKeyCache(HostContext *host, AesKeyCache **slot) {
    AesKeyCache *cache = *slot;
    if (cache == nullptr)
        return;
    AesKeyCacheEntry *entry = cache->entries;
    while (entry != nullptr) {
        // Read before ReleaseEntry wipes and frees the entry that holds it.
        AesKeyCacheEntry *next = entry->next;
        ReleaseEntry(host, entry);
        entry = next;
    }
    SecureWipe(cache, sizeof(*cache));
    HostRelease(host, cache);
    *slot = nullptr;
}

}  // namespace veskrd
