/*
 * ReaderInterface.h -- the one header a host includes to use veskrd.
 *
 * veskrd is a read-only 7z container reader loaded as a shared library.  The
 * library exports exactly one function, veskGetContainerReaderInterfaceEx,
 * which fills a table of six operations.  Everything else passes through
 * records declared here:
 *
 *   HostContext   the host's services: allocator, temporary streams,
 *                 last-error slot, default password, document path.
 *   HostStream    a stream record with function slots (archive input, entry
 *                 sink, temporary streams).  Every slot takes the record itself
 *                 as its first argument; a host embeds HostStream at the start
 *                 of its own stream object and keeps its state behind it.
 *   OpenOptionList / OpenOption   password candidates for OpenArchive.
 *   ArchiveInfo, EntryInfo, EntryInfoRequest, OutputAllocator
 *                 records the plug-in writes archive and entry details into.
 *
 * Layout.  The records have fixed byte offsets on a 32-bit target (4-byte
 * pointers); a 32-bit build checks every one with static_assert below.  On a
 * 64-bit target the same declarations, laid out naturally, are the interface:
 * the host's own words inside a table of slots are arrays of pointer-sized
 * words (so each slot keeps its word index), and gaps around strings and
 * integers are byte arrays (so their 32-bit offsets stay exact).
 *
 * Memory.  The plug-in takes every block from HostContext.allocator and
 * returns it through the same allocator.  allocate(0) must return a non-null
 * pointer; a request of 0x80000000 bytes or more must be refused (the
 * plug-in forms oversized requests as exactly 0x80000000); release(NULL)
 * must be accepted.  Entry names and child lists are allocated through the
 * EntryInfoRequest's OutputAllocator and belong to the host.
 *
 * Threads.  The plug-in starts no threads and takes no locks.  Calls on one
 * handle must not overlap; different handles may be used from different
 * threads at the same time.
 *
 * Calling order.  veskGetContainerReaderInterfaceEx, OpenArchive, then
 * GetArchiveInfo (before any ExtractEntry: extraction checks indexes against
 * the count it recorded), GetEntryInfo and ExtractEntry in any order, and
 * finally CloseArchive.
 *
 * This header compiles as C and as C++.
 */
#ifndef VESKRD_READER_INTERFACE_H
#define VESKRD_READER_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status numbers returned to the host (also stored in lastError) ---- */

enum {
    StatusOk = 0,               /* success */
    StatusOutOfMemory = 2,      /* an allocation was refused */
    StatusDataError = 4,        /* data damaged, short, or failing a CRC */
    StatusArchiveError = 6,     /* malformed header or malformed request */
    StatusPasswordError = 8,    /* encrypted data the password does not open */
    StatusStreamError = 12,     /* the archive input cannot be opened or positioned */
    StatusWriteError = 14,      /* the entry sink refused data */
    StatusTempStreamError = 15, /* a temporary stream could not be made, opened or written */
    StatusBadIndex = 34,        /* entry index out of range, or a missing argument */
    StatusUnsupported = 43,     /* a coder or coder arrangement this reader does not support */
    StatusCancelled = 50        /* the host's progress callback asked to stop (OpenOptionProgress) */
};

/* Bit of OpenArchive's flags: present all entries under one synthetic
 * directory entry "root/" at index 0. No other bit has a meaning. */
#define RootEntryFlag 0x40000u

/* Option type of a password candidate in an OpenOptionList. */
#define OpenOptionPassword 2

/* Option type that turns on entry details (value: the string "1", the
 * version of the EntryDetails record the host was written for; other values
 * leave the option off). Only with this option does GetEntryInfo read
 * EntryInfoRequest.details; without it nothing beyond the first two words of
 * the request is read, and the header records that only details use are not
 * read either. The option does not take the place of a password: a list
 * that holds nothing else leaves context->password as the one candidate. */
#define OpenOptionEntryDetails 0x76640001

