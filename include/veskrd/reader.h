/*
 * reader.h -- libveskrd-reader: reading 7z archives from C, C++ or any FFI.
 *
 * libveskrd-reader is the library vesk7z is built on.  It loads the veskrd
 * plug-in (libveskrd.so) and does the work a host of the plug-in would
 * otherwise write itself: opening an archive by path (split volumes from
 * the first one, self-extracting executables), by file descriptor (pipes
 * and standard input included) or through a caller's read/seek functions;
 * password candidates and a password callback; a memory budget; decoding
 * threads; listing with every detail; extraction to a descriptor, a buffer,
 * a callback or a pull reader; and safe extraction into a directory.
 *
 * Prefix.  Every name here starts with vskr_ (functions and types) or
 * VSKR_ (constants): short to type and to bind from an FFI, made from the
 * project's name, and clear of the C libraries a program is likely to link
 * beside it (vr_/VR_ is OpenVR's C API, for one).
 *
 * Errors.  Every function that can fail returns an int: VSKR_OK (0) or one
 * of the vskr_error codes below.  vskr_strerror(code) gives a fixed sentence
 * for a code; vskr_last_message(archive) gives the sentence of the last
 * failure on that archive, with what the library knows besides the code
 * (the file name, the errno text, the memory limit, ...).  A failed open
 * has no archive yet: vskr_last_message(NULL) then gives the message of the
 * calling thread's last failed open.  Each function below lists the codes
 * it returns; VSKR_ERR_ARGUMENT is returned by every function for a NULL
 * pointer where one is required and for struct_size fields that are too
 * small, and is not repeated in every list.
 *
 * Ownership.  Handles (vskr_options, vskr_archive, vskr_reader) are made by
 * their vskr_*_new / vskr_open_* / vskr_entry_open function and freed by
 * the matching free or close function, which accept NULL.  Strings the
 * library returns are owned by it: those of an archive (entry names,
 * methods, link targets, messages) stay valid until vskr_close, unless the
 * function says otherwise.  Strings and buffers the caller passes are
 * copied where they are kept (passwords, paths) and never freed by the
 * library.  Passwords are wiped from the library's memory when the options
 * or the archive holding them are freed.
 *
 * Memory.  The plug-in's memory, the library's entry list and the buffers
 * of readers all count against the archive's memory budget
 * (vskr_options_set_memory_limit); a request beyond it fails with
 * VSKR_ERR_NOMEM and a message that names the limit.
 *
 * Threads.  The library keeps no global state besides the thread-local
 * message of a failed open and the plug-in, which is loaded once per path
 * and shared.  One archive (with its readers) is used by one thread at a
 * time: calls on the same archive, or on readers of the same archive, must
 * not overlap.  Different archives may be used on different threads at
 * once.  Callbacks run on the thread that made the call they come from
 * (the one exception: a caller's stream read by a vskr_reader's thread).
 * Internally the library may decode on several threads (see
 * vskr_options_set_threads); it joins them before the call returns, except
 * for an open vskr_reader, whose one decoding thread lives until
 * vskr_entry_close.
 *
 * Finding the plug-in.  In this order: the path given with
 * vskr_options_set_plugin; the environment variable VESKRD_PLUGIN; the
 * directory of the running executable (a build tree, where the tool and the
 * plug-in lie side by side); then, relative to libveskrd-reader itself, the
 * installation's plug-in directory (LIBDIR/veskrd/libveskrd.so, beside
 * LIBDIR/libveskrd-reader.so) and its own directory (a build tree); then
 * relative to the executable (../LIBDIR/veskrd/libveskrd.so).  The first
 * that exists is loaded.  A plug-in that cannot be found or does not fill a
 * valid table gives VSKR_ERR_PLUGIN.
 *
 * This header is C99 and compiles as C++.
 */
#ifndef VESKRD_READER_H
#define VESKRD_READER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VSKR_API __attribute__((visibility("default")))
#else
#define VSKR_API
#endif

