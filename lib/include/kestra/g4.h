/* kestra/g4.h: KESTRA's Group 4 decoding library.

   Decodes Group 4 (T.6) coded bilevel images held in memory, on the same
   bit reader, line decoder, end-of-line detector and strip driver as the
   KESTRA filter module, without a host. Each decoder is independent: any
   number may run at once on any threads, with no lock shared between them.

   A decoder decodes one image (a TIFF strip, a PDF CCITTFax stream with
   K < 0, a fax page): create it for the image's width and fill order, feed
   it the coded bytes in pieces of any size (cut anywhere), finish it, free
   it. Every line is delivered the moment its last code has been read, as its
   changing elements and, when asked for, as a packed row; by a callback, or
   kept for the caller to pull. kg4_decode_bitmap does all of it in one call
   into the caller's bitmap.

   Conventions.
   - Every call that can fail returns a kg4_status: 0 is success, positive
     values are success with something to note, negative values failures.
     No call aborts or throws; none writes to stdout or stderr.
   - Packed rows: pels MSB first in each byte, 1 = black (a TIFF
     WhiteIsZero picture); KG4_FLAG_BLACK_IS_1 swaps black and white. The
     pad bits after the width in a row's last byte are always 0. A row takes
     (width + 7) / 8 bytes; a stride is the distance between the starts of
     two rows, at least that; bytes of a stride after the row's own are
     never written.
   - Changing elements: the pel positions (0 to width) where the colour
     changes, the line starting white, followed by the closing width; an
     all-white line is the one element `width`. They are the line records of
     the filter module without its guard word and terminator.
   - Threads: calls on different decoders may run at once on any threads.
     Calls on one decoder must not overlap; they may come from different
     threads one after the other. kg4_version, kg4_version_string,
     kg4_status_text and kg4_decode_bitmap may be called at any time from
     any thread.
   - Ownership: a decoder owns everything it allocates and releases it in
     kg4_decoder_free. Pointers that the library hands out (messages, lines)
     point into the decoder and stay valid only as long as each call says.
     The library keeps no pointer to the caller's data after a call returns.

   This header is C99 and C++; the library's binary interface keeps the
   layout of every type declared here for a whole major version. */
#ifndef KESTRA_G4_H
#define KESTRA_G4_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KESTRA_G4_BUILDING)
#define KG4_API __declspec(dllexport)
#else
#define KG4_API __declspec(dllimport)
#endif
#elif defined(KESTRA_G4_BUILDING)
#define KG4_API __attribute__((visibility("default")))
#else
#define KG4_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version: the header's, and kg4_version() for the library
   loaded at run time. The major version is the shared library's SONAME
   (libkestra-g4.so.1); it changes only with an incompatible change. */
#define KG4_VERSION_MAJOR 1
#define KG4_VERSION_MINOR 1
#define KG4_VERSION_PATCH 0
#define KG4_VERSION_STRING "1.1.0"
/* One number that compares in version order: 0x010100 for 1.1.0. Since 1.1:
   kg4_decoder_end, KG4_ROWS_SHORT, KG4_ERR_DATA_AFTER_END; Group 3 (T.4)
   and CCITT RLE data through kg4_options (kg4_decoder_create_with,
   kg4_decode_bitmap_with), KG4_DAMAGED_ROWS, KG4_END_RTC and the damaged
   rows (kg4_decoder_damage, kg4_decoder_damaged_run). */
#define KG4_VERSION ((KG4_VERSION_MAJOR << 16) | (KG4_VERSION_MINOR << 8) | KG4_VERSION_PATCH)

/* KG4_VERSION of the library loaded, and its KG4_VERSION_STRING. */
KG4_API uint32_t kg4_version(void);
KG4_API const char* kg4_version_string(void);

/* The widest row the decoder takes: the widest whose two line buffers fit a
   32-bit allocation size. */
#define KG4_MAX_WIDTH 536870907u

