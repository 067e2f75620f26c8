// ReaderTest.cpp -- libveskrd-reader through its C interface, linked as the
// shared library programs use: every way in (paths, volumes, executables,
// descriptors, pipes, streams), every way out (descriptor, buffer, callback,
// pull reader, a directory), passwords, cancelling, and the same results as
// vesk7z on the corpus.
#include "veskrd/reader.h"

#include "ArchiveBuilder.h"
#include "PeBuilder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;

// One function object with two overloads, so both smart pointer aliases below can share it as
// their deleter. unique_ptr does not call its deleter for a null pointer, so a failed open held in
// an ArchivePtr is harmless at scope end.
struct Closer {
    void operator()(vskr_archive *a) const { vskr_close(a); }
    void operator()(vskr_options *o) const { vskr_options_free(o); }
};
using ArchivePtr = std::unique_ptr<vskr_archive, Closer>;
using OptionsPtr = std::unique_ptr<vskr_options, Closer>;

// A directory of its own for one test, removed with its contents when the object goes out of
// scope. Locals are destroyed in reverse order, so a test that declares it before its archive
// handles closes the archives before their files disappear.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vskr-test.XXXXXX").string();
        // mkdtemp replaces the six X characters inside pattern and returns a pointer into that
        // same buffer; the assignment copies the finished name before pattern is destroyed.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // The overload taking an error_code reports a failed removal through it instead of
        // throwing; an exception leaving a destructor would end the whole test program.
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as raw bytes. A file that cannot be opened comes back as an empty vector,
// so a comparison with non-empty expected bytes fails instead of the helper throwing.
Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Repeatable pseudo-random bytes: the same size and seed give the same data on every run. The
// 32-bit state wraps by unsigned arithmetic.
Bytes Pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods. With seed 1 the first state is 1103527590, which shifted right by 16 is 16838,
        // so the first byte is 198.
        out[i] = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

// Fetches one entry for the tests to inspect. It returns a value, so it must use EXPECT: the
// ASSERT macros return without a value and compile only in void functions. After a failed call the
// caller still goes on with the returned struct.
vskr_entry Entry(vskr_archive *a, size_t i) {
    vskr_entry e;
    // The library checks this size on entry and refuses one that is too small, so it has to be set
    // before the call; the other fields are left for the library to fill.
    e.struct_size = sizeof e;
    EXPECT_EQ(vskr_get_entry(a, i, &e), VSKR_OK);
    return e;
}

// Extracts one entry into memory sized from its own listing. Without a code pointer any failure
// fails the test; with one, the result goes to the caller, which is how tests look at expected
// failures such as a missing password.
Bytes ToBuffer(vskr_archive *a, size_t i, int *code = nullptr) {
    vskr_entry e = Entry(a, i);
    // The spare byte keeps the vector non-empty for an entry of size 0, so data() still points at
    // real storage. The final resize to the written count cuts it off again.
    Bytes out(e.size + 1);
    size_t written = 0;
    int rc = vskr_extract_to_buffer(a, i, out.data(), out.size(), &written);
    if (code != nullptr)
        *code = rc;
    else
        EXPECT_EQ(rc, VSKR_OK) << vskr_last_message(a);
    out.resize(written);
    return out;
}

// Pulls a whole entry through the reader in pieces of at most chunk bytes. The test thread asks
// for data here, whereas the buffer and callback calls deliver it within one call.
Bytes ThroughReader(vskr_archive *a, size_t i, size_t chunk) {
    vskr_reader *r = nullptr;
    EXPECT_EQ(vskr_entry_open(a, i, &r), VSKR_OK) << vskr_last_message(a);
    Bytes out;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        size_t got = 0;
        int rc = vskr_entry_read(r, buffer.data(), buffer.size(), &got);
        EXPECT_EQ(rc, VSKR_OK) << vskr_last_message(a);
        // The end of the entry is a successful read of zero bytes. A read shorter than the buffer
        // is not taken as the end, so the loop asks again. An error also leaves the loop, and the
        // reader is closed on either path.
        if (rc != VSKR_OK || got == 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got));
    }
    vskr_entry_close(r);
    return out;
}

