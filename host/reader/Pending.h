/*
 * Pending.h -- the temporary file each extracting thread is writing, kept
 * where a signal handler can find it.
 *
 * An extraction writes each file under a temporary name (where the file
 * system has no unnamed files) until it is complete.  The name and its
 * directory's descriptor are recorded per thread slot, so that a program
 * ending on a signal can remove them: removePendingTemporaries() uses only
 * async-signal-safe calls.
 */
#ifndef VESKREADER_PENDING_H
#define VESKREADER_PENDING_H

namespace veskreader {

/* The most extraction threads at once (slots 1..kMaxThreads; 0 is the
 * calling thread). */
constexpr unsigned kMaxThreads = 64;

/* Makes the calling thread use slot (0..kMaxThreads). */
void useTemporarySlot(unsigned slot);
/* Records the temporary file the calling thread writes; name "" or nullptr clears it. */
void setPendingTemporary(int directoryFd, const char *name);
/* Removes every recorded temporary file; async-signal-safe. */
void removePendingTemporaries();

}  // namespace veskreader

#endif