/* Option type that turns on sequential extraction (value: a decimal number
 * of bytes, the whole-folder limit; anything else leaves the option off).
 * ExtractEntry then decodes a folder larger than the limit only up to the
 * end of the entry asked for, writing the entry to the sink in pieces as
 * they are produced, and keeps the folder's decoder so that a following
 * entry of the same folder continues where it stopped; an entry before the
 * current position decodes the folder again from its start. Memory stays at
 * the decoders' windows and fixed buffers, no temporary stream is made, and
 * packed data is read in pieces. The entry's CRC (and, at the folder's end,
 * the folder's) can only be checked after its bytes went to the sink: a
 * mismatch still gives its status, but the sink has received the bytes, so
 * a host should write to a temporary name and keep the result only on
 * StatusOk. Folders of at most the limit are unpacked whole and kept, as
 * without the option ("0" streams every folder). */
#define OpenOptionSequential 0x76640002

/* Option type that lets ExtractEntry decode on several threads (value: a
 * decimal thread count from 2 to 64; anything else leaves the option off).
 * An LZMA2 stream that consists of several blocks each starting with a
 * dictionary reset (as multi-threaded encoders write them), and a BZip2
 * stream of several blocks, then have their blocks decoded at once, each
 * into a buffer of its own, whatever the folder's size: for a folder
 * unpacked whole, one decoded under sequential extraction and one sent to
 * a temporary stream alike, where the coder reads a packed stream directly.
 * An LZMA2 folder unpacked whole in memory whose coder is alone or below
 * in-place filters only (branch converters, Delta) has its blocks decoded
 * straight into the folder's buffer. A folder of one file decoded under
 * sequential extraction whose LZMA stream, or LZMA2 stream without such
 * blocks, unpacks to a few MiB or more is decoded ahead by one thread while
 * the calling thread hands the pieces before to the sink (its packed
 * stream, up to 64 MiB, is read whole first). The blocks in flight are bounded by
 * the thread count and by what the allocator grants: when it refuses even
 * the first block's buffers, the stream is decoded on the calling thread.
 * Threads are made with pthread_create only under this option, within one
 * ExtractEntry call, and are joined before it returns (a stream that goes
 * on in the next call starts them again); the host's allocator and streams
 * are still called only from the thread that called ExtractEntry, and every
 * block the threads use is taken before they use it and released after they
 * are joined. Bytes and statuses are those of a decode on one thread; only
 * the memory differs (each working thread has its own decoder state and
 * block buffers). */
#define OpenOptionThreads 0x76640003

/* Option type that reports the progress of ExtractEntry and lets the host
 * stop it (value: a pointer to a ReaderProgress record, passed as the
 * option's const char *; a NULL value, a NULL callback or a recordSize
 * smaller than the record leaves the option off). OpenArchive copies
 * callback and user; the record itself is not read afterwards. Like
 * OpenOptionEntryDetails, the option does not take the place of a password.
 *
 * During ExtractEntry the plug-in calls callback(user, done, total) on the
 * thread that called ExtractEntry: done counts the bytes decoded for this
 * request so far, total the bytes the request decodes in all (the whole
 * folder when a folder is unpacked into memory or a temporary stream; in
 * sequential extraction the bytes from where the folder's decoder stands, or
 * from the folder's start, to the end of the entry, so the data in front of
 * an entry counts). It is called at least once for every 1 MiB decoded and
 * once when done reaches total; an entry served from a folder already
 * unpacked decodes nothing and gets no call. Under OpenOptionThreads a
 * folder decoded on several threads is reported when its blocks are done.
 * A non-zero return stops the request: ExtractEntry returns StatusCancelled
 * (nothing of the folder is kept; in sequential extraction the sink has
 * received the entry's bytes decoded so far and is closed), and the handle
 * stays usable. Without the option nothing is called. */
#define OpenOptionProgress 0x76640004

