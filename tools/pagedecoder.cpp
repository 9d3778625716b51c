#include "pagedecoder.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "toolerror.h"

namespace kestra::tool {

using containers::CodedImage;
using containers::Kind;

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

Severity PageOutcome::severity() const {
    Severity worst = Severity::kOk;
    for (const Issue& issue : issues) worst = std::max(worst, issue.severity);
    return worst;
}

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

std::string AreWhite(uint64_t first, uint64_t last) {
    return first == last ? "row " + std::to_string(first) + " is white"
                         : "rows " + std::to_string(first) + " to " + std::to_string(last) + " are white";
}

// The module's failure, said after what it means for the rows: its text, and
// its filter id and result code only when asked for.
std::string ModuleSays(const host::Result& result, bool verbose) {
    return " (the module: " + (verbose ? result.message : result.text) + ")";
}

// Whether `tail`, the last bytes of the data, ends with an end-of-facsimile
// block (two end-of-line codes, 000000000001 twice) followed by zero bits.
bool EndsWithEofb(std::vector<uint8_t> tail, int fillOrder) {
    if (fillOrder == 2) TIFFReverseBits(tail.data(), tmsize_t(tail.size()));
    size_t last = tail.size();
    while (last > 0 && tail[last - 1] == 0) --last;
    if (last == 0) return false;
    size_t from = last >= 4 ? last - 4 : 0;  // the bytes that end with the last non-zero one
    uint32_t bits = 0;
    for (size_t i = from; i < last; ++i) bits = bits << 8 | tail[i];
    int zeros = std::countr_zero(bits);
    return 8 * int(last - from) - zeros >= 24 && (bits >> zeros & 0xFFFFFF) == 0x001001;
}

// Zero bytes after the block are padding; a few KB of them is already more
// than any writer pads.
constexpr size_t kTailBytes = 4096;

// The rows that one piece should hold, what its data gave and how it ended.
struct PieceDecode {
    uint32_t index = 0;               // from 0
    uint64_t firstRow = 0;            // rows of the page before the piece
    uint64_t expected = UINT64_MAX;   // UINT64_MAX: as many as the data holds
    containers::PieceRead read;
    uint64_t got = 0;                 // rows kept
    uint64_t extra = 0;               // rows beyond `expected`, dropped
    bool lastFromEnd = false;         // the last row kept was completed by the end's zero bits alone
    host::Result failure;             // the module's first failure, if any
    std::vector<uint8_t> tail;        // the data's last bytes
    bool missing() const { return expected != UINT64_MAX && got < expected; }
};

// What is wrong with the pieces of an image, said as issues of its outcome.
class PieceJudge {
public:
    PieceJudge(const CodedImage& image, const DecodeSettings& settings, PageOutcome& outcome)
        : image_(image), settings_(settings), outcome_(outcome), raw_(image.source == Kind::kRaw) {}

    Issue At(Severity severity, const PieceDecode* piece, uint64_t row, std::string text, std::string kind = {}) const {
        return {severity, image_.page, image_.image, piece ? piece->index + 1 : 0, row, std::move(text), std::move(kind)};
    }