/* ---- Version ---- */

/* The version this header belongs to. */
#define VSKR_VERSION_MAJOR 0
#define VSKR_VERSION_MINOR 1
#define VSKR_VERSION_PATCH 0
/* major * 10000 + minor * 100 + patch */
#define VSKR_VERSION_NUMBER (VSKR_VERSION_MAJOR * 10000 + VSKR_VERSION_MINOR * 100 + VSKR_VERSION_PATCH)

/* The version of the library actually loaded, as VSKR_VERSION_NUMBER
 * counts it, and as text ("0.1.0"; static, never freed). */
VSKR_API unsigned vskr_version(void);
VSKR_API const char *vskr_version_string(void);

/* ---- Errors ---- */

typedef enum vskr_error {
    VSKR_OK = 0,
    VSKR_ERR_ARGUMENT = 1,      /* a NULL or invalid argument, an option out of range */
    VSKR_ERR_NOMEM = 2,         /* memory refused: the memory limit, or the system */
    VSKR_ERR_PLUGIN = 3,        /* libveskrd.so cannot be found, loaded or used */
    VSKR_ERR_OPEN = 4,          /* the input cannot be opened (no such file, a directory,
                                   a FIFO given by path, a missing volume, ...) */
    VSKR_ERR_READ = 5,          /* the input cannot be read or positioned */
    VSKR_ERR_FORMAT = 6,        /* not a 7z archive, or its header is malformed */
    VSKR_ERR_DATA = 7,          /* damaged or cut-short data, or a CRC mismatch */
    VSKR_ERR_PASSWORD = 8,      /* encrypted, and no password given opens it */
    VSKR_ERR_UNSUPPORTED = 9,   /* a method (or an entry kind, for extraction) not supported */
    VSKR_ERR_WRITE = 10,        /* the output refused data (descriptor, callback, file) */
    VSKR_ERR_TEMP = 11,         /* a temporary file could not be made or written (TMPDIR) */
    VSKR_ERR_CANCELLED = 12,    /* the progress callback asked to stop */
    VSKR_ERR_BUFFER_TOO_SMALL = 13, /* the caller's buffer cannot hold the entry */
    VSKR_ERR_INDEX = 14,        /* an entry index out of range */
    VSKR_ERR_NOT_FOUND = 15,    /* no entry of that name */
    VSKR_ERR_UNSAFE = 16,       /* refused for safety: a name or link leading outside
                                   the output directory, a link in the way */
    VSKR_ERR_EXISTS = 17,       /* the output file exists and the policy keeps it */
    VSKR_ERR_BUSY = 18,         /* an open vskr_reader holds the only handle on the input */
    VSKR_ERR_SOME_FAILED = 19   /* vskr_extract_all: some entries failed (see its result) */
} vskr_error;

/* A fixed sentence for an error code, without final stop ("wrong password,
 * or the encrypted data are damaged"); "unknown error" for other numbers.
 * Static; never NULL. */
VSKR_API const char *vskr_strerror(int code);

typedef struct vskr_archive vskr_archive;

/* The message of the last failed call on archive (valid until the next call
 * on it, or its close), or with archive NULL the message of the calling
 * thread's last failed vskr_open_* (valid until the thread's next open).
 * "" when there was no failure. Never NULL. */
VSKR_API const char *vskr_last_message(const vskr_archive *archive);

/* ---- Options ---- */

/* Settings for opening an archive: made by vskr_options_new, changed with
 * the setters, passed to vskr_open_* (which copies what it needs, so the
 * options may be freed or reused right after), freed with
 * vskr_options_free. NULL options in vskr_open_* means all defaults. */
typedef struct vskr_options vskr_options;

/* A new set of options with the defaults; NULL when memory is short. */
VSKR_API vskr_options *vskr_options_new(void);
/* Wipes the passwords and frees the options; accepts NULL. */
VSKR_API void vskr_options_free(vskr_options *options);

