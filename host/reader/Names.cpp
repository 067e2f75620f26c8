// Names.cpp -- entry names are untrusted: checks, UTF-8 repair, escaping.
//
// An archive may hold any bytes as names.  Before a name reaches the file
// system it must describe a path below the output directory; before it
// reaches a terminal or a JSON reader it must be valid UTF-8 with control
// characters and the characters that reorder or hide text escaped.  Invalid
// UTF-8 is not dropped but replaced, byte by byte, with U+FFFD, so the person
// sees that something was there.
//
// These rules stay hand-written: no library decides which names may reach
// the file system, and the UTF-8 repair must replace each bad byte the same
// way everywhere (the written name, the shown name, the JSON name) so that
// what is shown is what was written; iconv and the JSON library either stop
// at a bad byte or replace sequences differently.
#include "Names.h"

#include <fnmatch.h>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace veskreader {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the bytes
// there do not start one. Overlong forms and surrogates are invalid.
size_t ValidSequence(const unsigned char *p, size_t left, uint32_t *codePoint) {
    unsigned char c = p[0];
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    }
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    else return 0;
    if (left < n)
        return 0;
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    uint32_t cp = c & (0xFF >> (n + 1));
    for (size_t i = 1; i < n; ++i)
        cp = (cp << 6) | (p[i] & 0x3F);
    *codePoint = cp;
    return n;
}

// Calls f(codePoint, bytes, length) for each character of the repaired text.
template <class F>
void ForEachCharacter(const std::string &text, F f) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t left = text.size();
    while (left > 0) {
        uint32_t cp;
        size_t n = ValidSequence(p, left, &cp);
        if (n == 0) {
            f(0xFFFDu, kReplacement, size_t{3});
            n = 1;
        } else {
            f(cp, reinterpret_cast<const char *>(p), n);
        }
        p += n;
        left -= n;
    }
}

// Characters that change the order or the visibility of the text around
// them, or pass for a plain space or for nothing: bidirectional
// embeddings, overrides and isolates, zero-width and invisible characters,
// the line and paragraph separators, every space separator but U+0020
// (no-break, en, em, thin, ideographic ...), and the blank fillers of Hangul
// and Braille.
bool IsFormatting(uint32_t cp) {
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
        cp == 0x2028 || cp == 0x2029)
        return true;
    if (cp == 0x00A0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
        cp == 0x3000)
        return true;  // space separators
    return cp == 0x00AD || cp == 0x115F || cp == 0x1160 || cp == 0x180E || (cp >= 0x2060 && cp <= 0x2064) ||
           cp == 0x2800 || cp == 0x3164 || cp == 0xFEFF || cp == 0xFFA0;
}

// "./" prefixes (as written by archivers given "." to pack) removed.
std::string WithoutDotSlash(const std::string &name) {
    size_t at = 0;
    while (name.compare(at, 2, "./") == 0) {
        at += 2;
        while (at < name.size() && name[at] == '/')
            ++at;
    }
    return name.substr(at);
}

std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

bool HasDotDot(const std::string &name, char separator) {
    for (const std::string &part : Split(name, separator))
        if (part == "..")
            return true;
    return false;
}

}  // namespace

std::string repairUtf8(const std::string &name, bool *changed) {
    std::string out;
    out.reserve(name.size());
    bool replaced = false;
    const auto *p = reinterpret_cast<const unsigned char *>(name.data());
    size_t left = name.size();
    while (left > 0) {
        uint32_t cp;
        size_t n = ValidSequence(p, left, &cp);
        if (n == 0) {
            out += kReplacement;
            replaced = true;
            n = 1;
        } else {
            out.append(reinterpret_cast<const char *>(p), n);
        }
        p += n;
        left -= n;
    }
    if (changed)
        *changed = replaced;
    return out;
}

std::string displayName(const std::string &name) {
    std::string out;
    ForEachCharacter(name, [&](uint32_t cp, const char *bytes, size_t n) {
        char buffer[16];
        if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(cp));
            out += buffer;
        } else if ((cp >= 0x80 && cp <= 0x9F) || IsFormatting(cp) || cp == 0xFFFD) {
            // U+FFFD too: it stands for bytes or units that could not be
            // read, and shown as it is it would look like any other glyph.
            std::snprintf(buffer, sizeof buffer, "\\u{%02X}", static_cast<unsigned>(cp));
            out += buffer;
        } else if (cp == '\\') {
            out += "\\\\";  // so that a name cannot fake an escape
        } else {
            out.append(bytes, n);
        }
    });
    return out;
}

std::string terminalSafeJson(const std::string &dumped) {
    // The JSON library leaves DEL, C1 controls and the formatting characters
    // as they are (valid JSON, but a terminal acts on them): escape those
    // too. They can only stand inside strings, as JSON's own syntax is plain
    // ASCII.
    std::string out;
    ForEachCharacter(dumped, [&](uint32_t cp, const char *bytes, size_t n) {
        if (cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || IsFormatting(cp)) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(cp));
            out += buffer;
        } else {
            out.append(bytes, n);
        }
    });
    return out;
}

