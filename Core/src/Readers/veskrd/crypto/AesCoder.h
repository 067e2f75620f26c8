// AesCoder.h -- the 7zAES coder (method 0x06F10701): AES-256-CBC with a key
// derived from the password by iterated SHA-256.
#pragma once

#include <stdint.h>

struct ArchiveHandle;  // the state of one open archive (interface/ArchiveHandle.h)

namespace veskrd {

struct Coder;

// Decrypts size bytes at data in place with the handle's current password
// candidate. size is a multiple of 16. Returns 0, or E_FAIL_ when the coder's
// properties are not accepted.
[[nodiscard]] int32_t DecodeAesCoder(ArchiveHandle *handle, const Coder *coder, uint32_t size, uint8_t *data);

// Wipes and releases the handle's cache of derived keys (at close).
void FreeAesKeyCache(ArchiveHandle *handle);

}  // namespace veskrd
