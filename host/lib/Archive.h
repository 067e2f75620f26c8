/*
 * Archive.h -- listing and extracting through the reader's table, in C++.
 *
 * Archive wraps one ArchiveHandle: open (with password candidates and
 * flags), the entry count, entry details copied into a C++ record, and
 * extraction to any HostStream.  With setEntryDetails(true) it passes
 * OpenOptionEntryDetails and asks for the reader's EntryDetails record with
 * every entry (full sizes, attributes, CRC, method); a reader that does not
 * fill the record leaves hasDetails false and the 32-bit size in place.  It keeps the calling order the reader asks
 * for (GetArchiveInfo runs once right after a successful open, before any
 * extraction) and closes the handle in its destructor.
 *
 * statusName and statusMessage turn the reader's status numbers into a name
 * ("StatusPasswordError") and a sentence a person understands.
 *
 * Threads: one Archive is used by one thread at a time; different Archives
 * may run at once.
 */
#ifndef VESKHOST_ARCHIVE_H
#define VESKHOST_ARCHIVE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Host.h"
#include "Plugin.h"
#include "veskrd/ReaderInterface.h"

namespace veskhost {

/* "StatusOk", "StatusDataError", ...; "Status<n>" for a number the reader
 * does not define. */
std::string statusName(int32_t status);
/* A plain sentence without final stop, e.g. "wrong password, or the encrypted
 * data are damaged" for 8. */
std::string statusMessage(int32_t status);

/* What GetEntryInfo reports about one entry. */
struct EntryDetails {
    int32_t index = -1;
    bool hasName = false;        /* false when the archive stores no name */
    std::string name;            /* UTF-8 as stored (not checked here) */
    bool isDirectory = false;    /* entryKind 3 */
    uint64_t size = 0;           /* the full size with details, else its low 32 bits; 0 for directories */
    bool hasTime = false;        /* false when no time was written */
    uint64_t filetime = 0;       /* Windows FILETIME: 100 ns units since 1601-01-01 UTC */
    int32_t parentIndex = -1;    /* -1, or 0 under the root entry */
    bool isRoot = false;         /* the synthetic "root/" entry (RootEntryFlag) */
    std::vector<int32_t> children; /* root entry only */

    /* Filled only when the reader wrote its EntryDetails record. */
    bool hasDetails = false;
    uint32_t detailFlags = 0;    /* EntryDetail* bits of ReaderInterface.h */
    uint64_t packedSize = 0;     /* packed size of the entry's folder */
    int64_t folderIndex = -1;    /* -1 without a folder */
    uint32_t attributes = 0;     /* Windows attributes, Unix mode in the high half with 0x8000 */
    uint32_t crc = 0;
    uint64_t creationTime = 0, accessTime = 0;  /* FILETIME when the flags say so */
    std::string method;          /* the folder's coders, e.g. "BCJ LZMA2:24"; "" without a folder */

    bool hasAttributes() const { return (detailFlags & EntryDetailAttributes) != 0; }
    bool hasCrc() const { return (detailFlags & EntryDetailCrc) != 0; }
    bool encrypted() const { return (detailFlags & EntryDetailEncrypted) != 0; }
    bool solid() const { return (detailFlags & EntryDetailSolid) != 0; }
    bool anti() const { return (detailFlags & EntryDetailAnti) != 0; }
    /* The stored Unix st_mode (type and permission bits), or 0 when none is stored. */
    uint32_t unixMode() const { return hasAttributes() && (attributes & 0x8000u) ? attributes >> 16 : 0; }
};

/* What GetArchiveInfo reports about the whole archive with entry details. */
struct ArchiveFacts {
    bool known = false;         /* false when the reader filled no ArchiveDetails record */
    uint32_t flags = 0;         /* ArchiveDetail* bits of ReaderInterface.h */
    uint64_t archiveSize = 0;   /* from the signature to the end of the input */
    uint64_t headerOffset = 0;  /* from the signature */
    uint64_t headerSize = 0;    /* as stored */
    uint64_t packedSize = 0;
    uint32_t folderCount = 0;
    uint32_t solidFolderCount = 0;
    bool headerEncoded() const { return (flags & ArchiveDetailEncodedHeader) != 0; }
    bool headerEncrypted() const { return (flags & ArchiveDetailEncryptedHeader) != 0; }
    bool selfExtractor() const { return (flags & ArchiveDetailSelfExtractor) != 0; }
};

/* Seconds since 1970-01-01 UTC and the 100 ns remainder for a FILETIME. */
void filetimeToUnix(uint64_t filetime, int64_t *seconds, uint32_t *hundredNanoseconds);
/* "YYYY-MM-DDThh:mm:ss.fffffffZ" for a FILETIME. */
std::string filetimeToIso(uint64_t filetime);

class Archive {
public:
    /* context must outlive the Archive; plugin must stay loaded. */
    Archive(const Plugin &plugin, HostContext *context);
    ~Archive();
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;

