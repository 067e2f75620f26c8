// Pending.cpp -- per-thread records of the temporary file being written.
#include "Pending.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace veskreader {
namespace {

// Each thread records its current temporary file in the slot chosen with useTemporarySlot, or in
// slot 0 without a choice. removePendingTemporaries goes through all slots and unlinks what is
// recorded there.
char g_pendingName[kMaxThreads + 1][256];
volatile sig_atomic_t g_pendingFdPlus1[kMaxThreads + 1] = {};  // the directory's descriptor + 1; 0: none
thread_local unsigned t_slot = 0;

}  // namespace

void useTemporarySlot(unsigned slot) { t_slot = slot <= kMaxThreads ? slot : 0; }

void setPendingTemporary(int directoryFd, const char *name) {
    // The slot is emptied first and filled last, so a signal arriving during the copy skips it
    // instead of using half a name.
    g_pendingFdPlus1[t_slot] = 0;
    if (name == nullptr || *name == '\0')
        return;
    std::strncpy(g_pendingName[t_slot], name, sizeof g_pendingName[t_slot] - 1);
    g_pendingName[t_slot][sizeof g_pendingName[t_slot] - 1] = '\0';
    g_pendingFdPlus1[t_slot] = directoryFd + 1;
}

void removePendingTemporaries() {
    for (unsigned i = 0; i <= kMaxThreads; ++i)
        if (g_pendingFdPlus1[i] > 0)
            ::unlinkat(g_pendingFdPlus1[i] - 1, g_pendingName[i], 0);
}

}  // namespace veskreader
