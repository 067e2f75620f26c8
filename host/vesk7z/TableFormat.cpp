// TableFormat.cpp -- list as a table: one line per entry, -v with every
// detail and the archive's facts.
#include "Tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace vesk7z {
namespace {

using veskhost::EntryDetails;

// "YYYY-MM-DD hh:mm:ss" (with the fraction when full); the year may have
// more than four digits.
std::string TableTime(const EntryDetails &e, bool full) {
    if (!e.hasTime)
        return full ? std::string(27, ' ') : std::string(19, ' ');
    std::string iso = veskhost::filetimeToIso(e.filetime);
    // The cut is counted from the T, not from the start, so a longer year loses none of its
    // seconds: with t at 10 the short form has 19 characters, with a five-digit year 20.
    size_t t = iso.find('T');
    iso[t] = ' ';
    return iso.substr(0, t + (full ? 17 : 9));
}

// Starts from ten dashes, so a regular file or an unlisted type keeps '-' in front: 0100755 gives
// "-rwxr-xr-x".
std::string ModeText(uint32_t mode) {
    std::string text(10, '-');
    switch (mode & S_IFMT) {
    case S_IFDIR: text[0] = 'd'; break;
    case S_IFLNK: text[0] = 'l'; break;
    case S_IFIFO: text[0] = 'p'; break;
    case S_IFCHR: text[0] = 'c'; break;
    case S_IFBLK: text[0] = 'b'; break;
    case S_IFSOCK: text[0] = 's'; break;
    default: break;
    }
    static const char letters[] = "rwxrwxrwx";
    // The mask moves from 0400, the owner's read bit, down to 0001, in step with the letters: 0640
    // fills places 1, 2 and 4, "-rw-r-----".
    for (int i = 0; i < 9; ++i)
        if (mode & (0400u >> i))
            text[1 + i] = letters[i];
    // Setuid, setgid and sticky have no place of their own and overwrite an execute letter, so
    // they must follow the loop. A capital tells that the execute bit is clear: 04755 gives
    // "-rwsr-xr-x", 04644 "-rwSr--r--".
    if (mode & S_ISUID)
        text[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID)
        text[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX)
        text[9] = (mode & S_IXOTH) ? 't' : 'T';
    return text;
}

// A unix mode as "-rwxr-xr-x", else the Windows attributes as D, R, H, S, A
// letters ('.' for a clear bit); "" when none are stored.
std::string AttributeText(const EntryDetails &e) {
    if (!e.hasAttributes())
        return "";
    if (e.unixMode() != 0)
        return ModeText(e.unixMode());
    std::string text = ".....";
    // The order of the pairs fixes each letter's place, and their number must match the dots and
    // the loop: attributes 0x21 give ".R..A".
    const std::pair<uint32_t, char> bits[] = {{0x10, 'D'}, {0x01, 'R'}, {0x02, 'H'}, {0x04, 'S'}, {0x20, 'A'}};
    for (size_t i = 0; i < 5; ++i)
        if (e.attributes & bits[i].first)
            text[i] = bits[i].second;
    return text;
}

std::string Hex8(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", value);
    return buffer;
}

// Encryption is asked first, because an encrypted header is also packed and would otherwise show
// as "packed" alone.
std::string HeaderKind(const veskhost::ArchiveFacts &facts) {
    return facts.headerEncrypted() ? "packed and encrypted" : facts.headerEncoded() ? "packed" : "plain";
}

// The archive-wide lines of list -v.
std::string FactsText(Session &session, const std::vector<const EntryDetails *> &all) {
    const veskhost::ArchiveFacts &facts = session.archive().facts();
    std::string out = "\nArchive size: " + BytesText(session.inputSize()) + ", " +
                      Plural(session.volumeCount(), "volume", "volumes") + "\n";
    // The line above needs only the session; those below depend on the facts.
    if (!facts.known)
        return out;
    if (facts.selfExtractor())
        out += "Self-extractor: the archive starts at byte " + std::to_string(ArchiveStart(session, facts)) + "\n";
    out += "Header: " + Plural(facts.headerSize, "byte", "bytes") + " at " + std::to_string(facts.headerOffset) +
           ", " + HeaderKind(facts) + "\n";
    out += "Folders: " + std::to_string(facts.folderCount) + ", " + std::to_string(facts.solidFolderCount) +
           " solid, " + BytesText(facts.packedSize) + " packed\n";
    std::string methods;
    for (const std::string &m : MethodsUsed(all)) methods += (methods.empty() ? "" : ", ") + m;
    if (!methods.empty())
        out += "Methods: " + methods + "\n";
    return out;
}

}  // namespace

