#include "pagedecoder.h"

#include <algorithm>

#include "kestra/judge.h"
#include "toolerror.h"

namespace kestra::tool {

using containers::CodedImage;

const char* SeverityWord(Severity severity) {
    switch (severity) {
        case Severity::kOk: return "OK";
        case Severity::kNotice: return "OK";
        case Severity::kRepaired: return "WARNING";
        case Severity::kDamaged: return "DAMAGED";
        case Severity::kFailed: return "FAILED";
    }
    return "?";
}

Severity PageOutcome::severity() const { return judging::Worst(issues); }

namespace {

// However a piece ends: the image is closed, so that the module releases its
// buffers, and the record sink, which refers to the piece's locals, detached.
struct PieceGuard {
    host::Instance& filter;
    bool open = false;
    ~PieceGuard() {
        filter.SetRecordSink(nullptr);
        if (open) filter.End();
    }
};

// The module's words for a failure: its text, and its filter id and result
// code only when asked for.
std::string ModuleSays(const host::Result& result, bool verbose) { return verbose ? result.message : result.text; }

// Decodes the pieces of one image, strips or tiles, into the consumer's rows.
class ImageDecoder {
public:
    ImageDecoder(containers::Container& container, const CodedImage& image, const host::Module& module,
                 const DecodeSettings& settings, RowConsumer& consumer)
        : container_(container), image_(image), module_(module), settings_(settings), consumer_(consumer),
          known_(image.rows != 0) {}

    PageOutcome Run() {
        if (image_.tileWidth != 0)
            Tiles();
        else
            Strips();
        judge_.Finish();
        outcome_.issues = std::move(judge_.issues);
        outcome_.stoppedAt = judge_.stoppedAt;
        return std::move(outcome_);
    }

private:
    void Strips() {
        const uint32_t strips = StripsToRead();
        uint64_t pageRow = 0;
        for (uint32_t s = 0; s < strips; ++s) {
            judging::Piece piece;
            piece.index = s;
            piece.firstRow = pageRow;
            if (known_) piece.expected = std::min<uint64_t>(image_.pieceRows, image_.rows - uint64_t(s) * image_.pieceRows);
            Decode(piece, image_.width, [this](std::span<const int32_t> record) { consumer_.Record(record); });
            judge_.Strip(piece, s + 1 == strips && strips == 1);
            for (uint64_t r = piece.got; piece.missing() && r < piece.expected; ++r) consumer_.WhiteRow();
            if (piece.missing()) outcome_.rowsWhite += piece.expected - piece.got;
            outcome_.rowsDecoded += piece.got;
            pageRow = known_ ? pageRow + piece.expected : pageRow + piece.got;
            Progress(pageRow);
        }
        PadPage(pageRow);
        outcome_.rows = known_ ? std::max<uint64_t>(pageRow, image_.rows) : pageRow;
    }

    // Strips beyond those that the page's rows need are not read.
    uint32_t StripsToRead() {
        if (!known_ || image_.pieceRows == 0) return image_.pieces;
        uint32_t needed = uint32_t((uint64_t(image_.rows) + image_.pieceRows - 1) / image_.pieceRows);
        if (image_.pieces <= needed) return image_.pieces;
        judge_.TooManyPieces(image_.pieces, needed);
        return needed;
    }

    // White rows for strips that the page lacks: rows lost.
    void PadPage(uint64_t pageRow) {
        if (!known_ || pageRow >= image_.rows) return;
        judge_.RowsShort(pageRow);
        for (uint64_t r = pageRow; r < image_.rows; ++r) consumer_.WhiteRow();
        outcome_.rowsWhite += image_.rows - pageRow;
    }