/* Option type that opens a second handle on an archive that is already open
 * without reading its header again (value: the open ArchiveHandle *, passed
 * as the option's const char *; NULL leaves the option off). The new handle
 * uses the named handle's parsed header, which no call changes after
 * OpenArchive, and keeps everything else of its own: its input stream
 * (which must read the same archive), flags, password candidates, decoded
 * folders, sequential stream, threads and progress. The header stays until
 * the last handle that uses it is closed, in any order; its memory stays
 * with the allocator of the handle that read it, which releases it from the
 * thread that closes the last of them, so that context (and its allocator)
 * must stay valid, and its allocator callable from that thread, until then.
 * The named handle may be in use on another thread during this OpenArchive
 * call (the header is only read), but must not be closed before the call
 * returns; handles that share a header may be used on different threads at
 * once, as any two handles. The input is checked against the header: the
 * same size, and a start header that places the header where the named
 * handle found it. OpenOptionEntryDetails must be given to both or to
 * neither. Failures, besides those of any open of the input:
 *   StatusArchiveError  the input is not the archive the named handle read
 *                       (another size, no signature, another header place),
 *                       or only one of the two handles asks for entry details
 *   StatusStreamError   the input cannot be read or positioned
 * Like OpenOptionEntryDetails, the option does not take the place of a
 * password. */
#define OpenOptionShareDatabase 0x76640005

typedef int32_t (*ReaderProgressFn)(void *user, uint64_t done, uint64_t total);

typedef struct ReaderProgress {
    uint32_t recordSize;       /* sizeof(ReaderProgress), set by the host */
    uint32_t reserved;         /* 0 */
    ReaderProgressFn callback; /* non-zero return: stop with StatusCancelled */
    void *user;                /* passed back to callback */
} ReaderProgress;

/* ---- Streams ---- */

typedef struct HostStream HostStream;

/* Nonzero when the stream is ready for use. */
typedef int32_t (*HostStreamOpenFn)(HostStream *stream);
/* Number of bytes delivered: the full count unless the stream ends; 0 or
 * less when nothing could be read. */
typedef int32_t (*HostStreamReadFn)(HostStream *stream, void *buffer, int32_t count);
/* Nonzero when the bytes were taken (also for a count of 0), 0 on failure. */
typedef int32_t (*HostStreamWriteFn)(HostStream *stream, const void *buffer, int32_t count);
/* Nonzero on success. origin 0 counts from the start, 2 from the end. */
typedef int32_t (*HostStreamSeekFn)(HostStream *stream, int64_t offset, int32_t origin);
/* Current position. */
typedef int64_t (*HostStreamTellFn)(HostStream *stream);
/* Ends the use of the stream; the result is not used. */
typedef int32_t (*HostStreamCloseFn)(HostStream *stream);
/* Frees a stream made by createTempStream. */
typedef void (*HostStreamDestroyFn)(HostStream *stream);

struct HostStream {
    void *hostWords[11];         /* 0: the host's own */
    HostStreamOpenFn open;       /* 44 */
    HostStreamReadFn read;       /* 48 */
    HostStreamWriteFn write;     /* 52 */
    HostStreamSeekFn seek;       /* 56 */
    HostStreamTellFn tell;       /* 60 */
    HostStreamCloseFn close;     /* 64 */
    void *hostWord17;            /* 68: the host's own */
    HostStreamDestroyFn destroy; /* 72 */
};

/* ---- Host context ---- */

typedef struct HostContext HostContext;
typedef struct HostAllocator HostAllocator;

/* Returns a block of byteCount bytes, or NULL when refused. */
typedef void *(*HostAllocateFn)(HostAllocator *allocator, uint32_t byteCount);
/* Takes back a block from allocate; must accept NULL. */
typedef void (*HostReleaseFn)(HostAllocator *allocator, void *block);
/* Returns a fresh, empty temporary stream, or NULL. mode is "a+b" or "a+";
 * zero is always 0. The plug-in calls open before any other slot. Temporary
 * streams can grow past 2 GiB and 4 GiB (the unpacked size of one folder):
 * a 32-bit host must build its streams with 64-bit file offsets
 * (_FILE_OFFSET_BITS=64) so that seek and tell work beyond 2 GiB. */
typedef HostStream *(*HostCreateTempStreamFn)(HostContext *context, int32_t zero, const char *mode);

struct HostAllocator {
    void *hostWord;          /* 160: the host's own */
    HostAllocateFn allocate; /* 164 */
    HostReleaseFn release;   /* 168 */
};

