// MethodNames.cpp -- naming a folder's coders in decode order (see
// MethodNames.h for the forms); each coder's own text comes from its row of
// the method registry.
#include "MethodNames.h"

#include "../decode/MethodRegistry.h"
#include "ArchiveDatabase.h"

namespace veskrd {
namespace {

struct Walk {
    const Folder *folder;
    MethodText *writer;
    uint32_t firstIn[kMaxOrderedCoders];
    bool named[kMaxOrderedCoders];
};

void Name(Walk *walk, uint32_t coder, uint32_t depth) {
    if (walk->named[coder] || depth > kMaxOrderedCoders)
        return;
    walk->named[coder] = true;  // set first, so a bind-pair cycle ends here
    const Folder *f = walk->folder;
    for (uint32_t j = f->coders[coder].inStreamCount; j-- > 0;) {
        int32_t pair = FindInStreamBindPair(f, walk->firstIn[coder] + j);
        if (pair < 0)
            continue;
        uint32_t source = FindOutStreamCoder(f, f->bindPairs[pair].outIndex);
        if (source < f->coderCount)
            Name(walk, source, depth + 1);
    }
    if (walk->writer->length != 0)
        walk->writer->Put(' ');
    PutMethodText(walk->writer, f->coders[coder]);
}

}  // namespace

uint32_t FormatFolderMethods(const Folder *folder, char *out, uint32_t capacity) {
    MethodText writer = {out, capacity, 0};
    uint32_t count = folder->coderCount;
    if (count > kMaxOrderedCoders) {
        for (uint32_t c = 0; c < count; ++c) {
            if (c != 0)
                writer.Put(' ');
            PutMethodText(&writer, folder->coders[c]);
        }
        return writer.length;
    }
    Walk walk;
    walk.folder = folder;
    walk.writer = &writer;
    uint32_t in = 0;
    for (uint32_t c = 0; c < count; ++c) {
        walk.firstIn[c] = in;
        walk.named[c] = false;
        in += folder->coders[c].inStreamCount;
    }
    // Start at the coder of the folder's output.
    const uint32_t main = FindRootCoder(folder);
    if (main < count)
        Name(&walk, main, 0);
    // Coders that do not lead to the output, in header order.
    for (uint32_t c = 0; c < count; ++c)
        Name(&walk, c, 0);
    return writer.length;
}

}  // namespace veskrd
