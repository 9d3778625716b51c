// Fuzz target, Group 3: arbitrary bytes are the strip of a Group 3 page
// (one-dimensional, two-dimensional, with fill bits or not, CCITT RLE on bytes
// or words) of a fuzzed width and height. libtiff's decoder and the Group 3
// decoder (src/g3/, in one piece and in fuzzed piece sizes) decode it.
//
// Checks:
//  - every cutting gives the same rows, the same damaged rows and the same
//    end, at the same bits;
//  - every record is well formed: elements that do not decrease, below the
//    width, then the closing width and the terminator;
//  - the rows agree with libtiff's bit for bit up to the first row that
//    libtiff complains about (a bad code, a line of the wrong length, a
//    premature end of line or of data) or that the decoder reports damaged,
//    whichever comes first (a row that damage or the data's end stopped
//    decoding in counts as reported): up to there the decoder delivers every row libtiff does. Past that point the two part by design (libtiff skips
//    silently to the next end-of-line code where codes follow a complete row;
//    the decoder reports the row damaged and then does the same; libtiff
//    ends a two-dimensional row at a pass code that reaches the width, the
//    decoder reads on to the end-of-line code).
// libtiff drops the first row of a strip that does not begin with an
// end-of-line code (it looks for one first), where the decoder reads that
// row; so the strip is given one unless the input asks otherwise, and then
// only the cuttings are compared. RLE on words is not compared with libtiff:
// libtiff drops the bits that its own look-ahead holds beyond a multiple of
// 16 (so that a row after a long code starts a byte early), and misreads
// strips that its encoder wrote, where the decoder starts every row on a
// 16-bit word of the strip as the encoder and TIFF do.
//
// Input layout:
//   [0]     bits 0-1 coding (0 one-dimensional, 1 two-dimensional, 2 RLE,
//           3 RLE on words), bit 2 fill bits (T4Options bit 2), bit 3 fill
//           order 2, bits 4-5 the fuzzed piece sizes, bit 6 no end-of-line
//           code put before the data, bit 7 widths up to 2000 (else 64)
//   [1..2]  width value (little-endian)
//   [3]     rows: 1 + value % 64
//   [4]     seed of the piece sizes
//   [5..]   the strip's data
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "g3decode.h"
#include "g4memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kHeader = 5;

struct Outcome {
    std::vector<std::vector<int32_t>> records;
    std::vector<size_t> damaged;
    int32_t end = 0;
    uint64_t endCodeBit = 0, endBit = 0;
    bool dataAfter = false;
};

int32_t Keep(void* context, const int32_t* record, int32_t words, int32_t damaged) {
    Outcome* o = static_cast<Outcome*>(context);
    if (damaged) o->damaged.push_back(o->records.size());
    o->records.emplace_back(record, record + words);
    return 0;
}

// cut: 0 one piece, 1 single bytes, 2 0..16 bytes (empty ones among them),
// 3 1..300 bytes.
Outcome Decode(const Bytes& strip, const G3Params& params, int cut, uint32_t seed) {
    Outcome o;
    std::vector<int32_t> buffers(2 * size_t(G3LineBufferWords(params.width)));
    G3State state;
    FUZZ_CHECK(G3Begin(&state, &params, buffers.data(), buffers.data() + G3LineBufferWords(params.width), &Keep,
                       &o) == 0,
               "the decoder refused its parameters");
    for (size_t offset = 0; offset < strip.size() || (offset == 0 && strip.empty());) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        size_t n = cut == 0 ? strip.size() : cut == 1 ? 1 : cut == 2 ? seed % 17 : 1 + seed % 300;
        n = std::min(n, strip.size() - offset);
        if (G3Feed(&state, strip.data() + offset, n) == kG3Stopped) break;
        offset += n;
        if (strip.empty()) break;
    }
    G3Finish(&state);
    o.end = state.end;
    o.endCodeBit = state.endCodeBit;
    o.endBit = state.endBit;
    o.dataAfter = state.dataAfter != 0;
    return o;
}

void CheckRecord(const std::vector<int32_t>& record, int32_t width, size_t row) {
    const std::string where = "row " + std::to_string(row + 1);
    FUZZ_CHECK(record.size() >= 3 && record.size() <= G3LineBufferWords(width), where + ": record size");
    FUZZ_CHECK(record[0] == 0 && record.back() == -1 && record[record.size() - 2] == width,
               where + ": guard word, closing width and terminator");
    for (size_t i = 1; i + 2 < record.size(); ++i) {
        FUZZ_CHECK(record[i] >= 0 && record[i] < width, where + ": element " + std::to_string(i) + " outside the row");
        FUZZ_CHECK(i == 1 || record[i] >= record[i - 1], where + ": element " + std::to_string(i) + " goes back");
    }
}

