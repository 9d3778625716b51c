// The page decoder's judging rules, which the tool and the Python package
// share: the findings that decide a page's status from how each piece's
// image ended.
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

// A piece of `rows` rows of which `got` were decoded, its data as libtiff
// encodes them, ending in its end-of-facsimile block or cut short of it.
Piece Short(uint32_t index, uint64_t firstRow, uint64_t rows, uint64_t got, bool withBlock) {
    Piece piece;
    piece.index = index;
    piece.firstRow = firstRow;
    piece.expected = rows;
    piece.shown = rows;
    piece.got = got;
    std::vector<uint8_t> data = EncodeG4(TextLike(256, int(got), index + 1)).at(0);
    if (!withBlock) data.resize(data.size() - 3);
    piece.end.kind = withBlock ? kestra::judging::End::Kind::kEofb : kestra::judging::End::Kind::kDataAtRowEnd;
    piece.end.row = got;
    piece.end.dataBits = piece.end.codeBit = piece.end.endBit = piece.end.dataAfterBit = data.size() * 8;
    if (withBlock) piece.end.codeBit = data.size() * 8 - 24;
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
    // An end code with coded data after it, rows still to come: the image
    // did not end there, whatever the count says. Named where it is.
    Piece endInside = Short(0, 0, 10, 6, true);
    endInside.end.kind = kestra::judging::End::Kind::kEol;
    endInside.end.codeBit = 8 * 1234 + 3;
    endInside.end.dataBits = 8 * 52114;
    endInside.end.dataAfter = true;
    endInside.end.dataAfterBit = 8 * 1240;
    endInside.read.declared = endInside.read.delivered = 52114;
    cases.push_back({"end code with data after it", Image(Kind::kTiff, 10, 1, 10), {endInside},
                     {{Severity::kDamaged, 1, "an end-of-line code at row 7, byte 1,235 of the strip's 52,114; the "
                                              "50,879 bytes after it are not decoded; rows 7 to 10 are white"}}, 7});
    Piece tileInside = endInside;
    cases.push_back({"end code with data after it, a tile", Image(Kind::kTiff, 10, 1, 10, 256), {tileInside},
                     {{Severity::kDamaged, 1, "of the tile's 52,114"}}, 7});
    // Bare data: a whole image's block with coded data after it is a
    // second image, not a stream that ended.
    CodedImage raw = Image(Kind::kRaw, 0, 1, 0);
    raw.rowsFrom = "--rows";
    Piece twice = Short(0, 0, 10, 10, true);
    twice.expected = kestra::judging::kAsManyAsData;
    twice.end.dataAfter = true;
    twice.end.dataAfterBit = twice.end.endBit = twice.end.dataBits;
    twice.end.dataBits *= 2;
    cases.push_back({"raw data twice", raw, {twice},
                     {{Severity::kDamaged, 0, "the data holds a second image after the end-of-facsimile block that "
                                              "ends its first 10 rows"}}, 11});
    // Group 3 data ends in a return to control, and is asked about as Group 3.
    CodedImage group3 = Image(Kind::kPdf, 10, 1, 10);
    group3.coding = CodedImage::Coding::kGroup3TwoD;
    cases.push_back({"short Group 3 image", group3, {Short(0, 0, 10, 6, false)},
                     {{Severity::kDamaged, 0, "ends after 6 of its 10 rows without a return to control"}}, 7});
    CodedImage rawGroup3 = raw;
    rawGroup3.coding = CodedImage::Coding::kGroup3OneD;
    cases.push_back({"raw Group 3 data twice", rawGroup3, {twice},
                     {{Severity::kDamaged, 0, "the data holds a second image after the return to control that "
                                              "ends its first 10 rows"}}, 11});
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
