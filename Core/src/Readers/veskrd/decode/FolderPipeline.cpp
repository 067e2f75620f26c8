// FolderPipeline.cpp -- the folder graph, its nodes and the pull loop.
//
// Nodes. A Span is bytes in memory (a packed stream of the block, or what a
// collapsed Copy or 7zAES coder delivers); a Packed node reads a packed
// stream from the archive input (also for a Copy coder over it); a Coder node runs a StreamCoder; a Bcj2
// node merges four inputs. Each node delivers exactly its declared size:
// a coder that ends early, or a source that runs dry, is damaged data.
//
// Pulling. Pull(node, target) fills the target with the node's next bytes
// until the target is full or the node has finished. A coder node reads
// its input through a Feed: a Span is read where it lies; any other source
// pulls into a feed buffer of kFeedSize bytes. A coder that returns Ok
// without moving anything wants more input: the feed is refilled, and its
// unread bytes are first moved to the front when the coder needs them
// contiguous. Only the root coder in memory mode gets linear output.
//
// Failures. A data error of a coder that reads (directly or not) what a
// 7zAES coder decrypted is reported as a password error, since a wrong key
// is the likely cause; a refused block or spill write is reported as what
// it is.
#include "FolderPipeline.h"

#include "../crypto/AesCoder.h"
#include "Bcj2Decoder.h"
#include "BlockParallel.h"
#include "../ground/Crc32.h"
#include "Lzma2Parallel.h"
#include "MethodRegistry.h"
#include "StreamCoder.h"