typedef enum kg4_status {
    KG4_OK = 0,
    /* Success, but the data goes on after the image: with expected rows,
       after the last of them (more rows, dropped and never delivered;
       undecodable data or the codes of a row it does not complete, not
       read; coded data after an end code, not decoded); without them, coded
       data after the end code that ended the image at the start of a row
       (not decoded: another image, or damage). The message says which,
       kg4_decoder_end where. */
    KG4_EXTRA_DATA = 1,
    /* kg4_read_line: no line is waiting. */
    KG4_NO_LINE = 2,
    /* (1.1) Success, but the image is whole and shorter than its expected
       rows: its end code (an end-of-facsimile block, or one end-of-line
       code) came at the start of a row, followed by nothing but fill (zero
       bits) to the end of the data. The rows it holds are delivered;
       kg4_decode_bitmap leaves the others white. Only with expected rows. */
    KG4_ROWS_SHORT = 3,
    /* (1.1) Group 3 only: success, but rows were damaged (an undecodable
       code, an end-of-line code before a row's end, a row longer than the
       width, data where an end-of-line code belongs, or a two-dimensional
       row decoded from a damaged row); decoding went on after the next
       end-of-line code, and every row was delivered, the damaged ones
       decoded as far as they could be and white after.
       kg4_decoder_damaged_run says which rows. */
    KG4_DAMAGED_ROWS = 4,

    /* A parameter outside its range or a null pointer where one is needed;
       nothing was done and a decoder's state is unchanged.
       kg4_decode_bitmap's message names the parameter. */
    KG4_ERR_PARAMETER = -1,
    /* A call the decoder cannot take now: feeding after kg4_finish, or a
       call on the decoder from inside its own line callback. Nothing was
       done and the decoder's state is unchanged. */
    KG4_ERR_STATE = -2,
    /* An allocation failed (the caller's allocator or malloc returned
       NULL). */
    KG4_ERR_MEMORY = -3,
    /* Undecodable data: no code of Group 4 fits the bits at the row where
       decoding stopped (before the last of the expected rows, if any). */
    KG4_ERR_DATA = -4,
    /* The image is not whole, and no code in it is undecodable: the data
       ran out before the expected rows without an end code, or inside a row
       (also without expected rows: the row in progress is lost), or an
       end-of-line code came inside a row with nothing but fill after it; or
       the data holds no row at all. */
    KG4_ERR_ROWS_MISSING = -5,
    /* The line callback returned non-zero. */
    KG4_ERR_STOPPED = -6,
    /* (1.1) An end code ended the image before its expected rows (or, with
       or without them, inside a row), and coded data (a 1 bit) follows it in
       the data: not decoded, and the rows it may hold are missing. The rows
       before the end code are delivered. */
    KG4_ERR_DATA_AFTER_END = -7
} kg4_status;

/* The status's name and a short description ("KG4_ERR_DATA: undecodable
   data"); a static string, never NULL (an unknown value says so). */
KG4_API const char* kg4_status_text(kg4_status status);

/* The caller's allocator. Every block the library uses (the decoder itself,
   its line buffers, its copies of bit-reversed input, its line queue) comes
   from `alloc` and goes back through `release`, called on the thread of the
   library call that needs it. `alloc` returns NULL when it cannot give
   `size` bytes (the library then fails with KG4_ERR_MEMORY); blocks must be
   aligned for any object type, as malloc's are. `release` is never called
   with NULL. `opaque` is passed to both as it is. The struct is read during
   the call that takes it (and copied): it need not outlive that call. Its
   layout is fixed: a larger one would be a new type. */
typedef struct kg4_allocator {
    void* (*alloc)(void* opaque, size_t size);
    void (*release)(void* opaque, void* block);
    void* opaque;
} kg4_allocator;

/* Flags of kg4_decoder_create and kg4_decode_bitmap. */
/* Packed rows with black and white swapped: 1 = white (a stream whose
   BlackIs1 is true, as the kestra tool's --black-is-1). Elements are the
   same with or without it. */
#define KG4_FLAG_BLACK_IS_1 0x1u
/* kg4_decode_bitmap only: the bitmap's rows are a bound, not the image's
   rows: fewer rows in the data is not damage. */
