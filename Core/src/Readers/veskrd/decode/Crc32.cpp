// Crc32.cpp -- table-driven CRC-32.
//
// The table is built once per process under pthread_once, so handles opened
// from several threads never see it half-written. Buffers are checksummed
// eight bytes per step with eight derived tables ("slicing by eight"); the
// byte-at-a-time form gives the same values and is used for the tail.
#include "Crc32.h"

#include <pthread.h>

namespace veskrd {

uint32_t CrcTable[256];
static uint32_t gCrcSlices[8][256];
static pthread_once_t gCrcOnce = PTHREAD_ONCE_INIT;

static void BuildCrcTableOnce() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : (r >> 1);
        CrcTable[i] = r;
        gCrcSlices[0][i] = r;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int t = 1; t < 8; ++t)
            gCrcSlices[t][i] = (gCrcSlices[t - 1][i] >> 8) ^ CrcTable[gCrcSlices[t - 1][i] & 0xFF];
}

void BuildCrcTable() { pthread_once(&gCrcOnce, BuildCrcTableOnce); }

uint32_t CrcUpdate(uint32_t reg, const void *data, uint64_t size) {
    BuildCrcTable();
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size >= 8) {
        uint32_t lo = (static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24)) ^
                      reg;
        reg = gCrcSlices[7][lo & 0xFF] ^ gCrcSlices[6][(lo >> 8) & 0xFF] ^ gCrcSlices[5][(lo >> 16) & 0xFF] ^
              gCrcSlices[4][lo >> 24] ^ gCrcSlices[3][p[4]] ^ gCrcSlices[2][p[5]] ^ gCrcSlices[1][p[6]] ^
              gCrcSlices[0][p[7]];
        p += 8;
        size -= 8;
    }
    while (size-- != 0)
        reg = CrcByteStep(reg, *p++);
    return reg;
}

uint32_t CrcOfBuffer(const void *data, uint32_t length) { return ~CrcUpdate(0xFFFFFFFFu, data, length); }

}  // namespace veskrd