/* Adds a password candidate (UTF-8, NUL-terminated, copied). Candidates are
 * tried in the order added, for an encrypted list of entries when the
 * archive is opened and for encrypted data when an entry is extracted.
 * Returns VSKR_OK, VSKR_ERR_NOMEM. */
VSKR_API int vskr_options_add_password(vskr_options *options, const char *password);

/* Asked for a password when the candidates are used up: when the list of
 * entries is encrypted and no candidate opens it, and when an entry's
 * encrypted data give VSKR_ERR_PASSWORD, or VSKR_ERR_DATA (which a missing
 * or wrong password can cause, where the archive stores no CRC that tells).
 * name is the archive's path ("" for a descriptor or a stream); attempt
 * counts the calls within this open or extraction, from 1. The callback
 * writes a NUL-terminated password of at most size - 1 bytes into buffer
 * (size is at least 1024) and returns 1, or returns 0 to give up; the
 * failing call then returns its error. An answer that does not open the
 * data is followed by another call, at most 16 calls per open or
 * extraction. A password that works is kept as a candidate for the rest of
 * the archive. The library wipes buffer after use. */
typedef int (*vskr_password_fn)(void *user, const char *name, unsigned attempt, char *buffer, size_t size);
/* Sets (callback non-NULL) or removes (NULL) the password callback. */
VSKR_API int vskr_options_set_password_callback(vskr_options *options, vskr_password_fn callback, void *user);

/* The most memory the archive may use (the reader's decoders and buffers,
 * the library's entry list, readers' buffers), in bytes. 0 (the default):
 * a quarter of the physical memory, at least 64 MiB, at most 2 GiB in a
 * 32-bit process. */
VSKR_API int vskr_options_set_memory_limit(vskr_options *options, uint64_t bytes);

/* The threads extraction may use, 1 to 64: the folders of vskr_extract_all
 * and vskr_test_all go to that many threads at once, and a single folder
 * whose data are cut in blocks (multi-threaded LZMA2, BZip2) is decoded on
 * that many threads. 0 (the default): as many as the process may use (its
 * CPU affinity and control-group CPU quota). 1: everything on the calling
 * thread. Returns VSKR_ERR_ARGUMENT above 64. */
VSKR_API int vskr_options_set_threads(vskr_options *options, unsigned threads);

/* How folders (the units of solid compression) are decoded. A folder of at
 * most whole_folder_limit bytes is unpacked whole and kept, so entries of
 * it come in any order without decoding it again. A larger one is decoded
 * as its entries are asked for, in bounded memory and without a temporary
 * file; an entry before the current position then decodes the folder again
 * from its start, so go through such folders in archive order.
 * VSKR_SEQUENTIAL_OFF unpacks every folder whole (in memory, or in a
 * temporary file where it does not fit). Default: 16 MiB, as vesk7z uses. */
#define VSKR_SEQUENTIAL_OFF UINT64_MAX
VSKR_API int vskr_options_set_sequential(vskr_options *options, uint64_t whole_folder_limit);

/* Called while data are decoded, at least once for every MiB and once at the
 * end: done and total are bytes decoded and to decode for the current call
 * (one extraction, or a whole vskr_extract_all / vskr_test_all, whose total
 * is counted up front; the data decoded on the way to an entry count too).
 * A non-zero return stops the call, which returns VSKR_ERR_CANCELLED; the
 * archive stays usable. Runs on the thread of the call (vskr_extract_all's
 * worker threads report through the calling thread too). callback NULL
 * removes it. */
typedef int (*vskr_progress_fn)(void *user, uint64_t done, uint64_t total);
VSKR_API int vskr_options_set_progress(vskr_options *options, vskr_progress_fn callback, void *user);

/* Uses the plug-in at path (copied) instead of searching (see "Finding the
 * plug-in"); NULL returns to the search. */