namespace veskrd {
namespace {

// ReadGraph refuses folders with more coders than this, and the sizes of inBase, outUsed and the
// node array depend on that limit. The visited mask in Visit has one bit per coder, so it would
// also have to hold a larger value.
constexpr uint32_t kMaxCoders = 4;
// Four inputs per coder is the widest accepted case, BCJ2; the other accepted coders have one.
// With four coders that bounds in-stream indexes below 16.
constexpr uint32_t kMaxInStreams = 4 * kMaxCoders;
// Besides sizing the feed buffers, this caps one read from the archive input, so the length passed
// to StreamRead fits its 32-bit argument. It is also the most unread input a coder may be shown
// without making progress before PullCoder gives up.
constexpr uint32_t kFeedSize = 0x10000;
// Used for inputAt when the place of the archive input is not known. It matches no packed
// position, so the next PullPacked seeks before it reads.
constexpr uint64_t kUnknownPosition = ~0ULL;

// The row of a coder the pipeline can run: a decodable method with the
// row's input count and one output.
const MethodRow *RunnableRow(const Coder &c) {
    const MethodRow *row = FindMethod(c.methodId);
    if (row == nullptr || !MethodDecodable(*row) || c.inStreamCount != row->inStreams || c.outStreamCount != 1)
        return nullptr;
    return row;
}

// ---- The graph ----

struct Graph {
    // Filled by ReadGraph and read by BuildCoder. In-streams are numbered across the whole folder,
    // coder after coder, so input j of coder i has the index inBase[i] + j.
    uint32_t coderCount;
    uint32_t inBase[kMaxCoders];  // first in-stream index of each coder
    uint32_t totalIn;
    uint32_t root;                // the coder whose output is the folder's
};

bool Visit(const Folder *f, const Graph &g, uint32_t coder, uint32_t depth, uint32_t *visited) {
    if (depth >= g.coderCount || (*visited & (1u << coder)) != 0)
        return false;
    *visited |= 1u << coder;
    const Coder &c = f->coders[coder];
    for (uint32_t j = 0; j < c.inStreamCount; ++j) {
        int32_t pair = FindInStreamBindPair(f, g.inBase[coder] + j);
        if (pair >= 0 && !Visit(f, g, FindOutStreamCoder(f, f->bindPairs[pair].outIndex), depth + 1, visited))
            return false;
    }
    return true;
}

FolderResult ReadGraph(const Folder *f, Graph *g) {
    const uint32_t n = f->coderCount;
    if (n < 1 || n > kMaxCoders)
        return FolderResult::Unsupported;
    g->coderCount = n;
    g->totalIn = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const Coder &c = f->coders[i];
        if (RunnableRow(c) == nullptr)
            return i == 0 && c.methodId == kMethodAes ? FolderResult::PasswordError : FolderResult::Unsupported;
        g->inBase[i] = g->totalIn;
        g->totalIn += c.inStreamCount;
    }
    if (f->bindPairCount != n - 1 || f->packedStreamCount != g->totalIn - f->bindPairCount)
        return FolderResult::Unsupported;
    bool inUsed[kMaxInStreams] = {};
    bool outUsed[kMaxCoders] = {};
    for (uint32_t k = 0; k < f->bindPairCount; ++k) {
        const BindPair &p = f->bindPairs[k];
        if (p.inIndex >= g->totalIn || p.outIndex >= n || inUsed[p.inIndex] || outUsed[p.outIndex])
            return FolderResult::Unsupported;
        inUsed[p.inIndex] = true;
        outUsed[p.outIndex] = true;
    }
    for (uint32_t k = 0; k < f->packedStreamCount; ++k) {
        uint32_t s = f->packedStreams[k];
        if (s >= g->totalIn || inUsed[s])
            return FolderResult::Unsupported;
        inUsed[s] = true;
    }
    // n - 1 distinct out-streams are bound, so exactly one is the output.
    g->root = FindRootCoder(f);
    uint32_t visited = 0;
    if (!Visit(f, *g, g->root, 0, &visited) || visited != (1u << n) - 1)
        return FolderResult::Unsupported;
    return FolderResult::Ok;
}

// ---- Nodes ----

enum class NodeKind : uint8_t { Span, Packed, Coder, Bcj2, Blocks };

// Feed and Node refer to each other, so Node is declared ahead.
struct Node;

// The input side of a node: a window of unread bytes in front of its source. The coder advances
// start, and Refill advances end. For a span the whole input is visible from the beginning, with
// ended set and no buffer.
struct Feed {
    Node *from;
    const uint8_t *data;  // the span itself, or buffer
    uint8_t *buffer;      // kFeedSize bytes, owned; null for a span
    size_t start;         // unread bytes are data[start, end)
    size_t end;
    bool ended;           // nothing follows end
};

struct Node {
    NodeKind kind;
    bool aes;       // a 7zAES coder (also when collapsed into a span)
    bool afterAes;  // reads, directly or not, what a 7zAES coder decrypted
    bool finished;
    uint64_t size;  // bytes this node delivers in all
    uint64_t delivered;
    const uint8_t *span;
    uint64_t position;  // Packed: input offset of the next byte
    StreamCoder *coder;
    Bcj2State *bcj2;
    BlockStream *blocks;  // an LZMA2 or BZip2 coder decoded block-parallel
    uint32_t feedCount;
    Feed feeds[4];
};

// The nodes point at one another inside the array, so a Pipeline must stay where it is once it has
// been built. The context, folder and packed source are borrowed and must outlive their use by the
// pipeline.
struct Pipeline {
    const DecodeContext *context;
    const Folder *folder;
    const PackedSource *packed;
    Graph graph;
    bool memoryMode;
    // Shared by all Packed nodes, because they read from one archive input. With several packed
    // streams, as under BCJ2, one node's read moves the input away from where another node left
    // off.
    uint64_t inputAt;  // where the archive input stands
    uint32_t nodeCount;
    // Room for one node per coder and one per packed stream. A child node replaced by a collapsed
    // parent keeps its place in the array, unused.
    Node nodes[kMaxCoders + kMaxInStreams];
};

// The reset matters because the array is not initialised beforehand: Teardown may meet a
// half-built node and must find null pointers in the parts that were not created.
Node *NewNode(Pipeline &p) {
    Node *node = &p.nodes[p.nodeCount++];
    *node = Node{};
    return node;
}

// Only a data error is turned into a password error. A 7zAES node is marked by aes, not by
// afterAes, so its own data error stays one unless its input was itself decrypted.
FolderResult Fail(const Node *node, FolderResult r) {
    return r == FolderResult::DataError && node->afterAes ? FolderResult::PasswordError : r;
}

// Ok and StreamEnd both fall to the default, so callers that must tell them apart do so before
// calling.
FolderResult FromCoder(const Node *node, CoderResult r) {
    switch (r) {
    case CoderResult::OutOfMemory: return FolderResult::OutOfMemory;
    case CoderResult::Unsupported: return FolderResult::Unsupported;
    case CoderResult::DataError: return Fail(node, FolderResult::DataError);
    default: return FolderResult::Ok;
    }
}

// The narrowing happens only when b is below a, so the result fits size_t even where that has 32
// bits.
size_t Smaller(size_t a, uint64_t b) { return b < a ? static_cast<size_t>(b) : a; }

// Makes the leaf for packed stream q. Without an archive input the stream lies in the block and
// becomes a Span; otherwise the node remembers the input offset at which to begin reading.
Node *PackedNode(Pipeline &p, uint32_t q) {
    Node *node = NewNode(p);
    const PackedSource &src = *p.packed;
    node->size = src.packSizes[q];
    const uint64_t offset = PackedStreamOffset(src.packSizes, q);
    if (src.input == nullptr) {
        node->kind = NodeKind::Span;
        node->span = src.block + static_cast<uint32_t>(offset);
    } else {
        node->kind = NodeKind::Packed;
        node->position = src.position + offset;
    }
    return node;
}

FolderResult BuildCoder(Pipeline &p, uint32_t i, uint64_t size, Node **out) {
    const Folder *f = p.folder;
    const Coder &c = f->coders[i];
    Node *node = NewNode(p);
    *out = node;
    node->size = size;
    node->feedCount = c.inStreamCount;
    for (uint32_t j = 0; j < c.inStreamCount; ++j) {
        const uint32_t g = p.graph.inBase[i] + j;
        Node *child = nullptr;
        int32_t pair = FindInStreamBindPair(f, g);
        if (pair >= 0) {
            const uint32_t o = f->bindPairs[pair].outIndex;
            FolderResult r = BuildCoder(p, FindOutStreamCoder(f, o), f->unpackSizes[o], &child);
            if (r != FolderResult::Ok)
                return r;
        } else {
            child = PackedNode(p, static_cast<uint32_t>(FindInStreamPackedStream(f, g)));
        }
        node->feeds[j].from = child;
        if (child->aes || child->afterAes)
            node->afterAes = true;
    }

    HostContext *host = p.context->host;
    const MethodRow *m = RunnableRow(c);
    if (m == nullptr)
        return FolderResult::Unsupported;
    if (m->kind == MethodKind::MultiInput) {
        node->kind = NodeKind::Bcj2;
        node->bcj2 = static_cast<Bcj2State *>(HostAllocate(host, sizeof(Bcj2State)));
        if (node->bcj2 == nullptr)
            return FolderResult::OutOfMemory;
        InitBcj2(node->bcj2, size);
    } else {
        Node *from = node->feeds[0].from;
        const uint64_t inputSize = from->size;
        // Bytes after a coder's end inside its packed stream are ignored, by
        // every coder alike; for Copy the end is its unpack size.
        const bool copyTail = c.methodId == kMethodCopy && from->kind != NodeKind::Coder && inputSize > size;
        if ((m->sizeRule == SizeRule::Same && inputSize != size && !copyTail) ||
            (m->sizeRule == SizeRule::Blocks && (inputSize % 16 != 0 || size > inputSize)))
            return FolderResult::DataError;
        node->aes = m->kind == MethodKind::Aes;
        if (c.methodId == kMethodCopy && from->kind == NodeKind::Packed) {
            // Stored data read from the input: straight into the target.
            node->kind = NodeKind::Packed;
            node->position = from->position;
            node->feedCount = 0;
            return FolderResult::Ok;
        }
        if ((c.methodId == kMethodCopy || node->aes) && from->kind == NodeKind::Span) {
            // The packed stream is in memory: use it where it lies.
            if (node->aes && DecodeAesCoder(*p.context, &c, static_cast<uint32_t>(inputSize),
                                            const_cast<uint8_t *>(from->span)) != AesResult::Ok)
                return FolderResult::DataError;
            node->kind = NodeKind::Span;
            node->span = from->span;
            node->feedCount = 0;
            return FolderResult::Ok;
        }
        // A folder of one file streamed may have its LZMA or LZMA2 decoded
        // ahead on a worker while its output goes to the sink.
        const bool ahead = !p.memoryMode && f->substreamCount <= 1;
        if ((from->kind == NodeKind::Packed || from->kind == NodeKind::Span) &&
            (c.methodId == kMethodBzip2 || (c.methodId == kMethodLzma2 && !p.memoryMode) ||
             (c.methodId == kMethodLzma && ahead))) {
            // Whole-folder LZMA2 in memory has its own parallel decode.
            const BlockSource source = {from->kind == NodeKind::Packed ? p.packed->input : nullptr, from->position,
                                        from->kind == NodeKind::Span ? from->span : nullptr, inputSize};
            FolderResult r = OpenBlockStream(*p.context, c.methodId, c.properties.data, c.properties.length,
                                             source, size, ahead, &node->blocks);
            if (r != FolderResult::Ok)
                return Fail(node, r);
            if (node->blocks != nullptr) {
                node->kind = NodeKind::Blocks;
                node->feedCount = 0;
                p.inputAt = kUnknownPosition;
                return FolderResult::Ok;
            }
        }
        node->kind = NodeKind::Coder;
        const bool linear = p.memoryMode && node == &p.nodes[0];
        CoderSetup setup = {host, c.properties.data, c.properties.length, size, linear};
        setup.growWindow = p.context->growWindows;
        CoderResult r = CreateMethodCoder(*m, setup, *p.context, &node->coder);
        if (r != CoderResult::Ok)
            return FromCoder(node, r);
    }
    for (uint32_t j = 0; j < node->feedCount; ++j) {
        Feed &feed = node->feeds[j];
        if (feed.from->kind == NodeKind::Span) {
            feed.data = feed.from->span;
            feed.end = static_cast<size_t>(feed.from->size);
            feed.ended = true;
            continue;
        }
        feed.buffer = static_cast<uint8_t *>(HostAllocate(host, kFeedSize));
        if (feed.buffer == nullptr)
            return FolderResult::OutOfMemory;
        feed.data = feed.buffer;
    }
    return FolderResult::Ok;
}

void Teardown(Pipeline &p) {
    HostContext *host = p.context->host;
    for (uint32_t k = 0; k < p.nodeCount; ++k) {
        Node &node = p.nodes[k];
        DestroyCoder(node.coder);
        CloseBlockStream(node.blocks);
        HostRelease(host, node.bcj2);
        for (uint32_t j = 0; j < node.feedCount; ++j)
            HostRelease(host, node.feeds[j].buffer);
    }
    p.nodeCount = 0;
}

FolderResult Pull(Pipeline &p, Node *node, uint8_t *base, size_t size, size_t *pos);

// Moves the unread bytes of a feed to the front and pulls more behind them.
FolderResult Refill(Pipeline &p, Feed &feed) {
    if (feed.buffer == nullptr || feed.ended)
        return FolderResult::Ok;
    // If start is 65000 and end 65536, the 536 unread bytes move to the front and up to 65000 new
    // ones are pulled in behind them. The regions can overlap, hence memmove.
    if (feed.start == feed.end) {
        feed.start = feed.end = 0;
    } else if (feed.start != 0) {
        __builtin_memmove(feed.buffer, feed.buffer + feed.start, feed.end - feed.start);
        feed.end -= feed.start;
        feed.start = 0;
    }
    // Pull appends at feed.end, because that is the position it is given and advances. The source
    // may finish in the same call that delivers its last bytes, so ended is taken from it right
    // afterwards.
    FolderResult r = Pull(p, feed.from, feed.buffer, kFeedSize, &feed.end);
    if (feed.from->finished)
        feed.ended = true;
    return r;
}

// Reached only when the root itself is a span, since feeds read span sources directly. A size of
// zero finishes at once, without touching the target.
FolderResult PullSpan(Node *node, uint8_t *base, size_t size, size_t *pos) {
    size_t n = Smaller(size - *pos, node->size - node->delivered);
    if (n != 0)
        CopyBytes(base + *pos, node->span + static_cast<size_t>(node->delivered), n);
    *pos += n;
    node->delivered += n;
    node->finished = node->delivered == node->size;
    return FolderResult::Ok;
}

FolderResult PullPacked(Pipeline &p, Node *node, uint8_t *base, size_t size, size_t *pos) {
    HostStream *input = p.packed->input;
    while (*pos < size && node->delivered < node->size) {
        size_t n = Smaller(Smaller(size - *pos, node->size - node->delivered), kFeedSize);
        // Consecutive reads of one stream need no seek. One is made only when another Packed node,
        // or a caller that reported it through FolderStreamInputMoved, has moved the input.
        if (p.inputAt != node->position) {
            if (!StreamSeek(input, static_cast<int64_t>(node->position), 0)) {
                p.inputAt = kUnknownPosition;
                return FolderResult::DataError;
            }
            p.inputAt = node->position;
        }
        int32_t got = StreamRead(input, base + *pos, static_cast<int32_t>(n));
        // Any short read counts as the end of the input. How far the input moved is then
        // uncertain, so the position is forgotten.
        if (got <= 0 || static_cast<size_t>(got) != n) {
            p.inputAt = kUnknownPosition;
            return FolderResult::DataError;  // the input ends inside the packed stream
        }
        *pos += n;
        node->delivered += n;
        node->position += n;
        p.inputAt += n;
    }
    node->finished = node->delivered == node->size;
    return FolderResult::Ok;
}

// Runs the coder until the target is full or the coder reports its end. For a node of 100 bytes
// and a target of 64, the first call stops at 64; the next gives the coder room for only the
// remaining 36 and then waits for StreamEnd.
FolderResult PullCoder(Pipeline &p, Node *node, uint8_t *base, size_t size, size_t *pos) {
    Feed &feed = node->feeds[0];
    for (;;) {
        // A full target is not enough to stop once all bytes are delivered: the coder still has to
        // report StreamEnd, so it is run again with no output room. This also covers a node of
        // size 0.
        if (node->finished || (*pos == size && node->delivered < node->size))
            return FolderResult::Ok;
        if (feed.start == feed.end && !feed.ended) {
            FolderResult r = Refill(p, feed);
            if (r != FolderResult::Ok)
                return r;
        }
        // The coder is not offered room beyond the declared size, so it can come out short but not
        // long.
        const size_t limit = Smaller(size - *pos, node->size - node->delivered);
        CoderIo io = {feed.data + feed.start, feed.end - feed.start, 0, feed.ended, base, *pos + limit, *pos};
        CoderResult r = RunCoder(node->coder, &io);
        const size_t produced = io.outputPos - *pos;
        feed.start += io.inputPos;
        *pos = io.outputPos;
        node->delivered += produced;
        if (r == CoderResult::StreamEnd) {
            // An end before the declared size means the data is damaged.
            if (node->delivered != node->size)
                return Fail(node, FolderResult::DataError);
            node->finished = true;
            return FolderResult::Ok;
        }
        if (r != CoderResult::Ok)
            return FromCoder(node, r);
        if (io.inputPos != 0 || produced != 0)
            continue;
        // No progress: the coder wants more input.
        if (feed.ended || (feed.start == 0 && feed.end == kFeedSize))
            return Fail(node, FolderResult::DataError);
        // Unread bytes remain but the coder could not use them, so more are placed behind them.
        // The test above has excluded an ended feed and a full buffer, where another try would
        // show the coder the same input.
        FolderResult refill = Refill(p, feed);
        if (refill != FolderResult::Ok)
            return refill;
    }
}

// Works like PullCoder with four inputs. Each stream empties at its own pace, so each round
// refills just those that have run out and are not ended.
FolderResult PullBcj2(Pipeline &p, Node *node, uint8_t *base, size_t size, size_t *pos) {
    for (;;) {
        if (node->finished || (*pos == size && node->delivered < node->size))
            return FolderResult::Ok;
        for (uint32_t k = 0; k < 4; ++k) {
            Feed &feed = node->feeds[k];
            if (feed.start == feed.end && !feed.ended) {
                FolderResult r = Refill(p, feed);
                if (r != FolderResult::Ok)
                    return r;
            }
        }
        Bcj2Buffers io;
        for (uint32_t k = 0; k < 4; ++k) {
            const Feed &feed = node->feeds[k];
            io.input[k] = feed.data + feed.start;
            io.inputSize[k] = feed.end - feed.start;
            io.inputPos[k] = 0;
            io.inputEnd[k] = feed.ended;
        }
        const size_t limit = Smaller(size - *pos, node->size - node->delivered);
        io.output = base;
        io.outputSize = *pos + limit;
        io.outputPos = *pos;
        CoderResult r = RunBcj2(node->bcj2, &io);
        // Progress is counted over the output and all four inputs, since consuming input without
        // writing is progress too.
        bool moved = io.outputPos != *pos;
        for (uint32_t k = 0; k < 4; ++k) {
            node->feeds[k].start += io.inputPos[k];
            moved = moved || io.inputPos[k] != 0;
        }
        node->delivered += io.outputPos - *pos;
        *pos = io.outputPos;
        if (r == CoderResult::StreamEnd) {
            node->finished = true;
            return FolderResult::Ok;
        }
        if (r != CoderResult::Ok)
            return Fail(node, FolderResult::DataError);
        if (!moved) {
            bool refillable = false;
            for (uint32_t k = 0; k < 4; ++k)
                refillable = refillable || (node->feeds[k].start == node->feeds[k].end && !node->feeds[k].ended);
            // If nothing moved and no stream can be refilled, the next round would be identical,
            // so the loop ends with an error instead of spinning.
            if (!refillable)
                return Fail(node, FolderResult::DataError);
        }
    }
}

FolderResult PullBlocks(Pipeline &p, Node *node, uint8_t *base, size_t size, size_t *pos) {
    const size_t before = *pos;
    bool finished = false;
    const size_t limit = Smaller(size, *pos + (node->size - node->delivered));
    FolderResult r = ReadBlockStream(node->blocks, base, limit, pos, &finished);
    p.inputAt = kUnknownPosition;  // the block reader seeks for itself
    node->delivered += *pos - before;
    node->finished = finished;
    return Fail(node, r);
}

FolderResult Pull(Pipeline &p, Node *node, uint8_t *base, size_t size, size_t *pos) {
    switch (node->kind) {
    case NodeKind::Blocks: return PullBlocks(p, node, base, size, pos);
    case NodeKind::Span: return PullSpan(node, base, size, pos);
    case NodeKind::Packed: return PullPacked(p, node, base, size, pos);
    case NodeKind::Coder: return PullCoder(p, node, base, size, pos);
    default: return PullBcj2(p, node, base, size, pos);
    }
}

// Builds the graph; the root is nodes[0].
FolderResult Build(Pipeline &p, uint64_t rootSize) {
    // The graph must be accepted first: BuildCoder follows indexes from the folder without
    // checking them again.
    FolderResult r = ReadGraph(p.folder, &p.graph);
    if (r != FolderResult::Ok)
        return r;
    Node *root = nullptr;
    r = BuildCoder(p, p.graph.root, rootSize, &root);
    if (r != FolderResult::Ok)
        return r;
    // The BCJ2 main stream never needs more room than the output gives it
    // in memory; a larger one is refused as it always was.
    if (p.memoryMode && root->kind == NodeKind::Bcj2 && root->feeds[kBcj2Main].from->size > rootSize)
        return FolderResult::OutOfMemory;
    return FolderResult::Ok;
}

void StartPipeline(Pipeline &p, const DecodeContext &context, const Folder *folder, const PackedSource &packed,
                   bool memoryMode) {
    p.context = &context;
    p.folder = folder;
    p.packed = &packed;
    p.memoryMode = memoryMode;
    p.inputAt = kUnknownPosition;
    p.nodeCount = 0;
}

}  // namespace

