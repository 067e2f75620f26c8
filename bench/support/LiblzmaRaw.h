// LiblzmaRaw.h -- liblzma's raw coders over whole buffers, and stored LZMA2
// chunks, for preparing benchmark input outside the timed loops.
#pragma once

#include <lzma.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

namespace benchdata {

// Encodes data with the raw filter chain into at most capacity bytes; out
// gets exactly the bytes written. False when liblzma fails or the output does
// not fit.
inline bool LiblzmaRawEncode(const lzma_filter *chain, const std::vector<uint8_t> &data, size_t capacity,
                             std::vector<uint8_t> *out) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, chain) != LZMA_OK)
        return false;
    out->resize(capacity);
    s.next_in = data.data();
    s.avail_in = data.size();
    s.next_out = out->data();
    s.avail_out = out->size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out->resize(s.total_out);
    lzma_end(&s);
    return r == LZMA_STREAM_END;
}

// Decodes packed with the raw filter chain into exactly size bytes (a stream
// without an end marker ends when the output is full). False when liblzma
// fails or gives fewer bytes.
inline bool LiblzmaRawDecode(const lzma_filter *chain, const std::vector<uint8_t> &packed, size_t size,
                             std::vector<uint8_t> *out) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, chain) != LZMA_OK)
        return false;
    out->resize(size);
    s.next_in = packed.data();
    s.avail_in = packed.size();
    s.next_out = out->data();
    s.avail_out = out->size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    const bool ok = (r == LZMA_OK || r == LZMA_STREAM_END) && s.total_out == size;
    lzma_end(&s);
    return ok;
}

// data as stored (uncompressed) LZMA2 chunks of at most 64 KiB, the first
// resetting the dictionary, then the end marker.
inline std::vector<uint8_t> StoredLzma2(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> out;
    out.reserve(data.size() + data.size() / 1000 + 16);
    for (size_t pos = 0; pos < data.size();) {
        const size_t n = std::min<size_t>(data.size() - pos, 1 << 16);
        out.push_back(pos == 0 ? 0x01 : 0x02);
        out.push_back(static_cast<uint8_t>((n - 1) >> 8));
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(pos),
                   data.begin() + static_cast<ptrdiff_t>(pos + n));
        pos += n;
    }
    out.push_back(0x00);
    return out;
}

}  // namespace benchdata
