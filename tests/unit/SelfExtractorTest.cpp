// The self-extractor scan called directly: where it takes the image to end,
// which markers it recognises behind it, what it copies into the temporary
// stream, when it makes that stream, and how it fails. Images come from
// PeBuilder; the appended "archives" only need their markers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Host.h"
#include "PeBuilder.h"
#include "Streams.h"
#include "interface/SelfExtractor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using veskhost::FaultPlan;
using veskhost::TempStreamFactory;
using vesktest::BuildPe;
using vesktest::PeImage;
using vesktest::PeImageEnd;
using vesktest::PeSection;

const Bytes k7zSignature = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
const Bytes kRar = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

// marker, then size - marker.size() bytes of a pattern that never repeats
// within 251 bytes (so a copy from a wrong offset shows).
Bytes Blob(const Bytes &marker, size_t size) {
    Bytes out = marker;
    for (size_t i = out.size(); i < size; ++i)
        out.push_back(uint8_t((i * 7 + 3) % 251));
    return out;
}
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// printable bytes up to offset 512, then a RAR archive: copied only when the
// data before it are not taken for a ZIP archive.
Bytes RarAt512After(const Bytes &start) {
    Bytes out = start;
    out.resize(512, 'x');
    return Cat({out, Blob(kRar, 900)});
}

PeImage Pe32(std::vector<PeSection> sections = {{".text", 0x600}, {".data", 0x200}}) {
    PeImage image;
    image.sections = std::move(sections);
    return image;
}
PeImage Pe64(std::vector<PeSection> sections = {{".text", 0x600}, {".data", 0x200}}) {
    PeImage image = Pe32(std::move(sections));
    image.pe64 = true;
    return image;
}
std::vector<PeSection> Sections(int n, uint32_t rawSize) {
    std::vector<PeSection> out;
    for (int k = 0; k < n; ++k)
        out.push_back({".s" + std::to_string(k), rawSize});
    return out;
}

enum class Kept { None, Empty, Tail };  // no stream, an empty one, the input from tailFrom on

struct Outcome {
    int32_t status = -1;
    bool stored = false;  // *sfxStream non-null after the call
    Bytes content;
    uint64_t requests = 0, created = 0, destroyed = 0;
};

Outcome Scan(const Bytes &input, TempStreamFactory::Behaviour behaviour = TempStreamFactory::Behaviour::Normal,
             const FaultPlan &faults = {}) {
    veskhost::Host host;
    host.tempStreams().setBehaviour(behaviour);
    veskhost::MemoryInputStream in(input);
    in.faults() = faults;
    HostStream *sfx = nullptr;
    Outcome out;
    out.status = veskrd::ScanSelfExtractor(host.context(), in.hostStream(), &sfx);
    out.stored = sfx != nullptr;
    if (sfx != nullptr) {
        // Read back what was written, then dispose of the stream as the handle would.
        if (behaviour != TempStreamFactory::Behaviour::FailOpen && sfx->seek(sfx, 0, 0)) {
            uint8_t chunk[4096];
            for (int32_t got; (got = sfx->read(sfx, chunk, sizeof chunk)) > 0;)
                out.content.insert(out.content.end(), chunk, chunk + got);
        }
        sfx->close(sfx);
        sfx->destroy(sfx);
    }
    out.requests = host.tempStreams().requests();
    out.created = host.tempStreams().created();
    out.destroyed = host.tempStreams().destroyed();
    EXPECT_EQ(host.tempStreams().modes(), std::vector<std::string>(out.requests, "a+"));
    return out;
}

void ExpectKept(const Outcome &out, const Bytes &input, Kept kept, uint64_t tailFrom = 0) {
    EXPECT_EQ(out.stored, kept != Kept::None);
    EXPECT_EQ(out.requests, kept == Kept::None ? 0u : 1u);
    if (kept == Kept::Empty) {
        EXPECT_TRUE(out.content.empty()) << out.content.size() << " bytes copied";
    } else if (kept == Kept::Tail) {
        ASSERT_LE(tailFrom, input.size());
        EXPECT_TRUE(out.content == Bytes(input.begin() + tailFrom, input.end()))
            << "copied " << out.content.size() << " bytes, expected the " << input.size() - tailFrom
            << " from offset " << tailFrom;
    }
}