#define HostDocumentPathSize 260
#define HostPasswordSize 256

struct HostContext {
    void *hostWords0[27];                   /* 0: the host's own */
    HostCreateTempStreamFn createTempStream; /* 108 */
    void *hostWords1[12];                   /* 112: the host's own */
    HostAllocator allocator;                /* 160 */
    void *hostWords2[106];                  /* 172: the host's own */
    char documentPath[HostDocumentPathSize]; /* 596: NUL-terminated */
    char gap0[8820 - 596 - HostDocumentPathSize];
    int32_t lastError;                      /* 8820: written on failures, never cleared */
    char gap1[9084 - 8824];
    char password[HostPasswordSize];        /* 9084: NUL-terminated default password */
};

/* ---- Open options ---- */

typedef struct OpenOption {
    int32_t type;      /* 0: OpenOptionPassword (2) for a password */
    const char *value; /* 4: NUL-terminated 8-bit string */
} OpenOption;

typedef struct OpenOptionList {
    int32_t count;         /* 0 */
    OpenOption **options;  /* 4: count pointers; null entries are ignored */
} OpenOptionList;

/* ---- Records the plug-in fills ---- */

typedef struct ArchiveInfo {
    char hostBytes[12];  /* 0: the host's own */
    int32_t entryCount;  /* 12 */
} ArchiveInfo;

#define EntryKindDirectory 3

typedef struct EntryInfo {
    char hostBytes0[12];
    char *entryName;           /* 12: UTF-8, from the request's OutputAllocator */
    int32_t entryKind;         /* 16: 3 for a directory; not written for a file */
    uint32_t entrySize;        /* 20: low 32 bits of a file's size */
    int32_t rootWord;          /* 24: set to 0 for the root entry */
    char hostBytes1[8];
    uint32_t modifiedTimeLow;  /* 36: Windows FILETIME, low half */
    uint32_t modifiedTimeHigh; /* 40: high half */
    int32_t parentIndex;       /* 44: -1 without parent, 0 under the root entry */
    int32_t childCount;        /* 48: root entry only */
    int32_t *childIndexes;     /* 52: root entry only, from the OutputAllocator */
} EntryInfo;

typedef struct OutputAllocator OutputAllocator;
/* Returns a block that belongs to the host from then on, or NULL. */
typedef void *(*OutputAllocateFn)(OutputAllocator *allocator, uint32_t byteCount);

struct OutputAllocator {
    void *hostWord;            /* 0: the host's own */
    OutputAllocateFn allocate; /* 4 */
};

/* Bits of EntryDetails.flags: which of the optional fields hold a value. */
#define EntryDetailSolid 0x01u          /* the entry's folder holds several files */
#define EntryDetailAttributes 0x02u     /* attributes are stored */
#define EntryDetailCrc 0x04u            /* crc is stored */
#define EntryDetailEncrypted 0x08u      /* the folder's coders include 7zAES */
#define EntryDetailAnti 0x10u           /* an anti-item: marks a deletion, has no content */
#define EntryDetailModifiedTime 0x20u   /* modifiedTime is stored */
#define EntryDetailCreationTime 0x40u   /* creationTime is stored */
#define EntryDetailAccessTime 0x80u     /* accessTime is stored */

#define EntryDetailNoFolder 0xFFFFFFFFu

