// MakeSamples.cpp -- writes the made sample archives into a directory:
//   make_samples DIR
// (see tests/support/SampleArchives.h).
#include <cstdio>
#include <string>

#include "SampleArchives.h"
#include "TestHost.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_samples DIR\n");
        return 2;
    }
    for (const auto &[name, bytes] : vesktest::SampleArchives()) {
        std::string path = std::string(argv[1]) + "/" + name;
        if (!vesktest::writeFile(path, bytes)) {
            std::fprintf(stderr, "make_samples: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