struct Case {
    std::string name;
    Bytes input;
    int32_t status;
    Kept kept;
    uint64_t tailFrom = 0;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    auto add = [&](std::string name, const PeImage &image, const Bytes &appended, int32_t status, Kept kept,
                   int64_t tailOffset = 0) {
        cases.push_back({std::move(name), BuildPe(image, appended), status, kept,
                         uint64_t(int64_t(PeImageEnd(image)) + tailOffset)});
    };
    // Where the image ends.
    add("7z right after the last section", Pe32(), Blob(k7zSignature, 5000), 0, Kept::Tail);
    add("7z shorter than one probe read", Pe32(), Blob(k7zSignature, 100), 0, Kept::Tail);
    add("7z ending on a full copy buffer", Pe32(), Blob(k7zSignature, 1024 + 2048), 0, Kept::Tail);
    add("no sections: the image ends at SizeOfHeaders", Pe32({}), Blob(k7zSignature, 300), 0, Kept::Tail);
    add("50 sections are walked", Pe32(Sections(50, 0x10)), Blob(k7zSignature, 300), 0, Kept::Tail);
    add("51 sections are refused", Pe32(Sections(51, 0x10)), Blob(k7zSignature, 300), StatusDataError, Kept::None);
    {
        // The walk stops at "_winzip_": neither its size nor later ones count
        // (had they, the image would end far beyond the input).
        PeImage image = Pe32({{".text", 0x200}, {"_winzip_", 0x5000, 0}, {".rsrc", 0x300, 0}});
        add("_winzip_ ends the section walk", image, Blob(k7zSignature, 3000), 0, Kept::Tail);
    }
    {
        PeImage image = Pe32({{".text", 0x200}, {".big1", 0x80000000u, 0}, {".big2", 0x80000000u, 0}});
        add("raw sizes are summed in 32 bits", image, Blob(k7zSignature, 3000), 0, Kept::Tail);
    }
    add("nothing appended: no stream is made", Pe32(), {}, StatusDataError, Kept::None);
    add("fewer than 8 bytes behind the image", Pe32(), Blob(k7zSignature, 7), StatusDataError, Kept::None);
    // ZIP markers end the scan without a copy; control bytes end the search for them.
    add("ZIP header after five printable bytes", Pe32(), RarAt512After(Text("abcdePK\x03\x04")), 0, Kept::Empty);
    add("ZIP marker 50 4B 07 08", Pe32(), RarAt512After(Text("abcdePK\x07\x08")), 0, Kept::Empty);
    add("zero bytes do not end the ZIP search", Pe32(), RarAt512After(Bytes{0, 0, 0, 0, 'P', 'K', 3, 4}), 0,
        Kept::Empty);
    add("ZIP header after 0x0A goes on to the RAR checks", Pe32(), RarAt512After(Text("abcd\nPK\x03\x04")), 0,
        Kept::Tail, 512);
    add("a ZIP header cut by the end of the data does not count", Pe32(), Text("abcdefgPK\x03"),
        StatusDataError, Kept::Empty);
    // RAR.
    add("RAR at the image end: the whole tail", Pe32(), Blob(kRar, 3000), 0, Kept::Tail);
    add("RAR only at image end + 512", Pe32(), RarAt512After({}), 0, Kept::Tail, 512);
    add("no marker and fewer than 8 bytes at image end + 512", Pe32(), Bytes(100, 'x'), StatusDataError,
        Kept::Empty);
    add("no marker anywhere", Pe32(), Bytes(1000, 'x'), 0, Kept::Empty);
    // Headers that cannot be read.
    cases.push_back({"input under 1024 bytes", Cat({Text("MZ"), Bytes(1000, 0)}), StatusDataError, Kept::None});
    {
        Bytes input = BuildPe(Pe32(), Blob(k7zSignature, 300));
        input[0x3C + 2] = 0x10;  // e_lfanew 0x100080
        cases.push_back({"PE offset past the end", input, StatusDataError, Kept::None});
        uint32_t p = uint32_t(input.size() - 10);
        for (int i = 0; i < 4; ++i)
            input[0x3C + i] = uint8_t(p >> (8 * i));
        cases.push_back({"COFF header cut by the end", input, StatusDataError, Kept::None});
    }
    // 64-bit images: the section table lies 16 bytes further on.
    add("64-bit: 7z found from the real section table", Pe64(), Blob(k7zSignature, 5000), 0, Kept::Tail);
    add("64-bit: RAR found from the real section table", Pe64(), Blob(kRar, 3000), 0, Kept::Tail);
    add("64-bit without sections: found by the first look", Pe64({}), Blob(k7zSignature, 300), 0, Kept::Tail);
    {
        // The first look reads the raw size 0x200 from the name's first four
        // bytes, lands in the image's own data, finds nothing there and makes
        // the stream; the second look fills that same stream.
        PeImage image = Pe64({{std::string("\x00\x02\x00\x00txt", 7), 0x800}});
        add("64-bit: the second look reuses the first look's stream", image, Blob(k7zSignature, 3000), 0, Kept::Tail);
    }
    add("64-bit with nothing appended: no stream is made", Pe64(), {}, StatusDataError, Kept::None);
    add("64-bit with a ZIP appended: the first look's result stands", Pe64(), Text("PK\x03\x04zipdata"),
        StatusDataError, Kept::None);
    add("64-bit declaring 51 sections", Pe64(Sections(51, 0x10)), Blob(k7zSignature, 300), StatusDataError,
        Kept::None);
    return cases;
}

