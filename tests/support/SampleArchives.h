// SampleArchives.h -- the archives shipped in samples/ besides hello.7z,
// made by the test writer so that anyone can make them again:
//
//   cmake --build build/release --target make_samples
//   build/release/tests/make_samples samples
//
// The bytes are the same on every run (fixed times, salt and IV), and a
// tool test checks that the shipped files are exactly these.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ArchiveBuilder.h"

namespace vesktest {

#if VESKRD_HAVE_ORACLES
// (file name in samples/, bytes) for every made sample.
std::vector<std::pair<std::string, Bytes>> SampleArchives();
#endif

}  // namespace vesktest
