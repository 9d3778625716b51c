// Group 3 (ITU-T T.4) decoding: one-dimensional Modified Huffman rows with
// end-of-line codes, two-dimensional Modified READ rows with their tag bits,
// and the CCITT run-length rows of TIFF Compression 2 and 32771.
//
// This folder lies beside the filter module's units and is not linked into
// the module: the module stays the Group 4 filter it is. The decoder shares
// the module's code tables (vexcodes.h) and bit reader (vexdecod.h), and
// decodes every two-dimensional row with the module's own line decoder
// (DecodeLine), so that the mode codes have one reading.
//
// The decoder is resumable: it takes the coded bytes in pieces cut anywhere
// and keeps its place between them in G3State, which holds no pointer into
// a piece once a call has returned. It allocates nothing: the caller gives it
// two line buffers of G3LineBufferWords(width) words each (memory in
// proportion to a row). Rows go to the caller's sink as line records (the
// guard word 0, the changing elements, the closing width, the terminator
// -1), each with whether it is damaged.
//
// When a row is delivered: at the end-of-line code after it (or whatever
// begins the next row), since only then is it known whether the row was
// followed by what T.4 puts after a row; the last row at the end of the page
// or of the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestra.h"

enum G3Coding : int32_t {
    kG3ModifiedHuffman = 1,  // T.4 one-dimensional coding (TIFF Compression 3, PDF K = 0)
    kG3ModifiedRead = 2,     // T.4 two-dimensional coding (TIFF T4Options bit 0, PDF K > 0)
    kG3RunLength = 3,        // TIFF Compression 2: Modified Huffman rows from byte boundaries, no end-of-line codes
    kG3RunLengthWords = 4,   // TIFF Compression 32771: the same from 16-bit word boundaries
};

struct G3Params {
    int32_t width;   // pels a row, 1 or more
    int32_t coding;  // G3Coding
    // Modified READ rows that no end-of-line code precedes carry no tag bit:
    // rows 0, k, 2k, ... are one-dimensional, the others two-dimensional
    // (PDF K > 0 with EndOfLine false, as its encoders write it). After an
    // end-of-line code the tag bit says.
    int32_t k;
    // Every row after the first follows an end-of-line code (TIFF Compression
    // 3, PDF EndOfLine true): a row that does not is damage. Otherwise the
    // codes are taken where they are and not required.
    uint8_t requireEol;
    // Rows that no end-of-line code precedes start on a byte boundary (PDF
    // EncodedByteAlign; with end-of-line codes the fill bits before them
    // align the rows, which every reading accepts).
    uint8_t byteAlign;
    uint8_t fillOrder;  // 1: the first pel bit of a byte is its most significant; 2: its least
};

// How the data ended, as far as the decoder has seen it.
enum G3End : int32_t {
    kG3EndNone = 0,
    kG3EndRtc = 1,          // two end-of-line codes or more in a row: the return to control (or an EOFB)
    kG3EndEol = 2,          // one end-of-line code, then the end of the data
    kG3EndBadCode = 3,      // damage and no end-of-line code after it: decoding stopped there
    kG3EndDataInRow = 4,    // the data ran out inside a row (the row is not delivered)
    kG3EndDataAtRowEnd = 5, // the data ran out after a row, without an end code
    kG3EndStopped = 6,      // the sink stopped decoding
};

// Gets every row: `record` holds `words` words (guard word to terminator);
// `damaged` is 1 for a row whose codes were damaged (an undecodable code, an
// end-of-line code before the row's end, a row longer than the width, data
// between the row and the next end-of-line code) or that was decoded from a
// damaged row above it. Non-zero stops decoding.
typedef int32_t (*G3RowSink)(void* context, const int32_t* record, int32_t words, int32_t damaged);

struct G3State {
    DecodeState line;  // the bit reader, and the line decoder's fields for two-dimensional rows
    G3Params params;
    int32_t* buffers[2];
    int32_t reference;       // the buffer that holds the last row decoded
    int32_t referenceWords;  // its words, guard word to terminator; 0 before the first row
    int32_t step;            // where the next call goes on (g3decode.cpp)
    int32_t rowStep;         // inside a one-dimensional row: which code comes next
    int32_t eolCount;        // end-of-line codes read at this row boundary
    int32_t a0;              // one-dimensional rows: the running position
    int32_t* out;            // one-dimensional rows: the next word of the row
    uint8_t tagTwoDimensional;  // the tag bit after the end-of-line code read: a two-dimensional row follows
    uint8_t rowPending;      // a row decoded and not yet delivered
    uint8_t rowComplete;     // it reached the width (else it failed and was padded)
    uint8_t rowDamaged;
    uint8_t failedRow;       // the row failed: its end-of-line test is under way
    uint8_t resyncing;       // skipping damaged data to the next end-of-line code
    uint8_t referenceDamaged;
    uint8_t finished;
    uint64_t rowsDecoded;    // rows begun and ended (delivered or pending)
    uint64_t rowsDelivered;
    uint64_t damagedRows;
    // Bits are counted from the first bit of the data.
    uint64_t bytesBefore;       // bytes of the pieces before the current one
    const uint8_t* chunkStart;  // the current piece (or its bit-reversed copy)
    uint64_t dataBytes;         // the caller's bytes (the end's zero fill not counted)
    uint64_t rowStartBit;
    uint64_t failBit;
    uint64_t eolStartBit;       // where the end-of-line codes of this boundary began
    uint64_t eolEndBit;         // just after the last of them (and its tag bit 1)
    int32_t end;                // G3End
    int32_t eolsAtEnd;
    uint64_t endCodeBit;        // the first bit of the end code (or of the damage, or the data's end)
    uint64_t endBit;            // the first bit after it
    uint64_t dataAfterBit;      // the first 1 bit after the end, when dataAfter
    uint8_t dataAfter;
    G3RowSink sink;
    void* context;
};

// Words of each line buffer for rows of `width` pels.
constexpr uint32_t G3LineBufferWords(int32_t width) { return uint32_t(width) + kLineBufferExtraWords; }

// Results of G3Feed and G3Finish.
enum G3Result : int32_t {
    kG3Going = 0,    // more data may come
    kG3Ended = 1,    // the page has ended (G3State::end says how); later data is only looked at for what follows
    kG3Stopped = -1, // decoding stopped: damage without a later end-of-line code, or the sink
};

// Sets up for a page. `buffers` are two blocks of G3LineBufferWords words.
// Returns -1 for parameters outside their ranges (nothing set up).
int32_t G3Begin(G3State* state, const G3Params* params, int32_t* buffer0, int32_t* buffer1, G3RowSink sink,
                void* context);

// The page's next bytes, any number (0 too).
int32_t G3Feed(G3State* state, const uint8_t* data, size_t size);

// The end of the data: decodes what waits, delivers the last row, and says
// how the page ended (G3State::end).
int32_t G3Finish(G3State* state);

// Bits consumed so far, from the first bit of the data.
uint64_t G3BitsConsumed(const G3State* state);