VSKR_API int vskr_options_set_plugin(vskr_options *options, const char *path);

/* ---- Opening ---- */

/* Each open function writes the new archive to *out (NULL on failure) and
 * returns VSKR_OK, or:
 *   VSKR_ERR_PLUGIN    the plug-in cannot be found or loaded
 *   VSKR_ERR_OPEN      the input cannot be opened
 *   VSKR_ERR_READ      the input cannot be read or positioned
 *   VSKR_ERR_FORMAT    not a 7z archive, or a malformed one
 *   VSKR_ERR_DATA      the archive's header data are damaged or cut short
 *   VSKR_ERR_PASSWORD  the list of entries is encrypted and no candidate
 *                      (nor the callback's answer) opens it
 *   VSKR_ERR_UNSUPPORTED  the header uses a method this reader lacks
 *   VSKR_ERR_NOMEM     the memory limit or the system refused memory
 *   VSKR_ERR_TEMP      a temporary file (standard input, a pipe, a
 *                      self-extractor) could not be made or filled
 * vskr_last_message(NULL) says more. The whole list of entries is read
 * during the open. */

/* Opens the archive at path. A split archive opens from any of its volumes
 * (name.7z.001, name.7z.002, ...: all are read, from .001 on, as one);
 * a self-extracting executable opens as the archive it carries; "-" reads
 * standard input (as vskr_open_fd(0)). A FIFO or a device named by path is
 * refused (VSKR_ERR_OPEN); pass its descriptor to read it. */
VSKR_API int vskr_open_path(vskr_archive **out, const char *path, const vskr_options *options);

/* Opens the archive read from fd, which the library duplicates (the caller
 * keeps and closes its own). A descriptor that can seek is read in place
 * from offset 0 (the caller must not change the file while the archive is
 * open). One that cannot (a pipe, a socket; a terminal is refused with
 * VSKR_ERR_OPEN) is read to its end first into an unnamed temporary file in TMPDIR (default /tmp),
 * removed at vskr_close. */
VSKR_API int vskr_open_fd(vskr_archive **out, int fd, const vskr_options *options);

/* A caller's input. read returns the number of bytes read into buffer (at
 * most size), 0 at the end, -1 on failure. seek moves to offset from the
 * start (whence 0) or the end (whence 2) and returns the new position, or
 * -1; with seek NULL the input is read once from its start to its end into
 * a temporary file, as for a pipe. close, when not NULL, is called once
 * when the archive is closed (also when the open fails). The callbacks run
 * on the thread of the call on the archive, except while a vskr_reader of
 * the archive is open: its decoding thread then reads the stream (and no
 * other call may, see vskr_entry_open). The stream must stay valid until
 * close is called. */
typedef struct vskr_stream {
    uint32_t struct_size;  /* sizeof(vskr_stream) */
    void *user;            /* passed to the callbacks */
    int64_t (*read)(void *user, void *buffer, size_t size);
    int64_t (*seek)(void *user, int64_t offset, int whence);
    void (*close)(void *user);
} vskr_stream;
/* Opens the archive read through stream (the record is copied). */
VSKR_API int vskr_open_stream(vskr_archive **out, const vskr_stream *stream, const vskr_options *options);

/* Closes the archive: frees everything, wipes the passwords, closes what
 * the library opened (duplicated descriptors, temporary files) and calls
 * the stream's close. Accepts NULL. Readers of the archive must be closed
 * first (vskr_entry_close ends their threads). */
VSKR_API void vskr_close(vskr_archive *archive);

/* ---- The archive and its entries ---- */

