// BenchData.h -- real data for the benchmarks.
//
// Each function gathers its bytes from files found on the machine, in a fixed
// (sorted) order, so two runs on one machine measure the same input. When
// the files found are fewer than asked for, the bytes gathered are repeated.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace benchdata {

// At least minBytes of x86-64 machine code: ELF executables and shared
// libraries from /usr/bin and /usr/lib/x86_64-linux-gnu, concatenated.
std::vector<uint8_t> X86Code(size_t minBytes);

// At least minBytes of text: plain-text files from /usr/share/common-licenses,
// /usr/share/doc and /usr/include, concatenated (compressed and binary files
// are skipped).
std::vector<uint8_t> Text(size_t minBytes);

// Exactly bytes pseudo-random bytes; the same seed gives the same bytes.
std::vector<uint8_t> Random(size_t bytes, uint32_t seed);

// One file of a set of files laid end to end: where it starts and its size.
struct FileSpan {
    size_t offset;
    size_t size;
};

constexpr int kSmallFileCount = 2048;

// The "small files" set: kSmallFileCount files of 1..32 KiB, cut in turn
// from the start of text and of code (each needs 32 MiB), as the files of a
// non-solid archive that are each their own stream. Returns the files laid
// end to end and sets files to where each one lies.
std::vector<uint8_t> SmallFiles(const std::vector<uint8_t> &text, const std::vector<uint8_t> &code,
                                std::vector<FileSpan> *files);

// A stretch of a set's plain bytes and what it compresses to.
struct Stream {
    size_t plainOffset;
    size_t plainSize;
    std::vector<uint8_t> packed;
};

struct StreamSet {
    const char *name;
    std::vector<uint8_t> plain;
    std::vector<Stream> streams;
};

// The sets the stream-coder benchmarks decode: "text" and "x86", size bytes
// of Text and of X86Code, each one stream; "small-files", SmallFiles cut
// from those two, each file its own stream. Nothing is compressed yet.
std::vector<StreamSet> TextCodeAndSmallFiles(size_t size);

// Compresses every stream of the sets with compress, and tells on stderr
// what each set came to.
void CompressStreams(std::vector<StreamSet> *sets, std::vector<uint8_t> (*compress)(const uint8_t *, size_t));

}  // namespace benchdata
