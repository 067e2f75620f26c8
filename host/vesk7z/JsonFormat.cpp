// JsonFormat.cpp -- list --json: one JSON object with the archive's facts
// and every entry's details.
#include "Tool.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace vesk7z {
namespace {

using veskhost::EntryDetails;

// JSON text of a value whose strings are repaired UTF-8.
std::string JsonText(const nlohmann::ordered_json &value) { return terminalSafeJson(value.dump()); }

// Keeps a value that is unknown apart from one that is zero: the key stays in the object with
// null. Both arguments are evaluated before the call, so a value that must not be computed when
// undefined needs its own guard at the call.
nlohmann::ordered_json Nullable(bool defined, const nlohmann::ordered_json &value) {
    return defined ? value : nlohmann::ordered_json(nullptr);
}

// Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes "0644" and
// 04755 stays "4755".
std::string OctalMode(uint32_t mode) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04o", mode & 07777);
    return buffer;
}

nlohmann::ordered_json FactsJson(Session &session, const std::vector<const EntryDetails *> &all) {
    const veskhost::ArchiveFacts &facts = session.archive().facts();
    nlohmann::ordered_json j;
    j["physicalSize"] = session.inputSize();
    j["volumes"] = session.volumeCount();
    // A known archive that is not a self-extractor gets null here rather than offset 0.
    j["sfxOffset"] = Nullable(facts.known && facts.selfExtractor(), ArchiveStart(session, facts));
    j["headerOffset"] = Nullable(facts.known, facts.headerOffset);
    j["headerSize"] = Nullable(facts.known, facts.headerSize);
    j["headerEncoded"] = Nullable(facts.known, facts.headerEncoded());
    j["headerEncrypted"] = Nullable(facts.known, facts.headerEncrypted());
    j["folders"] = Nullable(facts.known, facts.folderCount);
    j["solidFolders"] = Nullable(facts.known, facts.solidFolderCount);
    j["packedSize"] = Nullable(facts.known, facts.packedSize);
    nlohmann::ordered_json methods = nlohmann::ordered_json::array();
    // The names come from all entries, not just the chosen ones, so patterns do not change the
    // archive's facts. They are repaired because dump() throws on invalid UTF-8.
    for (const std::string &m : MethodsUsed(all)) methods.push_back(repairUtf8(m));
    j["methods"] = methods;
    return j;
}

}  // namespace

std::string FormatJson(Session &session, const Listing &listing) {
    const Options &o = session.options();
    const std::vector<const EntryDetails *> &chosen = listing.chosen;
    const std::vector<std::string> &targets = listing.targets;
    const std::vector<bool> &targetKnown = listing.targetKnown;
    const std::vector<const EntryDetails *> &all = listing.all;
    using nlohmann::ordered_json;
    // The outer object is put together as text and each entry is dumped by itself, which gives one
    // entry per line and avoids building a JSON tree of the whole list.
    std::string out = "{\"archive\":" + JsonText(repairUtf8(o.archive)) +
                      ",\"info\":" + JsonText(FactsJson(session, all)) + ",\"entries\":[";
    // Tracks whether an entry has been written; i == 0 would not do, since the first chosen
    // entries may be skipped and a comma would then open the array.
    bool first = true;
    for (size_t i = 0; i < chosen.size(); ++i) {
        const EntryDetails *e = chosen[i];
        // An entry with a negative index gets no object; runList has already counted it as a
        // failure in the exit status.
        if (e->index < 0)
            continue;
        bool d = e->hasDetails;
        ordered_json j;
        j["index"] = e->index;
        j["name"] = e->hasName ? ordered_json(repairUtf8(e->name)) : ordered_json(nullptr);
        j["dir"] = e->isDirectory;
        j["size"] = Nullable(!e->isDirectory, e->size);
        j["filetime"] = Nullable(e->hasTime, e->filetime);
        // The inner condition keeps filetimeToIso from running on an entry without a time, because
        // Nullable evaluates its argument either way. The creation and access times below do the
        // same.
        j["mtime"] = Nullable(e->hasTime, e->hasTime ? veskhost::filetimeToIso(e->filetime) : "");
        j["folder"] = Nullable(d && e->folderIndex >= 0, e->folderIndex);
        j["packedSize"] = Nullable(d && e->folderIndex >= 0, e->packedSize);
        j["method"] = Nullable(d && !e->method.empty(), e->method);
        j["solid"] = e->solid();
        j["encrypted"] = e->encrypted();
        j["crc"] = Nullable(e->hasCrc(), e->crc);
        j["attributes"] = Nullable(e->hasAttributes(), e->attributes);
        // A mode of 0 means none is recorded, so it gives null and not "0000".
        j["mode"] = Nullable(e->unixMode() != 0, OctalMode(e->unixMode()));
        j["link"] = isLink(*e);
        // targets and targetKnown run parallel to chosen, so i must count skipped entries too. A
        // link whose target could not be read has link true and linkTarget null.
        j["linkTarget"] = Nullable(targetKnown[i], repairUtf8(targets[i]));
        j["anti"] = e->anti();
        bool c = (e->detailFlags & EntryDetailCreationTime) != 0, a = (e->detailFlags & EntryDetailAccessTime) != 0;
        j["ctime"] = Nullable(c, c ? veskhost::filetimeToIso(e->creationTime) : "");
        j["atime"] = Nullable(a, a ? veskhost::filetimeToIso(e->accessTime) : "");
        out += first ? "\n" : ",\n";
        first = false;
        out += JsonText(j);
    }
    // With no entry written the array closes at once as "[]"; otherwise the bracket goes on a line
    // of its own.
    out += first ? "]}\n" : "\n]}\n";
    return out;
}

}  // namespace vesk7z