typedef struct vskr_archive_info {
    uint32_t struct_size;       /* set by the caller: sizeof(vskr_archive_info) */
    uint64_t entry_count;
    uint64_t physical_size;     /* bytes of the input, all volumes */
    uint32_t volumes;           /* 1, or the number of volumes */
    int self_extractor;         /* the archive sits behind an executable ... */
    uint64_t sfx_offset;        /* ... starting at this byte of the input */
    int header_encoded;         /* the header is packed */
    int header_encrypted;       /* ... and encrypted */
    uint64_t header_offset;     /* where the header starts, from the signature */
    uint64_t header_size;
    uint64_t folders;           /* folders (units of solid compression) */
    uint64_t solid_folders;     /* of those, holding several files */
    uint64_t packed_size;       /* packed bytes of all folders */
} vskr_archive_info;
/* Fills *info (as far as info->struct_size reaches). Returns VSKR_OK. */
VSKR_API int vskr_archive_get_info(const vskr_archive *archive, vskr_archive_info *info);

/* The number of entries (files, directories, links, deletion markers). */
VSKR_API size_t vskr_entry_count(const vskr_archive *archive);

typedef enum vskr_kind {
    VSKR_KIND_FILE = 0,
    VSKR_KIND_DIR = 1,
    VSKR_KIND_LINK = 2,     /* a symbolic link: its bytes are the target */
    VSKR_KIND_ANTI = 3,     /* a deletion marker of an update archive; no data */
    VSKR_KIND_SPECIAL = 4   /* a FIFO, device or socket (Unix mode); not extracted to a directory */
} vskr_kind;

typedef struct vskr_entry {
    uint32_t struct_size;   /* set by the caller: sizeof(vskr_entry) */
    size_t index;
    const char *name;       /* UTF-8 as stored ('/'-separated); an entry stored
                               without a name gets the archive's file name
                               without ".7z" (~1, ~2, ... when several) */
    int has_name;           /* 0 when that name was made up */
    int kind;               /* vskr_kind */
    uint64_t size;          /* bytes of the entry (0 for directories) */
    uint64_t packed_size;   /* packed bytes of its folder (shared by its entries) */
    int64_t folder;         /* its folder's index, -1 when it has no data */
    int has_attributes;
    uint32_t attributes;    /* Windows attributes; 0x8000 set: Unix mode in the high 16 bits */
    uint32_t mode;          /* the Unix st_mode (type and permissions), 0 when none is stored */
    int has_mtime, has_ctime, has_atime;
    int64_t mtime, ctime, atime;               /* seconds since 1970-01-01 UTC */
    uint32_t mtime_nsec, ctime_nsec, atime_nsec;
    int has_crc;
    uint32_t crc;           /* the stored CRC-32 of the bytes */
    const char *method;     /* the folder's coders, e.g. "BCJ LZMA2:24"; "" without data */
    int encrypted;          /* the folder's coders include AES */
    int solid;              /* the folder holds several files */
} vskr_entry;

/* Describes entry index (0 .. count - 1) in *entry (as far as
 * entry->struct_size reaches); its strings stay valid until vskr_close.
 * Returns VSKR_OK, VSKR_ERR_INDEX. */
VSKR_API int vskr_get_entry(const vskr_archive *archive, size_t index, vskr_entry *entry);

/* The index of the first entry named name exactly (a leading "./" and a
 * trailing '/' of either do not count). The first search indexes every
 * name, so later ones take constant time. Returns VSKR_OK,
 * VSKR_ERR_NOT_FOUND, VSKR_ERR_NOMEM. */
VSKR_API int vskr_find(const vskr_archive *archive, const char *name, size_t *index);

/* The target of link entry index (read from its data, at most 4096 bytes),
 * in *target: valid until vskr_close. Returns VSKR_OK; VSKR_ERR_ARGUMENT
 * when the entry is not a link; VSKR_ERR_UNSAFE for a target longer than
 * 4096 bytes; and the extraction errors of vskr_extract_to_buffer. */
VSKR_API int vskr_link_target(vskr_archive *archive, size_t index, const char **target);