/* What GetEntryInfo adds for a host that passed OpenOptionEntryDetails and
 * set EntryInfoRequest.details. The host sets recordSize to the number of
 * bytes it declared (sizeof(EntryDetails) from its copy of this header); the
 * plug-in writes only the fields that lie entirely within that size, so a
 * host built against an older, shorter record keeps working, and sets no
 * flag for a field it did not write. The layout is the same in 32-bit and
 * 64-bit builds. For the synthetic root entry every written field is 0 (no
 * folder, no method).
 *
 * method names the folder's coders in decode order from the packed side,
 * one space between them: "7zAES LZMA:16" is decrypted, then unpacked;
 * "LZMA:24 BCJ" is unpacked, then converted; a coder of several inputs has
 * the coders feeding them named from its last input to its first, so a BCJ2
 * folder reads "LZMA:20 LZMA:20 LZMA:24 BCJ2" (jumps, calls, main stream).
 * LZMA and LZMA2 show their dictionary as the power of two ("LZMA2:24" is 16
 * MiB) or, when it is none, in MiB, KiB or bytes with the suffix m, k or b
 * ("LZMA2:3m"); PPMd shows order and memory ("PPMd:o6:16m"), Delta its
 * distance ("Delta:4"); the other known methods are Copy, BCJ, BCJ2, PPC,
 * IA64, ARM, ARMT, SPARC, ARM64, RISCV, Deflate, Deflate64, BZip2 and 7zAES;
 * unknown methods appear as their id in upper-case hex ("04F71101"). The
 * text is allocated through the OutputAllocator (StatusOutOfMemory when it
 * refuses) and belongs to the host. */
typedef struct EntryDetails {
    uint32_t recordSize;     /* 0: set by the host */
    uint32_t flags;          /* 4: EntryDetail* bits */
    uint64_t size;           /* 8: the file's full size (0 for directories) */
    uint64_t packedSize;     /* 16: packed size of the entry's folder, 0 without one */
    uint32_t folderIndex;    /* 24: EntryDetailNoFolder when the entry has no data */
    uint32_t attributes;     /* 28: Windows attributes; with 0x8000 set the high 16 bits are a Unix mode */
    uint32_t crc;            /* 32: CRC-32 of the entry's bytes */
    uint32_t reserved;       /* 36: written as 0 */
    uint64_t modifiedTime;   /* 40: Windows FILETIME */
    uint64_t creationTime;   /* 48: Windows FILETIME */
    uint64_t accessTime;     /* 56: Windows FILETIME */
    char *method;            /* 64: the folder's coders as text, e.g. "BCJ LZMA2:24", from the
                                 OutputAllocator; NULL without a folder */
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t methodPad;      /* 68: keeps the record 72 bytes on 32-bit targets */
#endif
} EntryDetails;

/* Bits of ArchiveDetails.flags. */
#define ArchiveDetailEncodedHeader 0x01u   /* the header is packed (kEncodedHeader) */
#define ArchiveDetailEncryptedHeader 0x02u /* ... and encrypted with 7zAES on the way */
#define ArchiveDetailSelfExtractor 0x04u   /* the archive was found behind a Windows executable */

/* What GetArchiveInfo adds for a host that passed OpenOptionEntryDetails and
 * points its third argument at this record, with recordSize set to the
 * bytes it declared; the plug-in writes only the fields that lie entirely
 * within that size. Offsets and sizes count from the archive's signature,
 * which for a self-extractor lies archiveSize bytes before the end of the
 * input. Same layout in 32-bit and 64-bit builds. */
typedef struct ArchiveDetails {
    uint32_t recordSize;       /* 0: set by the host */
    uint32_t flags;            /* 4: ArchiveDetail* bits */
    uint64_t archiveSize;      /* 8: bytes from the signature to the end of the input */
    uint64_t headerOffset;     /* 16: where the header starts */
    uint64_t headerSize;       /* 24: its stored size (packed, when encoded) */
    uint64_t packedSize;       /* 32: all packed streams of the entries' data */
    uint32_t folderCount;      /* 40: folders (blocks of packed data) */
    uint32_t solidFolderCount; /* 44: folders holding more than one file */
} ArchiveDetails;

typedef struct EntryInfoRequest {
    void *hostWord;                   /* 0: the host's own */
    OutputAllocator *outputAllocator; /* 4 */
    EntryDetails *details;            /* 8: read only under OpenOptionEntryDetails; may be NULL */
} EntryInfoRequest;

/* ---- The operation table ---- */

typedef struct ArchiveHandle ArchiveHandle;

