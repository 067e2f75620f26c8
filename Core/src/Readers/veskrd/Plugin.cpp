// Plugin.cpp -- the library's one export and its table of operations.
//
// Linux sends shared libraries no thread notifications, so nothing runs at
// load time; process-wide tables are built on first use behind one-time
// guards.
#include "interface/ArchiveHandle.h"
#include "interface/Catalogue.h"
#include "interface/Extraction.h"

namespace veskrd {
namespace {

int32_t ReservedOperation(void *, void *, void *, void *, void *, void *) { return StatusOk; }

// The version, readable from the installed file: strings libveskrd.so | grep veskrd-version
[[gnu::used]] const char kVersionTag[] = "veskrd-version " VESKRD_VERSION;

}  // namespace
}  // namespace veskrd

extern "C" ReaderInterface *veskGetContainerReaderInterfaceEx(ReaderInterface *table) {
    if (table == nullptr)
        return table;
    table->openArchive = veskrd::OpenArchive;
    table->closeArchive = veskrd::CloseArchive;
    table->getArchiveInfo = veskrd::GetArchiveInfo;
    table->getEntryInfo = veskrd::GetEntryInfo;
    table->reservedOperation = veskrd::ReservedOperation;
    table->extractEntry = veskrd::ExtractEntry;
    table->end = nullptr;
    return table;
}