    // Says what is wrong with the strip, if anything. Rows it lacks are white:
    // lost (damage) where its data stops short of them, a warning where whole
    // data codes fewer. Rows beyond its own are dropped: a warning, as every
    // reader shows the rows that the tags give.
    void Judge(const PieceDecode& piece, bool onlyStrip) {
        const uint64_t firstMissing = piece.firstRow + piece.got + 1;  // rows count from 1
        const uint64_t end = piece.expected != UINT64_MAX ? piece.firstRow + piece.expected : piece.firstRow + piece.got;
        const std::string white = piece.missing() ? "; " + AreWhite(firstMissing, end) : "";
        const std::string rows = std::to_string(piece.expected);
        const bool failed = !piece.failure.ok();
        const bool cut = piece.read.cut;
        // Undecodable data after all the strip's rows is not damage: the
        // rows are whole, and what follows them is not read. Rows counted
        // from the data end where it fails.
        const bool failedInside = failed && (piece.missing() || piece.expected == UINT64_MAX || (raw_ && settings_.rowsCounted));
        if (failedInside) {
            if (outcome_.stoppedAt == 0) outcome_.stoppedAt = firstMissing;
            std::string text = "undecodable data" + white;
            if (raw_)
                text += RawHint(piece.got);
            else if (piece.got == 0)
                text += "; no row of the strip could be decoded: is it Group 4 data at all?";
            outcome_.issues.push_back(At(Severity::kDamaged, &piece, firstMissing, text + ModuleSays(piece.failure, settings_.verbose)));
        }
        if (cut) {
            std::string text = "the file ends " + std::to_string(piece.read.delivered) + " bytes into the strip's " +
                               std::to_string(piece.read.declared) + " bytes";
            // All rows read, but what followed them (the end-of-facsimile
            // block) is lost: libtiff fails such a strip, so it is not passed as sound.
            if (!failedInside && piece.missing())
                outcome_.issues.push_back(At(Severity::kDamaged, &piece, 0, text + white));
            else if (!failedInside)
                outcome_.issues.push_back(At(Severity::kRepaired, &piece, 0, text + ", after the last of its rows", "cut-after"));
            else
                outcome_.issues.push_back(At(Severity::kDamaged, &piece, 0, text));
        } else if (!failed && piece.got == 0 && piece.expected != 0) {
            // The module ends an image at anything that begins like an
            // end-of-line code, zero bytes too: no row at all is no Group 4 data.
            std::string text = piece.read.declared == 0 ? "the strip is empty (0 bytes)"
                                                        : "no row could be decoded: the data may not be Group 4 at all";
            if (raw_ && piece.read.declared != 0) text += ", or not " + std::to_string(image_.width) + " pels wide";
            outcome_.issues.push_back(At(Severity::kDamaged, &piece, 0, text + white));
        } else if (!failed && piece.missing()) {
            // Data that ends in an end-of-facsimile block is whole, and the
            // row count is wrong: the rows padded white are a warning, as
            // libtiff reads them. Data that just stops (a byte count short
            // of the strip, a cut stream) has lost the rows.
            const bool whole = EndsWithEofb(piece.tail, image_.fillOrder) && image_.source != Kind::kPdf;
            std::string text = onlyStrip && raw_ ? "--rows is " + std::to_string(image_.rows) + ", but the data ends after " +
                                                       std::to_string(piece.got) + " rows"
                                                 : "the strip's data ends after " + std::to_string(piece.got) + " of its " +
                                                       rows + " rows";
            if (!whole) text += " without an end-of-facsimile block: the rest is lost";
            outcome_.issues.push_back(At(whole ? Severity::kRepaired : Severity::kDamaged, &piece, 0, text + white, "short"));
        }
        if (raw_ && failed && !failedInside) {
            // Bare data is its rows and its end-of-facsimile block alone:
            // bytes that do not decode after the rows say it is not what the
            // options say.
            outcome_.issues.push_back(
                At(Severity::kDamaged, nullptr, 0,
                   "the data holds " + (piece.extra > 0 ? std::to_string(piece.extra) + " rows more than --rows says, then " : "") +
                       "undecodable data after its " + rows + " rows; the width (" + std::to_string(image_.width) +
                       ") or --rows may be wrong, or the data not Group 4" + ModuleSays(piece.failure, settings_.verbose)));
            return;
        }
        if (piece.extra > 0) {
            // Rows the data holds beyond the page's: every reader shows the
            // rows the tags give, and none of those is missing. A PDF image's
            // Height is its size, not a tag that may be wrong: rows beyond it
            // (and its Rows) are not what the writer coded, but data after its end read as rows.
            std::string text = onlyStrip ? image_.rowsFrom + " is " + std::to_string(image_.rows) + ", but the data holds " +
                                               std::to_string(piece.extra) + " more rows"
                                         : "the strip's data holds " + std::to_string(piece.extra) + " rows more than its " + rows;
            if (failed) text += " and then undecodable data";
            // Up to its Rows, they are what the writer says it coded.
            const uint64_t allowed = image_.rowsCoded > image_.rows ? image_.rowsCoded - image_.rows : 0;
            Severity severity = image_.source == Kind::kPdf && piece.extra > allowed ? Severity::kDamaged : Severity::kRepaired;
            outcome_.issues.push_back(At(severity, &piece, 0, text + "; they are dropped", "long"));
        } else if (failed && !failedInside) {
            std::string text = onlyStrip ? image_.rowsFrom + " is " + std::to_string(image_.rows) +
                                               ", but the data holds undecodable data after its rows"
                                         : "the strip's data holds undecodable data after its " + rows + " rows";
            outcome_.issues.push_back(At(Severity::kRepaired, &piece, 0, text + "; it is not read", "long"));
        }
        if (raw_ && settings_.rowsCounted && piece.got > 0 && !failed) JudgeRawEnd(piece);
    }