#define KG4_FLAG_ROWS_AT_MOST 0x2u

/* A decoder; opaque. */
typedef struct kg4_decoder kg4_decoder;

/* Called once for every line delivered, in order, on the thread that fed
   the bytes completing it (inside kg4_feed or kg4_finish).
   `row`: the line's number, from 0. `elements`, `element_count`: its
   changing elements and closing width (at least one element). `packed`: the
   line as a packed row when kg4_decoder_set_packed asked for one, else
   NULL. The pointers are valid during the call only. Return 0 to go on;
   anything else stops the decoder with KG4_ERR_STOPPED. The callback may use
   other decoders but not its own: a call on it returns KG4_ERR_STATE. It
   must not throw or longjmp out of the library. */
typedef int (*kg4_line_callback)(void* user, uint64_t row, const int32_t* elements,
                                 size_t element_count, const uint8_t* packed);

/* Makes a decoder for an image of `width` pels a row (1 to KG4_MAX_WIDTH)
   in `fill_order` 1 (the first pel of every byte in its most significant
   bit, as Group 4 is written) or 2 (bits of every byte reversed, TIFF
   FillOrder 2). `flags`: KG4_FLAG_BLACK_IS_1 or 0. `expected_rows`: the
   rows the image has, or 0 when unknown (the data then gives as many as it
   holds). `allocator`: NULL for malloc and free. On success *decoder is the
   new decoder; on failure it is NULL. Without a callback
   (kg4_decoder_set_callback), lines wait in the decoder for
   kg4_read_line. */
KG4_API kg4_status kg4_decoder_create(kg4_decoder** decoder, uint32_t width, int fill_order,
                                      uint32_t flags, uint64_t expected_rows,
                                      const kg4_allocator* allocator);

/* Releases the decoder and everything it holds, waiting lines included.
   NULL is ignored. Not from inside its own callback. */
KG4_API void kg4_decoder_free(kg4_decoder* decoder);

/* Delivers every line to `callback` (with `user`) as it completes; NULL
   goes back to keeping lines for kg4_read_line. Only before the first
   kg4_feed (else KG4_ERR_STATE). */
KG4_API kg4_status kg4_decoder_set_callback(kg4_decoder* decoder, kg4_line_callback callback,
                                            void* user);

/* Delivers every line as a packed row too, of `stride` bytes: at least
   (width + 7) / 8 and at most PTRDIFF_MAX (else KG4_ERR_PARAMETER); the
   bytes after the row's own are 0. The row is held in one block of
   `stride` bytes: KG4_ERR_MEMORY when it cannot be had (the decoder then
   delivers elements alone, as before the call). `stride` 0 delivers
   elements alone (the default). Only before the first kg4_feed (else
   KG4_ERR_STATE). */
KG4_API kg4_status kg4_decoder_set_packed(kg4_decoder* decoder, size_t stride);

/* Decodes `size` bytes at `data` (NULL only with size 0), the next bytes of
   the image, delivering every line they complete. Any size; the data may be
   cut at any byte. Returns KG4_OK, or the failure that stopped the decoder;
   after a failure, every later kg4_feed and kg4_finish returns the same
   failure, decoding nothing more. Lines completed before the failure have
   been delivered (or wait for kg4_read_line). The data is not kept. */
KG4_API kg4_status kg4_feed(kg4_decoder* decoder, const void* data, size_t size);

/* The end of the image's data: decodes the codes still waiting (the data's
   last bits followed by zero bits in place of more data), judges how the
   image ended (kg4_decoder_end) against the expected rows and gives the
   decoder's final status: KG4_OK, KG4_EXTRA_DATA, KG4_ROWS_SHORT, or a
   failure (the first one, if feeding failed). Once finished, the decoder
   takes no more data (KG4_ERR_STATE); kg4_finish again returns the same
   status. */
KG4_API kg4_status kg4_finish(kg4_decoder* decoder);

