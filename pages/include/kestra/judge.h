// Judging a decoded piece: from what decoding one strip or tile of a coded
// image gave (rows made, the rows it should hold, whether the decoder failed
// and its own words, the data's last bytes, the container's PieceRead), the
// issues of the page, written once for every decoder that fills the record.
//
//   judging::ImageJudge judge(image);
//   for each piece: fill a judging::Piece while decoding it, then
//       judge.Strip(piece, onlyStrip)  or  judge.Tile(piece)
//   judge.Finish();  // a finding that many pieces repeat, said once
//   judge.issues, judge.stoppedAt, judge.firstLost, judge.stop
//
// The decoder's own account of how each piece's image ended (End) decides:
// an end code followed by nothing but fill bits is whole data, and fewer
// rows than the tags say is then a warning, as libtiff reads an ImageLength
// too large; an end code with coded data after it is damage, named where it
// is; data that runs out without an end code has lost its rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestra/containers.h"
#include "kestra/pages.h"

namespace kestra::judging {

using containers::CodedImage;
using containers::Issue;
using containers::Severity;

// A piece's rows when the image does not say them: as many as the data holds.
constexpr uint64_t kAsManyAsData = UINT64_MAX;

// The worst severity among `issues`.
Severity Worst(const std::vector<Issue>& issues);

// How the decoder saw a piece's image end (kg4_decoder_end), in bits of
// the piece's data from its first.
struct End {
    enum class Kind {
        kNone,         // not known: judged as data that ran out at a row's end
        kEofb,         // the page's end code: an end-of-facsimile block (Group 4), a return to control (Group 3)
        kEol,          // one end-of-line code
        kBadCode,      // undecodable data
        kDataInRow,    // the data ran out inside a row
        kDataAtRowEnd  // the data ran out at a row's end, without an end code
    };
    Kind kind = Kind::kNone;
    bool inRow = false;     // the end code came after some of its row's codes
    uint64_t row = 0;       // rows the data completed before the end (from 0)
    uint64_t codeBit = 0;   // where the code that ended the image begins
    uint64_t endBit = 0;    // the first bit after it
    uint64_t dataBits = 0;  // all the piece's bits
    bool dataAfter = false; // coded data (a 1 bit) follows the end
    uint64_t dataAfterBit = 0;
    // Raw data: what the bits after an end code decode to as an image of
    // their own. `probed`: they were decoded (up to a bound); `rowsAfter`
    // rows came of them; `imageAfter`: they are an image, rows ended by an
    // end code of their own (or going on past the bound), not bytes that are
    // no rows (text after the stream, a line end).
    bool probed = false;
    uint64_t rowsAfter = 0;
    bool imageAfter = false;
    bool endCode() const { return kind == Kind::kEofb || kind == Kind::kEol; }
    // An end code followed by nothing but fill bits: the image the writer coded.
    bool whole() const { return endCode() && !dataAfter; }
};

// What decoding one piece gave.
struct Piece {
    uint32_t index = 0;               // from 0
    uint64_t firstRow = 0;            // rows of the image above the piece
    uint64_t expected = kAsManyAsData;
    uint64_t shown = 0;               // tiles: the piece's rows inside the image
    uint64_t got = 0;                 // rows kept
    uint64_t extra = 0;               // rows beyond `expected`, dropped
    bool lastFromEnd = false;         // the last row kept was completed by the end's zero bits alone
    bool failed = false;              // the decoder met undecodable data
    std::string failure;              // and its own words for it
    containers::PieceRead read;       // how the container delivered the data
    End end;                          // how the decoder saw its image end
    // Reading stopped at this many bytes of the data, at the bound on what
    // is read beyond the rows (kestra/pages.h); 0: the data was read whole.
    uint64_t unreadFrom = 0;
    bool rowsBeyondBound = false;     // at the bound on rows beyond: `extra` is a floor
    // Group 3: the runs of damaged rows (first and last, from the piece's
    // first row, 0), decoded on after the next end-of-line code, and their rows.
    std::vector<std::pair<uint64_t, uint64_t>> damaged;
    uint64_t damagedRows = 0;
    bool missing() const { return expected != kAsManyAsData && got < expected; }
};

class ImageJudge {
public:
    // `rowsCounted`: raw data whose rows a first pass counted.
    explicit ImageJudge(const CodedImage& image, bool rowsCounted = false);

    // A strip (or a PDF image, or raw data): rows it lacks are white, lost
    // where its data stops short of them, a warning where whole data codes
    // fewer; rows beyond its own are dropped.
    void Strip(const Piece& piece, bool onlyStrip);
    // A tile: its rows inside the image are what counts.
    void Tile(const Piece& piece);
    // The image has `pieces` pieces where its rows need `needed`: the rest are not read.
    void TooManyPieces(uint64_t pieces, uint64_t needed);
    // The pieces cover `covered` of the image's rows: the rest are white.
    void RowsShort(uint64_t covered);
    // A finding that many pieces repeat (one wrong RowsPerStrip makes one in
    // every strip) is said once, at its first piece, with a count.
    void Finish();

    std::vector<Issue> issues;
    uint64_t stoppedAt = 0;  // the first row (from 1) met by undecodable data, or 0
    uint64_t firstLost = 0;  // the first row (from 1) lost to undecodable or missing data, or 0
    pages::Stop stop;        // where the first piece that did not end whole stopped

private:
    std::string PieceName() const;
    Issue At(Severity severity, const Piece* piece, uint64_t row, std::string text, std::string kind = {}) const;
    void Lost(uint64_t row);
    void Damaged(const Piece& piece, uint64_t top);
    void Stopped(pages::Stop::Why why, const Piece& piece, uint64_t row, uint64_t bit);
    std::string EndCodeAt(const Piece& piece, uint64_t lastRow) const;
    void DataAfterRows(const Piece& piece);
    void ReadFailed(const Piece& piece);
    std::string FailureSaid(const Piece& piece) const;
    std::string RawHint(uint64_t rowsBefore) const;
    void RawEnd(const Piece& piece);
    void Unread(const Piece& piece);
    void Add(Issue issue);

    const CodedImage& image_;
    const bool rowsCounted_;
    const bool raw_;
    // The first issue of each kind and severity that Add kept, and how many
    // more of it were counted.
    struct Seen {
        size_t index;
        uint64_t more;
    };
    std::map<std::pair<std::string, Severity>, Seen> first_;
};

}  // namespace kestra::judging
