// The Group 3 decoder against independent encoders: libtiff's Group 3 and
// CCITT RLE encoders and Ghostscript's fax devices and CCITTFaxEncode filter
// write streams of known bitmaps, which are the reference; every stream
// decodes to its bitmap exactly, cut into pieces of every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "g3fixtures.h"
#include "vexcodes.h"

namespace {

using fixtures::Bitmap;
using fixtures::Bits;
using fixtures::DecodeG3;
using fixtures::G3Decoded;

std::vector<std::vector<uint8_t>> BitmapRows(const Bitmap& b, int first, int count) {
    std::vector<std::vector<uint8_t>> rows;
    for (int y = first; y < first + count; ++y) rows.push_back(fixtures::PackRow(b.row(y), b.width));
    return rows;
}

// The piece sizes a stream is cut into: one piece, and pieces of 1, 2, 3, 7
// and 64 bytes; a short stream in pieces of every size up to its own.
std::vector<size_t> Cuttings(size_t bytes) {
    std::vector<size_t> sizes = {0, 1, 2, 3, 7, 64};
    if (bytes <= 48)
        for (size_t s = 4; s < bytes; ++s) sizes.push_back(s);
    return sizes;
}

// Decodes `data` every way it is cut and expects the rows, none damaged, and
// the same outcome each time.
void ExpectRows(const std::vector<uint8_t>& data, const G3Params& params,
                const std::vector<std::vector<uint8_t>>& expected, int32_t end) {
    for (size_t chunk : Cuttings(data.size())) {
        SCOPED_TRACE("pieces of " + std::to_string(chunk));
        G3Decoded r = DecodeG3(data, params, chunk);
        ASSERT_EQ(r.rows.size(), expected.size());
        for (size_t y = 0; y < expected.size(); ++y) ASSERT_EQ(r.rows[y], expected[y]) << "row " << y;
        EXPECT_TRUE(r.damaged.empty()) << "first damaged row " << r.damaged.front();
        EXPECT_EQ(r.end, end);
        for (const auto& record : r.records)
            for (size_t k = 2; k + 1 < record.size(); ++k) EXPECT_LE(record[k - 1], record[k]) << "row goes back";
    }
}

struct TiffCoding {
    const char* name;  // as tiffcp -c names it
    uint16_t compression;
    uint32_t t4Options;
    int32_t end;
};
const TiffCoding kTiffCodings[] = {
    {"g3", 3, 0, kG3EndDataAtRowEnd},      {"g3:2d", 3, 1, kG3EndDataAtRowEnd},
    {"g3:fill", 3, 4, kG3EndDataAtRowEnd}, {"g3:2d:fill", 3, 5, kG3EndDataAtRowEnd},
    {"rle", 2, 0, kG3EndDataAtRowEnd}, {"rlew", 32771, 0, kG3EndDataAtRowEnd},
};

TEST(G3Decoder, LibtiffEncodingsOfTheSmallCorpus) {
    for (const Bitmap& b : fixtures::SmallCorpus()) {
        for (const TiffCoding& c : kTiffCodings) {
            for (int fillOrder : {1, 2}) {
                SCOPED_TRACE(b.name + " " + std::to_string(b.width) + "x" + std::to_string(b.height) + " " + c.name +
                             " fill order " + std::to_string(fillOrder));
                fixtures::G3TiffOptions options{c.compression, c.t4Options, fillOrder, 0};
                auto strips = fixtures::EncodeG3WithLibtiff(b, options);
                ASSERT_EQ(strips.size(), 1u);
                ExpectRows(strips[0], fixtures::TiffParams(b.width, c.compression, c.t4Options, fillOrder),
                           BitmapRows(b, 0, b.height), c.end);
                if (testing::Test::HasFailure()) return;
            }
        }
    }
}

// The whole corpus (widths up to 20000, every class), in strips of 7 rows
// (each strip's data starts afresh), one piece and pieces of 5 bytes.
TEST(G3Decoder, LibtiffEncodingsOfTheCorpusInStrips) {
    for (const Bitmap& b : fixtures::Corpus()) {
        for (const TiffCoding& c : kTiffCodings) {
            SCOPED_TRACE(b.name + " " + std::to_string(b.width) + "x" + std::to_string(b.height) + " " + c.name);
            fixtures::G3TiffOptions options{c.compression, c.t4Options, 1, 7};
            auto strips = fixtures::EncodeG3WithLibtiff(b, options);
            G3Params params = fixtures::TiffParams(b.width, c.compression, c.t4Options, 1);
            for (size_t s = 0; s < strips.size(); ++s) {
                int first = int(s) * 7, rows = std::min(7, b.height - first);
                for (size_t chunk : {size_t(0), size_t(5)}) {
                    G3Decoded r = DecodeG3(strips[s], params, chunk);
                    ASSERT_EQ(r.rows, BitmapRows(b, first, rows)) << "strip " << s << ", pieces of " << chunk;
                    ASSERT_TRUE(r.damaged.empty());
                }
            }
        }
    }
}

// Every fourth row one-dimensional (libtiff above 150 dpi) and every second.
TEST(G3Decoder, LibtiffTwoDimensionalAtBothResolutions) {
    for (float dpi : {98.0f, 196.0f}) {
        for (const Bitmap& b : {fixtures::TextLike(1728, 120, 7), fixtures::DitheredGradient(300, 80)}) {
            SCOPED_TRACE(b.name + " at " + std::to_string(int(dpi)) + " dpi");
            fixtures::G3TiffOptions options{3, 1, 1, 0, dpi};
            auto strips = fixtures::EncodeG3WithLibtiff(b, options);
            ExpectRows(strips[0], fixtures::TiffParams(b.width, 3, 1, 1), BitmapRows(b, 0, b.height),
                       kG3EndDataAtRowEnd);
        }
    }
}

// Ghostscript's fax devices on a rendered page (text, strokes, halftones);
// the page as its pbmraw device renders it is the reference. They write no
// return to control.
TEST(G3Decoder, GhostscriptFaxDevices) {
    struct Device { const char* name; int32_t end; };
    for (const Device& d : {Device{"faxg3", kG3EndDataAtRowEnd}, Device{"faxg32d", kG3EndDataAtRowEnd}, Device{"tiffg3", kG3EndDataAtRowEnd},
                            Device{"tiffg32d", kG3EndDataAtRowEnd}, Device{"tiffcrle", kG3EndDataAtRowEnd}}) {
        SCOPED_TRACE(d.name);
        fixtures::GhostscriptPage page = fixtures::RenderWithGhostscript(d.name, 1728, 800);
        G3Params params = fixtures::TiffParams(page.bitmap.width, uint16_t(page.compression), page.t4Options, 1);
        for (size_t chunk : {size_t(0), size_t(1), size_t(3), size_t(64)}) {
            SCOPED_TRACE("pieces of " + std::to_string(chunk));
            G3Decoded r = DecodeG3(page.bytes, params, chunk);
            ASSERT_EQ(r.rows, BitmapRows(page.bitmap, 0, page.bitmap.height));
            EXPECT_TRUE(r.damaged.empty());
            EXPECT_EQ(r.end, d.end);
        }
    }
}

// Ghostscript's CCITTFaxEncode filter with the parameters of PDF streams:
// one- and two-dimensional (K 0, K 4), rows on byte boundaries or not, with
// end-of-line codes or without them, with and without the end-of-block
// pattern.
TEST(G3Decoder, GhostscriptFilterParameters) {
    const Bitmap bitmaps[] = {fixtures::TextLike(1728, 60, 3), fixtures::DitheredGradient(257, 40),
                              fixtures::RandomRuns(2480, 30, 11, 300), fixtures::Solid(33, 5, false)};
    for (const Bitmap& b : bitmaps) {
        for (int k : {0, 1, 4}) {
            for (bool align : {false, true}) {
                for (bool eol : {false, true}) {
                    for (bool eob : {false, true}) {
                        fixtures::FaxFilterParams f{k, align, eol, eob};
                        SCOPED_TRACE(b.name + " K " + std::to_string(k) + (align ? " EncodedByteAlign" : "") +
                                     (eol ? " EndOfLine" : "") + (eob ? " EndOfBlock" : ""));
                        std::vector<uint8_t> data = fixtures::EncodeWithGhostscriptFilter(b, f);
                        G3Params params = fixtures::PdfParams(b.width, f);
                        for (size_t chunk : {size_t(0), size_t(1), size_t(7)}) {
                            G3Decoded r = DecodeG3(data, params, chunk);
                            ASSERT_EQ(r.rows, BitmapRows(b, 0, b.height)) << "pieces of " << chunk;
                            EXPECT_TRUE(r.damaged.empty());
                            EXPECT_EQ(r.end == kG3EndRtc, eob) << "end " << r.end;
                        }
                    }
                }
            }
        }
    }
}

// The readings on which decoders differ, each as T.4 has it and as the
// encoders above write it. Width 8; "1011 011" is white 4 black 4 (four
// white pels, four black), "10011" white 8.
const std::string kEol = "000000000001";
const std::string kWhite4Black4 = "1011 011";
const std::string kWhite8 = "10011";

G3Params OneDimensional(int width) { return fixtures::TiffParams(width, 3, 0, 1); }

std::vector<std::vector<uint8_t>> Rows(std::initializer_list<uint8_t> packed) {
    std::vector<std::vector<uint8_t>> rows;
    for (uint8_t b : packed) rows.push_back({b});
    return rows;
}

TEST(G3Decoder, ReadingsThatDiffer) {
    struct Case {
        const char* name;
        std::string bits;
        G3Params params;
        std::vector<std::vector<uint8_t>> rows;
        int32_t end;
    };
    G3Params pdfK0 = fixtures::PdfParams(8, {0, false, false, true});
    G3Params pdfK2 = fixtures::PdfParams(8, {2, false, false, true});
    G3Params pdfK2Eol = fixtures::PdfParams(8, {2, false, true, true});
    G3Params pdfAligned = fixtures::PdfParams(8, {0, true, false, true});
    const Case cases[] = {
        // The first row without an end-of-line code before it: it is the
        // first row (libtiff drops it, and others stop there).
        {"no end-of-line code before the first row", kWhite4Black4 + kEol + kWhite8 + kEol + kEol,
         OneDimensional(8), Rows({0x0F, 0x00}), kG3EndRtc},
        // Fill bits before every end-of-line code so that the code ends on a
        // byte (TIFF's fill bits), so that it starts on one (as pdf.js reads
        // aligned streams), and none.
        {"end-of-line codes ending on bytes", "0000" + kEol + kWhite4Black4 + "0000000" + kEol + kWhite8 + "00" + kEol,
         OneDimensional(8), Rows({0x0F, 0x00}), kG3EndEol},
        {"end-of-line codes starting on bytes", kEol + kWhite4Black4 + "00000" + kEol + kWhite8 + "0000000" + kEol,
         OneDimensional(8), Rows({0x0F, 0x00}), kG3EndEol},
        // The end of the page: the return to control of six codes, an
        // end-of-facsimile block of two, three codes; no end code at all.
        {"return to control", kEol + kWhite8 + kEol + kWhite4Black4 + kEol + kEol + kEol + kEol + kEol + kEol,
         OneDimensional(8), Rows({0x00, 0x0F}), kG3EndRtc},
        {"three end-of-line codes", kEol + kWhite8 + kEol + kWhite4Black4 + kEol + kEol + kEol, OneDimensional(8),
         Rows({0x00, 0x0F}), kG3EndRtc},
        {"no end code", kEol + kWhite8 + kEol + kWhite4Black4, pdfK0, Rows({0x00, 0x0F}), kG3EndDataAtRowEnd},
        {"rows without end-of-line codes", kWhite8 + kWhite4Black4 + kWhite8, pdfK0, Rows({0x00, 0x0F, 0x00}),
         kG3EndDataAtRowEnd},
        {"rows on byte boundaries", kWhite8 + "000" + kWhite4Black4 + "0" + kWhite8, pdfAligned, Rows({0x00, 0x0F, 0x00}),
         kG3EndDataAtRowEnd},
        // Two-dimensional rows with tag bits after each end-of-line code
        // (1: one-dimensional); V0 copies the row above.
        {"tag bits", kEol + "1" + kWhite4Black4 + kEol + "0" + "1 1" + kEol + "1" + kWhite8 + kEol + "1" + kEol + "1",
         fixtures::TiffParams(8, 3, 1, 1), Rows({0x0F, 0x0F, 0x00}), kG3EndRtc},
        {"tag bits, PDF EndOfLine", kEol + "1" + kWhite4Black4 + kEol + "0" + "1 1", pdfK2Eol, Rows({0x0F, 0x0F}),
         kG3EndDataAtRowEnd},
        // K > 0 without end-of-line codes: no tag bits, every K-th row
        // one-dimensional, as Ghostscript writes it.
        {"K 2 without end-of-line codes", kWhite4Black4 + "1 1" + kWhite8 + "1", pdfK2, Rows({0x0F, 0x0F, 0x00, 0x00}),
         kG3EndDataAtRowEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRows(Bits(c.bits), c.params, c.rows, c.end);
    }
}

// Damage. A page encoded by libtiff is damaged in one row's codes: a bit
// flipped, the row cut short (its codes after a run ended), or the codes
// replaced by other data; decoding goes on after the next end-of-line code.
// Every row that differs from the page is reported damaged (in
// two-dimensional coding the row and the rows decoded from it, up to the next
// one-dimensional row), and no other, with two exceptions that no reader can
// tell: the row whose codes were hit is reported even where its pels came out
// right by chance (a flipped bit that lengthens the last white run past the
// width), and a two-dimensional row that a flipped bit turned into other
// valid codes of the same length (VR1 and VL1) is found damaged only in a
// row below it, from which on the rows are reported.
std::vector<bool> ToBits(const std::vector<uint8_t>& bytes) {
    std::vector<bool> bits;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
    return bits;
}

std::vector<uint8_t> ToBytes(const std::vector<bool>& bits) {
    std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) bytes[i / 8] |= uint8_t(0x80 >> (i % 8));
    return bytes;
}

// Where each end-of-line code ends (the bit after its 1): no row's codes hold
// eleven zeros in a row.
std::vector<size_t> EolEnds(const std::vector<bool>& bits) {
    std::vector<size_t> ends;
    size_t zeros = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (!bits[i]) {
            ++zeros;
            continue;
        }
        if (zeros >= 11) ends.push_back(i + 1);
        zeros = 0;
    }
    return ends;
}

