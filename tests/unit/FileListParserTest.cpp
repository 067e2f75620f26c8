// The kHeader record and its file list: the order of the top records, empty
// streams and empty files, names converted to UTF-8, last-write times, and
// file properties passed over by their size.
#include <gtest/gtest.h>

#include "ParserFixture.h"

using namespace veskrd;
using vesktest::Bytes;
using namespace vesktest::hand;
namespace hdr = vesktest::hdr;

namespace {

// Runs hand-built header bytes through the record parser and checks the resulting database field
// by field. Header() is the usual way in: it wraps the bytes in a cursor, parses into the
// fixture's db and returns a host status, with the count of unread bytes on request. Tests that
// parse repeatedly free db between rounds, because the same database is filled again. The two name
// tests skip Header() and call ReadFileNames on local entries, so they release the names
// themselves.
class FileList : public vesktest::ParserTest {
protected:
    // Parses the bytes after the kHeader ID, as the header reader does.
    int32_t Header(const Bytes &bytes, uint32_t *left = nullptr, bool details = false) {
        // Pack positions count from here, so a pack position of 0 gives a dataStartOffset of 32.
        db.headerEndOffset = 32;
        HeaderCursor c = Cursor(bytes);
        int32_t r = veskrd::ToHostStatus(ReadArchiveHeader(host.context(), &c, &db, details));
        // Copied whatever the status, so a caller can also see how far a failed parse got.
        if (left != nullptr)
            *left = c.left;
        return r;
    }
};

// One name as UTF-16 units and the UTF-8 expected from it. The utf8 bytes exclude the terminating
// zero, and they are compared only when result is 0.
struct NameCase {
    const char *what;
    std::vector<uint16_t> units;
    bool terminator;
    int32_t result;
    Bytes utf8;
};

// The rows sit on the length boundaries of UTF-8: U+07FF is the last code point in two bytes,
// U+0800 the first in three. A surrogate pair becomes four bytes: D83D DE00 is 0x10000 + (0x3D <<
// 10) + 0x200 = U+1F600, so F0 9F 98 80. Rows without a terminator must fail even when their units
// are otherwise convertible.
const NameCase kNames[] = {
    {"ASCII", {0x0061}, true, 0, {0x61}},
    {"U+00E9", {0x00E9}, true, 0, {0xC3, 0xA9}},
    {"U+07FF", {0x07FF}, true, 0, {0xDF, 0xBF}},
    {"U+0800", {0x0800}, true, 0, {0xE0, 0xA0, 0x80}},
    {"U+20AC", {0x20AC}, true, 0, {0xE2, 0x82, 0xAC}},
    {"U+FFFF", {0xFFFF}, true, 0, {0xEF, 0xBF, 0xBF}},
    {"pair D83D DE00", {0xD83D, 0xDE00}, true, 0, {0xF0, 0x9F, 0x98, 0x80}},
    {"pair DBFF DFFF", {0xDBFF, 0xDFFF}, true, 0, {0xF4, 0x8F, 0xBF, 0xBF}},
    {"empty name", {}, true, 0, {}},
    // Units that cannot be converted become U+FFFD, each on its own.
    {"lone low surrogate", {0xDC00}, true, 0, {0xEF, 0xBF, 0xBD}},
    {"high surrogate then a letter", {0xD800, 0x0041}, true, 0, {0xEF, 0xBF, 0xBD, 0x41}},
    {"high surrogate before the 0 unit", {0x0061, 0xD800}, true, 0, {0x61, 0xEF, 0xBF, 0xBD}},
    {"high surrogate, then a pair", {0xD800, 0xD83D, 0xDE00}, true, 0, {0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80}},
    {"NUL inside the (last) name", {0x0061, 0x0000, 0x0062}, true, 0, {0x61, 0xEF, 0xBF, 0xBD, 0x62}},
    {"high surrogate at the end of the data", {0x0061, 0xD800}, false, StatusArchiveError, {}},
    {"name cut off by the end of the data", {0x0061, 0x0062}, false, StatusArchiveError, {}},
    {"no bytes left", {}, false, StatusArchiveError, {}},
};

// Reads one name per case, so that name is also the last one and has to use up the input. This is
// why a 0 unit followed by more units counts as part of the name and turns into EF BF BD instead
// of ending it.
TEST_F(FileList, NamesBecomeTerminatedUtf8OfExactSize) {
    for (const NameCase &k : kNames) {
        Bytes bytes = vesktest::hdr::Utf16Le(k.units, k.terminator);
        HeaderCursor c = Cursor(bytes);
        FileEntry file;
        InitFileEntry(&file);
        int32_t r = veskrd::ToHostStatus(ReadFileNames(host.context(), &c, 1, &file));
        EXPECT_EQ(r, k.result) << k.what;
        if (r == 0) {
            ASSERT_NE(file.name, nullptr) << k.what;
            // The string built from file.name stops at the first zero byte, so a zero copied raw
            // into the name would shorten it and fail the comparison.
            EXPECT_EQ(std::string(file.name), std::string(k.utf8.begin(), k.utf8.end())) << k.what;
            // The name must be the only live allocation, sized to the UTF-8 bytes plus one
            // terminator: 2 bytes for "a", 5 for the pair D83D DE00.
            EXPECT_EQ(host.allocator().liveBytes(), k.utf8.size() + 1) << k.what;
            EXPECT_EQ(c.left, 0u) << k.what;
        }
        // Released before the next case, since liveBytes counts whatever is still held and a
        // leftover name would be added to the next total.
        HostRelease(host.context(), file.name);
    }
}

// The 11 bytes hold "a" with its terminator in 4, "bc" with its terminator in 6, and one stray
// byte that cannot form a UTF-16 unit.
TEST_F(FileList, NamesFollowEachOtherAndAnOddByteIsLeft) {
    Bytes bytes = {0x61, 0x00, 0x00, 0x00, 0x62, 0x00, 0x63, 0x00, 0x00, 0x00, 0x64};
    HeaderCursor c = Cursor(bytes);
    FileEntry files[3];
    for (FileEntry &f : files)
        InitFileEntry(&f);
    ASSERT_EQ(ReadFileNames(host.context(), &c, 2, files), 0);
    EXPECT_STREQ(files[0].name, "a");
    EXPECT_STREQ(files[1].name, "bc");
    EXPECT_EQ(c.left, 1u);
    // A third name has fewer than 2 bytes: it cannot end inside the record.
    HeaderCursor again = Cursor(bytes);
    // The same entries are passed again, so the first two already hold names when this call
    // starts. After the failure the third must still be null, and the loop below releases what the
    // entries hold.
    EXPECT_EQ(ReadFileNames(host.context(), &again, 3, files), StatusArchiveError);
    EXPECT_EQ(files[2].name, nullptr);
    for (FileEntry &f : files)
        HostRelease(host.context(), f.name);
}

// Flag bits run from the highest bit down: 0x50 is 0101 0000, so files 1 and 3 have no stream. The
// empty-file flags are indexed by empty stream, not by file, so the top bit of 0x80 refers to file
// 1 and leaves file 3 a directory. The sizes 3 and 4 go in order to the files that have streams,
// f0 and f2.
TEST_F(FileList, EmptyStreamAndEmptyFileFlagsSortFilesDirectoriesAndEmptyFiles) {
    // Files 1 and 3 of four have no stream; the first of those is an empty file.
    Bytes bytes = Join({CopyMainStreams({3, 4}), {hdr::kFilesInfo, 4}, Property(hdr::kEmptyStream, {0x50}),
                        Property(hdr::kEmptyFile, {0x80}), NameRecord({"f0", "e1", "f2", "d3"}),
                        {hdr::kEnd, hdr::kEnd}});
    ASSERT_EQ(Header(bytes), 0);
    ASSERT_EQ(db.fileCount, 4u);
    // Both streams belong to folder 0. The empty file e1 lies between them and is assigned to that
    // folder too, while d3 comes after the folder's last stream and gets kNoFolder.
    struct {
        const char *name;
        uint8_t hasStream, isDirectory;
        uint64_t size;
        uint32_t folder;
    } expected[] = {{"f0", 1, 0, 3, 0}, {"e1", 0, 0, 0, 0}, {"f2", 1, 0, 4, 0}, {"d3", 0, 1, 0, kNoFolder}};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Name(i), expected[i].name);
        EXPECT_EQ(db.files[i].hasStream, expected[i].hasStream) << i;
        EXPECT_EQ(db.files[i].isDirectory, expected[i].isDirectory) << i;
        EXPECT_EQ(db.files[i].size, expected[i].size) << i;
        EXPECT_EQ(db.files[i].isAnti, 0) << i;
        EXPECT_EQ(db.fileFolder[i], expected[i].folder) << i;
    }
    EXPECT_EQ(db.dataStartOffset, 32u) << "pack position 0 plus the signature header";
}