    // Tiles, a row of tiles at a time: each tile's rows are kept as the
    // changing elements of the page's rows, moved to the tile's place and cut
    // at the page's right edge, and the band's rows go out once its last tile
    // is read. Rows below the page, in the bottom tiles, are not shown.
    void Tiles() {
        const uint32_t across = image_.tilesAcross();
        const uint32_t tileRows = image_.pieceRows;
        const uint64_t bands = (uint64_t(image_.rows) + tileRows - 1) / tileRows;
        if (uint64_t(across) * bands > image_.pieces)
            throw ToolError("the page has " + std::to_string(image_.pieces) + " tiles, " +
                            std::to_string(uint64_t(across) * bands) + " short of covering it");
        std::vector<std::vector<int32_t>> band(tileRows);
        std::vector<bool> whole(tileRows);
        for (uint64_t b = 0; b < bands; ++b) {
            const uint64_t top = b * tileRows;
            const uint32_t shown = uint32_t(std::min<uint64_t>(tileRows, image_.rows - top));
            for (auto& row : band) row.assign(1, 0);  // the guard word
            std::fill(whole.begin(), whole.end(), true);
            for (uint32_t t = 0; t < across; ++t) {
                judging::Piece piece;
                piece.index = uint32_t(b * across + t);
                piece.firstRow = top;
                piece.expected = tileRows;
                const int32_t left = int32_t(uint64_t(t) * image_.tileWidth);
                const int32_t right = int32_t(std::min<uint64_t>(uint64_t(left) + image_.tileWidth, image_.width));
                Decode(piece, image_.tileWidth, [&](std::span<const int32_t> record) {
                    if (piece.got < shown) Place(band[piece.got], host::RecordElements(record), left, right);
                });
                piece.shown = shown;
                judge_.Tile(piece);
                for (uint64_t r = piece.got; r < shown; ++r) whole[r] = false;
            }
            for (uint32_t r = 0; r < shown; ++r) {
                band[r].push_back(int32_t(image_.width));
                band[r].push_back(kLineTerminator);
                consumer_.Record(band[r]);
                outcome_.rowsDecoded += whole[r] ? 1 : 0;
                outcome_.rowsWhite += whole[r] ? 0 : 1;
            }
            Progress(top + shown);
        }
        outcome_.rows = image_.rows;
    }

    // Appends a tile row's elements (which start white at the tile's left)
    // to the page row, in order and inside [left, right]; the row is left
    // white at `right`, where the next tile starts.
    static void Place(std::vector<int32_t>& row, std::span<const int32_t> elements, int32_t left, int32_t right) {
        size_t count = 0;
        int32_t last = left;
        // The closing width is the last element: whatever it says, the tile ends at `right`.
        for (size_t i = 0; i + 1 < elements.size(); ++i) {
            int64_t at = std::clamp<int64_t>(int64_t(left) + elements[i], last, right);
            if (at >= right) break;
            row.push_back(int32_t(at));
            last = int32_t(at);
            ++count;
        }
        if (count % 2 == 1) row.push_back(right);
    }

    void Progress(uint64_t row) {
        if (!settings_.progress || !known_ || row - lastProgress_ < 1024) return;
        lastProgress_ = row;
        settings_.progress(double(row) / image_.rows);
    }

    // Feeds the piece's bytes to an instance of its own and hands each row
    // that the piece should hold to `row` as it arrives.
    template <class RowSink>
    void Decode(judging::Piece& piece, uint32_t width, RowSink row) {
        // The end message feeds zero bits so that the last codes can be
        // decoded. When the file has cut the piece, those zeros may complete
        // a cut code as another one, so a row that only they complete is not
        // kept; every row completed before them was read from the data alone.
        bool ending = false;
        host::Instance filter(module_, kFilterId);
        PieceGuard guard{filter};
        filter.SetRecordSink([&](std::span<const int32_t> record) {
            if (ending && piece.read.cut) return;
            if (piece.got >= piece.expected) {
                ++piece.extra;
                return;
            }
            row(record);
            ++piece.got;
            piece.lastFromEnd = ending;
        });
        host::Result begin = filter.Begin({.width = int32_t(width), .fillOrder = image_.fillOrder});
        if (!begin)
            throw ToolError("the module cannot decode rows of " + std::to_string(width) + " pels: " + begin.text);
        guard.open = true;
        const size_t chunk = settings_.chunk;
        piece.read = container_.ReadPiece(image_, piece.index, [&](std::span<const uint8_t> bytes) {
            judging::KeepTail(piece.tail, bytes.data(), bytes.size());
            for (size_t at = 0; at < bytes.size() && !piece.failed; at += chunk) {
                host::Result r = filter.Feed(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
                if (!r) Failed(piece, r);
            }
        });
        guard.open = false;
        ending = true;
        host::Result end = filter.End();
        if (!piece.failed && !end) Failed(piece, end);
        for (Issue& issue : piece.read.issues) judge_.issues.push_back(std::move(issue));
    }

    void Failed(judging::Piece& piece, const host::Result& result) const {
        piece.failed = true;
        piece.failure = ModuleSays(result, settings_.verbose);
    }

    containers::Container& container_;
    const CodedImage& image_;
    const host::Module& module_;
    const DecodeSettings& settings_;
    RowConsumer& consumer_;
    const bool known_;
    uint64_t lastProgress_ = 0;
    PageOutcome outcome_;
    judging::ImageJudge judge_{image_, {.rowsCounted = settings_.rowsCounted}};
};

}  // namespace

PageOutcome DecodeImage(containers::Container& container, const CodedImage& image, const host::Module& module,
                        const DecodeSettings& settings, RowConsumer& consumer) {
    return ImageDecoder(container, image, module, settings, consumer).Run();
}

}  // namespace kestra::tool