/* Pulls the next waiting line (decoders without a callback): KG4_OK with
   *row, *elements, *element_count and, when packed rows were asked for,
   *packed (else NULL) set; KG4_NO_LINE when no line waits. Any output
   pointer may be NULL. The line's pointers stay valid until the next call
   on the decoder. Lines keep waiting after a failure and after kg4_finish:
   what was decoded before damage can still be read. */
KG4_API kg4_status kg4_read_line(kg4_decoder* decoder, uint64_t* row, const int32_t** elements,
                                 size_t* element_count, const uint8_t** packed);

/* The decoder's status so far: KG4_OK while decoding goes well, else what
   the last kg4_feed or kg4_finish returned. */
KG4_API kg4_status kg4_decoder_status(const kg4_decoder* decoder);

/* Lines completed by the data so far and delivered (or waiting): with
   expected rows, at most that many. When decoding failed it is the row
   where it stopped (counted from 0): the first row not delivered (after
   KG4_ERR_STOPPED, the line whose callback stopped is counted). */
KG4_API uint64_t kg4_decoder_rows(const kg4_decoder* decoder);

/* A readable description of the decoder's status, in terms of the data and
   its rows, rows and bytes counted from 1: one clause, with no full stop,
   that a caller may quote as the reason ("row 899: an end-of-line code at
   byte 33,980 of 52,114 ends the image after 898 of its 2339 rows; the
   18,134 bytes after it are not decoded"); "" while the status is KG4_OK.
   Valid until the next call on the decoder; never NULL. */
KG4_API const char* kg4_decoder_message(const kg4_decoder* decoder);

/* How an image ended: what the decoder itself saw, for a caller to judge
   damage by (a short image whose end code is followed by nothing but fill
   bits is whole; an end code with coded data after it is not). The record
   is the same however the data was cut into kg4_feed calls. (1.1) */
typedef enum kg4_end_kind {
    /* Nothing has ended the image yet: kg4_finish has not been called and no
       end code was met. */
    KG4_END_NONE = 0,
    /* An end-of-facsimile block: two end-of-line codes. */
    KG4_END_EOFB = 1,
    /* One end-of-line code, not followed by a second one. */
    KG4_END_EOL = 2,
    /* A code that fits no Group 4 code (KG4_ERR_DATA). */
    KG4_END_BAD_CODE = 3,
    /* The data ran out inside a row: the row is not delivered, unless the
       zero bits that stand for the missing data complete it (kg4_end's
       `filled`). */
    KG4_END_DATA_IN_ROW = 4,
    /* The data ran out at a row's end, without an end code. */
    KG4_END_DATA_AT_ROW_END = 5,
    /* The line callback stopped decoding (KG4_ERR_STOPPED). */
    KG4_END_STOPPED = 6,
    /* An allocation failed (KG4_ERR_MEMORY). */
    KG4_END_MEMORY = 7,
    /* (1.1) Group 3: two end-of-line codes or more in a row, the return to
       control (six, T.4) or the end-of-block pattern of PDF (two). */
    KG4_END_RTC = 8
} kg4_end_kind;

/* Where and how the image ended, filled by kg4_decoder_end. Bits are
   counted from the first bit of the image's data (bit 0 is the first pel
   bit of the first byte in the data's fill order), so bit / 8 is the byte
   of the data that holds it. Extensible: the caller sets `size` to
   sizeof(kg4_end) of the header it was built with, and the library writes
   no field beyond it; fields are only ever added at the end. */