// In the first case no empty stream is known yet when kEmptyFile arrives, so its body has no bytes
// and files 1 and 3 both become directories. In the second, 0x80 covers the one empty stream known
// then, file 1. The later 0x50 adds file 3, which has no flag and so is a directory, while file 1
// keeps its own.
TEST_F(FileList, EmptyFileFlagsThatDoNotCoverAnEmptyStreamCountAsDirectories) {
    struct {
        const char *what;
        Bytes properties;
        std::vector<uint8_t> isDirectory;
    } cases[] = {
        {"kEmptyFile before kEmptyStream",
         Join({Property(hdr::kEmptyFile, {}), Property(hdr::kEmptyStream, {0x50})}), {0, 1, 0, 1}},
        {"kEmptyStream again after kEmptyFile, with more flags",
         Join({Property(hdr::kEmptyStream, {0x40}), Property(hdr::kEmptyFile, {0x80}),
               Property(hdr::kEmptyStream, {0x50})}),
         {0, 0, 0, 1}},
    };
    for (const auto &k : cases) {
        Bytes bytes = Join({CopyMainStreams({3, 4}), {hdr::kFilesInfo, 4}, k.properties, {hdr::kEnd, hdr::kEnd}});
        ASSERT_EQ(Header(bytes), 0) << k.what;
        std::vector<uint8_t> dirs;
        for (uint32_t i = 0; i < db.fileCount; ++i)
            dirs.push_back(db.files[i].isDirectory);
        EXPECT_EQ(dirs, k.isDirectory) << k.what;
        // Frees the parsed files before db is filled again by the next case.
        FreeDatabase(host.context(), &db);
    }
}

