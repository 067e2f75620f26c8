// EncryptedArchive.h -- small 7zAES archives for the password suites: two
// encrypted folders of one file each and, optionally, an encrypted header.
#pragma once

#include <string>

#include "ArchiveBuilder.h"

#if VESKRD_HAVE_ORACLES

namespace vesktest {

inline AesOptions Aes(const std::string &password) {
    AesOptions options;
    options.password = password;
    return options;
}

// a.txt (3000 'a' and "end a") and b.txt (2000 'b' and "end b"), each in a
// folder of its own.
inline Bytes EncryptedArchive(const std::string &password, bool encryptHeader, bool encryptData = true) {
    ArchiveBuilder b;
    Folder data = encryptData ? Folder::AesLzma(Aes(password)) : Folder::Lzma();
    b.AddSolid(data, {File::Regular("a.txt", std::string(3000, 'a') + "end a")});
    b.AddSolid(data, {File::Regular("b.txt", std::string(2000, 'b') + "end b")});
    if (encryptHeader)
        b.header().encodings = {Folder::AesLzma(Aes(password))};
    return b.Build();
}

}  // namespace vesktest

#endif  // VESKRD_HAVE_ORACLES: the archives are made with liblzma