/* ---- Extracting one entry ----
 *
 * Each call decodes entry index and checks its bytes against the stored
 * CRCs; it returns VSKR_OK, or:
 *   VSKR_ERR_INDEX        index out of range
 *   VSKR_ERR_DATA         damaged data or a CRC mismatch
 *   VSKR_ERR_PASSWORD     encrypted data that no password opens
 *   VSKR_ERR_UNSUPPORTED  a method this reader does not decode
 *   VSKR_ERR_NOMEM        memory refused (the limit names itself in the message)
 *   VSKR_ERR_READ         the input failed
 *   VSKR_ERR_TEMP         a temporary file could not be made or written
 *   VSKR_ERR_WRITE        the output refused data
 *   VSKR_ERR_CANCELLED    the progress callback asked to stop
 *   VSKR_ERR_BUSY         an open reader holds the only handle (caller's stream)
 * A directory or a deletion marker gives no bytes and VSKR_OK; a link gives
 * its target. Where a folder is decoded as its entries are asked for (see
 * vskr_options_set_sequential), a CRC mismatch is known only after the
 * bytes went out: the call then returns VSKR_ERR_DATA and the output holds
 * bytes that must not be used. */

/* Writes the bytes to fd at its current position (not closed). */
VSKR_API int vskr_extract_to_fd(vskr_archive *archive, size_t index, int fd);

/* Writes the bytes into buffer (size bytes) and sets *written to their
 * count. When the entry is larger than size, nothing is decoded: the call
 * returns VSKR_ERR_BUFFER_TOO_SMALL with the size needed in *written. */
VSKR_API int vskr_extract_to_buffer(vskr_archive *archive, size_t index, void *buffer, size_t size,
                                    size_t *written);

/* Passes the bytes to callback in pieces (of at most 1 MiB). A non-zero
 * return stops the extraction with VSKR_ERR_WRITE. */
typedef int (*vskr_write_fn)(void *user, const void *data, size_t size);
VSKR_API int vskr_extract_to_callback(vskr_archive *archive, size_t index, vskr_write_fn callback, void *user);

/* Decodes and checks the entry, keeping nothing. */
VSKR_API int vskr_test(vskr_archive *archive, size_t index);

/* ---- Reading one entry as a stream ----
 *
 * A reader hands out an entry's bytes as the caller asks for them, in
 * bounded memory (a buffer of 1 MiB beside the decoders), from a decoding
 * thread of its own. While it is open, other calls on the archive may run
 * (listing always; extraction and further readers on a second handle of
 * the reader, opened from the same input, which a caller's stream cannot
 * give: VSKR_ERR_BUSY then). */
typedef struct vskr_reader vskr_reader;

/* Opens a reader on entry index. Returns VSKR_OK, VSKR_ERR_INDEX,
 * VSKR_ERR_BUSY, VSKR_ERR_NOMEM, VSKR_ERR_READ (a second handle could not
 * be opened). Decoding errors come from vskr_entry_read. */
VSKR_API int vskr_entry_open(vskr_archive *archive, size_t index, vskr_reader **out);

/* Copies up to size bytes of the entry into buffer and sets *got to their
 * count, waiting until at least one byte is decoded; *got 0 with VSKR_OK
 * means the end, where every stored CRC has been checked. Returns VSKR_OK
 * or an extraction error (after which every call returns it again). Bytes
 * handed out before a CRC mismatch is found must not be used. */
VSKR_API int vskr_entry_read(vskr_reader *reader, void *buffer, size_t size, size_t *got);

/* Stops the decoding (when not at the end) and frees the reader. Accepts NULL. */
VSKR_API void vskr_entry_close(vskr_reader *reader);

/* ---- Extracting into a directory ---- */

/* What to do with an output file that exists already. */
typedef enum vskr_existing {
    VSKR_EXISTING_FAIL = 0,    /* keep it; the entry fails with VSKR_ERR_EXISTS (default) */
    VSKR_EXISTING_SKIP = 1,    /* keep it; the entry counts as skipped */
    VSKR_EXISTING_REPLACE = 2  /* replace it (a directory in the way still fails) */
} vskr_existing;