    /* Opens the archive read from input (which must outlive the Archive).
     * passwords are the candidates in order; with none, no option list is
     * passed and the context's default password applies. flags go to
     * OpenArchive as they are (RootEntryFlag). Then calls GetArchiveInfo.
     * Returns the reader's status (StatusOk on success). */
    int32_t open(HostStream *input, const std::vector<std::string> &passwords, uint32_t flags = 0);
    /* Opens with an option list built exactly from options (type, value)
     * pairs, for tests of the list handling; value nullptr is passed as a
     * null value. */
    int32_t openWithOptions(HostStream *input, const std::vector<std::pair<int32_t, const char *>> &options,
                            uint32_t flags = 0);
    bool isOpen() const { return handle_ != nullptr; }
    /* Asks for entry details from the next open on: open() then adds
     * OpenOptionEntryDetails to the option list (which, holding no password,
     * still leaves the context's default password as the candidate). */
    void setEntryDetails(bool on) { wantDetails_ = on; }
    /* Asks for sequential extraction from the next open on: open() then adds
     * OpenOptionSequential with this whole-folder limit (folders up to it
     * are unpacked whole and kept; larger ones are decoded as entries are
     * asked for). Same effect on the password list as setEntryDetails. */
    void setSequential(uint64_t wholeFolderLimit) { sequentialValue_ = std::to_string(wholeFolderLimit); }
    /* Lets the reader decode one folder on up to threads threads from the
     * next open on (OpenOptionThreads); 0 or 1 passes no option. Same effect
     * on the password list as setEntryDetails. */
    void setThreads(unsigned threads) { threadsValue_ = threads > 1 ? std::to_string(threads) : std::string(); }
    /* Has the reader report the bytes each extraction decodes from the next
     * open on (OpenOptionProgress): observer(newly, done, total) runs on the
     * extracting thread at least every MiB decoded, with the bytes decoded
     * since its last call, and done and total of the current extraction;
     * returning false stops the extraction with StatusCancelled. An empty
     * observer passes no option. Same effect on the password list as
     * setEntryDetails. */
    using DecodeObserver = std::function<bool(uint64_t newly, uint64_t done, uint64_t total)>;
    void setProgress(DecodeObserver observer) { observer_ = std::move(observer); }
    /* Has the next open use the header that other has read (open now;
     * OpenOptionShareDatabase) instead of reading it again: for a second
     * handle on the same archive, on its own input stream. other must stay
     * open until that open returns, and its context valid until this
     * Archive is closed too; nullptr (or other not open) reads the header
     * as usual. Same effect on the password list as setEntryDetails. */
    void setShareWith(const Archive *other) { shareWith_ = other; }
    ArchiveHandle *handle() const { return handle_; }

    /* The entry count recorded after open (GetArchiveInfo). */
    int32_t entryCount() const { return entryCount_; }
    /* Calls GetArchiveInfo again; returns its status. */
    int32_t refreshInfo();
    /* The archive-wide facts read with the entry count (entry details only). */
    const ArchiveFacts &facts() const { return facts_; }

    /* Describes one entry. Returns the reader's status. */
    int32_t entry(int32_t index, EntryDetails *out);
    /* Describes every entry in order; stops at the first failure. */
    int32_t entries(std::vector<EntryDetails> *out);

    /* Writes the bytes of entry index to sink. Returns the reader's status. */
    int32_t extract(int32_t index, HostStream *sink);

    void close();

private:
    int32_t finishOpen(int32_t status);
    const Plugin &plugin_;
    HostContext *context_;
    ArchiveHandle *handle_ = nullptr;
    int32_t entryCount_ = 0;
    ArchiveFacts facts_;
    bool wantDetails_ = false;
    std::string sequentialValue_;  // empty: no sequential extraction
    std::string threadsValue_;     // empty: no decode threads
    DecodeObserver observer_;      // empty: no progress option
    const Archive *shareWith_ = nullptr;  // whose header the next open uses
    ReaderProgress progress_{};
    uint64_t progressDone_ = 0;    // done at the observer's last call in this extraction
    static int32_t onProgress(void *user, uint64_t done, uint64_t total);
    bool detailsPassed_ = false;
    OutputBlocks output_;
};

}  // namespace veskhost

#endif
