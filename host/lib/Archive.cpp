// Archive.cpp -- the C++ face of the reader's table.
#include "Archive.h"

#include <cstring>
#include <ctime>

namespace veskhost {

// Opens, lists and extracts archives by calling the plug-in's function table with one
// ArchiveHandle and turning the results into C++ records and status numbers. Both open functions
// close the previous handle, build an option list, call openArchive and pass through finishOpen to
// refreshInfo, which must succeed before entryCount_ lets entries() see anything. Whether details
// were requested at open is kept in detailsPassed_ and decides what the later queries ask for.
// Extraction resets the progress counter that onProgress compares against. The free functions at
// the top translate status numbers and FILETIME values.
std::string statusName(int32_t status) {
    switch (status) {
    case StatusOk: return "StatusOk";
    case StatusOutOfMemory: return "StatusOutOfMemory";
    case StatusDataError: return "StatusDataError";
    case StatusArchiveError: return "StatusArchiveError";
    case StatusPasswordError: return "StatusPasswordError";
    case StatusStreamError: return "StatusStreamError";
    case StatusWriteError: return "StatusWriteError";
    case StatusTempStreamError: return "StatusTempStreamError";
    case StatusBadIndex: return "StatusBadIndex";
    case StatusUnsupported: return "StatusUnsupported";
    case StatusCancelled: return "StatusCancelled";
    }
    // A number without a case keeps its value in the text, so 99 gives "Status99".
    return "Status" + std::to_string(status);
}

std::string statusMessage(int32_t status) {
    switch (status) {
    case StatusOk: return "no error";
    case StatusOutOfMemory: return "not enough memory";
    case StatusDataError: return "the data are damaged or cut short";
    case StatusArchiveError: return "this is not a 7z archive, or its header is damaged";
    case StatusPasswordError: return "wrong password, or the encrypted data are damaged";
    case StatusStreamError: return "the archive could not be read or positioned";
    case StatusWriteError: return "the output could not be written";
    case StatusTempStreamError: return "a temporary file could not be made, opened or written";
    case StatusBadIndex: return "no such entry, or a missing argument";
    case StatusUnsupported: return "the archive uses a compression method this reader does not support";
    case StatusCancelled: return "stopped on request";
    }
    return "an unknown error";
}

// 1601-01-01 to 1970-01-01 in seconds.
static constexpr int64_t kFiletimeEpochSeconds = 11644473600LL;

// The division is unsigned and the epoch is subtracted afterwards, so the remainder is never
// negative, even before 1970: filetime 1 gives -11644473600 seconds and a remainder of 1, to be
// added forward in time.
void filetimeToUnix(uint64_t filetime, int64_t *seconds, uint32_t *hundredNanoseconds) {
    *seconds = static_cast<int64_t>(filetime / 10000000u) - kFiletimeEpochSeconds;
    *hundredNanoseconds = static_cast<uint32_t>(filetime % 10000000u);
}

// Civil date from days since 1970-01-01 (proleptic Gregorian), valid for
// every FILETIME; avoids gmtime's limits on 32-bit time_t.
static void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    // Moves day 0 to 0000-03-01. With years starting in March the leap day falls at the end of a
    // year, so month lengths need no leap-year case.
    z += 719468;
    // Rounds down for negative z too, since C++ division truncates toward zero. An era is 400
    // years, or 146097 days, so doe below stays within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. For 1970-01-01, z is 719468, era 4 and doe
    // 135080, which gives yoe 369, doy 306 and mp 10: January 1 of 369 + 1600 + 1, the 1 added
    // because January and February belong to the next civil year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

std::string filetimeToIso(uint64_t filetime) {
    int64_t seconds;
    uint32_t fraction;
    filetimeToUnix(filetime, &seconds, &fraction);
    // Rounds toward the earlier day so that rest is always 0 to 86399. Second -1 gives day -1 and
    // rest 86399, which prints as 23:59:59 on 1969-12-31.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    int64_t year;
    unsigned month, day;
    CivilFromDays(days, &year, &month, &day);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u.%07uZ", static_cast<long long>(year),
                  month, day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60), fraction);
    return buffer;
}

Archive::Archive(const Plugin &plugin, HostContext *context) : plugin_(plugin), context_(context) {}

Archive::~Archive() { close(); }

// May be called repeatedly, and on an Archive never opened. Zeroing the count makes entries()
// return an empty list afterwards.
void Archive::close() {
    if (handle_ != nullptr)
        plugin_.table().closeArchive(handle_);
    handle_ = nullptr;
    entryCount_ = 0;
}

// The handle decides, not the status: without one the result is never StatusOk, even if the reader
// left the status untouched. With one, the caller gets the status of refreshInfo, and the handle
// stays open until close() even when that call fails.
int32_t Archive::finishOpen(int32_t status) {
    if (handle_ == nullptr)
        return status == StatusOk ? StatusArchiveError : status;
    return refreshInfo();
}