int32_t FolderStatus(FolderResult result) {
    switch (result) {
    case FolderResult::Ok: return StatusOk;
    case FolderResult::OutOfMemory: return StatusOutOfMemory;
    case FolderResult::DataError: return StatusDataError;
    case FolderResult::PasswordError: return StatusPasswordError;
    case FolderResult::SpillWriteError: return StatusTempStreamError;
    case FolderResult::Cancelled: return StatusCancelled;
    default: return StatusUnsupported;
    }
}

// Answers from the folder's shape and method ids alone. A folder that passes can still be refused
// later, for its properties or its sizes.
FolderResult CheckFolderSupported(const Folder *folder) {
    Graph graph;
    return ReadGraph(folder, &graph);
}

// With packed sizes 10, 20 and 30, stream 2 starts at 10 + 20 = 30, and stream 0 at 0.
uint64_t PackedStreamOffset(const uint64_t *packSizes, uint32_t p) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < p; ++i)
        sum += packSizes[i];
    return sum;
}

FolderResult DecodeFolderIntoMemory(const DecodeContext &context, const Folder *folder, const PackedSource &packed,
                                    uint8_t *output, uint64_t outputSize) {
    if (DecodeFolderLzma2Parallel(context, folder, packed, output, outputSize))
        return AdvanceProgress(context.progress, outputSize) ? FolderResult::Ok : FolderResult::Cancelled;
    Pipeline p;
    StartPipeline(p, context, folder, packed, true);
    FolderResult r = Build(p, outputSize);
    if (r == FolderResult::Ok) {
        // One pull for the whole output, or, when the host counts progress,
        // pulls that each end where the next report is due.
        Node *root = &p.nodes[0];
        size_t pos = 0;
        while (r == FolderResult::Ok && !root->finished) {
            const size_t before = pos;
            const size_t end = pos + Smaller(static_cast<size_t>(outputSize) - pos, ProgressRoom(context.progress));
            r = Pull(p, root, output, end, &pos);
            if (r == FolderResult::Ok && !AdvanceProgress(context.progress, pos - before))
                r = FolderResult::Cancelled;
            if (pos == before)
                break;
        }
        if (r == FolderResult::Ok && (pos != outputSize || !root->finished))
            r = Fail(root, FolderResult::DataError);
    }
    Teardown(p);
    return r;
}

