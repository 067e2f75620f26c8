// HeaderBytes.h -- pieces of 7z header records written by hand.
//
// The archive builder writes correct headers; tests of the parser and of
// damaged archives need headers that are odd in one exact place. These
// helpers write the common records (Copy folders, pack info, names) so a test
// spells out only the bytes it is about:
//
//   Bytes header = Join({{hdr::kHeader}, CopyMainStreams({3, 4}),
//                        {hdr::kFilesInfo, 2}, NameRecord({"a", "b"}), {hdr::kEnd, hdr::kEnd}});
//
// Header-only; used by the unit and the conformance suites alike.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"

namespace vesktest::hand {

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Num(uint64_t value) { return hdr::Number(value); }

inline Bytes Le32(uint32_t value) {
    Bytes out;
    hdr::AppendLe32(out, value);
    return out;
}

inline Bytes Le64(uint64_t value) {
    Bytes out;
    hdr::AppendLe64(out, value);
    return out;
}

// kPackInfo: position, count, kSize and the sizes, kEnd.
inline Bytes PackInfo(uint64_t position, const std::vector<uint64_t> &sizes) {
    Bytes out = Join({{hdr::kPackInfo}, Num(position), Num(sizes.size()), {hdr::kSize}});
    for (uint64_t s : sizes)
        hdr::AppendNumber(out, s);
    out.push_back(hdr::kEnd);
    return out;
}

// kUnPackInfo with one single-coder Copy folder per size; a folder CRC where
// crcs holds one.
inline Bytes CopyUnpackInfo(const std::vector<uint64_t> &unpackSizes,
                            const std::vector<std::optional<uint32_t>> &crcs = {}) {
    Bytes out = Join({{hdr::kUnPackInfo, hdr::kFolder}, Num(unpackSizes.size()), {0}});
    for (size_t i = 0; i < unpackSizes.size(); ++i)
        out.insert(out.end(), {0x01, 0x01, 0x00});  // one coder: flag (id size 1), id 00
    out.push_back(hdr::kCodersUnPackSize);
    for (uint64_t s : unpackSizes)
        hdr::AppendNumber(out, s);
    bool any = false;
    std::vector<bool> defined;
    for (size_t i = 0; i < unpackSizes.size(); ++i) {
        defined.push_back(i < crcs.size() && crcs[i].has_value());
        any = any || defined.back();
    }
    if (any) {
        out.push_back(hdr::kCRC);
        hdr::AppendDefinedVector(out, defined);
        for (size_t i = 0; i < crcs.size(); ++i)
            if (crcs[i])
                hdr::AppendLe32(out, *crcs[i]);
    }
    out.push_back(hdr::kEnd);
    return out;
}

// kSubStreamsInfo for one folder holding files of these sizes (no CRCs).
inline Bytes SubStreams(const std::vector<uint64_t> &fileSizes) {
    Bytes out{hdr::kSubStreamsInfo};
    if (fileSizes.size() != 1) {
        out.push_back(hdr::kNumUnPackStream);
        hdr::AppendNumber(out, fileSizes.size());
    }
    if (fileSizes.size() > 1) {
        out.push_back(hdr::kSize);
        for (size_t i = 0; i + 1 < fileSizes.size(); ++i)
            hdr::AppendNumber(out, fileSizes[i]);
    }
    out.push_back(hdr::kEnd);
    return out;
}

// kMainStreamsInfo for one Copy folder, packed stream at position 0, that
// holds files of these sizes one after the other.
inline Bytes CopyMainStreams(const std::vector<uint64_t> &fileSizes) {
    uint64_t total = 0;
    for (uint64_t s : fileSizes)
        total += s;
    return Join({{hdr::kMainStreamsInfo}, PackInfo(0, {total}), CopyUnpackInfo({total}), SubStreams(fileSizes),
                 {hdr::kEnd}});
}

// A file property: ID, size, body.
inline Bytes Property(uint64_t id, const Bytes &body) { return Join({Num(id), Num(body.size()), body}); }

// kName with the external byte and each name as UTF-16LE with its 0 unit.
inline Bytes NameRecord(const std::vector<std::string> &names) {
    Bytes body{0};
    for (const std::string &n : names) {
        Bytes units = hdr::Utf16Le(hdr::Utf8ToUtf16(n), true);
        body.insert(body.end(), units.begin(), units.end());
    }
    return Property(hdr::kName, body);
}

}  // namespace vesktest::hand
