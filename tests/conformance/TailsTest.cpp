// TailsTest.cpp -- bytes after a coder's end inside its packed stream.
//
// One rule for every coder: they are ignored. The end is where the coded
// stream says it ends (LZMA2's end byte, LZMA's declared size or end marker,
// Deflate's final block, BZip2's stream end), or, for Copy, the unpack size.
// The output is what the stream decodes to and is checked by its CRC, so
// nothing after the end can change what is extracted; refusing would refuse
// archives other readers open. Each coder is decoded whole in memory, as it
// is decoded when its entries are read in order (sequential extraction),
// and with threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReaderCalls.h"
#include "TestBytes.h"

#if VESKRD_HAVE_ORACLES
namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::Coder;
using vesktest::File;
using vesktest::Folder;

TEST(Tails, BytesAfterTheEndOfEveryCoderAreIgnored) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the text in the folder\n";
    const Bytes data(text.begin(), text.end());
    const struct {
        const char *what;
        Coder coder;
    } coders[] = {
        {"Copy", Coder::Copy()},
        {"LZMA", Coder::Lzma()},
        {"LZMA with end marker", Coder::Lzma({3, 0, 2, 1u << 16, 6, true})},
        {"LZMA2", Coder::Lzma2()},
        {"Deflate", Coder::Deflate()},
        {"Deflate64", Coder::Deflate64()},
        {"BZip2", Coder::Bzip2()},
    };
    const struct {
        const char *what;
        Bytes bytes;
    } tails[] = {
        {"none", {}},
        {"one zero byte", {0x00}},
        {"seven 0xFF", Bytes(7, 0xFF)},
        {"a BZip2 stream's start", {'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}},
        {"4 KiB of noise", vesktest::RandomBytes(4096, 7)},
    };
    const std::vector<std::pair<int32_t, const char *>> modes[] = {
        {}, {{OpenOptionSequential, "0"}}, {{OpenOptionThreads, "4"}}};
    for (const auto &c : coders) {
        for (const auto &t : tails) {
            SCOPED_TRACE(std::string(c.what) + ", tail: " + t.what);
            ArchiveBuilder b;
            Folder folder = Folder::Chain({c.coder});
            folder.packedTail = t.bytes;
            b.AddSolid(folder, {File::Regular("a.txt", Bytes(data.begin(), data.begin() + 1000)),
                                File::Regular("b.txt", Bytes(data.begin() + 1000, data.end()))});
            const Bytes archive = b.Build();
            for (const auto &options : modes) {
                veskhost::Host host;
                veskhost::MemoryInputStream input(archive);
                veskhost::Archive opened(vesktest::plugin(), host.context());
                ASSERT_EQ(opened.openWithOptions(input.hostStream(), options), StatusOk);
                Bytes out;
                for (int32_t i = 0; i < 2; ++i) {
                    veskhost::MemorySink sink;
                    EXPECT_EQ(opened.extract(i, sink.hostStream()), StatusOk) << i << " options " << options.size();
                    out.insert(out.end(), sink.bytes().begin(), sink.bytes().end());
                }
                EXPECT_EQ(out, data);
            }
        }
    }
}

}  // namespace
#endif