typedef struct vskr_extract_options {
    uint32_t struct_size;   /* sizeof(vskr_extract_options) */
    int existing;           /* vskr_existing */
    int flat;               /* 1: every file straight into the directory, without its
                               directories (directories are skipped; the second file
                               of a name fails unless existing is REPLACE) */
    /* Called once per selected entry after it is done (NULL: not called):
     * error VSKR_OK, or why it failed, with a sentence; skipped entries
     * (deletion markers, existing files under SKIP) come with VSKR_OK and
     * skipped 1. */
    void (*on_entry)(void *user, size_t index, int error, const char *message, int skipped);
    void *user;
} vskr_extract_options;

typedef struct vskr_extract_result {
    uint32_t struct_size;   /* sizeof(vskr_extract_result) */
    uint64_t files;         /* files written (links included) */
    uint64_t links;         /* of those, symbolic links */
    uint64_t directories;
    uint64_t skipped;
    uint64_t failed;
    int first_error;        /* the error of the first entry that failed, or VSKR_OK */
} vskr_extract_result;

/* Extracts the entries indexes[0 .. count - 1] (indexes NULL: every entry)
 * below dir, which is made (with its parents) when missing, with the rules
 * vesk7z keeps:
 *   - nothing is written outside dir: a name is walked one directory at a
 *     time from dir without following symbolic links (one in the way, made
 *     by the archive or found in dir, stops the entry); a leading '/', a
 *     drive letter or a UNC prefix is removed; a name with ".." is refused;
 *     '\' separates names from Windows writers;
 *   - a symbolic link is made only when its target stays inside dir
 *     (relative, with ".." only in front and no deeper than the link);
 *   - FIFOs, devices and sockets are not made;
 *   - each file is written under a temporary name (or none) and gets its
 *     name only when its bytes are complete and checked; an existing file
 *     is replaced only under VSKR_EXISTING_REPLACE;
 *   - permissions are the stored ones without set-user-ID, set-group-ID and
 *     sticky bits, masked by the umask; times are the stored modification
 *     times; directories made only for entries that failed are removed.
 * options NULL: the defaults (VSKR_EXISTING_FAIL, not flat); result may be
 * NULL. Entries of different folders go to several threads (see
 * vskr_options_set_threads) where the outcome cannot differ from one
 * thread's; on_entry and progress still run on the calling thread, in
 * entry order.
 * Returns VSKR_OK when every entry was written or skipped;
 * VSKR_ERR_SOME_FAILED when some failed (result says how many and the first
 * error; the message is the first failure's); VSKR_ERR_OPEN when dir cannot
 * be opened or made; VSKR_ERR_INDEX for an index out of range (nothing is
 * extracted); VSKR_ERR_CANCELLED when the progress callback stopped it (the
 * entries done so far stay); VSKR_ERR_NOMEM. */
VSKR_API int vskr_extract_all(vskr_archive *archive, const char *dir, const size_t *indexes, size_t count,
                              const vskr_extract_options *options, vskr_extract_result *result);

/* Tests the entries indexes[0 .. count - 1] (NULL: all) as vskr_test does,
 * on several threads as vskr_extract_all, and counts them in *result
 * (files, directories, failed, first_error; may be NULL). Returns VSKR_OK,
 * VSKR_ERR_SOME_FAILED, VSKR_ERR_INDEX, VSKR_ERR_CANCELLED, VSKR_ERR_NOMEM.
 * on_entry of options (may be NULL) is called as for vskr_extract_all;
 * its other fields are not used. */
VSKR_API int vskr_test_all(vskr_archive *archive, const size_t *indexes, size_t count,
                           const vskr_extract_options *options, vskr_extract_result *result);

#ifdef __cplusplus
}
#endif

#endif