int32_t Archive::open(HostStream *input, const std::vector<std::string> &passwords, uint32_t flags) {
    close();
    const bool sequential = !sequentialValue_.empty();
    const bool threads = !threadsValue_.empty();
    const bool progress = static_cast<bool>(observer_);
    // progress_ is a member, not a local, because extractions report through it after open has
    // returned.
    progress_.recordSize = sizeof progress_;
    progress_.callback = &Archive::onProgress;
    progress_.user = this;
    // Evaluated after close(), so an Archive told to share with itself has no handle here and
    // reads the header as usual.
    const bool share = shareWith_ != nullptr && shareWith_->handle_ != nullptr;
    // Each condition here must match one block below, or the list would hold a null pointer or be
    // overrun. Two passwords with details and threads give 4: the passwords at 0 and 1, details at
    // 2, threads at 3.
    size_t count = passwords.size() + (wantDetails_ ? 1 : 0) + (sequential ? 1 : 0) + (threads ? 1 : 0) +
                   (progress ? 1 : 0) + (share ? 1 : 0);
    // Sized once and never grown, so the addresses stored in pointers stay valid through the call.
    std::vector<OpenOption> options(count);
    std::vector<OpenOption *> pointers(count);
    for (size_t i = 0; i < passwords.size(); ++i) {
        options[i].type = OpenOptionPassword;
        options[i].value = passwords[i].c_str();
        pointers[i] = &options[i];
    }
    size_t next = passwords.size();
    if (wantDetails_) {
        options[next].type = OpenOptionEntryDetails;
        options[next].value = "1";
        pointers[next] = &options[next];
        ++next;
    }
    if (sequential) {
        options[next].type = OpenOptionSequential;
        options[next].value = sequentialValue_.c_str();
        pointers[next] = &options[next];
        ++next;
    }
    if (threads) {
        options[next].type = OpenOptionThreads;
        options[next].value = threadsValue_.c_str();
        pointers[next] = &options[next];
        ++next;
    }
    if (progress) {
        options[next].type = OpenOptionProgress;
        // The value field is a char pointer, but for this option it carries the address of the
        // record, not text.
        options[next].value = reinterpret_cast<const char *>(&progress_);
        pointers[next] = &options[next];
        ++next;
    }
    if (share) {
        // This is the last block, so next is not advanced; an option added after it needs that
        // step.
        options[next].type = OpenOptionShareDatabase;
        options[next].value = reinterpret_cast<const char *>(shareWith_->handle_);
        pointers[next] = &options[next];
    }
    OpenOptionList list;
    list.count = static_cast<int32_t>(count);
    list.options = pointers.data();
    int32_t status = StatusOk;
    // With nothing to pass the reader gets a null list, not an empty one.
    handle_ = plugin_.table().openArchive(input, context_, flags, nullptr, count == 0 ? nullptr : &list, &status);
    // Remembers what this handle was opened with, because setEntryDetails may change wantDetails_
    // while it is open.
    detailsPassed_ = wantDetails_;
    return finishOpen(status);
}

// Uses only the given pairs, in their order, and ignores the values stored by the setters. An
// empty vector still passes a list, with count 0.
int32_t Archive::openWithOptions(HostStream *input, const std::vector<std::pair<int32_t, const char *>> &given,
                                 uint32_t flags) {
    close();
    std::vector<OpenOption> options(given.size());
    std::vector<OpenOption *> pointers(given.size());
    for (size_t i = 0; i < given.size(); ++i) {
        options[i].type = given[i].first;
        options[i].value = given[i].second;
        pointers[i] = &options[i];
    }
    OpenOptionList list;
    list.count = static_cast<int32_t>(given.size());
    list.options = pointers.data();
    int32_t status = StatusOk;
    handle_ = plugin_.table().openArchive(input, context_, flags, nullptr, &list, &status);
    detailsPassed_ = false;
    // Only the type is looked at, so a details option with a null value counts as well.
    for (const auto &option : given)
        detailsPassed_ = detailsPassed_ || option.first == OpenOptionEntryDetails;
    return finishOpen(status);
}

int32_t Archive::refreshInfo() {
    if (handle_ == nullptr)
        return StatusArchiveError;
    ArchiveInfo info;
    std::memset(&info, 0, sizeof info);
    // Marked so that a reader which leaves the record alone is noticed.
    ::ArchiveDetails record;
    std::memset(&record, 0, sizeof record);
    record.recordSize = sizeof record;
    record.flags = 0xFFFFFFFFu;
    int32_t status = plugin_.table().getArchiveInfo(handle_, &info, detailsPassed_ ? &record : nullptr);
    // On failure the earlier count stays; straight after an open that is the 0 set by close().
    if (status == StatusOk)
        entryCount_ = info.entryCount;
    // Cleared before the check, so a failed or detail-free query leaves known false, not the facts
    // of an earlier one.
    facts_ = ArchiveFacts{};
    if (status == StatusOk && detailsPassed_ && record.flags != 0xFFFFFFFFu) {
        facts_.known = true;
        facts_.flags = record.flags;
        facts_.archiveSize = record.archiveSize;
        facts_.headerOffset = record.headerOffset;
        facts_.headerSize = record.headerSize;
        facts_.packedSize = record.packedSize;
        facts_.folderCount = record.folderCount;
        facts_.solidFolderCount = record.solidFolderCount;
    }
    return status;
}