FolderResult DecodeFolderIntoSpill(const DecodeContext &context, const Folder *folder, const PackedSource &packed,
                                   uint64_t folderUnpackSize, uint8_t *transfer, uint32_t transferSize,
                                   SpillResult *result) {
    Pipeline p;
    StartPipeline(p, context, folder, packed, false);
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t written = 0;
    FolderResult r = Build(p, folderUnpackSize);
    while (r == FolderResult::Ok) {
        Node *root = &p.nodes[0];
        size_t pos = 0;
        r = Pull(p, root, transfer, transferSize, &pos);
        if (r != FolderResult::Ok)
            break;
        if (pos != 0) {
            if (!StreamWrite(context.spillStream, transfer, static_cast<int32_t>(pos))) {
                r = FolderResult::SpillWriteError;
                break;
            }
            crc = CrcUpdate(crc, transfer, static_cast<uint32_t>(pos));
            written += pos;
            if (!AdvanceProgress(context.progress, pos)) {
                r = FolderResult::Cancelled;
                break;
            }
        }
        if (root->finished)
            break;
        if (pos == 0)
            r = Fail(root, FolderResult::DataError);
    }
    Teardown(p);
    if (result != nullptr) {
        result->crc = ~crc;
        result->written = written;
    }
    if (r == FolderResult::Ok && written != folderUnpackSize)
        r = FolderResult::DataError;
    return r;
}