// A body starts with 0x01 when every time is present. Otherwise it starts with 0x00 and a bit
// vector: 0xA0 is 1010 0000, so only files 0 and 2 have a time, stored back to back. File 1 then
// reads as undefined with time 0. The zero byte before the times says that they follow inline.
TEST_F(FileList, LastWriteTimesWithAllOrSomeDefined) {
    const uint64_t t0 = 0x01D9000011112222ULL, t2 = 0x01DA000033334444ULL, t1 = 0x0000000100000002ULL;
    struct {
        const char *what;
        Bytes body;
        std::vector<uint8_t> defined;
        std::vector<uint64_t> times;
    } cases[] = {
        {"all defined", Join({{0x01, 0x00}, Le64(t0), Le64(t1), Le64(t2)}), {1, 1, 1}, {t0, t1, t2}},
        {"files 0 and 2", Join({{0x00, 0xA0, 0x00}, Le64(t0), Le64(t2)}), {1, 0, 1}, {t0, 0, t2}},
    };
    for (const auto &k : cases) {
        // 0xE0 marks the three files as having no stream, which lets the list stand without any
        // streams record before it.
        Bytes bytes = Join({{hdr::kFilesInfo, 3}, Property(hdr::kEmptyStream, {0xE0}), Property(hdr::kMTime, k.body),
                            {hdr::kEnd, hdr::kEnd}});
        uint32_t left = 99;
        ASSERT_EQ(Header(bytes, &left), 0) << k.what;
        EXPECT_EQ(left, 1u) << k.what << ": every time read, the kEnd of kHeader left";
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(db.files[i].modifiedTimeDefined, k.defined[i]) << k.what << " file " << i;
            EXPECT_EQ(db.files[i].modifiedTime, k.times[i]) << k.what << " file " << i;
        }
        FreeDatabase(host.context(), &db);
    }
}

// Each property carries a three-byte body that must be skipped as a whole. If its bytes were read
// as further properties, the name record after it would not be found. The last two IDs need more
// than 32 bits; cut to 32, 0x100000000 would become 0.
TEST_F(FileList, OtherFilePropertiesArePassedOverByTheirSize) {
    const uint64_t ids[] = {hdr::kAnti,    hdr::kCTime,    hdr::kATime, hdr::kWinAttributes, hdr::kComment,
                            hdr::kStartPos, hdr::kDummy,   0x1A,        0x100000000ULL,      0xFFFFFFFFFFFFFFFFULL};
    for (uint64_t id : ids) {
        Bytes bytes = Join({{hdr::kFilesInfo, 1}, Property(hdr::kEmptyStream, {0x80}), Property(id, {0x11, 0x00, 0x14}),
                            NameRecord({"kept"}), {hdr::kEnd, hdr::kEnd}});
        ASSERT_EQ(Header(bytes), 0) << "id " << id;
        EXPECT_EQ(Name(0), "kept") << "id " << id;
        FreeDatabase(host.context(), &db);
    }
}