TEST(SelfExtractorScan, FindsTheAppendedArchiveAsTheTableSays) {
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        Outcome out = Scan(c.input);
        EXPECT_EQ(out.status, c.status);
        ExpectKept(out, c.input, c.kept, c.tailFrom);
        EXPECT_EQ(out.created, out.destroyed);
    }
}

TEST(SelfExtractorScan, SeeksFromTheStartAndReadsOnlyWhatEachStepNeeds) {
    PeImage image = Pe32();
    Bytes input = BuildPe(image, Blob(k7zSignature, 5000));
    veskhost::Host host;
    veskhost::MemoryInputStream in(input);
    in.record(true);
    HostStream *sfx = nullptr;
    ASSERT_EQ(veskrd::ScanSelfExtractor(host.context(), in.hostStream(), &sfx), 0);
    ASSERT_NE(sfx, nullptr);
    sfx->close(sfx);
    sfx->destroy(sfx);

    const int64_t p = image.peOffset, end = int64_t(PeImageEnd(image));
    std::vector<int64_t> seeks;
    for (const veskhost::StreamCall &call : in.calls())
        if (call.slot == veskhost::Slot::Seek) {
            EXPECT_EQ(call.origin, 0);
            seeks.push_back(call.amount);
        }
    EXPECT_EQ(seeks, (std::vector<int64_t>{0, p, p + 24, p + 248, end}));
    // Header reads, the probe at the image end, then the tail in 2048-byte pieces.
    EXPECT_EQ(in.amounts(veskhost::Slot::Read),
              (std::vector<int64_t>{1024, 20, 224, 80, 1024, 2048, 2048}));
}

TEST(SelfExtractorScan, EveryFailedSeekOrShortReadIsADataError) {
    struct Fault {
        std::string name;
        Bytes input;
        FaultPlan plan;
        Kept kept;
        size_t keptBytes = 0;
    };
    const Bytes with7z = BuildPe(Pe32(), Blob(k7zSignature, 5000));
    const Bytes rarAtEnd = BuildPe(Pe32(), Blob(kRar, 3000));
    const Bytes rarAt512 = BuildPe(Pe32(), RarAt512After({}));
    std::vector<Fault> faults;
    const char *seekNames[] = {"start", "PE header", "optional header", "section table", "image end"};
    for (uint64_t k = 1; k <= 5; ++k) {
        FaultPlan seek;
        seek.failSeekAt = k;
        faults.push_back({std::string("seek to the ") + seekNames[k - 1], with7z, seek, Kept::None});
        FaultPlan read;
        read.shortReadAt = k;
        read.shortReadBytes = k == 5 ? 7 : 19;
        faults.push_back({std::string("short read at the ") + seekNames[k - 1], with7z, read, Kept::None});
    }
    FaultPlan sixthSeek;
    sixthSeek.failSeekAt = 6;
    faults.push_back({"seek behind the RAR marker", rarAtEnd, sixthSeek, Kept::Tail, 8});
    faults.push_back({"seek to image end + 512", rarAt512, sixthSeek, Kept::Empty});
    FaultPlan sixthRead;
    sixthRead.shortReadAt = 6;
    sixthRead.shortReadBytes = 7;
    faults.push_back({"short read at image end + 512", rarAt512, sixthRead, Kept::Empty});

    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        Outcome out = Scan(f.input, TempStreamFactory::Behaviour::Normal, f.plan);
        EXPECT_EQ(out.status, StatusDataError);
        EXPECT_EQ(out.stored, f.kept != Kept::None);
        EXPECT_EQ(out.content.size(), f.keptBytes);
    }
}

TEST(SelfExtractorScan, TemporaryStreamFailures) {
    struct Row {
        std::string name;
        Bytes input;
        TempStreamFactory::Behaviour behaviour;
        int32_t status;
        bool stored;
    };
    const Bytes pe32 = BuildPe(Pe32(), Blob(k7zSignature, 3000));
    const Bytes pe64 = BuildPe(Pe64(), Blob(k7zSignature, 3000));
    const std::vector<Row> rows = {
        {"no stream: null is stored", pe32, TempStreamFactory::Behaviour::ReturnNull, StatusTempStreamError, false},
        {"unopened stream is stored", pe32, TempStreamFactory::Behaviour::FailOpen, StatusTempStreamError, true},
        // A second look that cannot copy leaves the first look's result.
        {"64-bit, no stream", pe64, TempStreamFactory::Behaviour::ReturnNull, StatusDataError, false},
        {"64-bit, unopened stream", pe64, TempStreamFactory::Behaviour::FailOpen, StatusDataError, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Outcome out = Scan(row.input, row.behaviour);
        EXPECT_EQ(out.status, row.status);
        EXPECT_EQ(out.stored, row.stored);
        EXPECT_EQ(out.requests, 1u);
        EXPECT_EQ(out.created, out.destroyed);
    }
}

}  // namespace