typedef struct kg4_end {
    size_t size;
    kg4_end_kind kind;
    /* The end code (or undecodable code, or the data's end) came after some
       of its row's codes (1) or at the start of a row (0). */
    int in_row;
    /* The row (from 0) at which the image ended: rows completed by the data
       before the end, delivered or (beyond the expected rows) dropped. */
    uint64_t row;
    /* The first bit of the code that ended the image: the end-of-line code
       (the first of an end-of-facsimile block's two), or where decoding
       stopped at an undecodable code (its first bit; after a vertical code
       that would move left, the bit after that code); for the data running
       out, the bit after the last code of the row (the data's end, when the
       row's codes reach it). For KG4_END_STOPPED and KG4_END_MEMORY, the
       bit after the last row completed. Never beyond data_bits. */
    uint64_t code_bit;
    /* The first bit after the end: after the end code(s); the same as
       code_bit for the other kinds. */
    uint64_t end_bit;
    /* All the bits the image was given (8 x the bytes fed). */
    uint64_t data_bits;
    /* 1 when a 1 bit follows end_bit in the data (coded data after the end,
       not decoded; an undecodable code holds one); 0 when only zero fill
       bits, or nothing, follow. Always 0 when the data ran out, and for
       KG4_END_STOPPED and KG4_END_MEMORY, whose rest is not looked at. */
    int data_after;
    /* The first 1 bit after end_bit when data_after is 1, else data_bits. */
    uint64_t data_after_bit;
    /* The expected rows given to the decoder (0: unknown), and the rows the
       data completed beyond them (dropped, never delivered). */
    uint64_t expected_rows;
    uint64_t rows_beyond;
    /* 1 when the data ran out inside the last row delivered and the zero
       bits that stand for the missing data completed that row, as other
       decoders complete it: kind is KG4_END_DATA_IN_ROW, `row` is that row
       (not counted as completed by the data), and the row delivered holds
       those zeros' pels. */
    int filled;
} kg4_end;

/* Fills *end with how the image ended so far (after kg4_finish, how it
   ended): before kg4_finish, KG4_END_NONE until an end code, an undecodable
   code, a stop or a failed allocation ends it; after one end-of-line code
   KG4_END_EOL, until the data after it shows a second one. The data fed
   after the end is not decoded, only scanned for its first 1 bit.
   KG4_ERR_PARAMETER for a NULL pointer or a size below the first
   release's struct (1.1's). Any time, but not from inside the decoder's own
   callback (KG4_ERR_STATE). */
KG4_API kg4_status kg4_decoder_end(const kg4_decoder* decoder, kg4_end* end);

/* Decodes a whole image at once into the caller's bitmap: `rows` rows of
   `stride` bytes at `bitmap`, packed as above. Without
   KG4_FLAG_ROWS_AT_MOST, `rows` are the image's expected rows (fewer rows
   in the data: KG4_ROWS_SHORT, KG4_ERR_ROWS_MISSING or
   KG4_ERR_DATA_AFTER_END, as kg4_finish says); with it, `rows` only bounds
   them: the statuses are those of a decoder without expected rows, but for
   rows beyond `rows`. Rows that the data does not give are left white (the
   message then says so); rows beyond `rows` are dropped
   (KG4_EXTRA_DATA). *rows_made (may be NULL) gets the
   rows decoded from the data, also on failure: the row where decoding
   stopped. `message`, `message_size` (may be NULL, 0): the decoder's
   message, cut to fit and always terminated. `allocator`: as for
   kg4_decoder_create. */
KG4_API kg4_status kg4_decode_bitmap(const void* data, size_t size, uint32_t width, int fill_order,
                                     uint32_t flags, uint8_t* bitmap, size_t stride,
                                     uint64_t rows, uint64_t* rows_made,
                                     const kg4_allocator* allocator, char* message,
                                     size_t message_size);

/* (1.1) The coding of the data. */
typedef enum kg4_coding {
    /* T.6, Group 4 (TIFF Compression 4, PDF K < 0): the default. */
    KG4_CODING_G4 = 0,
    /* T.4 one-dimensional coding (Modified Huffman) with end-of-line codes:
       TIFF Compression 3 (T4Options bit 0 clear), PDF K = 0. */
    KG4_CODING_G3_1D = 1,
    /* T.4 two-dimensional coding (Modified READ): TIFF Compression 3 with
       T4Options bit 0, PDF K > 0. After an end-of-line code its tag bit
       says how the row is coded; rows without one, see kg4_options.k. */
    KG4_CODING_G3_2D = 2,
    /* CCITT RLE, TIFF Compression 2: Modified Huffman rows, each from a
       byte boundary, without end-of-line codes. */
    KG4_CODING_RLE = 3,
    /* TIFF Compression 32771: the same from 16-bit word boundaries of the
       data. */
    KG4_CODING_RLE_WORDS = 4
} kg4_coding;

