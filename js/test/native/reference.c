/* The C library's own account of one image, for the package's tests to
   compare with: reference DATA WIDTH ROWS FILL_ORDER FLAGS PIECE
   decodes DATA (raw Group 4) with kg4_feed in pieces of PIECE bytes and
   prints a line "status rows" , a line with kg4_decoder_message, a line
   with kg4_decoder_end's fields (or "none"), then the rows delivered as
   packed rows. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestra/g4.h"

static int Row(void* user, uint64_t row, const int32_t* elements, size_t count, const uint8_t* packed) {
    (void)row; (void)elements; (void)count;
    size_t* bytes = (size_t*)user;
    fwrite(packed, 1, *bytes, stdout);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    FILE* in = fopen(argv[1], "rb");
    if (in == NULL) return 2;
    static unsigned char data[1 << 24];
    size_t size = fread(data, 1, sizeof data, in);
    fclose(in);
    uint32_t width = (uint32_t)strtoul(argv[2], NULL, 10);
    uint64_t rows = strtoull(argv[3], NULL, 10);
    size_t piece = strtoul(argv[6], NULL, 10), bytes = (width + 7) / 8;
    kg4_decoder* d = NULL;
    if (kg4_decoder_create(&d, width, atoi(argv[4]), (uint32_t)atoi(argv[5]), rows, NULL) != KG4_OK) return 3;
    kg4_decoder_set_packed(d, bytes);
    kg4_decoder_set_callback(d, Row, &bytes);
    /* The rows go first into a buffer of stdout's; the account is printed
       on stderr. */
    kg4_status status = KG4_OK;
    for (size_t at = 0; at < size && status >= 0; at += piece)
        status = kg4_feed(d, data + at, size - at < piece ? size - at : piece);
    kg4_status finished = kg4_finish(d);
    if (status >= 0) status = finished;
    fprintf(stderr, "%d %llu\n%s\n", (int)status, (unsigned long long)kg4_decoder_rows(d), kg4_decoder_message(d));
#ifdef KESTRA_REFERENCE_END
    kg4_end end;
    memset(&end, 0, sizeof end);
    end.size = sizeof end;
    if (kg4_decoder_end(d, &end) == KG4_OK)
        fprintf(stderr, "%d %d %llu %llu %llu %llu %d %llu %llu %llu\n", (int)end.kind, end.in_row,
                (unsigned long long)end.row, (unsigned long long)end.code_bit, (unsigned long long)end.end_bit,
                (unsigned long long)end.data_bits, end.data_after, (unsigned long long)end.data_after_bit,
                (unsigned long long)end.expected_rows, (unsigned long long)end.rows_beyond);
    else
        fprintf(stderr, "none\n");
#else
    fprintf(stderr, "none\n");
#endif
    kg4_decoder_free(d);
    return 0;
}
