// SampleArchives.cpp -- the samples the README and USAGE examples use.
#include "SampleArchives.h"

namespace vesktest {

#if VESKRD_HAVE_ORACLES
namespace {

constexpr uint64_t kSampleTime = 132593079671234567ull;  // 2021-03-04 05:06:07.1234567 UTC

// secret.7z: one file whose entry list is encrypted (password 12345678).
Bytes Secret() {
    AesOptions aes;
    aes.password = "12345678";
    aes.cyclesPower = 19;  // as archivers write it
    ArchiveBuilder b;
    b.AddSolid(Folder::AesLzma(aes), {File::Regular("secret.txt", "hush", kSampleTime)});
    b.header().encodings = {Folder::AesLzma(aes)};
    return b.Build();
}

// unsupported.7z: hello.txt stored under a method id no reader knows
// (7F 00 00 01), beside a plain copy of readme.txt.
Bytes Unsupported() {
    Coder unknown = Coder::Copy();
    unknown.methodIdBytes = Bytes{0x7F, 0x00, 0x00, 0x01};
    ArchiveBuilder b;
    b.AddSolid(Folder::Chain({unknown}), {File::Regular("hello.txt", "Hello, world!\n", kSampleTime)});
    b.Add(File::Regular("readme.txt", "This archive's hello.txt uses a method no reader decodes.\n", kSampleTime));
    return b.Build();
}

}  // namespace

std::vector<std::pair<std::string, Bytes>> SampleArchives() {
    return {{"secret.7z", Secret()}, {"unsupported.7z", Unsupported()}};
}
#endif

}  // namespace vesktest
