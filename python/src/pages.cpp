#include "pages.h"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kestra/g4.h"

namespace kestra::python {

using containers::CodedImage;
using containers::Issue;
using containers::Severity;

containers::Severity ImageOutcome::severity() const {
    Severity worst = Severity::kOk;
    for (const Issue& issue : issues) worst = std::max(worst, issue.severity);
    return worst;
}

namespace {

struct DecoderFree {
    void operator()(kg4_decoder* decoder) const { kg4_decoder_free(decoder); }
};

// Thrown by the byte sink to stop reading a piece whose decoding has failed.
struct StopReading {};

// The last bytes of a piece's data are kept to look for its end-of-facsimile
// block; a few KB of zero padding after it is already more than any writer pads.
constexpr size_t kTailBytes = 4096;

void KeepTail(std::vector<uint8_t>& tail, std::span<const uint8_t> bytes) {
    if (bytes.size() >= kTailBytes) {
        tail.assign(bytes.end() - kTailBytes, bytes.end());
        return;
    }
    tail.insert(tail.end(), bytes.begin(), bytes.end());
    if (tail.size() > kTailBytes) tail.erase(tail.begin(), tail.end() - kTailBytes);
}

// Whether the data ends with an end-of-facsimile block (two end-of-line
// codes, eleven 0 bits and a 1 twice) followed by zero bits alone.
bool EndsWithEofb(const std::vector<uint8_t>& tail, int fillOrder) {
    auto bit = [&](size_t at) {  // bit `at` of the tail in coding order
        const uint8_t byte = tail[at / 8];
        return fillOrder == 2 ? (byte >> (at % 8)) & 1 : (byte >> (7 - at % 8)) & 1;
    };
    size_t last = tail.size() * 8;
    while (last > 0 && !bit(last - 1)) --last;
    if (last < 24) return false;
    const size_t first = last - 24;  // the block's 24 bits end at the last 1 bit
    for (size_t i = 0; i < 24; ++i)
        if (bit(first + i) != (i == 11 || i == 23)) return false;
    return true;
}

std::string AreWhite(uint64_t first, uint64_t last) {
    return first == last ? "row " + std::to_string(first) + " is white"
                         : "rows " + std::to_string(first) + " to " + std::to_string(last) + " are white";
}

// One piece (strip or tile) and what its data gave.
struct PieceRead {
    PieceRead(const CodedImage& image_, Canvas& canvas_) : image(image_), canvas(canvas_) {}
    const CodedImage& image;
    Canvas& canvas;
    uint32_t index = 0;
    uint64_t firstRow = 0;    // rows of the image above the piece
    uint32_t firstPel = 0;    // pels of the image left of the piece (tiles)
    uint32_t pels = 0;        // pels of the piece's rows that the image holds
    uint64_t expected = 0;    // 0: as many as the data holds
    bool cut = false;
    bool ending = false;      // the rows now come from the library's end of data
    uint64_t got = 0;         // rows kept
    uint64_t extra = 0;       // rows beyond `expected`, dropped
    uint64_t shown = 0;       // tiles: the rows of the tile inside the image
    std::vector<uint8_t> tail;  // the data's last bytes
    bool outOfMemory = false; // a growing canvas could not grow: stopped
    bool missing() const { return expected != 0 && got < expected; }
};

int TakeLine(void* user, uint64_t row, const int32_t* elements, size_t count, const uint8_t* packed) {
    auto& piece = *static_cast<PieceRead*>(user);
    // The zero bits that end the data may complete a cut code as another
    // one: a row that only they complete is not kept when the file cut the
    // piece. Every row completed before them was read from the data alone.
    if (piece.ending && piece.cut) return 0;
    // The decoder is not told the piece's rows, so that rows beyond them are
    // counted here apart from undecodable data after them.
    if (piece.expected != 0 && piece.got >= piece.expected) {
        ++piece.extra;
        return 0;
    }
    uint8_t* line = nullptr;
    try {
        line = piece.canvas.Row(piece.firstRow + row);
    } catch (const std::bad_alloc&) {  // nothing may be thrown through the library
        piece.outOfMemory = true;
        return 1;
    }
    ++piece.got;
    if (line == nullptr) return 0;  // a tile's rows below the image
    if (packed != nullptr)
        piece.canvas.PutPacked(line, piece.firstPel, piece.pels, packed);
    else
        piece.canvas.FillFromElements(line, piece.firstPel, piece.pels, elements, count, piece.image.invert);
    return 0;
}

// The library's reason for undecodable data, without the row it names (the
// row of the piece; the issue names the image's) and its own "undecodable
// data: ", which the issue says.
std::string DataText(const kg4_decoder* decoder) {
    std::string message = kg4_decoder_message(decoder);
    const std::string said = "undecodable data: ";
    size_t at = message.find(said);
    return at == std::string::npos ? message : message.substr(at + said.size());
}

void Judge(const PieceRead& piece, kg4_status status, const containers::PieceRead& read, const kg4_decoder* decoder,
           bool onlyPiece, ImageOutcome& outcome) {
    const CodedImage& image = piece.image;
    const uint64_t firstMissing = piece.firstRow + piece.got + 1;  // rows count from 1
    const uint64_t pieceEnd = piece.firstRow + (piece.expected != 0 ? piece.expected : piece.got);
    const uint64_t lastRow = image.rows != 0 ? std::min<uint64_t>(pieceEnd, image.rows) : pieceEnd;
    const std::string white =
        piece.missing() && firstMissing <= lastRow ? "; " + AreWhite(firstMissing, lastRow) : "";
    const std::string rows = std::to_string(piece.expected);
    const std::string noun = image.tileWidth != 0 ? "tile" : "strip";
    // As the tool says it: a TIFF page's strip or tile by its number, a PDF image as a whole.
    const uint32_t strip = image.source == containers::Kind::kTiff ? piece.index + 1 : 0;
    auto say = [&](Severity severity, uint64_t row, std::string text, std::string kind = {}) {
        outcome.issues.push_back({severity, image.page, image.image, strip, row, std::move(text), std::move(kind)});
    };
    auto lost = [&] {
        if (outcome.stoppedAt == 0 || firstMissing < outcome.stoppedAt) outcome.stoppedAt = firstMissing;
    };
    if (!read.failure.empty()) {
        lost();
        say(Severity::kDamaged, 0, read.failure + white);
        return;
    }
    const bool failed = status == KG4_ERR_DATA;
    // Undecodable data after all the piece's rows is not damage: the rows
    // are whole, and what follows them is not read.
    const bool failedInside = failed && (piece.missing() || piece.expected == 0);
    if (failedInside) {
        lost();
        std::string text = "undecodable data" + white;
        if (piece.got == 0) text += "; no row of the " + noun + " could be decoded: is it Group 4 data at all?";
        say(Severity::kDamaged, firstMissing, text + " (the decoder: " + DataText(decoder) + ")");
    }
    if (piece.cut) {
        std::string text = "the file ends " + std::to_string(read.delivered) + " bytes into the " + noun + "'s " +
                           std::to_string(read.declared) + " bytes";
        if (failedInside)
            say(Severity::kDamaged, 0, text);
        else if (piece.missing()) {
            lost();
            say(Severity::kDamaged, 0, text + white);
        } else
            // All rows read, but what followed them (the end-of-facsimile
            // block) is lost: not passed as sound.
            say(Severity::kRepaired, 0, text + ", after the last of its rows", "cut-after");
    } else if (!failed && piece.got == 0 && piece.expected != 0) {
        // The decoder ends an image at anything that begins like an
        // end-of-line code, zero bytes too: no row at all is no Group 4 data.
        lost();
        say(Severity::kDamaged, 0,
            (read.declared == 0 ? "the " + noun + " is empty (0 bytes)"
                                : std::string("no row could be decoded: the data may not be Group 4 at all")) + white);
    } else if (!failed && piece.missing()) {
        // Data that ends in an end-of-facsimile block is whole, and the row
        // count is wrong: the rows padded white are a warning, as libtiff
        // reads them. Data that just stops (a byte count short of the strip,
        // a cut stream) has lost the rows. A PDF image's Height is its size.
        const bool whole = EndsWithEofb(piece.tail, image.fillOrder) && image.source != containers::Kind::kPdf;
        if (!whole) lost();
        say(whole ? Severity::kRepaired : Severity::kDamaged, 0,
            "the " + noun + "'s data ends after " + std::to_string(piece.got) + " of its " + rows + " rows" +
                (whole ? "" : " without an end-of-facsimile block: the rest is lost") + white,
            "short");
    }
    if (piece.extra > 0) {
        // Rows beyond the page's: every reader shows the rows the tags give,
        // and none of those is missing. A PDF image's Height is its size, not
        // a tag that may be wrong: rows beyond it are data after its end.
        std::string text = onlyPiece ? image.rowsFrom + " is " + std::to_string(image.rows) + ", but the data holds " +
                                           std::to_string(piece.extra) + " more rows"
                                     : "the " + noun + "'s data holds " + std::to_string(piece.extra) +
                                           " rows more than its " + rows;
        if (failed) text += " and then undecodable data";
        // Up to its Rows, they are what the writer says it coded.
        const uint64_t allowed = image.rowsCoded > image.rows ? image.rowsCoded - image.rows : 0;
        say(image.source == containers::Kind::kPdf && piece.extra > allowed ? Severity::kDamaged : Severity::kRepaired, 0,
            text + "; they are dropped", "long");
    } else if (failed && !failedInside) {
        std::string text = onlyPiece ? image.rowsFrom + " is " + std::to_string(image.rows) +
                                           ", but the data holds undecodable data after its rows"
                                     : "the " + noun + "'s data holds undecodable data after its " + rows + " rows";
        say(Severity::kRepaired, 0, text + "; it is not read", "long");
    }
}

// A tile: its rows inside the image are what counts.
void JudgeTile(const PieceRead& piece, kg4_status status, const containers::PieceRead& read,
               const kg4_decoder* decoder, ImageOutcome& outcome) {
    const CodedImage& image = piece.image;
    const uint64_t firstMissing = piece.firstRow + piece.got + 1;
    const bool missing = piece.got < piece.shown;
    const std::string white = missing ? "; its " + AreWhite(firstMissing, piece.firstRow + piece.shown) : "";
    auto say = [&](Severity severity, uint64_t row, std::string text, std::string kind = {}) {
        outcome.issues.push_back({severity, image.page, image.image, piece.index + 1, row, std::move(text), std::move(kind)});
    };
    auto lost = [&] {
        if (outcome.stoppedAt == 0 || firstMissing < outcome.stoppedAt) outcome.stoppedAt = firstMissing;
    };
    if (!read.failure.empty()) {
        lost();
        say(Severity::kDamaged, 0, read.failure + white);
    } else if (status == KG4_ERR_DATA && missing) {
        lost();
        say(Severity::kDamaged, firstMissing, "undecodable data" + white + " (the decoder: " + DataText(decoder) + ")");
    } else if (read.cut && missing) {
        lost();
        say(Severity::kDamaged, 0, "the file ends " + std::to_string(read.delivered) + " bytes into the tile's " +
                                       std::to_string(read.declared) + " bytes" + white);
    } else if (missing) {
        // As for a strip: whole data that codes fewer rows is a warning.
        const bool whole = EndsWithEofb(piece.tail, image.fillOrder);
        if (!whole) lost();
        say(whole ? Severity::kRepaired : Severity::kDamaged, 0,
            "the tile's data ends after " + std::to_string(piece.got) + " of its " + std::to_string(piece.expected) +
                " rows" + (whole ? "" : " without an end-of-facsimile block: the rest is lost") + white,
            "short");
    } else if (piece.extra > 0) {
        say(Severity::kRepaired, 0, "the tile's data holds " + std::to_string(piece.extra) + " rows more than its " +
                                        std::to_string(piece.expected) + "; they are not read", "long");
    }
}

// A finding that many strips of an image repeat (one wrong RowsPerStrip
// makes one in every strip) is said once, at its first strip, with a count.
void SayRepeatsOnce(ImageOutcome& outcome) {
    std::map<std::string, std::pair<size_t, uint64_t>> first;  // kind: where it is, how many more
    std::vector<Issue> kept;
    for (Issue& issue : outcome.issues) {
        if (issue.kind.empty()) {
            kept.push_back(std::move(issue));
            continue;
        }
        auto [at, fresh] = first.emplace(issue.kind, std::make_pair(kept.size(), uint64_t(0)));
        if (fresh)
            kept.push_back(std::move(issue));
        else
            ++at->second.second;
    }
    for (const auto& [kind, place] : first)
        if (place.second > 0)
            kept[place.first].text += " (and the same in " + std::to_string(place.second) + " more " +
                                      (place.second == 1 ? "strip" : "strips") + ")";
    outcome.issues = std::move(kept);
}

void DecodePiece(containers::Container& container, PieceRead& piece, bool onlyPiece, ImageOutcome& outcome) {
    const CodedImage& image = piece.image;
    Canvas& canvas = piece.canvas;
    const uint32_t width = image.tileWidth != 0 ? image.tileWidth : image.width;
    kg4_decoder* made = nullptr;
    kg4_status status =
        kg4_decoder_create(&made, width, image.fillOrder, image.invert ? KG4_FLAG_BLACK_IS_1 : 0u, 0, nullptr);
    std::unique_ptr<kg4_decoder, DecoderFree> decoder(made);
    if (status == KG4_ERR_MEMORY) throw std::bad_alloc();
    if (status != KG4_OK) throw DecodeFailure(kg4_status_text(status));
    kg4_decoder_set_callback(made, TakeLine, &piece);
    if (canvas.packed()) kg4_decoder_set_packed(made, (size_t(width) + 7) / 8);

    containers::PieceRead read;
    try {
        read = container.ReadPiece(image, piece.index, [&](std::span<const uint8_t> bytes) {
            KeepTail(piece.tail, bytes);
            if (kg4_feed(made, bytes.data(), bytes.size()) < 0) throw StopReading{};
        });
    } catch (const StopReading&) {
        read.declared = read.delivered = 0;  // what the judge needs of it: no failure of the read itself
    }
    piece.cut = read.cut;
    piece.ending = true;
    status = kg4_finish(made);
    if (status == KG4_ERR_MEMORY || piece.outOfMemory) throw std::bad_alloc();
    if (status == KG4_ERR_PARAMETER || status == KG4_ERR_STATE) throw DecodeFailure(kg4_decoder_message(made));
    for (const Issue& issue : read.issues) outcome.issues.push_back(issue);
    if (piece.image.tileWidth != 0)
        JudgeTile(piece, status, read, made, outcome);
    else
        Judge(piece, status, read, made, onlyPiece, outcome);
}

}  // namespace

ImageOutcome DecodeImage(containers::Container& container, const CodedImage& image, Canvas& canvas) {
    ImageOutcome outcome;
    for (const Issue& notice : image.notices) outcome.issues.push_back(notice);
    const bool known = image.rows != 0;
    // Tiles are whole (they overhang the image); strips hold at most the image's rows.
    const uint32_t pieceRows = !known                  ? 0
                               : image.tileWidth != 0 ? std::max<uint32_t>(1, image.pieceRows)
                                                      : std::max<uint32_t>(1, std::min(image.pieceRows, image.rows));
    const uint32_t across = image.tilesAcross();
    uint32_t pieces = image.pieces;
    if (known) {
        // Pieces beyond those that the rows need are not read.
        const uint64_t needed = (uint64_t(image.rows) + pieceRows - 1) / pieceRows * across;
        if (pieces > needed) {
            outcome.issues.push_back({Severity::kRepaired, image.page, image.image, 0, 0,
                                      "it has " + std::to_string(pieces) + " strips, but its " + image.rowsFrom +
                                          " needs " + std::to_string(needed) + "; the rest are not read"});
            pieces = uint32_t(needed);
        }
    }
    uint64_t imageRow = 0;  // rows of the image covered by the pieces so far
    for (uint32_t p = 0; p < pieces; ++p) {
        PieceRead piece{image, canvas};
        piece.index = p;
        if (image.tileWidth != 0) {
            piece.firstRow = uint64_t(p / across) * pieceRows;
            piece.firstPel = (p % across) * image.tileWidth;
            piece.pels = std::min(image.tileWidth, image.width - piece.firstPel);
            piece.expected = pieceRows;
            piece.shown = std::min<uint64_t>(pieceRows, image.rows - std::min<uint64_t>(image.rows, piece.firstRow));
        } else {
            piece.firstRow = imageRow;
            piece.pels = image.width;
            piece.expected = known ? std::min<uint64_t>(pieceRows, image.rows - imageRow) : 0;
        }
        DecodePiece(container, piece, pieces == 1, outcome);
        const uint64_t end = piece.firstRow + (known ? piece.expected : piece.got);
        imageRow = std::max(imageRow, known ? std::min<uint64_t>(end, image.rows) : end);
    }
    if (known && imageRow < image.rows) {
        outcome.issues.push_back({Severity::kDamaged, image.page, image.image, 0, 0,
                                  "its strips hold " + std::to_string(imageRow) + " rows, " + image.rowsFrom + " says " +
                                      std::to_string(image.rows) + "; " + AreWhite(imageRow + 1, image.rows)});
        if (outcome.stoppedAt == 0) outcome.stoppedAt = imageRow + 1;
    }
    SayRepeatsOnce(outcome);
    return outcome;
}

}  // namespace kestra::python