/* OpenArchive -- opens the archive read from input.
 *
 * input     the archive stream; the plug-in calls open on it, reads and seeks
 *           it, and never closes it. It must stay valid until CloseArchive.
 * context   the host's services; must stay valid until CloseArchive.
 * flags     0, or RootEntryFlag to present every entry under one synthetic
 *           "root/" directory at index 0.
 * reserved  not used; pass NULL.
 * options   NULL, or the password candidates (OpenOptionPassword) and the
 *           reader's settings (OpenOptionEntryDetails, OpenOptionSequential,
 *           OpenOptionThreads, OpenOptionProgress, OpenOptionShareDatabase).
 *           When options is NULL,
 *           its count is 0, or it holds nothing but those settings and NULL
 *           slots, context->password (if not empty) is the one candidate; a
 *           list
 *           with anything else (a password option, or an option of another
 *           type) gives exactly its password options, possibly none.
 *           Candidates are tried in order, here for an encrypted header and
 *           again at extraction for encrypted data. An encrypted header that
 *           a candidate does not open gives StatusPasswordError and the next
 *           candidate is tried, whether the header's folder stores a CRC
 *           (which then fails) or not (the decrypted bytes then do not
 *           parse as a header).
 * status    receives the status of a failure; should not be NULL (with
 *           NULL a failure is reported through lastError alone).
 *
 * Returns the handle, or NULL. On success *status and context->lastError
 * are left as they were: the handle is the one sign of success, so a host
 * that reads *status after a success must have set it before the call.
 * On failure it returns NULL with *status (and context->lastError) set to:
 *   StatusOutOfMemory      an allocation was refused
 *   StatusDataError        the archive's data are damaged or cut short
 *   StatusArchiveError     the input is not a 7z archive, or its header is
 *                          malformed or describes impossible structures;
 *                          also when context is NULL (then only *status is
 *                          written)
 *   StatusPasswordError    the header is encrypted and no candidate opens it
 *   StatusStreamError      the input is NULL or cannot be opened or
 *                          positioned
 *   StatusTempStreamError  a temporary stream needed for an archive behind a
 *                          self-extracting executable could not be made
 * A 7z archive appended to a Windows self-extracting executable (PE32 or
 * PE32+) is found and opened as well.
 *
 * Stream position.  The plug-in never relies on where the host left the
 * input: after open it seeks to 0 before its first read (the signature, the
 * "MZ" probe of a self-extractor, the self-extractor scan), and it seeks
 * before every later read too. A host may therefore pass a stream it has
 * read from itself; the input must be seekable (origin 0 and 2).
 *
 * Volumes.  A split archive (name.7z.001, name.7z.002, ...) is one archive
 * cut into pieces; joining them is the host's job: pass one input stream
 * that reads the volumes one after the other as a single stream of their
 * total size (host/lib's ConcatInputStream does this). The plug-in sees no
 * volume boundaries.
 *
 * Symbolic links.  A symbolic link is stored as a file entry whose content
 * is the link target (UTF-8, no terminator) and whose attributes carry a
 * Unix mode (bit 0x8000 set, S_IFLNK, 0120000, in the high 16 bits); it is
 * listed as a file (entryKind not 3) with the target's length as its size,
 * and ExtractEntry writes the target text. Only a host that reads
 * EntryDetails.attributes can tell it from a regular file; making the link,
 * and refusing one that points outside the output directory, is the host's
 * decision.
 *
 * How much an encoded header expands is not limited; no header, read or
 * decoded, may exceed 0x7FFFFFFF bytes (StatusArchiveError), and below that
 * the host's allocator decides (StatusOutOfMemory). A name that cannot be
 * converted to UTF-8 (a lone UTF-16 surrogate, a NUL inside it) has U+FFFD
 * for each unit that cannot; the entry is listed and extracted as any other.
 *
 * Thread safety: different handles may be used on different threads at once;
 * the calls on one handle must not overlap. */
typedef ArchiveHandle *(*OpenArchiveFn)(HostStream *input, HostContext *context, uint32_t flags,
                                        void *reserved, OpenOptionList *options, int32_t *status);

/* CloseArchive -- releases the handle and every block and temporary stream it
 * owns, wiping password bytes and derived keys first. Accepts NULL. Never
 * closes the input stream. The handle must not be used afterwards. */