std::string jsonString(const std::string &text) { return terminalSafeJson(nlohmann::json(repairUtf8(text)).dump()); }

namespace {

bool IsDriveLetter(const std::string &name, size_t at) {
    return name.size() >= at + 2 && name[at + 1] == ':' &&
           ((name[at] >= 'A' && name[at] <= 'Z') || (name[at] >= 'a' && name[at] <= 'z'));
}

// Removes the prefix that makes name absolute and returns it ("" when there
// is none). For a name from a Windows writer every "\\" is '/' already.
std::string StripAbsolutePrefix(std::string *name, bool unixWriter) {
    size_t at = 0;
    auto skipSeparators = [&] {
        while (at < name->size() && (*name)[at] == '/')
            ++at;
    };
    auto skipComponent = [&] {
        while (at < name->size() && (*name)[at] != '/')
            ++at;
    };
    if (!unixWriter && name->compare(0, 2, "//") == 0) {
        at = 2;
        if (name->compare(2, 2, "?/") == 0 || name->compare(2, 2, "./") == 0) {
            at = 4;  // a device path: a drive or a UNC name may follow
            if (name->compare(4, 4, "UNC/") == 0) {
                at = 8;
                skipComponent();  // server
                skipSeparators();
                skipComponent();  // share
            }
        } else {
            skipComponent();  // server
            skipSeparators();
            skipComponent();  // share
        }
    }
    skipSeparators();
    if (!unixWriter && IsDriveLetter(*name, at))
        at += 2;
    skipSeparators();
    std::string prefix = name->substr(0, at);
    name->erase(0, at);
    return prefix;
}

}  // namespace

SafeName checkName(const veskhost::EntryDetails &entry) {
    SafeName result;
    if (!entry.hasName || entry.name.empty()) {
        result.reason = "the entry has no name";
        return result;
    }
    std::string name = repairUtf8(entry.name, &result.repaired);
    // Under the synthetic root entry the reader puts "root/" in front: the
    // rest is checked exactly as it would be without the root, then goes
    // below root/.
    bool underRoot = entry.parentIndex == 0 && name.compare(0, 5, "root/") == 0;
    if (underRoot)
        name.erase(0, 5);
    if (name.empty()) {
        result.reason = "the entry has no name";
        return result;
    }
    // Control characters are valid in file names (only '/' and NUL are
    // not); they are written as they are and only ever shown escaped.
    //
    // "\\" is a separator for a name from a Windows writer and an ordinary
    // character for one from a Unix writer. The attributes tell them apart:
    // a Unix writer stores the file's mode in them (bit 0x8000), a Windows
    // writer stores Windows attributes only, or none.
    bool unixWriter = entry.hasAttributes() && (entry.attributes & 0x8000u) != 0;
    const std::string stored = name;
    if (!unixWriter)
        for (char &c : name)
            if (c == '\\')
                c = '/';
    // What makes a name absolute is removed, as tar does, so that the entry
    // lands under the output directory: leading separators, a drive letter
    // ("C:"), a UNC prefix ("//server/share"), and the device prefixes
    // ("//?/", "//./") in front of either.
    result.strippedPrefix = stored.substr(0, StripAbsolutePrefix(&name, unixWriter).size());
    if (HasDotDot(name, '/')) {
        result.reason = "the name climbs out of the output directory with \"..\"";
        return result;
    }
    std::string slashed = name;
    for (char &c : slashed)
        if (c == '\\')
            c = '/';
    if (HasDotDot(slashed, '/')) {
        result.reason = "the name climbs out of the output directory with \"..\" when \"\\\" is read as a separator";
        return result;
    }
    if (underRoot)
        result.components.push_back("root");
    for (std::string &part : Split(name, '/'))
        if (!part.empty() && part != ".")
            result.components.push_back(std::move(part));
    // "." or "./" (written by archivers given "." to pack) is the output
    // directory itself: fine for a directory, nothing to write for a file.
    if (result.components.empty() && !entry.isDirectory) {
        result.reason = "the name is empty once \".\" and \"/\" are removed";
        return result;
    }
    result.ok = true;
    return result;
}

bool selected(const std::string &givenName, const std::vector<std::string> &patterns, std::vector<bool> *used) {
    if (patterns.empty())
        return true;
    std::string name = WithoutDotSlash(givenName);
    bool any = false;
    for (size_t i = 0; i < patterns.size(); ++i) {
        std::string pattern = WithoutDotSlash(patterns[i]);
        while (pattern.size() > 1 && pattern.back() == '/')
            pattern.pop_back();
        bool hit = ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0 ||
                   ::fnmatch((pattern + "/*").c_str(), name.c_str(), 0) == 0;
        if (hit) {
            any = true;
            if (used)
                (*used)[i] = true;
        }
    }
    return any;
}

}  // namespace veskreader
