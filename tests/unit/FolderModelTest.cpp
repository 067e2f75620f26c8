// FolderModelTest.cpp -- the folder-graph questions on a folder whose coders
// have several inputs and outputs, so the stream numbering across coders
// shows, and the status a failing check gets with and without 7zAES.
#include <gtest/gtest.h>

#include "archive/ArchiveDatabase.h"
#include "ground/FolderModel.h"

using namespace veskrd;

namespace {

TEST(FolderModel, StreamsAreNumberedAcrossTheCoders) {
    // Coder 0: one in (0), two out (0, 1); coder 1: two in (1, 2), one out
    // (2); coder 2, 7zAES: one in (3), one out (3). Coder 1 reads out 0 on
    // in 1 and out 3 on in 2; out 1 and out 2 are unbound, so out 2 (the
    // last) is the folder's output. Packed streams feed in 3 and in 0.
    Coder coders[3];
    const uint32_t ins[] = {1, 2, 1}, outs[] = {2, 1, 1};
    for (int i = 0; i < 3; ++i) {
        InitCoder(&coders[i]);
        coders[i].inStreamCount = ins[i];
        coders[i].outStreamCount = outs[i];
    }
    coders[2].methodId = kMethodAes;
    BindPair pairs[] = {{1, 0}, {2, 3}};
    uint32_t packed[] = {3, 0};
    uint64_t sizes[] = {10, 11, 12, 13};
    Folder f;
    InitFolder(&f);
    f.coderCount = 3;
    f.coders = coders;
    f.bindPairCount = 2;
    f.bindPairs = pairs;
    f.packedStreamCount = 2;
    f.packedStreams = packed;
    f.unpackSizes = sizes;

    EXPECT_EQ(GetFolderInStreamCount(&f), 4u);
    EXPECT_EQ(GetFolderOutStreamCount(&f), 4u);
    const uint32_t coderOfOut[] = {0, 0, 1, 2, 3};
    for (uint32_t o = 0; o < 5; ++o)
        EXPECT_EQ(FindOutStreamCoder(&f, o), coderOfOut[o]) << "out " << o;
    const int32_t pairOfIn[] = {-1, 0, 1, -1}, packedOfIn[] = {1, -1, -1, 0};
    for (uint32_t g = 0; g < 4; ++g) {
        EXPECT_EQ(FindInStreamBindPair(&f, g), pairOfIn[g]) << "in " << g;
        EXPECT_EQ(FindInStreamPackedStream(&f, g), packedOfIn[g]) << "in " << g;
    }
    EXPECT_TRUE(OutStreamIsBound(&f, 0));
    EXPECT_FALSE(OutStreamIsBound(&f, 1));
    EXPECT_EQ(FindFolderOutStream(&f), 2u);
    EXPECT_EQ(FindRootCoder(&f), 1u);
    EXPECT_EQ(GetFolderUnpackSize(&f), 12u);

    EXPECT_TRUE(FolderHoldsAes(&f));
    EXPECT_EQ(FolderCheckFailureStatus(&f), StatusPasswordError);
    coders[2].methodId = 0;
    EXPECT_FALSE(FolderHoldsAes(&f));
    EXPECT_EQ(FolderCheckFailureStatus(&f), StatusDataError);
    EXPECT_EQ(FolderCheckFailureStatus(nullptr), StatusDataError);

    // Every output bound: no output, no root.
    BindPair all[] = {{1, 0}, {2, 3}, {0, 1}, {3, 2}};
    f.bindPairs = all;
    f.bindPairCount = 4;
    EXPECT_EQ(FindFolderOutStream(&f), kNoStream);
    EXPECT_EQ(FindRootCoder(&f), 3u);
    EXPECT_EQ(GetFolderUnpackSize(&f), 0u);
}

}  // namespace
