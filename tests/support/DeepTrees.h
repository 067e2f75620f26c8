// DeepTrees.h -- directory trees whose LZMA-encoded headers expand thousands
// of times, as real writers make them: every name repeats a long path, so
// the header compresses far better than any file data would.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"

namespace vesktest {

struct TreeShape {
    const char *what;
    size_t files;
    size_t depth;  // directories above each file
    bool empty;    // empty files (otherwise a line of text each, in one LZMA folder)
};

inline const TreeShape kDeepTrees[] = {
    {"1,000 files 20 deep", 1000, 20, false},
    {"5,000 empty files 12 deep", 5000, 12, true},
    {"50,000 empty files 4 deep", 50000, 4, true},
};

// Files go 100 to a directory at the deepest level; the levels above are one
// chain of long names. Directories are listed too, as writers do.
inline std::string TreeFileName(const TreeShape &shape, size_t i) {
    std::string path;
    char part[64];
    for (size_t level = 0; level + 1 < shape.depth; ++level) {
        std::snprintf(part, sizeof part, "level-%02zu-of-a-rather-deep-source-tree/", level);
        path += part;
    }
    std::snprintf(part, sizeof part, "group-%03zu/file-%05zu.txt", i / 100, i);
    return path + part;
}

inline std::string TreeFileText(size_t i) { return "file " + std::to_string(i) + "\n"; }

#if VESKRD_HAVE_ORACLES
inline ArchiveBuilder TreeArchive(const TreeShape &shape) {
    ArchiveBuilder b;
    std::set<std::string> dirs;
    std::vector<File> files;
    for (size_t i = 0; i < shape.files; ++i) {
        std::string name = TreeFileName(shape, i);
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            dirs.insert(name.substr(0, slash));
        files.push_back(shape.empty ? File::Empty(name) : File::Regular(name, TreeFileText(i)));
    }
    if (shape.empty) {
        for (File &f : files)
            b.Add(std::move(f));
    } else {
        b.AddSolid(Folder::Lzma({3, 0, 2, 1u << 20, 1, false}), std::move(files));
    }
    for (const std::string &d : dirs)
        b.Add(File::Directory(d));
    b.header().encodings = {Folder::Lzma({3, 0, 2, 1u << 24, 1, false})};
    return b;
}
#endif

}  // namespace vesktest