    // A tile: its rows inside the page are what counts.
    void JudgeTile(const PieceDecode& piece, uint32_t shown) {
        const uint64_t firstMissing = piece.firstRow + piece.got + 1;
        const bool lost = piece.got < shown;
        const std::string white = lost ? "; its " + AreWhite(firstMissing, piece.firstRow + shown) : "";
        if (!piece.failure.ok() && lost) {
            if (outcome_.stoppedAt == 0) outcome_.stoppedAt = firstMissing;
            outcome_.issues.push_back(At(Severity::kDamaged, &piece, firstMissing,
                                         "undecodable data" + white + ModuleSays(piece.failure, settings_.verbose)));
        } else if (piece.read.cut && lost) {
            outcome_.issues.push_back(At(Severity::kDamaged, &piece, 0,
                                         "the file ends " + std::to_string(piece.read.delivered) + " bytes into the tile's " +
                                             std::to_string(piece.read.declared) + " bytes" + white));
        } else if (lost) {
            // As for a strip: whole data that codes fewer rows is a warning.
            const bool whole = EndsWithEofb(piece.tail, image_.fillOrder);
            outcome_.issues.push_back(At(whole ? Severity::kRepaired : Severity::kDamaged, &piece, 0,
                                         "the tile's data ends after " + std::to_string(piece.got) + " of its " +
                                             std::to_string(piece.expected) + " rows" +
                                             (whole ? "" : " without an end-of-facsimile block: the rest is lost") + white,
                                         "short"));
        } else if (piece.extra > 0) {
            outcome_.issues.push_back(At(Severity::kRepaired, &piece, 0,
                                         "the tile's data holds " + std::to_string(piece.extra) + " rows more than its " +
                                             std::to_string(piece.expected) + "; they are not read", "long"));
        }
    }

    // A warning that many pieces of the page repeat (one wrong RowsPerStrip
    // makes one in every strip) is said once, at its first piece, with a count.
    void SayRepeatsOnce() {
        std::map<std::string, std::pair<size_t, uint64_t>> first;  // kind: where it is, how many more
        std::vector<Issue> kept;
        for (Issue& issue : outcome_.issues) {
            if (issue.kind.empty()) {
                kept.push_back(std::move(issue));
                continue;
            }
            auto [at, fresh] = first.emplace(issue.kind + SeverityWord(issue.severity), std::make_pair(kept.size(), uint64_t(0)));
            if (fresh)
                kept.push_back(std::move(issue));
            else
                ++at->second.second;
        }
        const char* noun = image_.tileWidth != 0 ? "tile" : "strip";
        for (const auto& [kind, place] : first)
            if (place.second > 0)
                kept[place.first].text += " (and the same in " + std::to_string(place.second) + " more " + noun +
                                          (place.second == 1 ? "" : "s") + ")";
        outcome_.issues = std::move(kept);
    }

private:
   // A hint on what undecodable raw data may be.
    std::string RawHint(uint64_t rowsBefore) const {
        const std::string width = std::to_string(image_.width);
        if (rowsBefore == 0) return "; no row could be decoded: is the data Group 4, and " + width + " pels wide?";
        if (rowsBefore == 1)
            return "; data whose first row decodes and second does not is often byte-aligned (each row begins on a "
                   "byte, EncodedByteAlign), which is not plain Group 4; else the width (" + width + ") may be wrong";
        return "; if the data is not damaged, the width (" + width + ") may be wrong";
    }

    // Raw data whose rows were counted: its end is all there is to tell a cut.
    void JudgeRawEnd(const PieceDecode& piece) {
        if (!image_.endOfBlock || EndsWithEofb(piece.tail, image_.fillOrder)) return;
        std::string last = std::to_string(piece.firstRow + piece.got);
        if (piece.lastFromEnd)
            outcome_.issues.push_back(At(Severity::kRepaired, nullptr, 0,
                                         "the data has no end-of-facsimile block, and only the zero bits that end it "
                                         "complete row " + last + ": it is cut (--rows checks the rows)"));
        else
            outcome_.issues.push_back(At(Severity::kRepaired, nullptr, 0,
                                         "the data has no end-of-facsimile block: it may be cut after row " + last +
                                             " (--rows checks the rows)"));
    }