// Covers the accepted record orders and the ways a header is refused. In the refused count case,
// two files claim a stream but there is one substream. In the short kMTime case, three bytes
// remain where one time needs eight.
TEST_F(FileList, HeaderRecordsAndTheirResults) {
    struct {
        const char *what;
        Bytes bytes;
        int32_t result;
    } cases[] = {
        {"kEnd right away", {hdr::kEnd}, 0},
        {"archive properties skipped", {hdr::kArchiveProperties, 0x1A, 2, 9, 9, hdr::kEnd, hdr::kEnd}, 0},
        {"kAdditionalStreamsInfo at the top", {hdr::kAdditionalStreamsInfo, hdr::kEnd}, StatusArchiveError},
        {"archive properties after the streams",
         Join({CopyMainStreams({1}), {hdr::kArchiveProperties, hdr::kEnd, hdr::kEnd}}), StatusArchiveError},
        {"no bytes at all", {}, StatusArchiveError},
        {"files but no streams and no kEmptyStream", {hdr::kFilesInfo, 1, hdr::kEnd}, StatusArchiveError},
        {"more files with a stream than substreams", Join({CopyMainStreams({5}), {hdr::kFilesInfo, 2, hdr::kEnd}}),
         StatusArchiveError},
        {"file count at the limit", Join({{hdr::kFilesInfo}, Num(0x4000000), {hdr::kEnd}}), StatusArchiveError},
        {"kName in an additional stream", {hdr::kFilesInfo, 1, hdr::kName, 3, 1, 0x61, 0x00}, StatusArchiveError},
        {"kMTime cut short", Join({{hdr::kFilesInfo, 1}, Property(hdr::kMTime, {0x01, 0x00, 1, 2, 3})}),
         StatusArchiveError},
        {"file list without its kEnd", {hdr::kFilesInfo, 1, hdr::kEmptyStream, 1, 0x80}, StatusArchiveError},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(Header(k.bytes), k.result) << k.what;
        FreeDatabase(host.context(), &db);
        // Checked after failures as well: whatever a parse had allocated before it stopped must be
        // released by FreeDatabase.
        EXPECT_EQ(host.allocator().liveBlocks(), 0u) << k.what;
    }
}

// The folder is still parsed and counted, but the lookup arrays linking folders, pack streams and
// files stay null, so code must check fileCount before using them.
TEST_F(FileList, HeaderWithoutFilesHasNoDerivedIndexes) {
    ASSERT_EQ(Header(Join({CopyMainStreams({4}), {hdr::kEnd}})), 0);
    EXPECT_EQ(db.fileCount, 0u);
    EXPECT_EQ(db.folderCount, 1u);
    EXPECT_EQ(db.folderFirstPackStream, nullptr);
    EXPECT_EQ(db.packStreamOffsets, nullptr);
    EXPECT_EQ(db.folderFirstFile, nullptr);
    EXPECT_EQ(db.fileFolder, nullptr);
}

// Parsing stops right after the kEnd that closes the file list, so the three 0xFF bytes stay
// unread and do not make the result an error.
TEST_F(FileList, BytesAfterTheEndOfTheFileListAreNotRead) {
    Bytes bytes = {hdr::kFilesInfo, 1, hdr::kEmptyStream, 1, 0x80, hdr::kEnd, 0xFF, 0xFF, 0xFF};
    uint32_t left = 0;
    ASSERT_EQ(Header(bytes, &left), 0);
    EXPECT_EQ(left, 3u);
    EXPECT_EQ(db.files[0].isDirectory, 1);
}

// A repeated record replaces the earlier one. The second kEmptyFile body, 0x00, clears the flag
// set by 0x80, so the file ends up a directory, and the second name wins. The earlier arrays and
// name have to be freed when they are replaced.
TEST_F(FileList, FileRecordsThatComeTwiceDoNotLeak) {
    Bytes times = Join({{0x01, 0x00}, Le64(5)});
    Bytes bytes = Join({{hdr::kFilesInfo, 1}, Property(hdr::kEmptyStream, {0x80}), Property(hdr::kEmptyStream, {0x80}),
                        Property(hdr::kEmptyFile, {0x80}), Property(hdr::kEmptyFile, {0x00}), NameRecord({"first"}),
                        NameRecord({"second"}), Property(hdr::kMTime, times), Property(hdr::kMTime, times),
                        {hdr::kEnd, hdr::kEnd}});
    ASSERT_EQ(Header(bytes), 0);
    EXPECT_EQ(Name(0), "second");
    EXPECT_EQ(db.files[0].isDirectory, 1);
}

}  // namespace
