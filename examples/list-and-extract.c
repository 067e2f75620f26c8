/* list-and-extract.c -- lists a 7z archive, then writes one entry to stdout.
 * usage: list-and-extract ARCHIVE [NAME]
 * cc list-and-extract.c $(pkg-config --cflags --libs veskrd-reader) */
#include <stdio.h>
#include <veskrd/reader.h>

/* Lists each entry of the archive and, given NAME, looks that entry up and writes its contents to
   descriptor 1. Returns 2 for a missing argument or failed open, 1 when the lookup or extraction
   fails, otherwise 0. */
int main(int argc, char **argv) {
    vskr_archive *archive;
    if (argc < 2 || vskr_open_path(&archive, argv[1], NULL) != VSKR_OK) {
        fprintf(stderr, "%s\n", argc < 2 ? "usage: list-and-extract ARCHIVE [NAME]" : vskr_last_message(NULL));
        return 2;
    }
    for (size_t i = 0; i < vskr_entry_count(archive); ++i) {
        vskr_entry e = {.struct_size = sizeof e};
        vskr_get_entry(archive, i, &e);
        /* With NAME given the listing goes to stderr, keeping it out of the extracted bytes on
           stdout. */
        fprintf(argc > 2 ? stderr : stdout, "%12llu  %s%s\n", (unsigned long long)e.size, e.name,
                e.kind == VSKR_KIND_DIR ? "/" : "");
    }
    int status = 0;
    size_t index;
    if (argc > 2) {
        int rc = vskr_find(archive, argv[2], &index);
        /* The index is used only after a successful lookup; rc then carries whichever step failed
           to the check below. */
        if (rc == VSKR_OK)
            rc = vskr_extract_to_fd(archive, index, 1);
        if (rc != VSKR_OK) {
            fprintf(stderr, "%s: %s\n", argv[2], rc == VSKR_ERR_NOT_FOUND ? vskr_strerror(rc) : vskr_last_message(archive));
            status = 1;
        }
    }
    vskr_close(archive);
    return status;
}