/* (1.1) What a decoder decodes, for kg4_decoder_create_with and
   kg4_decode_bitmap_with. Set `size` to sizeof(kg4_options) and every field
   you do not use to 0 (memset): 0 is each field's default. Later releases
   only add fields at the end, and read none beyond `size`. Read during the
   call (and copied): it need not outlive it. */
typedef struct kg4_options {
    size_t size;
    /* As for kg4_decoder_create: 1 to KG4_MAX_WIDTH pels; fill order 1 or 2
       (0 is taken as 1); KG4_FLAG_BLACK_IS_1 (kg4_decode_bitmap_with also
       KG4_FLAG_ROWS_AT_MOST); the expected rows (0: unknown); the
       allocator (NULL: malloc and free). */
    uint32_t width;
    int fill_order;
    uint32_t flags;
    uint64_t expected_rows;
    const kg4_allocator* allocator;
    kg4_coding coding;
    /* KG4_CODING_G3_2D rows that no end-of-line code precedes have no tag
       bit: rows 0, k, 2k, ... are one-dimensional and the others
       two-dimensional (PDF's K, for streams without EndOfLine, as
       Ghostscript writes them). 0 reads every such row as one-dimensional.
       Rows after an end-of-line code follow its tag bit. */
    int32_t k;
    /* Group 3: 1 when every row after the first follows an end-of-line code
       (TIFF Compression 3 always, PDF EndOfLine true): a row that does not
       is damage. 0 takes end-of-line codes where they are and requires none
       (PDF EndOfLine false). The first row may lack one either way. */
    int end_of_line;
    /* Group 3: 1 when rows that no end-of-line code precedes start on a
       byte boundary (PDF EncodedByteAlign). Fill bits before end-of-line
       codes (TIFF T4Options bit 2, EncodedByteAlign with EndOfLine) are read
       whatever this says. */
    int encoded_byte_align;
    /* Group 3: 1 to stop decoding at the damaged row after
       `damaged_rows_before_error` of them (PDF DamagedRowsBeforeError; the
       row and those after it are not delivered, KG4_ERR_DATA); 0 for no
       limit. */
    int damage_limit;
    uint64_t damaged_rows_before_error;
} kg4_options;

/* (1.1) kg4_decoder_create for data of any coding. KG4_ERR_PARAMETER for a
   NULL pointer, a `size` below this release's struct, or a field outside
   its range. */
KG4_API kg4_status kg4_decoder_create_with(kg4_decoder** decoder, const kg4_options* options);

/* (1.1) kg4_decode_bitmap for data of any coding: `options` gives the
   width, fill order, flags and allocator (its expected_rows is not read:
   `rows` says). The message names a refused parameter. */
KG4_API kg4_status kg4_decode_bitmap_with(const void* data, size_t size, const kg4_options* options,
                                          uint8_t* bitmap, size_t stride, uint64_t rows, uint64_t* rows_made,
                                          char* message, size_t message_size);

/* (1.1) The damaged rows so far (Group 3): their number, and the runs of
   consecutive damaged rows, which kg4_decoder_damaged_run gives one by one
   in row order. Either pointer may be NULL. 0 and 0 for Group 4 data. Not
   from inside the decoder's own callback (KG4_ERR_STATE). */
KG4_API kg4_status kg4_decoder_damage(const kg4_decoder* decoder, uint64_t* damaged_rows, size_t* runs);

/* (1.1) The `index`th run of damaged rows (from 0): its first and last row,
   counted from 0. KG4_ERR_PARAMETER for an index beyond the runs. */
KG4_API kg4_status kg4_decoder_damaged_run(const kg4_decoder* decoder, size_t index, uint64_t* first,
                                           uint64_t* last);

#ifdef __cplusplus
}
#endif

#endif /* KESTRA_G4_H */