// Holds its own copies of the context and the packed source, because the pipeline keeps pointers
// to both between reads and the caller's objects may be gone by then. What those copies point to
// still belongs to the caller.
struct FolderStream {
    DecodeContext context;
    PackedSource packed;
    uint8_t *transfer;
    uint64_t position;
    uint32_t crc;  // register
    Pipeline pipeline;
};

FolderResult OpenFolderStream(const DecodeContext &context, const Folder *folder, const PackedSource &packed,
                              uint64_t folderUnpackSize, FolderStream **stream) {
    *stream = nullptr;
    auto *s = static_cast<FolderStream *>(HostAllocate(context.host, sizeof(FolderStream)));
    if (s == nullptr)
        return FolderResult::OutOfMemory;
    s->context = context;
    s->packed = packed;
    s->position = 0;
    s->crc = 0xFFFFFFFFu;
    s->transfer = static_cast<uint8_t *>(HostAllocate(context.host, kFolderStreamPiece));
    // Done before the transfer buffer is checked: the memory is raw, and CloseFolderStream needs
    // the context pointer and a node count of 0 to tear down a stream that was not built.
    StartPipeline(s->pipeline, s->context, folder, s->packed, false);
    FolderResult r = s->transfer == nullptr ? FolderResult::OutOfMemory : Build(s->pipeline, folderUnpackSize);
    if (r != FolderResult::Ok) {
        CloseFolderStream(s);
        return r;
    }
    *stream = s;
    return FolderResult::Ok;
}