// Extraction callback that appends each piece to the Bytes passed as user. Returning 0 asks for
// more; a non-zero return stops the extraction with VSKR_ERR_WRITE, as the descriptor test below
// checks.
int CollectBytes(void *user, const void *data, size_t size) {
    auto *out = static_cast<Bytes *>(user);
    out->insert(out->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    return 0;
}

// A small archive: a solid folder of three files, a folder of its own, an
// empty file and a directory.
struct Sample {
    Bytes archive;
    // The four files with content, in archive order, so files[i] is entry i. The empty file (entry
    // 4) and the directory (entry 5) are not listed here and are checked by index instead.
    std::vector<std::pair<std::string, Bytes>> files;
};

Sample MakeSample() {
    Sample s;
    s.files = {{"dir/a.bin", Pattern(3000, 1)}, {"dir/b.txt", Bytes{'h', 'i', '\n'}}, {"c.bin", Pattern(70000, 2)}};
    ArchiveBuilder b;
    // The first file alone is given a modification time, in 100-nanosecond units counted from
    // 1601; CheckSample expects it back as Unix seconds.
    b.AddSolid(Folder::Copy(), {File::Regular(s.files[0].first, s.files[0].second, 132000000000000000ull),
                                File::Regular(s.files[1].first, s.files[1].second),
                                File::Regular(s.files[2].first, s.files[2].second)});
    s.files.push_back({"lone.bin", Pattern(5000, 3)});
    b.Add(File::Regular("lone.bin", s.files[3].second));
    b.Add(File::Empty("empty.txt"));
    b.Add(File::Directory("dir"));
    s.archive = b.Build();
    return s;
}

// Checks what every input of the sample must give: the entries and their
// bytes through the buffer, the callback and the pull reader.
void CheckSample(vskr_archive *a, const Sample &s) {
    // Later checks index entries up to 5, so a wrong count has to stop here. An ASSERT in a helper
    // returns from this function alone; the calling test carries on.
    ASSERT_EQ(vskr_entry_count(a), 6u);
    for (size_t i = 0; i < s.files.size(); ++i) {
        SCOPED_TRACE(s.files[i].first);
        vskr_entry e = Entry(a, i);
        EXPECT_STREQ(e.name, s.files[i].first.c_str());
        EXPECT_EQ(e.kind, VSKR_KIND_FILE);
        EXPECT_EQ(e.size, s.files[i].second.size());
        EXPECT_TRUE(e.has_crc);
        EXPECT_EQ(e.crc, vesktest::hdr::Crc32(s.files[i].second));
        EXPECT_EQ(ToBuffer(a, i), s.files[i].second);
        Bytes viaCallback;
        EXPECT_EQ(vskr_extract_to_callback(a, i, CollectBytes, &viaCallback), VSKR_OK);
        EXPECT_EQ(viaCallback, s.files[i].second);
        // A chunk of 7 makes the pieces end at odd places: 3000 bytes are 428 full pieces and 4
        // bytes over, 70000 divide evenly into 10000, and the 3-byte file is smaller than one
        // piece.
        EXPECT_EQ(ThroughReader(a, i, 7), s.files[i].second);
    }
    vskr_entry first = Entry(a, 0);
    EXPECT_TRUE(first.solid);
    EXPECT_TRUE(first.has_mtime);
    // Ten million units make a second and 11644473600 seconds lie between 1601 and 1970, so
    // 132000000000000000 becomes 13200000000 - 11644473600 = 1555526400.
    EXPECT_EQ(first.mtime, 132000000000000000ll / 10000000 - 11644473600ll);
    EXPECT_STREQ(first.method, "Copy");
    EXPECT_EQ(Entry(a, 4).kind, VSKR_KIND_FILE);
    EXPECT_EQ(Entry(a, 4).size, 0u);
    EXPECT_EQ(Entry(a, 5).kind, VSKR_KIND_DIR);
    // An entry without data belongs to no folder, which is reported as -1 and not as index 0, a
    // real folder.
    EXPECT_EQ(Entry(a, 5).folder, -1);
    // Starts at an index the sample does not have, so a lookup that succeeds without storing its
    // result is noticed.
    size_t found = 99;
    // Lookup is by path and not by exact string: a leading "./" is ignored here, and below a
    // trailing slash still finds the directory stored as "dir".
    EXPECT_EQ(vskr_find(a, "./dir/b.txt", &found), VSKR_OK);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(vskr_find(a, "dir/", &found), VSKR_OK);
    EXPECT_EQ(found, 5u);
    EXPECT_EQ(vskr_find(a, "nothing", &found), VSKR_ERR_NOT_FOUND);
}

// Opens an archive that is expected to open. On failure it records the error and returns a null
// pointer, so callers follow with ASSERT_TRUE before using it. The message is asked for with a
// null archive because a failed open leaves no handle to ask.
ArchivePtr OpenPath(const std::string &path, const vskr_options *options = nullptr) {
    vskr_archive *a = nullptr;
    int rc = vskr_open_path(&a, path.c_str(), options);
    EXPECT_EQ(rc, VSKR_OK) << vskr_last_message(nullptr);
    return ArchivePtr(a);
}

// A caller's stream over bytes in memory, with the callbacks as static functions that get the
// object back through user. It must outlive the archive opened on it, because closing the archive
// still calls Close and sets the flag.
struct MemoryStream {
    Bytes bytes;
    size_t at = 0;
    bool closed = false;
    static int64_t Read(void *user, void *buffer, size_t size) {
        auto *m = static_cast<MemoryStream *>(user);
        // Cuts the request to what is left. At the end this gives 0, which tells the library that
        // the stream is finished.
        size_t n = std::min(size, m->bytes.size() - m->at);
        std::memcpy(buffer, m->bytes.data() + m->at, n);
        m->at += n;
        return static_cast<int64_t>(n);
    }
    static int64_t Seek(void *user, int64_t offset, int whence) {
        auto *m = static_cast<MemoryStream *>(user);
        // Handles positions from the end (whence 2) and treats any other whence as from the start.
        // An offset of -32 with whence 2 on 1000 bytes lands on 968.
        int64_t base = whence == 2 ? static_cast<int64_t>(m->bytes.size()) : 0;
        // Refusing positions outside the data keeps at no greater than the size, which Read relies
        // on: its unsigned subtraction would otherwise wrap to a huge count. Standing exactly at
        // the end is allowed.
        if (base + offset < 0 || base + offset > static_cast<int64_t>(m->bytes.size()))
            return -1;
        m->at = static_cast<size_t>(base + offset);
        return base + offset;
    }
    static void Close(void *user) { static_cast<MemoryStream *>(user)->closed = true; }
};

// Run by the install check on the installed library: the library loaded
// is the one in VESKRD_READER_EXPECTED_DIR, and it finds a plug-in there.
TEST(Reader, RunsOnTheLibraryItWasToldOf) {
    const char *expected = std::getenv("VESKRD_READER_EXPECTED_DIR");
    if (expected == nullptr)
        GTEST_SKIP() << "VESKRD_READER_EXPECTED_DIR not set";
    Dl_info info;
    // dladdr maps the address of a library function to the file it was loaded from, which shows
    // what the dynamic loader really picked and not what the build linked against.
    ASSERT_NE(::dladdr(reinterpret_cast<void *>(&vskr_version), &info), 0);
    // canonical resolves symbolic links on the loaded side only, so VESKRD_READER_EXPECTED_DIR has
    // to be given as an absolute path without links or the comparison fails.
    std::string loaded = fs::canonical(info.dli_fname).parent_path().string();
    EXPECT_EQ(loaded, expected);
    EXPECT_TRUE(fs::exists(std::string(expected) + "/veskrd/libveskrd.so"));
    EXPECT_EQ(std::getenv("VESKRD_PLUGIN"), nullptr);
}

TEST(Reader, VersionAndErrorTexts) {
    // The left side comes from the loaded library and the right side from the header this test was
    // compiled with, so a mismatched pair of the two shows up here.
    EXPECT_EQ(vskr_version(), static_cast<unsigned>(VSKR_VERSION_NUMBER));
    EXPECT_STREQ(vskr_version_string(), VESKRD_PROJECT_VERSION);
    char header[32];
    std::snprintf(header, sizeof header, "%d.%d.%d", VSKR_VERSION_MAJOR, VSKR_VERSION_MINOR, VSKR_VERSION_PATCH);
    EXPECT_STREQ(header, VESKRD_PROJECT_VERSION) << "reader.h names another version than the project";
    std::set<std::string> texts;
    // Relies on the codes running without gaps from VSKR_OK at 0 to VSKR_ERR_SOME_FAILED as the
    // last. The set drops equal texts, so its size falls short when two codes share one. A code
    // added after the last one needs a new loop bound.
    for (int code = VSKR_OK; code <= VSKR_ERR_SOME_FAILED; ++code)
        texts.insert(vskr_strerror(code));
    EXPECT_EQ(texts.size(), static_cast<size_t>(VSKR_ERR_SOME_FAILED + 1)) << "two codes share a text";
    EXPECT_STREQ(vskr_strerror(-1), "unknown error");
}

TEST(Reader, EveryInputGivesTheSameEntriesAndBytes) {
    Sample s = MakeSample();
    TempDir dir;
    const std::string path = dir / "sample.7z";
    WriteFile(path, s.archive);
    {
        SCOPED_TRACE("path");
        ArchivePtr a = OpenPath(path);
        ASSERT_TRUE(a);
        CheckSample(a.get(), s);
    }
    {
        SCOPED_TRACE("regular file descriptor, read in place");
        int fd = ::open(path.c_str(), O_RDONLY);
        vskr_archive *a = nullptr;
        ASSERT_EQ(vskr_open_fd(&a, fd, nullptr), VSKR_OK) << vskr_last_message(nullptr);
        ::close(fd);  // the library keeps its own
        CheckSample(a, s);
        vskr_close(a);
    }
    {
        SCOPED_TRACE("pipe");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The pipe is filled from a second thread because the solid folder alone stores 73003
        // bytes, more than the usual 64 KiB a Linux pipe holds. Writing it all before opening
        // would block with nobody reading. Closing the write end afterwards is what lets the
        // reader see the end.
        std::thread writer([&] {
            size_t done = 0;
            while (done < s.archive.size()) {
                ssize_t n = ::write(fds[1], s.archive.data() + done, std::min<size_t>(4096, s.archive.size() - done));
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            ::close(fds[1]);
        });
        vskr_archive *a = nullptr;
        int rc = vskr_open_fd(&a, fds[0], nullptr);
        // Join first and check rc afterwards: an ASSERT that returned while the thread was still
        // joinable would terminate the program. The read end also stays open until the writer is
        // done, since writing to a pipe without a reader raises SIGPIPE.
        writer.join();
        ::close(fds[0]);
        ASSERT_EQ(rc, VSKR_OK) << vskr_last_message(nullptr);
        CheckSample(a, s);
        vskr_close(a);
    }
    // The same bytes are served with and without a Seek callback; a null pointer in the struct is
    // how a caller says the stream can only be read forwards.
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "stream with seek" : "stream without seek");
        MemoryStream m{s.archive};
        vskr_stream stream{sizeof(vskr_stream), &m, MemoryStream::Read, seekable ? MemoryStream::Seek : nullptr,
                           MemoryStream::Close};
        vskr_archive *a = nullptr;
        ASSERT_EQ(vskr_open_stream(&a, &stream, nullptr), VSKR_OK) << vskr_last_message(nullptr);
        CheckSample(a, s);
        if (seekable) {
            // One pull reader holds the only handle a caller's stream gives.
            vskr_reader *r = nullptr;
            ASSERT_EQ(vskr_entry_open(a, 0, &r), VSKR_OK);
            size_t written = 0;
            uint8_t three[3];
            // Entry 1 is exactly 3 bytes long, so the buffer is large enough and the open pull
            // reader is the one reason left for a refusal.
            EXPECT_EQ(vskr_extract_to_buffer(a, 1, three, sizeof three, &written), VSKR_ERR_BUSY);
            vskr_reader *second = nullptr;
            EXPECT_EQ(vskr_entry_open(a, 1, &second), VSKR_ERR_BUSY);
            vskr_entry_close(r);
        }
        // The stream stays open through all extractions and is closed by vskr_close, so the
        // caller's data must stay valid until then.
        EXPECT_FALSE(m.closed);
        vskr_close(a);
        EXPECT_TRUE(m.closed);
    }
}