int32_t Archive::entry(int32_t index, EntryDetails *out) {
    *out = EntryDetails{};
    out->index = index;
    if (handle_ == nullptr)
        return StatusBadIndex;
    EntryInfo info;
    std::memset(&info, 0, sizeof info);
    // Sentinels for the fields the reader leaves alone when it has nothing.
    info.modifiedTimeLow = 0xFFFFFFFFu;
    info.modifiedTimeHigh = 0xFFFFFFFFu;
    // Starts nonzero because 0 is what marks the root entry below.
    info.rootWord = 1;
    // The details record, marked so that a reader which leaves it alone (one
    // built before the record existed) is noticed: its flags never reach
    // this value.
    ::EntryDetails record;
    std::memset(&record, 0, sizeof record);
    record.recordSize = sizeof record;
    record.flags = 0xFFFFFFFFu;
    EntryInfoRequest *request = output_.request();
    request->details = detailsPassed_ ? &record : nullptr;
    int32_t status = plugin_.table().getEntryInfo(handle_, index, &info, request);
    // The request belongs to output_ and outlives this call, while record is a local, so the
    // pointer must not stay behind.
    request->details = nullptr;
    if (status == StatusOk) {
        if (info.entryName != nullptr) {
            out->hasName = true;
            out->name = info.entryName;
        }
        out->isDirectory = info.entryKind == EntryKindDirectory;
        out->size = out->isDirectory ? 0 : info.entrySize;
        // Time is missing only when both halves still hold the sentinel; one half may legitimately
        // be 0xFFFFFFFF.
        if (info.modifiedTimeLow != 0xFFFFFFFFu || info.modifiedTimeHigh != 0xFFFFFFFFu) {
            out->hasTime = true;
            out->filetime = (static_cast<uint64_t>(info.modifiedTimeHigh) << 32) | info.modifiedTimeLow;
        }
        out->parentIndex = info.parentIndex;
        out->isRoot = info.rootWord == 0;
        if (out->isRoot && info.childIndexes != nullptr)
            out->children.assign(info.childIndexes, info.childIndexes + info.childCount);
        // The details replace the 32-bit size set above with the full one, but a directory keeps
        // 0.
        if (detailsPassed_ && record.flags != 0xFFFFFFFFu) {
            out->hasDetails = true;
            out->detailFlags = record.flags;
            if (!out->isDirectory)
                out->size = record.size;
            out->packedSize = record.packedSize;
            // The 64-bit type leaves room for -1 beside the whole 32-bit index range.
            out->folderIndex = record.folderIndex == EntryDetailNoFolder ? int64_t{-1} : int64_t{record.folderIndex};
            out->attributes = record.attributes;
            out->crc = record.crc;
            out->creationTime = record.creationTime;
            out->accessTime = record.accessTime;
            if (record.method != nullptr)
                out->method = record.method;
        }
    }
    // Runs on failure too, and only after the name, children and method have been copied into
    // *out.
    output_.clear();
    return status;
}

// On failure *out keeps the entries described before the failing one.
int32_t Archive::entries(std::vector<EntryDetails> *out) {
    out->clear();
    out->reserve(static_cast<size_t>(entryCount_ > 0 ? entryCount_ : 0));
    for (int32_t i = 0; i < entryCount_; ++i) {
        EntryDetails details;
        int32_t status = entry(i, &details);
        if (status != StatusOk)
            return status;
        out->push_back(std::move(details));
    }
    return StatusOk;
}

int32_t Archive::extract(int32_t index, HostStream *sink) {
    if (handle_ == nullptr)
        return StatusBadIndex;
    // Without this reset, the first report would be measured against the previous extraction's
    // count.
    progressDone_ = 0;
    return plugin_.table().extractEntry(handle_, index, sink, nullptr, nullptr, nullptr);
}

int32_t Archive::onProgress(void *user, uint64_t done, uint64_t total) {
    Archive *self = static_cast<Archive *>(user);
    // A count lower than the last one is taken as a fresh start: after 3 MiB, a report of 1 MiB
    // gives 1 MiB newly decoded instead of wrapping below zero.
    const uint64_t newly = done >= self->progressDone_ ? done - self->progressDone_ : done;
    self->progressDone_ = done;
    // The callback's sense is inverted: an observer returning true yields 0 to continue, false
    // yields 1 to stop.
    return self->observer_(newly, done, total) ? 0 : 1;
}

}  // namespace veskhost
