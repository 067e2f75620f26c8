// Names.cpp -- entry names are untrusted: checks, UTF-8 repair, escaping.
//
// An archive may hold any bytes as names.  Before a name reaches the file
// system it must describe a path below the output directory; before it
// reaches a terminal or a JSON reader it must be valid UTF-8 without control
// characters.  Invalid UTF-8 is not dropped but replaced, byte by byte, with
// U+FFFD, so the person sees that something was there.
#include "Tool.h"

#include <fnmatch.h>

#include <cstdio>

namespace vesk7z {
namespace {

// Decodes names as UTF-8 one character at a time and builds on that the repaired, terminal and
// JSON forms, the path check and the pattern match. ValidSequence decides what counts as a
// character, and both repairUtf8 and ForEachCharacter step over one byte when it refuses.
// checkName repairs a name first and then tests and splits the repaired text, so its components
// are valid UTF-8. Its result has ok set only after the last test; before that it carries a
// reason.
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the bytes
// there do not start one. Overlong forms and surrogates are invalid.
size_t ValidSequence(const unsigned char *p, size_t left, uint32_t *codePoint) {
    // Reads p[0] without looking at left, so callers must pass at least one byte.
    unsigned char c = p[0];
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    }
    // The second byte has a narrower range after some lead bytes. E0 needs A0 or more and F0 needs
    // 90 or more, else the form is overlong; ED stops at 9F to keep out surrogates, and F4 at 8F
    // to stay within U+10FFFF. Leads C0, C1 and F5 upwards, and stray continuation bytes, fall
    // through to 0.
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
    // Must come before p[1] is read: a sequence cut off by the end of the text is invalid, not
    // read past.
    if (left < n)
        return 0;
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    // The mask leaves the payload bits of the lead byte. For E2 82 AC, n is 3 and the mask 0F,
    // giving 2; the next two bytes make it 82 and then 20AC, the euro sign.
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
        // Only one byte is skipped, so a valid character right after a bad byte is still found. A
        // text ending in E2 82 yields two replacement characters.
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

// Covers U+0080 to U+009F as well, which some terminals obey like escape sequences.
bool IsControl(uint32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

// Gives one part more than there are separators, so empty parts are kept: "a//b" gives "a", "" and
// "b", and an empty text gives one empty part.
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

// Compares whole parts, so "a..b" and "..." pass while "a/../b" does not.
bool HasDotDot(const std::string &name, char separator) {
    for (const std::string &part : Split(name, separator))
        if (part == "..")
            return true;
    return false;
}

}  // namespace

// A replaced byte becomes three, so the result can be longer than the input. changed may be null.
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
        } else if (cp >= 0x80 && cp <= 0x9F) {
            std::snprintf(buffer, sizeof buffer, "\\u{%02X}", static_cast<unsigned>(cp));
            out += buffer;
        } else {
            out.append(bytes, n);
        }
    });
    return out;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    ForEachCharacter(text, [&](uint32_t cp, const char *bytes, size_t n) {
        char buffer[16];
        // The returns leave the lambda for this one character only; the walk goes on with the
        // next.
        switch (cp) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
        }
        // JSON itself demands escapes only below U+0020. DEL and the C1 range are escaped too, so
        // the text can be shown on a terminal.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(cp));
            out += buffer;
        } else {
            out.append(bytes, n);
        }
    });
    out += '"';
    return out;
}

SafeName checkName(const veskhost::EntryDetails &entry) {
    SafeName result;
    if (!entry.hasName || entry.name.empty()) {
        result.reason = "the entry has no name";
        return result;
    }
    const std::string &raw = entry.name;
    std::string name = repairUtf8(raw, &result.repaired);
    bool control = false;
    ForEachCharacter(name, [&](uint32_t cp, const char *, size_t) { control = control || IsControl(cp); });
    if (control) {
        result.reason = "the name contains control characters";
        return result;
    }
    // The name is not empty here, since raw was not and repair never shortens a text to nothing. A
    // leading backslash counts as absolute as well.
    if (name[0] == '/' || name[0] == '\\') {
        result.reason = "the name is an absolute path";
        return result;
    }
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        result.reason = "the name starts with a drive letter";
        return result;
    }
    // Names split by "/" are tested first so that the reason fits: "a/../b" stops here, "a\..\b"
    // at the second test.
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
    // Splits name and not slashed, so a backslash stays an ordinary character within a component.
    // Empty and "." parts go: "./a//b/" becomes "a" and "b".
    for (std::string &part : Split(name, '/'))
        if (!part.empty() && part != ".")
            result.components.push_back(std::move(part));
    if (result.components.empty()) {
        result.reason = "the name is empty once \".\" and \"/\" are removed";
        return result;
    }
    result.ok = true;
    return result;
}

// No patterns select everything, so a caller with an empty exclusion list must not ask here. used,
// when given, needs one element per pattern.
bool selected(const std::string &name, const std::vector<std::string> &patterns, std::vector<bool> *used) {
    if (patterns.empty())
        return true;
    bool any = false;
    // Goes through all patterns even after a hit, so that each one that matches is marked in used.
    for (size_t i = 0; i < patterns.size(); ++i) {
        std::string pattern = patterns[i];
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

}  // namespace vesk7z