TEST(Reader, DescriptorOutputAndABufferTooSmall) {
    Sample s = MakeSample();
    TempDir dir;
    WriteFile(dir / "s.7z", s.archive);
    ArchivePtr a = OpenPath(dir / "s.7z");
    ASSERT_TRUE(a);
    // Too small: nothing decoded, the size needed given back.
    std::vector<uint8_t> small(100);
    size_t written = 0;
    EXPECT_EQ(vskr_extract_to_buffer(a.get(), 2, small.data(), small.size(), &written), VSKR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(written, 70000u);
    EXPECT_NE(std::string(vskr_last_message(a.get())).find("70000"), std::string::npos);
    // A buffer of exactly the reported size is enough; no spare byte is needed, unlike what
    // ToBuffer allocates.
    std::vector<uint8_t> exact(written);
    ASSERT_EQ(vskr_extract_to_buffer(a.get(), 2, exact.data(), exact.size(), &written), VSKR_OK);
    EXPECT_EQ(Bytes(exact.begin(), exact.end()), s.files[2].second);
    // To a descriptor, from where it stands.
    const std::string out = dir / "out.bin";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Four bytes written first move the descriptor's offset, so the result "headhi" plus newline
    // shows that extraction neither rewinds nor truncates the file.
    ASSERT_EQ(::write(fd, "head", 4), 4);
    ASSERT_EQ(vskr_extract_to_fd(a.get(), 1, fd), VSKR_OK);
    ::close(fd);
    EXPECT_EQ(ReadFile(out), (Bytes{'h', 'e', 'a', 'd', 'h', 'i', '\n'}));
    // A callback that refuses stops the extraction.
    EXPECT_EQ(vskr_extract_to_callback(
                  a.get(), 2, [](void *, const void *, size_t) { return 1; }, nullptr),
              VSKR_ERR_WRITE);
    // The refused callback above must leave the archive usable: the same entry still tests as
    // good.
    EXPECT_EQ(vskr_test(a.get(), 2), VSKR_OK);
    // The sample has entries 0 to 5, so 6 is the first index out of range.
    EXPECT_EQ(vskr_test(a.get(), 6), VSKR_ERR_INDEX);
    EXPECT_EQ(vskr_extract_to_fd(a.get(), 99, 1), VSKR_ERR_INDEX);
}

TEST(Reader, PullReadersRunSideBySideAndStopEarly) {
    ArchiveBuilder b;
    Bytes big = Pattern(5u << 20, 9), other = Pattern(3u << 20, 10);
    b.Add(File::Regular("big.bin", big));
    b.Add(File::Regular("other.bin", other));
    TempDir dir;
    WriteFile(dir / "r.7z", b.Build());
    ArchivePtr a = OpenPath(dir / "r.7z");
    ASSERT_TRUE(a);
    vskr_reader *r1 = nullptr, *r2 = nullptr;
    ASSERT_EQ(vskr_entry_open(a.get(), 0, &r1), VSKR_OK);
    ASSERT_EQ(vskr_entry_open(a.get(), 1, &r2), VSKR_OK);
    Bytes got1, got2;
    std::vector<uint8_t> buffer(100000);
    // Reads from the two readers in turn so that both stand in the middle of their entries at
    // once. A reader is dropped from the loop after its first read of zero bytes, and the loop
    // ends when both are finished.
    for (bool more1 = true, more2 = true; more1 || more2;) {
        size_t n = 0;
        if (more1) {
            ASSERT_EQ(vskr_entry_read(r1, buffer.data(), buffer.size(), &n), VSKR_OK);
            got1.insert(got1.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
            more1 = n > 0;
        }
        if (more2) {
            ASSERT_EQ(vskr_entry_read(r2, buffer.data(), buffer.size(), &n), VSKR_OK);
            got2.insert(got2.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
            more2 = n > 0;
        }
    }
    EXPECT_EQ(got1, big);
    EXPECT_EQ(got2, other);
    vskr_entry_close(r1);
    vskr_entry_close(r2);
    // Closed after a few bytes: the decoding thread stops, the archive goes on.
    ASSERT_EQ(vskr_entry_open(a.get(), 0, &r1), VSKR_OK);
    size_t n = 0;
    // Ten bytes out of 5 MiB leave the decoding far from done, so closing the reader has to stop
    // work in progress.
    ASSERT_EQ(vskr_entry_read(r1, buffer.data(), 10, &n), VSKR_OK);
    EXPECT_EQ(n, 10u);
    vskr_entry_close(r1);
    EXPECT_EQ(ToBuffer(a.get(), 1), other);
}

// Progress is told for the calls that decode, on the caller's thread; a
// pull reader's own thread tells nothing, on a second handle or on the
// archive's only one (a caller's stream).
TEST(Reader, ProgressComesOnTheCallersThreadAndNotFromPullReaders) {
    ArchiveBuilder b;
    Bytes big = Pattern(3u << 20, 11);
    b.Add(File::Regular("big.bin", big));
    TempDir dir;
    const std::string path = dir / "p.7z";
    WriteFile(path, b.Build());
    struct Seen {
        // Taken when seen is constructed, on the test's own thread, which is also the thread
        // making the library calls below.
        std::thread::id caller = std::this_thread::get_id();
        int calls = 0, elsewhere = 0;
    } seen;
    OptionsPtr options(vskr_options_new());
    vskr_options_set_progress(
        options.get(),
        [](void *user, uint64_t, uint64_t) {
            auto *s = static_cast<Seen *>(user);
            ++s->calls;
            // Adds 1 for a report that arrives on another thread. The count is checked once at the
            // end, so it covers both archives.
            s->elsewhere += std::this_thread::get_id() != s->caller;
            return 0;
        },
        &seen);
    // Declared before the archive pointers, so it is destroyed after them; the archive still reads
    // through it until it is closed. The stream has no Close callback, which the struct allows as
    // a null pointer.
    MemoryStream m{ReadFile(path)};
    vskr_stream stream{sizeof(vskr_stream), &m, MemoryStream::Read, MemoryStream::Seek, nullptr};
    vskr_archive *viaStream = nullptr;
    ASSERT_EQ(vskr_open_stream(&viaStream, &stream, options.get()), VSKR_OK);
    ArchivePtr a(viaStream), p = OpenPath(path, options.get());
    for (vskr_archive *archive : {a.get(), p.get()}) {
        seen.calls = 0;
        EXPECT_EQ(ThroughReader(archive, 0, 65536), big);
        EXPECT_EQ(seen.calls, 0);
        // The stream's reader decoded on the only handle, which keeps the
        // folder: nothing is decoded again, and only the end is told.
        EXPECT_EQ(ToBuffer(archive, 0), big);
        // The archive opened by path gave its pull reader a separate handle, so this call decodes
        // the 3 MiB itself and must report at least three times. The stream's archive needs just
        // the one closing report.
        EXPECT_GE(seen.calls, archive == p.get() ? 3 : 1);
    }
    EXPECT_EQ(seen.elsewhere, 0);
}

TEST(Reader, SplitVolumesOpenFromAnyOfThem) {
    Sample s = MakeSample();
    TempDir dir;
    // Rounded down, with the last volume taking the rest: 100 bytes would be split into 33, 33 and
    // 34.
    const size_t third = s.archive.size() / 3;
    for (int v = 0; v < 3; ++v) {
        auto from = s.archive.begin() + static_cast<ptrdiff_t>(v * third);
        auto to = v == 2 ? s.archive.end() : from + static_cast<ptrdiff_t>(third);
        WriteFile(dir / ("split.7z.00" + std::to_string(v + 1)), Bytes(from, to));
    }
    // Starting from the second volume must work as well, so the library has to find the first one
    // by name and not treat the given file as the beginning.
    for (const char *name : {"split.7z.001", "split.7z.002"}) {
        SCOPED_TRACE(name);
        ArchivePtr a = OpenPath(dir / name);
        ASSERT_TRUE(a);
        vskr_archive_info info;
        info.struct_size = sizeof info;
        ASSERT_EQ(vskr_archive_get_info(a.get(), &info), VSKR_OK);
        EXPECT_EQ(info.volumes, 3u);
        EXPECT_EQ(info.physical_size, s.archive.size());
        CheckSample(a.get(), s);
    }
    // A gap is named, not read as the end.
    fs::remove(dir / "split.7z.002");
    vskr_archive *a = nullptr;
    // Volume 3 is still there, so the missing one is a hole in the middle. The open must fail, and
    // its message must name the absent file.
    EXPECT_EQ(vskr_open_path(&a, (dir / "split.7z.001").c_str(), nullptr), VSKR_ERR_OPEN);
    EXPECT_NE(std::string(vskr_last_message(nullptr)).find("split.7z.002"), std::string::npos)
        << vskr_last_message(nullptr);
}

TEST(Reader, EntriesWithoutNamesTakeTheArchivesName) {
    ArchiveBuilder b;
    b.Add(File::Regular("", "one"));
    b.Add(File::Regular("", "two"));
    // Leaves the name record out of the header, which differs from storing empty names. It has to
    // be set before Build writes the header.
    b.header().names = false;
    TempDir dir;
    WriteFile(dir / "made.from.pipe.7z", b.Build());
    ArchivePtr a = OpenPath(dir / "made.from.pipe.7z");
    ASSERT_TRUE(a);
    for (size_t i = 0; i < 2; ++i) {
        vskr_entry e = Entry(a.get(), i);
        // Only the last suffix is taken off the archive's file name, and the number counts from
        // one: entry 0 becomes "made.from.pipe~1". has_name stays false so that a caller can tell
        // a made-up name from a stored one.
        EXPECT_EQ(std::string(e.name), "made.from.pipe~" + std::to_string(i + 1));
        EXPECT_FALSE(e.has_name);
    }
    EXPECT_EQ(ToBuffer(a.get(), 1), (Bytes{'t', 'w', 'o'}));
}

TEST(Reader, SelfExtractorOpensAsItsArchive) {
    Sample s = MakeSample();
    vesktest::PeImage image;
    image.sections.emplace_back(".text", 0x600);
    Bytes exe = vesktest::BuildPe(image, s.archive);
    TempDir dir;
    WriteFile(dir / "setup.exe", exe);
    ArchivePtr a = OpenPath(dir / "setup.exe");
    ASSERT_TRUE(a);
    vskr_archive_info info;
    info.struct_size = sizeof info;
    ASSERT_EQ(vskr_archive_get_info(a.get(), &info), VSKR_OK);
    EXPECT_TRUE(info.self_extractor);
    // The archive is appended to the executable, so its offset must equal the end of the image.
    // CheckSample then shows that reading works relative to that offset.
    EXPECT_EQ(info.sfx_offset, vesktest::PeImageEnd(image));
    CheckSample(a.get(), s);
}

TEST(Reader, CancelStopsAFolderMidwayAndLeavesTheArchiveUsable) {
    ArchiveBuilder b;
    Bytes big = Pattern(8u << 20, 4);
    b.Add(File::Regular("big.bin", big));
    TempDir dir;
    WriteFile(dir / "big.7z", b.Build());
    // What the progress callback has seen, plus the number of decoded bytes at which it asks to
    // stop. The options keep the address of this one object, so later rounds assign new values to
    // it and do not create another.
    struct Watch {
        uint64_t stopAt;
        uint64_t lastDone = 0, lastTotal = 0;
        int calls = 0;
    } watch{2u << 20};
    OptionsPtr options(vskr_options_new());
    vskr_options_set_progress(
        options.get(),
        [](void *user, uint64_t done, uint64_t total) {
            auto *w = static_cast<Watch *>(user);
            ++w->calls;
            w->lastDone = done;
            w->lastTotal = total;
            return done >= w->stopAt ? 1 : 0;
        },
        &watch);
    // The folder is 8 MiB: below the 16 MiB limit it is unpacked whole before delivery, while a
    // limit of 0 makes the library decode as it goes. Cancelling must work on both paths.
    for (uint64_t limit : {uint64_t{16} << 20, uint64_t{0}}) {
        SCOPED_TRACE(limit == 0 ? "decoded as it is read" : "unpacked whole");
        vskr_options_set_sequential(options.get(), limit);
        ArchivePtr a = OpenPath(dir / "big.7z", options.get());
        ASSERT_TRUE(a);
        watch = Watch{2u << 20};
        Bytes got;
        EXPECT_EQ(vskr_extract_to_callback(a.get(), 0, CollectBytes, &got), VSKR_ERR_CANCELLED);
        // The callback returns 1 at the first report of 2 MiB or more. A last value under 8 MiB
        // shows that reports come during decoding and that the work stopped early, while the total
        // is already the full size.
        EXPECT_GE(watch.lastDone, 2u << 20);
        EXPECT_LT(watch.lastDone, 8u << 20);
        EXPECT_EQ(watch.lastTotal, 8u << 20);
        EXPECT_LT(got.size(), big.size());
        // The same archive, not stopped this time.
        watch = Watch{UINT64_MAX};
        EXPECT_EQ(ToBuffer(a.get(), 0), big);
        // With a limit that is not reached, 8 MiB must bring at least eight reports, the last with
        // done equal to total. The correct bytes also show that the cancelled run left no partial
        // folder behind to be reused.
        EXPECT_GE(watch.calls, 8);
        EXPECT_EQ(watch.lastDone, watch.lastTotal);
        // A whole extraction stops too (on a fresh handle, which has kept
        // no folder).
        a = OpenPath(dir / "big.7z", options.get());
        watch = Watch{1u << 20};
        TempDir out;
        vskr_extract_result result;
        result.struct_size = sizeof result;
        EXPECT_EQ(vskr_extract_all(a.get(), out.path().c_str(), nullptr, 0, nullptr, &result), VSKR_ERR_CANCELLED);
        // A cancelled extraction must not leave a partly written file under the final name.
        EXPECT_FALSE(fs::exists(out / "big.bin"));
    }
}

// Folders extracted on several threads report to the caller's thread as
// they go, so a cancel stops the workers too.
TEST(Reader, CancelReachesTheWorkersOfAWholeExtraction) {
    // Three separate folders of 1, 5 and 5 MiB give the four threads work to share; files in one
    // solid folder would have to be decoded in order.
    ArchiveBuilder b;
    b.Add(File::Regular("a", Pattern(1u << 20, 6)));
    b.Add(File::Regular("big", Pattern(5u << 20, 7)));
    b.Add(File::Regular("big2", Pattern(5u << 20, 8)));
    TempDir dir;
    WriteFile(dir / "three.7z", b.Build());
    std::vector<uint64_t> calls;
    OptionsPtr options(vskr_options_new());
    vskr_options_set_threads(options.get(), 4);
    vskr_options_set_progress(
        options.get(),
        [](void *user, uint64_t done, uint64_t) {
            // Appends without a lock, which is sound because reports arrive on the thread that
            // called vskr_extract_all and not on the workers.
            static_cast<std::vector<uint64_t> *>(user)->push_back(done);
            return done >= (1u << 20) ? 1 : 0;
        },
        &calls);
    ArchivePtr a = OpenPath(dir / "three.7z", options.get());
    ASSERT_TRUE(a);
    EXPECT_EQ(vskr_extract_all(a.get(), (dir / "out").c_str(), nullptr, 0, nullptr, nullptr), VSKR_ERR_CANCELLED);
    ASSERT_FALSE(calls.empty());
    // The folders hold 11 MiB together, so a first report below that must have come while the
    // workers were still busy.
    EXPECT_LT(calls.front(), 11u << 20) << "the first report came only at the end";
}

#if VESKRD_HAVE_ORACLES
// A script for the password callback: the answers to give in order, and how often it was asked.
struct Asked {
    std::vector<std::string> answers;
    unsigned calls = 0;
};

int Answer(void *user, const char *, unsigned attempt, char *buffer, size_t size) {
    auto *asked = static_cast<Asked *>(user);
    ++asked->calls;
    // The library numbers its attempts from 1, so the attempt always matches this count. That
    // holds just for a fresh Asked object, which is why a second open gets its own.
    EXPECT_EQ(attempt, asked->calls);
    EXPECT_GE(size, 1024u);
    // Once the answers are used up, 0 tells the library to give up; 1 means that a password is in
    // the buffer.
    if (attempt > asked->answers.size())
        return 0;
    std::snprintf(buffer, size, "%s", asked->answers[attempt - 1].c_str());
    return 1;
}

TEST(Reader, PasswordsFromTheListAndTheCallback) {
    vesktest::AesOptions aes;
    aes.password = "secret";
    Bytes data = Pattern(20000, 5);
    TempDir dir;
    {
        ArchiveBuilder b;  // the entry list itself encrypted
        b.AddSolid(Folder::AesLzma(aes), {File::Regular("x.bin", data)});
        // Encrypting the header makes the password necessary for opening. In the second archive
        // the header stays plain, so opening works without one and a missing password shows up at
        // extraction.
        b.header().encodings = {Folder::AesLzma(aes)};
        WriteFile(dir / "header.7z", b.Build());
    }
    {
        ArchiveBuilder b;  // the names in the open, the data encrypted
        b.AddSolid(Folder::AesLzma(aes), {File::Regular("x.bin", data)});
        WriteFile(dir / "data.7z", b.Build());
    }
    // Passwords listed in the options, answers for the callback, the codes expected from opening
    // and extracting, and the number of questions. Where opening fails, the extract code is a
    // filler that is not compared.
    struct Case {
        const char *archive;
        std::vector<std::string> listed, answers;
        int open, extract;
        unsigned calls;
    };
    // Listed passwords are tried before the callback, so "wrong" listed with "secret" as the
    // answer costs one question. A single wrong answer costs two: the first returns "wrong", the
    // second finds no answer left and gives up.
    const Case cases[] = {
        {"header.7z", {}, {}, VSKR_ERR_PASSWORD, 0, 0},
        {"header.7z", {"wrong", "secret"}, {}, VSKR_OK, VSKR_OK, 0},
        {"header.7z", {"wrong"}, {"also wrong", "secret"}, VSKR_OK, VSKR_OK, 2},
        {"header.7z", {}, {"wrong"}, VSKR_ERR_PASSWORD, 0, 2},
        {"data.7z", {}, {}, VSKR_OK, VSKR_ERR_PASSWORD, 0},
        {"data.7z", {"wrong"}, {"secret"}, VSKR_OK, VSKR_OK, 1},
        {"data.7z", {}, {"wrong", "secret"}, VSKR_OK, VSKR_OK, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.archive) + ", " + std::to_string(c.listed.size()) + " listed, " +
                     std::to_string(c.answers.size()) + " answers");
        OptionsPtr options(vskr_options_new());
        for (const std::string &p : c.listed)
            vskr_options_add_password(options.get(), p.c_str());
        Asked asked{c.answers};
        // Cases with no answers and no expected calls run without a callback, which covers a
        // program that cannot ask its user.
        if (!c.answers.empty() || c.calls > 0)
            vskr_options_set_password_callback(options.get(), Answer, &asked);
        vskr_archive *a = nullptr;
        ASSERT_EQ(vskr_open_path(&a, (dir / c.archive).c_str(), options.get()), c.open)
            << vskr_last_message(nullptr);
        if (a != nullptr) {
            ArchivePtr owned(a);
            // Checked before extraction: the entry is marked as encrypted in its listing, even
            // when no password for its data has been found.
            EXPECT_TRUE(Entry(a, 0).encrypted);
            int code = 0;
            Bytes got = ToBuffer(a, 0, &code);
            EXPECT_EQ(code, c.extract) << vskr_last_message(a);
            if (code == VSKR_OK) {
                EXPECT_EQ(got, data);
            }
        }
        EXPECT_EQ(asked.calls, c.calls);
        // A pull reader asks the same questions before its first byte.
        if (c.open == VSKR_OK && c.calls > 0 && std::string(c.archive) == "data.7z") {
            // A new counter, since Answer compares the attempt number with its own count. It is
            // declared before the archive b, so it is still alive whenever b asks.
            Asked again{c.answers};
            vskr_options_set_password_callback(options.get(), Answer, &again);
            ArchivePtr b = OpenPath(dir / c.archive, options.get());
            ASSERT_TRUE(b);
            EXPECT_EQ(ThroughReader(b.get(), 0, 4096), data);
            EXPECT_EQ(again.calls, c.calls);
        }
    }
}
#endif

// An archive of names and links that try to leave the output directory.
Bytes HostileArchive() {
    auto link = [](const std::string &name, const std::string &target) {
        File f = File::Regular(name, target);
        // Marks the entry as a symbolic link: 0x8000 says that the upper 16 bits hold a Unix mode,
        // and 0120777 is the link type with full permissions, giving 0xA1FF8000. The link's target
        // is stored as the file's content.
        f.attributes = 0x8000u | (0120777u << 16);
        return f;
    };
    ArchiveBuilder b;
    b.Add(File::Regular("good.txt", "fine"));
    b.Add(File::Regular("../escape.txt", "out"));
    b.Add(File::Regular("/abs/rooted.txt", "in"));
    b.Add(link("ok-link", "good.txt"));
    b.Add(link("up-link", "../../outside"));
    b.Add(link("abs-link", "/etc/passwd"));
    b.Add(File::Regular("trap/through.txt", "through"));
    return b.Build();
}

TEST(Reader, ExtractAllKeepsEverythingInsideTheDirectory) {
    TempDir dir;
    WriteFile(dir / "hostile.7z", HostileArchive());
    ArchivePtr a = OpenPath(dir / "hostile.7z");
    ASSERT_TRUE(a);
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "elsewhere");
    // A link already in the output directory that leads outside it.
    fs::create_directory_symlink(dir / "elsewhere", dir / "out/trap");
    std::vector<std::pair<size_t, int>> told;
    // Zero-initialised, so options not set here keep their zero defaults. The size must be filled
    // in before the struct is passed.
    vskr_extract_options options{};
    options.struct_size = sizeof options;
    options.on_entry = [](void *user, size_t index, int error, const char *message, int) {
        static_cast<std::vector<std::pair<size_t, int>> *>(user)->push_back({index, error});
        // A message comes with an entry exactly when it failed; a success passes an empty string
        // and not a null pointer, so it can be read without a check.
        EXPECT_EQ(error == VSKR_OK, *message == '\0') << message;
    };
    options.user = &told;
    vskr_extract_result result;
    result.struct_size = sizeof result;
    EXPECT_EQ(vskr_extract_all(a.get(), (dir / "out").c_str(), nullptr, 0, &options, &result), VSKR_ERR_SOME_FAILED);
    // The absolute name at index 2 is accepted because it is placed below the output directory.
    // Index 1 climbs out, 4 and 5 are links whose targets lie outside, and 6 would be written
    // through the link that already stands at "trap". A refusal does not stop the entries after
    // it.
    const std::vector<std::pair<size_t, int>> expected = {
        {0, VSKR_OK}, {1, VSKR_ERR_UNSAFE}, {2, VSKR_OK}, {3, VSKR_OK}, {4, VSKR_ERR_UNSAFE}, {5, VSKR_ERR_UNSAFE},
        {6, VSKR_ERR_UNSAFE}};
    EXPECT_EQ(told, expected);
    EXPECT_EQ(result.failed, 4u);
    // The link is counted among the files as well: good.txt, rooted.txt and ok-link make 3, and
    // with the 4 refused entries that accounts for all 7.
    EXPECT_EQ(result.files, 3u);
    EXPECT_EQ(result.links, 1u);
    EXPECT_EQ(result.first_error, VSKR_ERR_UNSAFE);
    EXPECT_EQ(ReadFile(dir / "out/abs/rooted.txt"), (Bytes{'i', 'n'}));
    EXPECT_EQ(fs::read_symlink(dir / "out/ok-link"), "good.txt");
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir / "out/up-link"));
    EXPECT_FALSE(fs::exists(dir / "out/abs-link"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    // What exists already: kept and failed, kept and skipped, or replaced.
    fs::remove(dir / "out/trap");
    WriteFile(dir / "out/good.txt", Bytes{'o', 'l', 'd'});
    const size_t good = 0;
    struct Policy {
        int existing, code;
        const char *content;
        uint64_t skipped;
    };
    // Skipping counts as success and shows only in the skipped counter, while VSKR_EXISTING_FAIL
    // makes the whole call report VSKR_ERR_SOME_FAILED. The order matters: replacing must come
    // last, because the first two rounds expect the old content to be there.
    for (const Policy &p : {Policy{VSKR_EXISTING_FAIL, VSKR_ERR_SOME_FAILED, "old", 0},
                            Policy{VSKR_EXISTING_SKIP, VSKR_OK, "old", 1},
                            Policy{VSKR_EXISTING_REPLACE, VSKR_OK, "fine", 0}}) {
        SCOPED_TRACE(p.existing);
        options.existing = p.existing;
        options.on_entry = nullptr;
        EXPECT_EQ(vskr_extract_all(a.get(), (dir / "out").c_str(), &good, 1, &options, &result), p.code);
        EXPECT_EQ(result.skipped, p.skipped);
        if (p.code != VSKR_OK) {
            EXPECT_EQ(result.first_error, VSKR_ERR_EXISTS);
        }
        Bytes content = ReadFile(dir / "out/good.txt");
        EXPECT_EQ(std::string(content.begin(), content.end()), p.content);
    }
    // The policy is still to replace, left over from the loop, so what fails here are the refused
    // names and links. A null result is accepted when the caller needs no counts.
    EXPECT_EQ(vskr_extract_all(a.get(), (dir / "out").c_str(), nullptr, 0, &options, nullptr), VSKR_ERR_SOME_FAILED);
    const size_t beyond = 7;
    EXPECT_EQ(vskr_extract_all(a.get(), (dir / "out").c_str(), &beyond, 1, &options, nullptr), VSKR_ERR_INDEX);
    const char *target = nullptr;
    ASSERT_EQ(vskr_link_target(a.get(), 4, &target), VSKR_OK);
    EXPECT_STREQ(target, "../../outside");
    EXPECT_EQ(Entry(a.get(), 4).kind, VSKR_KIND_LINK);
    EXPECT_EQ(vskr_link_target(a.get(), 0, &target), VSKR_ERR_ARGUMENT);
    // Testing decodes without writing to disk, so the names and link targets that extraction
    // refuses do not matter and all 7 entries pass.
    EXPECT_EQ(vskr_test_all(a.get(), nullptr, 0, nullptr, &result), VSKR_OK);
    EXPECT_EQ(result.files, 7u);
}

TEST(Reader, FlatExtractionDropsDirectoriesAndRefusesASecondFileOfAName) {
    ArchiveBuilder b;
    b.Add(File::Directory("x"));
    b.Add(File::Regular("x/same.txt", "first"));
    b.Add(File::Regular("y/same.txt", "second"));
    b.Add(File::Regular("y/other.txt", "other"));
    TempDir dir;
    WriteFile(dir / "flat.7z", b.Build());
    ArchivePtr a = OpenPath(dir / "flat.7z");
    ASSERT_TRUE(a);
    vskr_extract_options options{};
    options.struct_size = sizeof options;
    options.flat = 1;
    vskr_extract_result result;
    result.struct_size = sizeof result;
    // Four entries, one outcome for each kind: the directory is skipped, x/same.txt and
    // y/other.txt are written, and y/same.txt fails because its flattened name is taken by a file
    // from the same run.
    EXPECT_EQ(vskr_extract_all(a.get(), (dir / "out").c_str(), nullptr, 0, &options, &result), VSKR_ERR_SOME_FAILED);
    EXPECT_EQ(result.files, 2u);
    EXPECT_EQ(result.skipped, 1u);
    EXPECT_EQ(result.failed, 1u);
    EXPECT_EQ(result.first_error, VSKR_ERR_EXISTS);
    EXPECT_EQ(ReadFile(dir / "out/same.txt"), (Bytes{'f', 'i', 'r', 's', 't'}));
    EXPECT_FALSE(fs::exists(dir / "out/x"));
    // With replacing allowed the later entry wins, so archive order decides which of two equal
    // names remains.
    options.existing = VSKR_EXISTING_REPLACE;
    EXPECT_EQ(vskr_extract_all(a.get(), (dir / "out").c_str(), nullptr, 0, &options, &result), VSKR_OK);
    EXPECT_EQ(ReadFile(dir / "out/same.txt"), (Bytes{'s', 'e', 'c', 'o', 'n', 'd'}));
}

TEST(Reader, FailuresAreCodesWithMessages) {
    TempDir dir;
    vskr_archive *a = nullptr;
    struct Case {
        std::string path;
        int code;
        std::string inMessage;
    };
    WriteFile(dir / "text.7z", Bytes(100, 'x'));
    fs::create_directory(dir / "folder.7z");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    // Each failure must name its cause in the message. The FIFO has no writer, so an ordinary
    // blocking open for reading would hang here; the library has to recognise it and refuse.
    for (const Case &c : {Case{dir / "missing.7z", VSKR_ERR_OPEN, "missing.7z"},
                          Case{dir / "text.7z", VSKR_ERR_FORMAT, "text.7z"},
                          Case{dir / "folder.7z", VSKR_ERR_OPEN, "folder.7z"},
                          Case{dir / "fifo", VSKR_ERR_OPEN, "FIFO"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vskr_open_path(&a, c.path.c_str(), nullptr), c.code);
        // A failed open leaves the handle null, so a caller can pass it on to vskr_close without
        // checking the code.
        EXPECT_EQ(a, nullptr);
        EXPECT_NE(std::string(vskr_last_message(nullptr)).find(c.inMessage), std::string::npos)
            << vskr_last_message(nullptr);
    }
    OptionsPtr options(vskr_options_new());
    EXPECT_EQ(vskr_options_set_threads(options.get(), 65), VSKR_ERR_ARGUMENT);
    // Setting the path succeeds although the file does not exist; the plug-in is first needed at
    // the open below, which is where the error appears.
    EXPECT_EQ(vskr_options_set_plugin(options.get(), (dir / "no-plugin.so").c_str()), VSKR_OK);
    Sample s = MakeSample();
    WriteFile(dir / "s.7z", s.archive);
    EXPECT_EQ(vskr_open_path(&a, (dir / "s.7z").c_str(), options.get()), VSKR_ERR_PLUGIN);
    EXPECT_NE(std::string(vskr_last_message(nullptr)).find("no-plugin.so"), std::string::npos);
    EXPECT_EQ(vskr_open_path(nullptr, "x", nullptr), VSKR_ERR_ARGUMENT);
    EXPECT_EQ(vskr_open_path(&a, nullptr, nullptr), VSKR_ERR_ARGUMENT);
    vskr_entry small;
    // Smaller than the real struct, so the library must refuse it and not write fields beyond the
    // size the caller declared.
    small.struct_size = 4;
    ArchivePtr ok = OpenPath(dir / "s.7z");
    ASSERT_TRUE(ok);
    // A successful open clears the message left by the failures before it, so an old text is not
    // mistaken for a new error.
    EXPECT_STREQ(vskr_last_message(nullptr), "");
    EXPECT_EQ(vskr_get_entry(ok.get(), 0, &small), VSKR_ERR_ARGUMENT);
    vskr_entry e;
    e.struct_size = sizeof e;
    EXPECT_EQ(vskr_get_entry(ok.get(), 6, &e), VSKR_ERR_INDEX);
    // The closing functions accept null, which lets cleanup code run without checks.
    vskr_close(nullptr);
    vskr_entry_close(nullptr);
    vskr_options_free(nullptr);
}

#ifdef VESK7Z_PATH
// The output of vesk7z with these arguments, and its exit status.
std::string RunVesk7z(const std::vector<std::string> &args, int *status) {
    std::string command = "'" + std::string(VESK7Z_PATH) + "'";
    for (const std::string &a : args) {
        // Wraps the argument in single quotes for the shell. A quote inside it closes the string,
        // adds an escaped quote and opens it again, so a'b becomes 'a'\''b' and file names or
        // passwords reach the tool unchanged.
        std::string quoted;
        for (char c : a)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " '" + quoted + "'";
    }
    // Error texts are dropped so that the returned string is pure output, which may be JSON or raw
    // file bytes. Input from /dev/null ends at once, so the tool cannot sit waiting for someone to
    // type.
    command += " 2>/dev/null </dev/null";
    FILE *p = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    int raw = ::pclose(p);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

TEST(Reader, SameListingAndBytesAsVesk7zOnTheCorpus) {
    std::ifstream in(std::string(VESKRD_CORPUS_DIR) + "/manifest.json");
    if (!in)
        GTEST_SKIP() << "no corpus at " << VESKRD_CORPUS_DIR;
    nlohmann::json manifest = nlohmann::json::parse(in);
    size_t compared = 0;
    for (const nlohmann::json &item : manifest) {
        const std::string path = std::string(VESKRD_CORPUS_DIR) + "/" + item["file"].get<std::string>();
        SCOPED_TRACE(path);
        std::vector<std::string> passwordArgs;
        OptionsPtr options(vskr_options_new());
        vskr_options_set_threads(options.get(), 1);
        if (item["password"].is_string()) {
            passwordArgs = {"-p", item["password"].get<std::string>()};
            vskr_options_add_password(options.get(), item["password"].get<std::string>().c_str());
        }
        std::vector<std::string> args = {"list", path, "--json", "-j", "1"};
        args.insert(args.end(), passwordArgs.begin(), passwordArgs.end());
        int status = 0;
        std::string listed = RunVesk7z(args, &status);
        vskr_archive *raw = nullptr;
        int rc = vskr_open_path(&raw, path.c_str(), options.get());
        ArchivePtr a(raw);
        // Exit status 2 is taken to mean that the tool could not open the archive. The library
        // must then fail too, and there is nothing further to compare.
        if (status == 2) {
            EXPECT_NE(rc, VSKR_OK) << "vesk7z cannot open it, the library can";
            continue;
        }
        ASSERT_EQ(rc, VSKR_OK) << vskr_last_message(nullptr);
        nlohmann::json tool = nlohmann::json::parse(listed);
        ASSERT_EQ(tool["entries"].size(), vskr_entry_count(a.get()));
        std::string libraryBytes;
        bool allDecoded = true;
        for (size_t i = 0; i < vskr_entry_count(a.get()); ++i) {
            const nlohmann::json &t = tool["entries"][i];
            vskr_entry e = Entry(a.get(), i);
            EXPECT_EQ(t["index"].get<size_t>(), i);
            // Null fields in the tool's listing are passed over for name and size, since the
            // library still fills in a value there. For the checksum the null itself must agree
            // with has_crc.
            if (t["name"].is_string()) {
                EXPECT_EQ(t["name"].get<std::string>(), e.name);
            }
            EXPECT_EQ(t["dir"].get<bool>(), e.kind == VSKR_KIND_DIR);
            if (!t["size"].is_null()) {
                EXPECT_EQ(t["size"].get<uint64_t>(), e.size);
            }
            EXPECT_EQ(t["crc"].is_null(), !e.has_crc);
            if (e.has_crc) {
                EXPECT_EQ(t["crc"].get<uint32_t>(), e.crc);
            }
            EXPECT_EQ(t["method"].is_null() ? std::string() : t["method"].get<std::string>(), e.method);
            EXPECT_EQ(t["encrypted"].get<bool>(), e.encrypted != 0);
            EXPECT_EQ(t["link"].get<bool>(), e.kind == VSKR_KIND_LINK);
            if (e.kind == VSKR_KIND_FILE) {
                int code = 0;
                Bytes got = ToBuffer(a.get(), i, &code);
                // One failed entry clears the flag for the whole archive, because the tool gives a
                // single exit status for its run and not one per entry.
                allDecoded = allDecoded && code == VSKR_OK;
                libraryBytes.append(got.begin(), got.end());
            }
        }
        // Every file's bytes in archive order, as vesk7z writes them to stdout.
        args = {"x", path, "-so", "-j", "1"};
        args.insert(args.end(), passwordArgs.begin(), passwordArgs.end());
        std::string extracted = RunVesk7z(args, &status);
        // Both sides must agree on whether everything decoded. The bytes are compared just for a
        // clean run, as the output of a partly failed one has no defined length to match.
        EXPECT_EQ(status == 0, allDecoded);
        if (status == 0 && allDecoded) {
            // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of content;
            // the two lengths are shown in their place.
            EXPECT_TRUE(extracted == libraryBytes) << extracted.size() << " bytes from vesk7z, " << libraryBytes.size()
                                                   << " from the library";
            ++compared;
        }
    }
    // Guards against passing without having checked much: at least 21 archives must have gone
    // through the full comparison of bytes.
    EXPECT_GT(compared, 20u);
}
#endif

}  // namespace

namespace {

// The README shows examples/list-and-extract.c as it is (its code, after
// the opening comment), so what readers copy is what the install test builds.
TEST(Reader, ReadmeShowsTheExampleAsItIs) {
    Bytes example = ReadFile(std::string(VESKRD_SOURCE_DIR) + "/examples/list-and-extract.c");
    Bytes readme = ReadFile(std::string(VESKRD_SOURCE_DIR) + "/README.md");
    std::string code(example.begin(), example.end()), text(readme.begin(), readme.end());
    // Starts at the first "#include", so the example's opening comment must not contain that text
    // itself. If it is missing, substr throws and the test fails there.
    code = code.substr(code.find("#include"));
    // The match is byte for byte with the closing fence directly after the code, so the example
    // must end in a newline, and any edit to it has to be repeated in the README.
    EXPECT_NE(text.find("```c\n" + code + "```"), std::string::npos);
}

}  // namespace
