#include "pages.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kestra/g4.h"
#include "kestra/judge.h"

namespace kestra::python {

using containers::CodedImage;
using containers::Issue;
using containers::Severity;

containers::Severity ImageOutcome::severity() const { return judging::Worst(issues); }

namespace {

struct DecoderFree {
    void operator()(kg4_decoder* decoder) const { kg4_decoder_free(decoder); }
};

// Thrown by the byte sink to stop reading a piece whose decoding has failed.
struct StopReading {};

// One piece (strip or tile) being decoded, and what its data gave.
struct PieceDecode {
    PieceDecode(const CodedImage& image_, Canvas& canvas_) : image(image_), canvas(canvas_) {}
    const CodedImage& image;
    Canvas& canvas;
    judging::Piece judged;    // what the judge is told
    uint32_t firstPel = 0;    // pels of the image left of the piece (tiles)
    uint32_t pels = 0;        // pels of the piece's rows that the image holds
    bool ending = false;      // the rows now come from the library's end of data
    bool outOfMemory = false; // a growing canvas could not grow: stopped
};

int TakeLine(void* user, uint64_t row, const int32_t* elements, size_t count, const uint8_t* packed) {
    auto& piece = *static_cast<PieceDecode*>(user);
    judging::Piece& judged = piece.judged;
    // The zero bits that end the data may complete a cut code as another
    // one: a row that only they complete is not kept when the file cut the
    // piece. Every row completed before them was read from the data alone.
    if (piece.ending && judged.read.cut) return 0;
    // The decoder is not told the piece's rows, so that rows beyond them are
    // counted here apart from undecodable data after them.
    if (judged.got >= judged.expected) {
        ++judged.extra;
        return 0;
    }
    uint8_t* line = nullptr;
    try {
        line = piece.canvas.Row(judged.firstRow + row);
    } catch (const std::bad_alloc&) {  // nothing may be thrown through the library
        piece.outOfMemory = true;
        return 1;
    }
    ++judged.got;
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

void DecodePiece(containers::Container& container, PieceDecode& piece, bool onlyPiece, judging::ImageJudge& judge) {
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

    judging::Piece& judged = piece.judged;
    try {
        judged.read = container.ReadPiece(image, judged.index, [&](std::span<const uint8_t> bytes) {
            judging::KeepTail(judged.tail, bytes.data(), bytes.size());
            if (kg4_feed(made, bytes.data(), bytes.size()) < 0) throw StopReading{};
        });
    } catch (const StopReading&) {
        judged.read = {};  // what the judge needs of it: no failure of the read itself
    }
    piece.ending = true;
    status = kg4_finish(made);
    if (status == KG4_ERR_MEMORY || piece.outOfMemory) throw std::bad_alloc();
    if (status == KG4_ERR_PARAMETER || status == KG4_ERR_STATE) throw DecodeFailure(kg4_decoder_message(made));
    judged.failed = status == KG4_ERR_DATA;
    if (judged.failed) judged.failure = DataText(made);
    for (Issue& issue : judged.read.issues) judge.issues.push_back(std::move(issue));
    if (image.tileWidth != 0)
        judge.Tile(judged);
    else
        judge.Strip(judged, onlyPiece);
}

}  // namespace

ImageOutcome DecodeImage(containers::Container& container, const CodedImage& image, Canvas& canvas) {
    judging::ImageJudge judge(image, {.decoder = "the decoder", .readFailureEndsPiece = true});
    for (const Issue& notice : image.notices) judge.issues.push_back(notice);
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
            judge.TooManyPieces(pieces, needed);
            pieces = uint32_t(needed);
        }
    }
    uint64_t imageRow = 0;  // rows of the image covered by the pieces so far
    for (uint32_t p = 0; p < pieces; ++p) {
        PieceDecode piece{image, canvas};
        judging::Piece& judged = piece.judged;
        judged.index = p;
        if (image.tileWidth != 0) {
            judged.firstRow = uint64_t(p / across) * pieceRows;
            piece.firstPel = (p % across) * image.tileWidth;
            piece.pels = std::min(image.tileWidth, image.width - piece.firstPel);
            judged.expected = pieceRows;
            judged.shown = std::min<uint64_t>(pieceRows, image.rows - std::min<uint64_t>(image.rows, judged.firstRow));
        } else {
            judged.firstRow = imageRow;
            piece.pels = image.width;
            judged.expected = known ? std::min<uint64_t>(pieceRows, image.rows - imageRow) : judging::kAsManyAsData;
        }
        DecodePiece(container, piece, pieces == 1, judge);
        const uint64_t end = judged.firstRow + (known ? judged.expected : judged.got);
        imageRow = std::max(imageRow, known ? std::min<uint64_t>(end, image.rows) : end);
    }
    if (known && imageRow < image.rows) judge.RowsShort(imageRow);
    judge.Finish();
    return {judge.firstLost, std::move(judge.issues)};
}

}  // namespace kestra::python
