// MethodNames.cpp -- naming a folder's coders (see MethodNames.h for the forms).
#include "MethodNames.h"

#include "ArchiveDatabase.h"

namespace veskrd {
namespace {

constexpr uint64_t kMethodPpmd = 0x030401;

struct NamedMethod {
    uint64_t id;
    const char *name;
};

// Methods named by their name alone; LZMA, LZMA2, PPMd, Delta and LZ4 add
// their settings and are handled apart.
constexpr NamedMethod kNames[] = {
    {kMethodCopy, "Copy"},
    {kMethodBcj, "BCJ"},
    {kMethodBcjShort, "BCJ"},
    {kMethodBcj2, "BCJ2"},
    {kMethodPowerPc, "PPC"},
    {kMethodPowerPcShort, "PPC"},
    {kMethodIa64, "IA64"},
    {kMethodIa64Short, "IA64"},
    {kMethodArm, "ARM"},
    {kMethodArmShort, "ARM"},
    {kMethodArmThumb, "ARMT"},
    {kMethodArmThumbShort, "ARMT"},
    {kMethodSparc, "SPARC"},
    {kMethodSparcShort, "SPARC"},
    {kMethodArm64, "ARM64"},
    {kMethodRiscV, "RISCV"},
    {kMethodDeflate, "Deflate"},
    {kMethodDeflate64, "Deflate64"},
    {kMethodBzip2, "BZip2"},
    {kMethodSwap2, "SWAP2"},
    {kMethodSwap4, "SWAP4"},
    {kMethodLz5, "LZ5"},
    {kMethodLizard, "Lizard"},
    {kMethodAes, "7zAES"},
};

struct TextWriter {
    char *out;
    uint32_t capacity;
    uint32_t length;

    void Put(char c) {
        if (out != nullptr && length < capacity)
            out[length] = c;
        ++length;
    }
    void Put(const char *s) {
        while (*s != 0)
            Put(*s++);
    }
    void PutNumber(uint64_t value) {
        char digits[20];
        uint32_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            Put(digits[--n]);
    }
    void PutHexId(uint64_t id) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        uint32_t bytes = 1;
        while (bytes < 8 && (id >> (8 * bytes)) != 0)
            ++bytes;
        for (uint32_t i = bytes; i-- > 0;) {
            uint32_t b = static_cast<uint32_t>(id >> (8 * i)) & 0xFF;
            Put(kHex[b >> 4]);
            Put(kHex[b & 0x0F]);
        }
    }
    // 16m, 1536k, 1000b: the largest unit that divides the size.
    void PutSize(uint64_t size) {
        if (size != 0 && size % (1u << 20) == 0) {
            PutNumber(size >> 20);
            Put('m');
        } else if (size != 0 && size % (1u << 10) == 0) {
            PutNumber(size >> 10);
            Put('k');
        } else {
            PutNumber(size);
            Put('b');
        }
    }
    // The exponent for a power of two, else PutSize.
    void PutDictionary(uint64_t size) {
        if (size != 0 && (size & (size - 1)) == 0) {
            uint32_t exponent = 0;
            while ((1ULL << exponent) != size)
                ++exponent;
            PutNumber(exponent);
        } else {
            PutSize(size);
        }
    }
};

void PutCoder(TextWriter *w, const Coder &coder) {
    const uint8_t *p = coder.properties.data;
    uint32_t n = coder.properties.length;
    switch (coder.methodId) {
    case kMethodLzma:
        w->Put("LZMA");
        if (n == 5) {
            w->Put(':');
            w->PutDictionary(LoadLe32(p + 1));
        }
        return;
    case kMethodLzma2:
        w->Put("LZMA2");
        if (n == 1 && p[0] <= 40) {
            w->Put(':');
            w->PutDictionary(p[0] == 40 ? 0xFFFFFFFFu : (2u | (p[0] & 1u)) << (p[0] / 2 + 11));
        }
        return;
    case kMethodPpmd:
        w->Put("PPMd");
        if (n == 5) {
            w->Put(":o");
            w->PutNumber(p[0]);
            w->Put(':');
            w->PutSize(LoadLe32(p + 1));
        }
        return;
    case kMethodLz4:
        // Writers store their library's version, then the level.
        w->Put("LZ4");
        if (n == 5) {
            w->Put(':');
            w->PutNumber(p[2]);
        }
        return;
    case kMethodDelta:
        w->Put("Delta");
        if (n == 1) {
            w->Put(':');
            w->PutNumber(static_cast<uint32_t>(p[0]) + 1);
        }
        return;
    default: break;
    }
    for (const NamedMethod &m : kNames) {
        if (m.id == coder.methodId) {
            w->Put(m.name);
            return;
        }
    }
    w->PutHexId(coder.methodId);
}

struct Walk {
    const Folder *folder;
    TextWriter *writer;
    uint32_t firstIn[kMaxOrderedCoders];
    uint32_t firstOut[kMaxOrderedCoders];
    bool named[kMaxOrderedCoders];
};

// The coder that puts out stream outIndex, or coderCount when none does.
uint32_t CoderOfOut(const Walk &walk, uint32_t outIndex) {
    const Folder *f = walk.folder;
    for (uint32_t c = 0; c < f->coderCount; ++c)
        if (outIndex >= walk.firstOut[c] && outIndex - walk.firstOut[c] < f->coders[c].outStreamCount)
            return c;
    return f->coderCount;
}

void Name(Walk *walk, uint32_t coder, uint32_t depth) {
    if (walk->named[coder] || depth > kMaxOrderedCoders)
        return;
    walk->named[coder] = true;  // set first, so a bind-pair cycle ends here
    const Folder *f = walk->folder;
    for (uint32_t j = f->coders[coder].inStreamCount; j-- > 0;) {
        int32_t pair = FindInStreamBindPair(f, walk->firstIn[coder] + j);
        if (pair < 0)
            continue;
        uint32_t source = CoderOfOut(*walk, f->bindPairs[pair].outIndex);
        if (source < f->coderCount)
            Name(walk, source, depth + 1);
    }
    if (walk->writer->length != 0)
        walk->writer->Put(' ');
    PutCoder(walk->writer, f->coders[coder]);
}

}  // namespace

uint32_t FormatFolderMethods(const Folder *folder, char *out, uint32_t capacity) {
    TextWriter writer = {out, capacity, 0};
    uint32_t count = folder->coderCount;
    if (count > kMaxOrderedCoders) {
        for (uint32_t c = 0; c < count; ++c) {
            if (c != 0)
                writer.Put(' ');
            PutCoder(&writer, folder->coders[c]);
        }
        return writer.length;
    }
    Walk walk;
    walk.folder = folder;
    walk.writer = &writer;
    uint32_t in = 0, outs = 0;
    for (uint32_t c = 0; c < count; ++c) {
        walk.firstIn[c] = in;
        walk.firstOut[c] = outs;
        walk.named[c] = false;
        in += folder->coders[c].inStreamCount;
        outs += folder->coders[c].outStreamCount;
    }
    // Start at the coder of the folder's output: the last unbound out stream.
    uint32_t main = count;
    for (uint32_t o = outs; o-- > 0 && main == count;) {
        bool bound = false;
        for (uint32_t p = 0; p < folder->bindPairCount; ++p)
            bound = bound || folder->bindPairs[p].outIndex == o;
        if (!bound)
            main = CoderOfOut(walk, o);
    }
    if (main < count)
        Name(&walk, main, 0);
    // Coders that do not lead to the output, in header order.
    for (uint32_t c = 0; c < count; ++c)
        Name(&walk, c, 0);
    return writer.length;
}

}  // namespace veskrd
