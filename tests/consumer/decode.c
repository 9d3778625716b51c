/* Decodes a raw Group 4 strip into a PBM picture with the library's one-shot
   call: decode_c WIDTH ROWS IN.g4 OUT.pbm */
#include <kestra/g4.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s WIDTH ROWS IN.g4 OUT.pbm\n", argv[0]);
        return 2;
    }
    unsigned long width = strtoul(argv[1], NULL, 10), rows = strtoul(argv[2], NULL, 10);
    FILE* in = fopen(argv[3], "rb");
    if (in == NULL) return 1;
    /* Static storage keeps this 1 MiB buffer off the stack. */
    static unsigned char data[1 << 20];
    size_t size = fread(data, 1, sizeof data, in);
    fclose(in);

    /* Rows are padded to whole bytes, as P4 requires, so the bitmap can later be written in one
       go: a width of 77 gives (77 + 7) / 8 = 10 bytes, the last with three unused bits. */
    size_t stride = (width + 7) / 8;
    unsigned char* bitmap = malloc(stride * rows);
    uint64_t made = 0;
    char message[200];
    kg4_status status = kg4_decode_bitmap(data, size, (uint32_t)width, 1, 0, bitmap, stride, rows, &made, NULL,
                                          message, sizeof message);
    /* A failed decode returns before the output is opened, so an existing picture of that name is
       not truncated. */
    if (status != KG4_OK) {
        fprintf(stderr, "%s: %s\n", kg4_status_text(status), message);
        return 1;
    }
    /* Binary mode matters on Windows, where text mode would expand each 0x0A byte of the bitmap. */
    FILE* out = fopen(argv[4], "wb");
    if (out == NULL) return 1;
    fprintf(out, "P4\n%lu %lu\n", width, rows); /* PBM rows: MSB first, 1 = black */
    fwrite(bitmap, 1, stride * rows, out);
    fclose(out);
    free(bitmap);
    printf("library %s: %lu rows of %lu pels\n", kg4_version_string(), (unsigned long)made, width);
    return 0;
}
