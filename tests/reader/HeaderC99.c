/* HeaderC99.c -- veskrd/reader.h as a C99 compiler with every warning as an
 * error sees it (built as part of the tests, never run). */
#include "veskrd/reader.h"

int vskr_header_compiles(void);
int vskr_header_compiles(void) {
    vskr_entry entry = {sizeof(vskr_entry), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    vskr_stream stream = {sizeof(vskr_stream), 0, 0, 0, 0};
    return (int)entry.struct_size + (int)stream.struct_size + VSKR_VERSION_NUMBER + VSKR_ERR_SOME_FAILED;
}