// Where the one-dimensional codes from `begin` end a run (white and black in
// turn, T.4's code lists), up to `end`.
std::vector<size_t> RunEnds(const std::vector<bool>& bits, size_t begin, size_t end) {
    std::vector<size_t> ends;
    bool black = false;
    size_t at = begin;
    auto matches = [&](const codes::CodeWord& c) {
        size_t n = std::string(c.bits).size();
        if (at + n > end) return false;
        for (size_t i = 0; i < n; ++i)
            if (bits[at + i] != (c.bits[i] == '1')) return false;
        return true;
    };
    while (at < end) {
        const codes::CodeWord* found = nullptr;
        bool terminating = false;
        for (const auto& c : black ? codes::kBlackTerminating : codes::kWhiteTerminating)
            if (matches(c)) found = &c, terminating = true;
        for (const auto& c : black ? codes::kBlackMakeUp : codes::kWhiteMakeUp)
            if (matches(c)) found = &c;
        for (const auto& c : codes::kExtendedMakeUp)
            if (matches(c)) found = &c;
        if (found == nullptr) break;
        at += std::string(found->bits).size();
        if (terminating) {
            ends.push_back(at);
            black = !black;
        }
    }
    return ends;
}

TEST(G3Decoder, DamagedRowsAreTheRowsThatDiffer) {
    const Bitmap page = fixtures::TextLike(640, 48, 5);
    enum Damage { kFlip, kCut, kGarbage };
    const char* const names[] = {"bit flipped", "row cut", "garbage between end-of-line codes"};
    int damagedCases = 0, exact = 0;
    for (uint32_t t4 : {0u, 1u, 4u, 5u}) {
        auto strips = fixtures::EncodeG3WithLibtiff(page, {3, t4, 1, 0});
        const std::vector<bool> clean = ToBits(strips[0]);
        const std::vector<size_t> eols = EolEnds(clean);
        ASSERT_EQ(eols.size(), size_t(page.height));
        const G3Params params = fixtures::TiffParams(page.width, 3, t4, 1);
        for (int row : {3, 9, 10, 17, 22, 30, 41, 46}) {
            for (Damage damage : {kFlip, kCut, kGarbage}) {
                SCOPED_TRACE("T4Options " + std::to_string(t4) + ", row " + std::to_string(row) + ": " + names[damage]);
                // The row's codes: after its end-of-line code (and tag bit),
                // up to the fill and the next code.
                const size_t begin = eols[row] + (t4 & 1);
                size_t end = row + 1 < page.height ? eols[row + 1] - 12 : clean.size();
                while (end > begin && !clean[end - 1]) --end;
                if (end - begin < 8) continue;
                const bool oneDimensional = (t4 & 1) == 0 || clean[eols[row]];
                std::vector<bool> bits = clean;
                if (damage == kFlip) {
                    bits[begin + (end - begin) / 2] = !bits[begin + (end - begin) / 2];
                } else if (damage == kCut) {
                    // Cut after the middle run of a one-dimensional row (a cut
                    // inside a code can take the end-of-line code's zeros into
                    // it, and with them the row after).
                    if (!oneDimensional) continue;
                    std::vector<size_t> runs = RunEnds(clean, begin, end);
                    if (runs.size() < 2) continue;
                    bits.erase(bits.begin() + ptrdiff_t(runs[runs.size() / 2 - 1]), bits.begin() + ptrdiff_t(end));
                } else {
                    // Other data in place of the codes, and fill bits before the
                    // next end-of-line code: a code that begins in that data
                    // and runs on into the zeros takes at most seven of them,
                    // so that the code stays whole.
                    for (size_t i = begin; i < end; ++i) bits[i] = ((i * 7919) >> 3) % 3 != 0;
                    bits.insert(bits.begin() + ptrdiff_t(end), 8, false);
                }
                const std::vector<uint8_t> data = ToBytes(bits);
                for (size_t chunk : {size_t(0), size_t(1), size_t(7)}) {
                    G3Decoded r = DecodeG3(data, params, chunk);
                    ASSERT_EQ(r.rows.size(), size_t(page.height)) << "pieces of " << chunk;
                    std::vector<int> differ;
                    for (int y = 0; y < page.height; ++y)
                        if (r.rows[size_t(y)] != fixtures::PackRow(page.row(y), page.width)) differ.push_back(y);
                    // The rows of two-dimensional codes from the row hit (or the
                    // one-dimensional row above it) to the first row reported.
                    int undetectable = row;
                    while (undetectable > 0 && (t4 & 1) && !clean[eols[undetectable]]) --undetectable;
                    const int firstReported = r.damaged.empty() ? page.height : r.damaged.front();
                    std::vector<int> expected;
                    for (int y : differ)
                        if (y >= firstReported || y < undetectable) expected.push_back(y);
                    if (firstReported == row && (expected.empty() || expected.front() != row))
                        expected.insert(expected.begin(), row);
                    EXPECT_EQ(r.damaged, expected) << "pieces of " << chunk;
                    if (!differ.empty()) ++damagedCases;
                    exact += r.damaged == differ;
                }
            }
        }
    }
    EXPECT_GT(damagedCases, 100);
    EXPECT_GT(exact, damagedCases * 3 / 4);
}

}  // namespace
