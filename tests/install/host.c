/* A small C host built against an installed veskrd: it loads the plug-in
 * from the path given on the command line, opens the archive, lists every
 * entry and extracts it into a counting sink, and prints one line per entry
 * ("name size" or "name/ dir") and the total. Compiles under -std=c99
 * -pedantic, which is how integrators are expected to use the header. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <veskrd/ReaderInterface.h>

typedef struct {
    HostStream base; /* first, so a HostStream * is also a FileStream * */
    FILE *file;
} FileStream;

typedef struct {
    HostStream base;
    uint64_t bytes;
} CountingSink;

static void *Allocate(HostAllocator *a, uint32_t n) { (void)a; return n >= 0x80000000u ? NULL : malloc(n ? n : 1); }
static void Release(HostAllocator *a, void *p) { (void)a; free(p); }
static void *OutputAllocate(OutputAllocator *a, uint32_t n) { (void)a; return malloc(n ? n : 1); }

static int32_t Open(HostStream *s) { (void)s; return 1; }
static int32_t Close(HostStream *s) { (void)s; return 1; }
static int32_t Read(HostStream *s, void *buffer, int32_t count) {
    return count <= 0 ? 0 : (int32_t)fread(buffer, 1, (size_t)count, ((FileStream *)s)->file);
}
static int32_t Seek(HostStream *s, int64_t offset, int32_t origin) {
    return fseek(((FileStream *)s)->file, (long)offset, origin == 2 ? SEEK_END : SEEK_SET) == 0;
}
static int64_t Tell(HostStream *s) { return ftell(((FileStream *)s)->file); }
static int32_t Write(HostStream *s, const void *buffer, int32_t count) {
    (void)buffer;
    ((CountingSink *)s)->bytes += (uint64_t)(count > 0 ? count : 0);
    return 1;
}

int main(int argc, char **argv) {
    void *lib;
    GetContainerReaderInterfaceFn get;
    ReaderInterface api;
    static HostContext context; /* large; zeroed */
    FileStream input;
    OutputAllocator output;
    EntryInfoRequest request;
    ArchiveInfo info;
    ArchiveHandle *handle;
    int32_t status = 0, i;
    uint64_t total = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: %s PLUGIN ARCHIVE\n", argv[0]);
        return 2;
    }
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    /* dlsym returns an object pointer; copying its bytes is the portable way
     * to turn it into a function pointer. */
    {
        void *symbol = dlsym(lib, VESKRD_EXPORT_NAME);
        if (symbol == NULL)
            return 2;
        memcpy(&get, &symbol, sizeof get);
    }
    get(&api);

    context.allocator.allocate = Allocate;
    context.allocator.release = Release;
    memset(&input, 0, sizeof input);
    input.base.open = Open;
    input.base.read = Read;
    input.base.seek = Seek;
    input.base.tell = Tell;
    input.base.close = Close;
    input.file = fopen(argv[2], "rb");
    if (input.file == NULL)
        return 2;
    output.hostWord = NULL;
    output.allocate = OutputAllocate;
    request.hostWord = NULL;
    request.outputAllocator = &output;
    request.details = NULL;

    handle = api.openArchive(&input.base, &context, 0, NULL, NULL, &status);
    if (handle == NULL) {
        fprintf(stderr, "open failed with status %d\n", (int)status);
        return 1;
    }
    if (api.getArchiveInfo(handle, &info, NULL) != StatusOk)
        return 1;
    for (i = 0; i < info.entryCount; i++) {
        EntryInfo entry;
        CountingSink sink;
        memset(&entry, 0, sizeof entry);
        memset(&sink, 0, sizeof sink);
        sink.base.open = Open;
        sink.base.write = Write;
        sink.base.close = Close;
        if (api.getEntryInfo(handle, i, &entry, &request) != StatusOk)
            return 1;
        status = api.extractEntry(handle, i, &sink.base, NULL, NULL, NULL);
        if (status != StatusOk) {
            fprintf(stderr, "%s: status %d\n", entry.entryName, (int)status);
            return 1;
        }
        if (entry.entryKind == EntryKindDirectory)
            printf("%s dir\n", entry.entryName);
        else
            printf("%s %lu\n", entry.entryName, (unsigned long)sink.bytes);
        total += sink.bytes;
        free(entry.entryName);
    }
    printf("%d entries, %lu bytes\n", (int)info.entryCount, (unsigned long)total);
    api.closeArchive(handle);
    fclose(input.file);
    dlclose(lib);
    return 0;
}