typedef void (*CloseArchiveFn)(ArchiveHandle *handle);

/* GetArchiveInfo -- writes info->entryCount (counting the root entry when
 * RootEntryFlag was given) and nothing else. Call it before the first
 * ExtractEntry: extraction checks indexes against the count it records.
 * details is not used (pass NULL), unless the archive was opened with
 * OpenOptionEntryDetails: then, when not NULL, it points at an
 * ArchiveDetails record that is filled as far as its recordSize allows.
 * Returns StatusOk, or StatusArchiveError when handle or info is NULL. */
typedef int32_t (*GetArchiveInfoFn)(ArchiveHandle *handle, ArchiveInfo *info, void *details);

/* GetEntryInfo -- describes entry index (0 .. entryCount - 1) in info: its
 * name (UTF-8, allocated through request->outputAllocator and owned by the
 * host from then on), directory kind, low 32 bits of the size, modification
 * time and parent; for the root entry also its children. When the archive
 * was opened with OpenOptionEntryDetails and request->details is not NULL,
 * the EntryDetails record is filled as far as its recordSize allows.
 * Returns:
 *   StatusOk
 *   StatusBadIndex      index out of range, or handle, info or request NULL
 *   StatusOutOfMemory   the OutputAllocator refused a block (nothing the
 *                       host must free is left behind) */
typedef int32_t (*GetEntryInfoFn)(ArchiveHandle *handle, int32_t index, EntryInfo *info,
                                  EntryInfoRequest *request);

/* ReservedOperation -- does nothing with any arguments; returns StatusOk. */
typedef int32_t (*ReservedOperationFn)(void *, void *, void *, void *, void *, void *);

/* ExtractEntry -- writes the bytes of entry index to sink: open, one or more
 * writes, close (a directory or the root entry writes nothing and returns
 * StatusOk). The bytes are checked against the folder's and the file's
 * stored CRC-32 before success is reported. A folder is unpacked once and
 * kept for the following entries of the same folder; a folder too large for
 * memory goes through a temporary stream from context->createTempStream.
 * For encrypted data the password candidates are tried in turn.
 * Returns:
 *   StatusOk
 *   StatusOutOfMemory      an allocation was refused
 *   StatusDataError        data damaged or cut short, or a CRC mismatch
 *   StatusPasswordError    encrypted data that no candidate opens: a coder
 *                          behind 7zAES failed, or a CRC of a folder that
 *                          holds 7zAES did not match (the next candidate is
 *                          then tried). Where an encrypted folder stores no
 *                          CRC at all, a wrong password cannot be told from
 *                          the right one and the entry's bytes are simply
 *                          wrong. For a folder too large for memory the
 *                          file CRC is known only after its bytes went to
 *                          the sink: an attempt that fails on it has written
 *                          them, and the next attempt opens the sink again.
 *   StatusStreamError      the input could not be re-positioned between
 *                          password candidates (also stored in lastError)
 *   StatusWriteError       the sink refused a write
 *   StatusTempStreamError  a temporary stream could not be made or written
 *   StatusBadIndex         index out of range, handle NULL, or extraction
 *                          before GetArchiveInfo
 *   StatusUnsupported      the entry's folder uses a method or an
 *                          arrangement of coders this reader does not decode
 *   StatusCancelled        the OpenOptionProgress callback returned non-zero */
typedef int32_t (*ExtractEntryFn)(ArchiveHandle *handle, int32_t index, HostStream *sink,
                                  void *reserved0, void *reserved1, void *reserved2);

typedef struct ReaderInterface {
    OpenArchiveFn openArchive;             /* word 0 */
    CloseArchiveFn closeArchive;           /* word 1 */
    GetArchiveInfoFn getArchiveInfo;       /* word 2 */
    GetEntryInfoFn getEntryInfo;           /* word 3 */
    ReservedOperationFn reservedOperation; /* word 4 */
    ExtractEntryFn extractEntry;           /* word 5 */
    void *end;                             /* word 6: 0 */
} ReaderInterface;