// A record as a packed row, 1 = black, as libtiff gives it.
Bytes Packed(const std::vector<int32_t>& record, int32_t width) {
    Bytes row(size_t(width + 7) / 8, 0);
    bool black = false;
    int32_t x = 0;
    for (size_t i = 1; i + 1 < record.size(); ++i) {
        const int32_t next = std::min(record[i], width);
        if (black)
            for (int32_t p = x; p < next; ++p) row[size_t(p) / 8] |= uint8_t(0x80 >> (p % 8));
        x = next;
        black = !black;
    }
    return row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const uint8_t settings = data[0];
    const int coding = settings & 3;
    const uint32_t t4Options = (coding == 1 ? 1u : 0u) | (settings & 4);
    const int fillOrder = (settings & 8) ? 2 : 1;
    const int cut = (settings >> 4) & 3;
    const bool leadingEol = (settings & 0x40) == 0 && coding <= 1;
    const uint16_t widthValue = uint16_t(data[1] | data[2] << 8);
    const int32_t width = 1 + widthValue % ((settings & 0x80) ? 2000 : 64);
    const int rows = 1 + data[3] % 64;
    const uint32_t seed = 0x9E3779B9u ^ data[4];

    Bytes strip;
    // An end-of-line code that ends on a byte (0x00 0x01), in the strip's
    // fill order.
    if (leadingEol) strip = fillOrder == 2 ? Bytes{0x00, 0x80} : Bytes{0x00, 0x01};
    strip.insert(strip.end(), data + kHeader, data + size);

    G3Params params{};
    params.width = width;
    params.fillOrder = uint8_t(fillOrder);
    params.coding = coding == 0 ? kG3ModifiedHuffman : coding == 1 ? kG3ModifiedRead
                    : coding == 2 ? kG3RunLength : kG3RunLengthWords;
    params.requireEol = coding <= 1;

    const Outcome whole = Decode(strip, params, 0, seed);
    for (size_t r = 0; r < whole.records.size(); ++r) CheckRecord(whole.records[r], width, r);
    if (cut != 0) {
        const Outcome pieces = Decode(strip, params, cut, seed);
        FUZZ_CHECK(pieces.records == whole.records, "the rows depend on where the data is cut");
        FUZZ_CHECK(pieces.damaged == whole.damaged, "the damaged rows depend on where the data is cut");
        FUZZ_CHECK(pieces.end == whole.end && pieces.endCodeBit == whole.endCodeBit &&
                       pieces.endBit == whole.endBit && pieces.dataAfter == whole.dataAfter,
                   "the end depends on where the data is cut");
    }
    if ((coding <= 1 && !leadingEol) || coding == 3 || strip.empty()) return 0;

    const int compression = coding <= 1 ? 3 : coding == 2 ? 2 : 32771;
    const fuzzhost::LibtiffRows libtiff =
        fuzzhost::DecodeFaxWithLibtiff(strip, width, rows, fillOrder, compression, t4Options);
    size_t agreed = libtiff.complaintRow < 0 ? size_t(rows) : size_t(libtiff.complaintRow);
    if (!whole.damaged.empty()) agreed = std::min(agreed, whole.damaged.front());
    // Damage with no end-of-line code after it, or the data's end, stops
    // decoding before the row it is in: that row is the decoder's complaint.
    if (whole.end == kG3EndBadCode || whole.end == kG3EndDataInRow)
        agreed = std::min(agreed, whole.records.size());
    // At the end of RLE data libtiff's zero padding hides the alignment from
    // it: it reads on in the last byte's bits after a row, where the decoder
    // starts the next row on the next byte, which is not there.
    if (coding == 2 && whole.end == kG3EndDataAtRowEnd) agreed = std::min(agreed, whole.records.size());
    FUZZ_CHECK(whole.records.size() >= agreed,
               "the decoder delivered " + std::to_string(whole.records.size()) + " rows, libtiff " +
                   std::to_string(agreed) + " without complaint (" + libtiff.complaint + ")");
    for (size_t r = 0; r < agreed; ++r)
        FUZZ_CHECK(Packed(whole.records[r], width) == libtiff.rows[r],
                   "row " + std::to_string(r + 1) + " differs from libtiff's");
    return 0;
}