FolderResult ReadFolderStream(FolderStream *s, uint64_t want, const uint8_t **data, uint32_t *got) {
    *data = s->transfer;
    *got = 0;
    Node *root = &s->pipeline.nodes[0];
    size_t pos = 0;
    const size_t size = Smaller(kFolderStreamPiece, want);
    if (root->kind == NodeKind::Blocks && size != 0 && !root->finished) {
        // Block-parallel output is handed out where the worker left it
        // (all but the stream's last piece, which comes through the pull).
        FolderResult r = ReadBlockStreamInPlace(root->blocks, Smaller(size, root->size - root->delivered), data,
                                                &pos);
        s->pipeline.inputAt = kUnknownPosition;
        if (r != FolderResult::Ok)
            return Fail(root, r);
        root->delivered += pos;
        if (pos == 0)
            *data = s->transfer;
    }
    while (pos < size && !root->finished && *data == s->transfer) {
        const size_t before = pos;
        FolderResult r = Pull(s->pipeline, root, s->transfer, size, &pos);
        if (r != FolderResult::Ok)
            return r;
        if (pos == before && !root->finished)
            return Fail(root, FolderResult::DataError);
    }
    s->crc = CrcUpdate(s->crc, *data, static_cast<uint32_t>(pos));
    s->position += pos;
    *got = static_cast<uint32_t>(pos);
    return AdvanceProgress(s->context.progress, pos) ? FolderResult::Ok : FolderResult::Cancelled;
}