    const CodedImage& image_;
    const DecodeSettings& settings_;
    PageOutcome& outcome_;
    const bool raw_;
};

// Decodes the pieces of one image, strips or tiles, into the consumer's rows.
class ImageDecoder {
public:
    ImageDecoder(containers::Container& container, const CodedImage& image, const host::Module& module,
                 const DecodeSettings& settings, RowConsumer& consumer)
        : container_(container), image_(image), module_(module), settings_(settings), consumer_(consumer),
          known_(image.rows != 0), raw_(image.source == Kind::kRaw) {}

    PageOutcome Run() {
        if (image_.tileWidth != 0)
            Tiles();
        else
            Strips();
        judge_.SayRepeatsOnce();
        return std::move(outcome_);
    }

private:
    void Strips() {
        const uint32_t strips = StripsToRead();
        uint64_t pageRow = 0;
        for (uint32_t s = 0; s < strips; ++s) {
            PieceDecode piece;
            piece.index = s;
            piece.firstRow = pageRow;
            if (known_) piece.expected = std::min<uint64_t>(image_.pieceRows, image_.rows - uint64_t(s) * image_.pieceRows);
            Decode(piece, image_.width, [this](std::span<const int32_t> record) { consumer_.Record(record); });
            judge_.Judge(piece, s + 1 == strips && strips == 1);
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
        outcome_.issues.push_back(judge_.At(Severity::kRepaired, nullptr, 0,
                                     "it has " + std::to_string(image_.pieces) + " strips, but its " + image_.rowsFrom +
                                         " needs " + std::to_string(needed) + "; the rest are not read"));
        return needed;
    }

    // White rows for strips that the page lacks: rows lost.
    void PadPage(uint64_t pageRow) {
        if (!known_ || pageRow >= image_.rows) return;
        outcome_.issues.push_back(judge_.At(Severity::kDamaged, nullptr, 0,
                                     "its strips hold " + std::to_string(pageRow) + " rows, " + image_.rowsFrom + " says " +
                                         std::to_string(image_.rows) + "; " + AreWhite(pageRow + 1, image_.rows)));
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
                PieceDecode piece;
                piece.index = uint32_t(b * across + t);
                piece.firstRow = top;
                piece.expected = tileRows;
                const int32_t left = int32_t(uint64_t(t) * image_.tileWidth);
                const int32_t right = int32_t(std::min<uint64_t>(uint64_t(left) + image_.tileWidth, image_.width));
                Decode(piece, image_.tileWidth, [&](std::span<const int32_t> record) {
                    if (piece.got < shown) Place(band[piece.got], host::RecordElements(record), left, right);
                });
                judge_.JudgeTile(piece, shown);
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
    void Decode(PieceDecode& piece, uint32_t width, RowSink row) {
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
            Keep(piece.tail, bytes);
            for (size_t at = 0; at < bytes.size() && piece.failure.ok(); at += chunk) {
                host::Result r = filter.Feed(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
                if (!r) piece.failure = std::move(r);
            }
        });
        guard.open = false;
        ending = true;
        host::Result end = filter.End();
        if (piece.failure.ok() && !end) piece.failure = std::move(end);
        for (Issue& issue : piece.read.issues) outcome_.issues.push_back(std::move(issue));
        if (!piece.read.failure.empty())
            outcome_.issues.push_back(judge_.At(Severity::kDamaged, image_.pieces > 1 ? &piece : nullptr, 0, piece.read.failure));
    }

    static void Keep(std::vector<uint8_t>& tail, std::span<const uint8_t> bytes) {
        if (bytes.size() >= kTailBytes) {
            tail.assign(bytes.end() - kTailBytes, bytes.end());
            return;
        }
        tail.insert(tail.end(), bytes.begin(), bytes.end());
        if (tail.size() > kTailBytes) tail.erase(tail.begin(), tail.end() - kTailBytes);
    }

    containers::Container& container_;
    const CodedImage& image_;
    const host::Module& module_;
    const DecodeSettings& settings_;
    RowConsumer& consumer_;
    const bool known_;
    const bool raw_;
    uint64_t lastProgress_ = 0;
    PageOutcome outcome_;
    PieceJudge judge_{image_, settings_, outcome_};
};

}  // namespace

PageOutcome DecodeImage(containers::Container& container, const CodedImage& image, const host::Module& module,
                        const DecodeSettings& settings, RowConsumer& consumer) {
    return ImageDecoder(container, image, module, settings, consumer).Run();
}

}  // namespace kestra::tool
