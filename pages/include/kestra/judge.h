// Judging a decoded piece: from what decoding one strip or tile of a coded
// image gave (rows made, the rows it should hold, whether the decoder failed
// and its own words, the data's last bytes, the container's PieceRead), the
// issues of the page, written once for every decoder that fills the record.
//
//   judging::ImageJudge judge(image);
//   for each piece: fill a judging::Piece while decoding it, then
//       judge.Strip(piece, onlyStrip)  or  judge.Tile(piece)
//   judge.Finish();  // a finding that many pieces repeat, said once
//   judge.issues, judge.stoppedAt, judge.firstLost
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestra/containers.h"

namespace kestra::judging {

using containers::CodedImage;
using containers::Issue;
using containers::Severity;

// A piece's rows when the image does not say them: as many as the data holds.
constexpr uint64_t kAsManyAsData = UINT64_MAX;

// The worst severity among `issues`.
Severity Worst(const std::vector<Issue>& issues);

// The last bytes of a piece's data, kept to look for its end-of-facsimile
// block: a few KB of zero padding after it is already more than any writer pads.
constexpr size_t kTailBytes = 4096;
void KeepTail(std::vector<uint8_t>& tail, const uint8_t* bytes, size_t size);

// Whether `tail` ends with an end-of-facsimile block (two end-of-line codes,
// eleven 0 bits and a 1 twice) followed by zero bits alone.
bool EndsWithEofb(const std::vector<uint8_t>& tail, int fillOrder);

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
    std::vector<uint8_t> tail;        // the data's last bytes (KeepTail)
    // Reading stopped at this many bytes of the data, at the bound on what
    // is read beyond the rows (kestra/pages.h); 0: the data was read whole.
    uint64_t unreadFrom = 0;
    bool rowsBeyondBound = false;     // at the bound on rows beyond: `extra` is a floor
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

private:
    std::string PieceName() const;
    Issue At(Severity severity, const Piece* piece, uint64_t row, std::string text, std::string kind = {}) const;
    void Lost(uint64_t row);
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