uint64_t FolderStreamPosition(const FolderStream *s) { return s->position; }
// The register is inverted only in the returned value, so reading can go on afterwards. The result
// covers the bytes handed out so far.
uint32_t FolderStreamCrc(const FolderStream *s) { return ~s->crc; }
// Must be called when the archive input was moved by someone else between reads; otherwise
// PullPacked would trust the old position, skip the seek and read the wrong bytes.
void FolderStreamInputMoved(FolderStream *s) { s->pipeline.inputAt = kUnknownPosition; }

void PauseFolderStream(FolderStream *s) {
    for (uint32_t k = 0; s != nullptr && k < s->pipeline.nodeCount; ++k)
        PauseBlockStream(s->pipeline.nodes[k].blocks);
}

void CloseFolderStream(FolderStream *s) {
    if (s == nullptr)
        return;
    // The host pointer is fetched first because it lives inside the block released last. Teardown
    // also reads the context stored there, so it has to run before that release.
    HostContext *host = s->context.host;
    Teardown(s->pipeline);
    HostRelease(host, s->transfer);
    HostRelease(host, s);
}

FolderResult DecodeFolderBlock(const DecodeContext &context, const Folder *folder, const uint64_t *packSizes,
                               uint8_t *packed, uint8_t *output, uint64_t outputSize) {
    // With no archive input the packed streams become spans of the block, which a 7zAES coder over
    // them decrypts in place. The caller's packed bytes may therefore be changed afterwards.
    PackedSource source = {packSizes, packed, nullptr, 0};
    return DecodeFolderIntoMemory(context, folder, source, output, outputSize);
}

}  // namespace veskrd
