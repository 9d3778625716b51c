// The page decoder's judging rules, which the tool and the Python package share: its
// end-of-facsimile test against strips that libtiff encodes, and the
// findings that decide a page's status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "g4fixtures.h"
#include "kestra/judge.h"

namespace {

using namespace fixtures;

using kestra::containers::CodedImage;
using kestra::containers::Issue;
using kestra::containers::Kind;
using kestra::containers::Severity;
using kestra::judging::ImageJudge;
using kestra::judging::Piece;

// The tail that KeepTail keeps of `data` handed over in `chunk`-byte pieces.
std::vector<uint8_t> TailOf(const std::vector<uint8_t>& data, size_t chunk) {
    std::vector<uint8_t> tail;
    for (size_t at = 0; at < data.size(); at += chunk)
        kestra::judging::KeepTail(tail, data.data() + at, std::min(chunk, data.size() - at));
    return tail;
}

// libtiff ends every strip it encodes with the block; a strip that lost its
// last bytes, however the bytes arrived, does not end with it.
TEST(Judging, EndOfFacsimileBlockAsLibtiffWritesIt) {
    const std::vector<Bitmap> pictures = {Solid(64, 5, false), TextLike(1728, 300, 7), Noise(333, 40, 3, 30)};
    for (const Bitmap& picture : pictures)
        for (int fillOrder : {1, 2})
            for (size_t chunk : {size_t(1), size_t(1000), size_t(1) << 20}) {
                SCOPED_TRACE(picture.name + " fill order " + std::to_string(fillOrder) + " chunk " + std::to_string(chunk));
                std::vector<uint8_t> strip = EncodeG4(picture, {.fillOrder = fillOrder}).at(0);
                EXPECT_TRUE(kestra::judging::EndsWithEofb(TailOf(strip, chunk), fillOrder));
                for (size_t zeros : {size_t(1), size_t(4000)}) {  // padding, up to nearly all the tail holds
                    std::vector<uint8_t> padded = strip;
                    padded.resize(strip.size() + zeros, 0);
                    EXPECT_TRUE(kestra::judging::EndsWithEofb(TailOf(padded, chunk), fillOrder)) << zeros << " zeros";
                    EXPECT_FALSE(kestra::judging::EndsWithEofb(TailOf(padded, chunk), 3 - fillOrder)) << zeros << " zeros";
                }
                for (size_t lost : {1, 2, 3}) {
                    std::vector<uint8_t> cut(strip.begin(), strip.end() - lost);
                    EXPECT_FALSE(kestra::judging::EndsWithEofb(TailOf(cut, chunk), fillOrder)) << lost << " bytes lost";
                }
            }
}

// A piece of `rows` rows of which `got` were decoded, its data as libtiff
// encodes them, with or without the end-of-facsimile block.
Piece Short(uint32_t index, uint64_t firstRow, uint64_t rows, uint64_t got, bool withBlock) {
    Piece piece;
    piece.index = index;
    piece.firstRow = firstRow;
    piece.expected = rows;
    piece.shown = rows;
    piece.got = got;
    std::vector<uint8_t> data = EncodeG4(TextLike(256, int(got), index + 1)).at(0);
    if (!withBlock) data.resize(data.size() - 3);
    kestra::judging::KeepTail(piece.tail, data.data(), data.size());
    piece.read.declared = piece.read.delivered = data.size();
    return piece;
}

CodedImage Image(Kind source, uint32_t rows, uint32_t pieces, uint32_t pieceRows, uint32_t tileWidth = 0) {
    CodedImage image;
    image.source = source;
    image.width = 256;
    image.rows = rows;
    image.rowsFrom = source == Kind::kPdf ? "Height" : "ImageLength";
    image.pieces = pieces;
    image.pieceRows = pieceRows;
    image.tileWidth = tileWidth;
    return image;
}

struct Finding {
    Severity severity;
    uint32_t strip;
    std::string text;  // a part of the issue's text
};

struct JudgingCase {
    std::string name;
    CodedImage image;
    std::vector<Piece> pieces;
    std::vector<Finding> findings;
    uint64_t firstLost;
};

std::vector<JudgingCase> Cases() {
    std::vector<JudgingCase> cases;
    // Whole data that codes fewer rows is a warning, data that just stops is
    // damage: the two are said apart, never the damage folded into the warning.
    cases.push_back({"short strips, whole and cut", Image(Kind::kTiff, 40, 4, 10),
                     {Short(0, 0, 10, 6, true), Short(1, 10, 10, 6, true), Short(2, 20, 10, 6, false), Short(3, 30, 10, 6, false)},
                     {{Severity::kRepaired, 1, "ends after 6 of its 10 rows; rows 7 to 10 are white (and the same in 1 more strip)"},
                      {Severity::kDamaged, 3, "without an end-of-facsimile block: the rest is lost; rows 27 to 30 are white "
                                              "(and the same in 1 more strip)"}},
                     27});
    // Tiles are counted as tiles.
    cases.push_back({"short tiles", Image(Kind::kTiff, 16, 3, 16, 128),
                     {Short(0, 0, 16, 9, true), Short(1, 0, 16, 9, true), Short(2, 0, 16, 9, true)},
                     {{Severity::kRepaired, 1, "the tile's data ends after 9 of its 16 rows; its rows 10 to 16 are white "
                                               "(and the same in 2 more tiles)"}},
                     0});
    // A PDF image's Height is its size: fewer rows are damage, block or not.
    cases.push_back({"short PDF image", Image(Kind::kPdf, 10, 1, 10), {Short(0, 0, 10, 6, true)},
                     {{Severity::kDamaged, 0, "without an end-of-facsimile block"}}, 7});
    Piece failedInside = Short(0, 0, 10, 4, false);
    failedInside.failed = true;
    failedInside.failure = "no code matches";
    cases.push_back({"undecodable inside the rows", Image(Kind::kTiff, 10, 1, 10), {failedInside},
                     {{Severity::kDamaged, 1, "undecodable data; rows 5 to 10 are white (the decoder: no code matches)"}}, 5});
    Piece failedAfter = Short(0, 0, 10, 10, false);
    failedAfter.failed = true;
    failedAfter.failure = "no code matches";
    cases.push_back({"undecodable after the rows", Image(Kind::kTiff, 10, 1, 10), {failedAfter},
                     {{Severity::kRepaired, 1, "ImageLength is 10, but the data holds undecodable data after its rows"}}, 0});
    Piece cutAfter = Short(0, 0, 10, 10, false);
    cutAfter.read.cut = true;
    cutAfter.read.declared = cutAfter.read.delivered + 2;
    cases.push_back({"cut after the rows", Image(Kind::kTiff, 10, 1, 10), {cutAfter},
                     {{Severity::kRepaired, 1, ", after the last of its rows"}}, 0});
    Piece cutInside = Short(0, 0, 10, 3, false);
    cutInside.read.cut = true;
    cutInside.read.declared = cutInside.read.delivered + 900;
    cases.push_back({"cut inside the rows", Image(Kind::kTiff, 10, 1, 10), {cutInside},
                     {{Severity::kDamaged, 1, "bytes into the strip's"}}, 4});
    // Rows beyond a PDF image's Height are damage past its Rows too.
    for (uint32_t rowsCoded : {0u, 14u}) {
        CodedImage image = Image(Kind::kPdf, 10, 1, 10);
        image.rowsCoded = rowsCoded;
        Piece over = Short(0, 0, 10, 10, true);
        over.extra = 4;
        cases.push_back({"PDF rows over, Rows " + std::to_string(rowsCoded), image, {over},
                         {{rowsCoded != 0 ? Severity::kRepaired : Severity::kDamaged, 0,
                           "Height is 10, but the data holds 4 more rows; they are dropped"}}, 0});
    }
    // A piece that the container could not read: why is said, and the rows
    // are judged as well.
    Piece unread = Short(0, 0, 10, 3, false);
    unread.read.failure = "the file got shorter while it was read";
    cases.push_back({"unread", Image(Kind::kTiff, 10, 1, 10), {unread},
                     {{Severity::kDamaged, 0, "the file got shorter while it was read"},
                      {Severity::kDamaged, 1, "ends after 3 of its 10 rows without an end-of-facsimile block"}}, 4});
    return cases;
}

TEST(Judging, FindingsOfPieces) {
    for (const JudgingCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        ImageJudge judge(c.image);
        for (const Piece& piece : c.pieces) {
            if (c.image.tileWidth != 0)
                judge.Tile(piece);
            else
                judge.Strip(piece, c.image.pieces == 1);
        }
        judge.Finish();
        ASSERT_EQ(judge.issues.size(), c.findings.size()) << (judge.issues.empty() ? "" : judge.issues[0].text);
        Severity worst = Severity::kOk;
        for (size_t i = 0; i < c.findings.size(); ++i) {
            const Issue& issue = judge.issues[i];
            EXPECT_EQ(issue.severity, c.findings[i].severity) << issue.text;
            EXPECT_EQ(issue.strip, c.findings[i].strip) << issue.text;
            EXPECT_NE(issue.text.find(c.findings[i].text), std::string::npos) << issue.text;
            worst = std::max(worst, c.findings[i].severity);
        }
        EXPECT_EQ(kestra::judging::Worst(judge.issues), worst);
        EXPECT_EQ(judge.firstLost, c.firstLost);
    }
}

}  // namespace