// Works in two passes: the first measures the columns and, with -v, builds their cells; the second
// writes the rows. packed, attributes, methods, targets and targetKnown run parallel to chosen, so
// index i must mean the same entry in all of them.
std::string FormatTable(Session &session, const Listing &listing) {
    const Options &o = session.options();
    const std::vector<const EntryDetails *> &chosen = listing.chosen;
    const std::vector<std::string> &targets = listing.targets;
    const std::vector<bool> &targetKnown = listing.targetKnown;
    bool full = o.verbose > 0;
    // The size test guards the unsigned subtraction: a text longer than w comes back whole instead
    // of asking for a huge run of blanks.
    auto pad = [](const std::string &s, size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; };
    auto padRight = [](const std::string &s, size_t w) {
        return s + std::string(w > s.size() ? w - s.size() : 0, ' ');
    };
    size_t width = 5;  // "<dir>"
    for (const EntryDetails *e : chosen)
        width = std::max(width, std::to_string(e->size).size());
    // The entry count has at least as many digits as an index below it: 10 entries give a width of
    // 2, though the last index is 9.
    size_t indexWidth = std::max<size_t>(1, std::to_string(session.entries().size()).size());
    // -v: the packed size is shown on the first entry of each folder.
    std::vector<std::string> packed(chosen.size()), attributes(chosen.size()), methods(chosen.size());
    // The widths start at the lengths of the headings, so short cells cannot push a heading out of
    // line.
    size_t packedWidth = 6, attrWidth = 10, methodWidth = 6;
    if (full) {
        // insert() reports true only for a folder not met before. If entries 0 to 2 share a
        // folder, only the first chosen one shows its packed size, so the column does not count it
        // three times.
        std::set<int64_t> seen;
        for (size_t i = 0; i < chosen.size(); ++i) {
            const EntryDetails *e = chosen[i];
            if (e->index < 0)
                continue;
            if (e->folderIndex >= 0 && seen.insert(e->folderIndex).second)
                packed[i] = std::to_string(e->packedSize);
            attributes[i] = AttributeText(*e);
            methods[i] = e->method;
            // The flags follow the method, as in "LZMA2:24 [SE]"; without a method they stand
            // alone, with no blank in front.
            std::string flags = std::string(e->solid() ? "S" : "") + (e->encrypted() ? "E" : "") +
                                (e->anti() ? "A" : "");
            if (!flags.empty())
                methods[i] += (methods[i].empty() ? "" : " ") + std::string("[") + flags + "]";
            packedWidth = std::max(packedWidth, packed[i].size());
            attrWidth = std::max(attrWidth, attributes[i].size());
            methodWidth = std::max(methodWidth, methods[i].size());
        }
    }
    std::string out;
    if (full)
        out += pad("#", indexWidth) + "  " + pad("Size", width) + "  " + pad("Packed", packedWidth) +
               "  Modified (UTC)               " + padRight("Attributes", attrWidth) + "  CRC       " +
               padRight("Method", methodWidth) + "  Name\n";
    else
        out += pad("Size", width) + "  Modified (UTC)       Name\n";
    for (size_t i = 0; i < chosen.size(); ++i) {
        const EntryDetails *e = chosen[i];
        if (e->index < 0)
            continue;
        std::string size = e->isDirectory ? "<dir>" : std::to_string(e->size);
        const std::string arrow = targetKnown[i] ? " -> " + displayName(targets[i]) : std::string();
        // The time is filled up to 27 characters because substr returns fewer when the text ends
        // early. The name comes last and needs no padding.
        if (full)
            out += pad(std::to_string(e->index), indexWidth) + "  " + pad(size, width) + "  " +
                   pad(packed[i], packedWidth) + "  " + TableTime(*e, true) +
                   std::string(TableTime(*e, true).size() < 27 ? 27 - TableTime(*e, true).size() : 0, ' ') + "  " +
                   padRight(attributes[i], attrWidth) + "  " + (e->hasCrc() ? Hex8(e->crc) : std::string(8, ' ')) +
                   "  " + padRight(methods[i], methodWidth) + "  " + shownName(*e) + arrow + "\n";
        else
            out += pad(size, width) + "  " + TableTime(*e, false) + "  " + shownName(*e) + arrow + "\n";
    }
    if (!o.quiet)
        out += Plural(listing.files, "file", "files") + ", " + Plural(listing.dirs, "directory", "directories") +
               ", " + BytesText(listing.bytes) + "\n";
    if (!o.quiet && full)
        out += FactsText(session, listing.all);
    return out;
}

}  // namespace vesk7z