/* The library's only export: fills the seven words of table and returns it. */
typedef ReaderInterface *(*GetContainerReaderInterfaceFn)(ReaderInterface *table);
#define VESKRD_EXPORT_NAME "veskGetContainerReaderInterfaceEx"

#if defined(VESKRD_BUILDING_PLUGIN)
__attribute__((visibility("default")))
#endif
ReaderInterface *veskGetContainerReaderInterfaceEx(ReaderInterface *table);

/* ---- Layout checks for 32-bit targets ---- */
#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
#define VESKRD_OFFSET(type, field, n) static_assert(offsetof(type, field) == (n), #type "." #field)
VESKRD_OFFSET(HostContext, createTempStream, 108);
VESKRD_OFFSET(HostContext, allocator, 160);
VESKRD_OFFSET(HostContext, allocator.allocate, 164);
VESKRD_OFFSET(HostContext, allocator.release, 168);
VESKRD_OFFSET(HostContext, documentPath, 596);
VESKRD_OFFSET(HostContext, lastError, 8820);
VESKRD_OFFSET(HostContext, password, 9084);
VESKRD_OFFSET(HostStream, open, 44);
VESKRD_OFFSET(HostStream, read, 48);
VESKRD_OFFSET(HostStream, write, 52);
VESKRD_OFFSET(HostStream, seek, 56);
VESKRD_OFFSET(HostStream, tell, 60);
VESKRD_OFFSET(HostStream, close, 64);
VESKRD_OFFSET(HostStream, destroy, 72);
VESKRD_OFFSET(OpenOptionList, count, 0);
VESKRD_OFFSET(OpenOptionList, options, 4);
VESKRD_OFFSET(OpenOption, type, 0);
VESKRD_OFFSET(OpenOption, value, 4);
VESKRD_OFFSET(ArchiveInfo, entryCount, 12);
VESKRD_OFFSET(EntryInfo, entryName, 12);
VESKRD_OFFSET(EntryInfo, entryKind, 16);
VESKRD_OFFSET(EntryInfo, entrySize, 20);
VESKRD_OFFSET(EntryInfo, rootWord, 24);
VESKRD_OFFSET(EntryInfo, modifiedTimeLow, 36);
VESKRD_OFFSET(EntryInfo, modifiedTimeHigh, 40);
VESKRD_OFFSET(EntryInfo, parentIndex, 44);
VESKRD_OFFSET(EntryInfo, childCount, 48);
VESKRD_OFFSET(EntryInfo, childIndexes, 52);
VESKRD_OFFSET(EntryInfoRequest, outputAllocator, 4);
VESKRD_OFFSET(EntryInfoRequest, details, 8);
VESKRD_OFFSET(OutputAllocator, allocate, 4);
VESKRD_OFFSET(ReaderInterface, extractEntry, 20);
VESKRD_OFFSET(ReaderInterface, end, 24);
static_assert(sizeof(ReaderInterface) == 28, "ReaderInterface is seven words");
#undef VESKRD_OFFSET
#endif

/* EntryDetails has one layout for 32-bit and 64-bit targets alike. */
#if defined(__cplusplus)
#define VESKRD_OFFSET(type, field, n) static_assert(offsetof(type, field) == (n), #type "." #field)
VESKRD_OFFSET(EntryDetails, size, 8);
VESKRD_OFFSET(EntryDetails, packedSize, 16);
VESKRD_OFFSET(EntryDetails, folderIndex, 24);
VESKRD_OFFSET(EntryDetails, modifiedTime, 40);
VESKRD_OFFSET(EntryDetails, accessTime, 56);
VESKRD_OFFSET(EntryDetails, method, 64);
static_assert(sizeof(EntryDetails) == 72, "EntryDetails is 72 bytes");
VESKRD_OFFSET(ArchiveDetails, archiveSize, 8);
VESKRD_OFFSET(ArchiveDetails, folderCount, 40);
static_assert(sizeof(ArchiveDetails) == 48, "ArchiveDetails is 48 bytes");
#undef VESKRD_OFFSET
#endif

#ifdef __cplusplus
}
#endif

#endif /* VESKRD_READER_INTERFACE_H */
