/* The C library's own account of one image, for the package's tests to
   compare with: reference DATA WIDTH ROWS FILL_ORDER FLAGS PIECE [CODING]
   decodes DATA (raw Group 4, or the kg4_coding CODING with end-of-line
   codes required) with kg4_feed in pieces of PIECE bytes and prints on
   stderr a line "status rows", a line with kg4_decoder_message, a line
   with kg4_decoder_end's fields (or "none"), a line with the damaged rows
   and their runs ("damaged N first last ..."); on stdout the rows
   delivered, packed. */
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
    if (argc != 7 && argc != 8) return 2;
    FILE* in = fopen(argv[1], "rb");
    if (in == NULL) return 2;
    static unsigned char data[1 << 24];
    size_t size = fread(data, 1, sizeof data, in);
    fclose(in);
    uint32_t width = (uint32_t)strtoul(argv[2], NULL, 10);
    uint64_t rows = strtoull(argv[3], NULL, 10);
    size_t piece = strtoul(argv[6], NULL, 10), bytes = (width + 7) / 8;
    kg4_decoder* d = NULL;
#ifdef KESTRA_REFERENCE_CODINGS
    kg4_options options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.width = width;
    options.fill_order = atoi(argv[4]);
    options.flags = (uint32_t)atoi(argv[5]);
    options.expected_rows = rows;
    options.coding = argc == 8 ? (kg4_coding)atoi(argv[7]) : KG4_CODING_G4;
    options.end_of_line = options.coding == KG4_CODING_G3_1D || options.coding == KG4_CODING_G3_2D;
    if (kg4_decoder_create_with(&d, &options) != KG4_OK) return 3;
#else
    if (argc == 8 && atoi(argv[7]) != 0) return 4;
    if (kg4_decoder_create(&d, width, atoi(argv[4]), (uint32_t)atoi(argv[5]), rows, NULL) != KG4_OK) return 3;
#endif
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
    uint64_t damaged = 0;
    size_t runs = 0;
#ifdef KESTRA_REFERENCE_CODINGS
    kg4_decoder_damage(d, &damaged, &runs);
#endif
    fprintf(stderr, "damaged %llu", (unsigned long long)damaged);
#ifdef KESTRA_REFERENCE_CODINGS
    for (size_t i = 0; i < runs && i < 1000; ++i) {
        uint64_t first = 0, last = 0;
        kg4_decoder_damaged_run(d, i, &first, &last);
        fprintf(stderr, " %llu %llu", (unsigned long long)first, (unsigned long long)last);
    }
#endif
    fprintf(stderr, "\n");
    kg4_decoder_free(d);
    return 0;
}
