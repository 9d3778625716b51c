// The page decoder on the Group 4 library: each strip or tile is one image
// for a decoder of its own (made, fed the piece's bytes in chunks, finished,
// freed), every row it completes goes to the consumer at once (tiles: once
// the band of tiles is read), and what each piece gave is judged.
#include "kestra/pages.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "kestra/g4.h"
#include "kestra/judge.h"

namespace kestra::pages {

using containers::Kind;

Severity PageOutcome::severity() const { return judging::Worst(issues); }

const char* StopName(Stop::Why why) {
    switch (why) {
        case Stop::Why::kNone: return "none";
        case Stop::Why::kBadCode: return "bad-code";
        case Stop::Why::kEndCode: return "end-code";
        case Stop::Why::kDataEnd: return "data-end";
        case Stop::Why::kCut: return "cut";
        case Stop::Why::kUnread: return "unread";
        case Stop::Why::kNoRows: return "no-rows";
    }
    return "none";
}

CodedImage BareImage(uint32_t width, uint32_t rows, int fillOrder, bool blackIs1, std::string rowsFrom) {
    CodedImage image;
    image.source = Kind::kRaw;
    image.page = 1;
    image.origin = "raw data";
    image.width = width;
    image.rows = rows;
    image.rowsFrom = std::move(rowsFrom);
    image.fillOrder = fillOrder == 2 ? 2 : 1;
    image.invert = blackIs1;
    image.pieces = 1;
    image.pieceRows = rows;
    return image;
}

namespace {

struct DecoderFree {
    void operator()(kg4_decoder* decoder) const { kg4_decoder_free(decoder); }
};

// The library's reason for undecodable data, without the row it names (the
// piece's, "row 41: "; the issue names the image's); with its status name
// for those who ask (-v).
std::string ReasonOf(const kg4_decoder* decoder, bool verbose) {
    std::string reason = kg4_decoder_message(decoder);
    const size_t colon = reason.find(": ");
    if (reason.rfind("row ", 0) == 0 && colon != std::string::npos) reason.erase(0, colon + 2);
    return verbose ? std::string(kg4_status_text(kg4_decoder_status(decoder))) + ": " + reason : reason;
}

kg4_coding CodingOf(CodedImage::Coding coding) {
    switch (coding) {
        case CodedImage::Coding::kGroup3OneD: return KG4_CODING_G3_1D;
        case CodedImage::Coding::kGroup3TwoD: return KG4_CODING_G3_2D;
        case CodedImage::Coding::kRle: return KG4_CODING_RLE;
        case CodedImage::Coding::kRleWords: return KG4_CODING_RLE_WORDS;
        default: return KG4_CODING_G4;
    }
}

// How a piece of `width` pels is decoded. The decoder is not told the
// piece's rows: rows beyond them are counted by the caller, apart from
// undecodable data after them.
kg4_options OptionsFor(uint32_t width, const CodedImage& image) {
    kg4_options options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.width = width;
    options.fill_order = image.fillOrder;
    options.coding = CodingOf(image.coding);
    if (options.coding != KG4_CODING_G4 && options.coding != KG4_CODING_RLE && options.coding != KG4_CODING_RLE_WORDS) {
        options.k = image.k;
        options.end_of_line = image.endOfLine ? 1 : 0;
        options.encoded_byte_align = image.encodedByteAlign ? 1 : 0;
        options.damage_limit = image.damageLimit ? 1 : 0;
        options.damaged_rows_before_error = image.damagedRowsBeforeError;
    }
    return options;
}

// Thrown out of a piece's sink to stop its container reading: the piece
// has what it needs, and the rest of its data is beyond the bound.
struct StopReading {};

// One piece (strip or tile) being decoded: the library's decoder, and what
// its data gave to the judge. Rows go to `row` with their number in the
// piece, as long as the piece should hold them.
class PieceDecoder {
public:
    using RowSink = std::function<void(uint64_t, std::span<const int32_t>)>;

    // `probe`: bare data, whose bits after an end code are decoded as an
    // image of their own to tell a second image from bytes that are no rows.
    PieceDecoder(uint32_t width, const CodedImage& image, judging::Piece& piece, const DecodeSettings& settings,
                 RowSink row, bool probe = false)
        : piece_(piece), settings_(settings), row_(std::move(row)),
          // CCITT RLE has no end code to find data after.
          probe_(probe && image.coding != CodedImage::Coding::kRle && image.coding != CodedImage::Coding::kRleWords),
          group4_(image.coding == CodedImage::Coding::kGroup4) {
        kg4_decoder* made = nullptr;
        options_ = OptionsFor(width, image);
        kg4_status status = kg4_decoder_create_with(&made, &options_);
        decoder_.reset(made);
        if (status == KG4_ERR_MEMORY) throw std::bad_alloc();
        if (status != KG4_OK)
            throw DecodeError("the decoder cannot decode rows of " + std::to_string(width) + " pels (at most " +
                              std::to_string(KG4_MAX_WIDTH) + ")");
        kg4_decoder_set_callback(made, &PieceDecoder::Line, this);
    }

    // Throws StopReading where the rest of the data is beyond the bound.
    void Feed(std::span<const uint8_t> bytes) {
        if (probe_) KeepTail(bytes);
        const size_t chunk = std::max<size_t>(1, settings_.chunk);
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            if (settings_.poll) settings_.poll();
            const size_t size = std::min(chunk, bytes.size() - at);
            if (!piece_.failed) {
                kg4_status status = kg4_feed(decoder_.get(), bytes.data() + at, size);
                if (status < 0) Failed(status);
            }
            fed_ += size;
            if (Enough()) {
                piece_.unreadFrom = fed_;
                throw StopReading{};
            }
        }
    }

    uint64_t fed() const { return fed_; }

    // The end of the piece's data: the codes still waiting are decoded.
    void Finish() {
        ending_ = true;
        kg4_status status = kg4_finish(decoder_.get());
        if (status < 0 && !piece_.failed) Failed(status);
        // Group 3's damaged rows, decoded on after the next end-of-line code.
        size_t runs = 0;
        kg4_decoder_damage(decoder_.get(), &piece_.damagedRows, &runs);
        for (size_t i = 0; i < runs; ++i) {
            uint64_t first = 0, last = 0;
            kg4_decoder_damaged_run(decoder_.get(), i, &first, &last);
            piece_.damaged.push_back({first, last});
        }
        TakeEnd();
    }

private:
    static int Line(void* user, uint64_t, const int32_t* elements, size_t count, const uint8_t*) {
        auto& self = *static_cast<PieceDecoder*>(user);
        judging::Piece& piece = self.piece_;
        // The zero bits that end the data may complete a cut code as another
        // one: a row that only they complete is not kept when the file cut
        // the piece. Every row completed before them was read from the data alone.
        // A Group 3 row is delivered once what follows it is seen, so the
        // last one comes at the end, read from the data all the same.
        if (self.ending_ && self.group4_ && piece.read.cut) return 0;
        if (piece.got >= piece.expected) {
            ++piece.extra;
            return 0;
        }
        try {  // nothing may be thrown through the library
            self.row_(piece.got, std::span<const int32_t>(elements, count));
        } catch (...) {
            self.thrown_ = std::current_exception();
            return 1;
        }
        ++piece.got;
        piece.lastFromEnd = self.ending_ && self.group4_;
        return 0;
    }

    // How the decoder saw the image end: what the rules judge the piece by.
    void TakeEnd() {
        kg4_end end{};
        end.size = sizeof end;
        if (kg4_decoder_end(decoder_.get(), &end) != KG4_OK) return;
        using Kind = judging::End::Kind;
        judging::End& ours = piece_.end;
        switch (end.kind) {
            case KG4_END_EOFB:
            case KG4_END_RTC: ours.kind = Kind::kEofb; break;
            case KG4_END_EOL: ours.kind = Kind::kEol; break;
            case KG4_END_BAD_CODE: ours.kind = Kind::kBadCode; break;
            case KG4_END_DATA_IN_ROW: ours.kind = Kind::kDataInRow; break;
            case KG4_END_DATA_AT_ROW_END: ours.kind = Kind::kDataAtRowEnd; break;
            default: ours.kind = Kind::kNone; break;
        }
        ours.inRow = end.in_row != 0;
        ours.row = end.row;
        ours.codeBit = end.code_bit;
        ours.endBit = end.end_bit;
        ours.dataBits = end.data_bits;
        ours.dataAfter = end.data_after != 0;
        ours.dataAfterBit = end.data_after_bit;
        if (probe_ && ours.endCode() && ours.dataAfter) Probe();
    }

    // The last bytes of bare data, where what follows its end code is.
    static constexpr size_t kTailBytes = size_t(4) << 20;
    void KeepTail(std::span<const uint8_t> bytes) {
        if (bytes.size() >= kTailBytes) {
            tail_.assign(bytes.end() - ptrdiff_t(kTailBytes), bytes.end());
            return;
        }
        tail_.insert(tail_.end(), bytes.begin(), bytes.end());
        if (tail_.size() > 2 * kTailBytes) tail_.erase(tail_.begin(), tail_.end() - ptrdiff_t(kTailBytes));
    }

    // Decodes the bits after the end code (as many as the tail holds, up to
    // a bound) as an image of their own, in the data's fill order.
    void Probe() {
        judging::End& end = piece_.end;
        const uint64_t tailBits = uint64_t(tail_.size()) * 8;
        // Data written after an image begins on a byte: the fill bits up to
        // it are not the next image's.
        const uint64_t aligned = (end.endBit + 7) / 8 * 8;
        const uint64_t start = end.dataAfterBit >= aligned ? aligned : end.endBit;
        const uint64_t afterBits = end.dataBits - start;
        if (afterBits > tailBits) return;  // not kept: judged as rows after the end
        const uint64_t first = tailBits - afterBits;
        const uint64_t bits = std::min<uint64_t>(afterBits, uint64_t(256) << 13);  // 256 KB at most
        std::vector<uint8_t> shifted(size_t((bits + 7) / 8), 0);
        for (uint64_t i = 0; i < bits; ++i) {
            const uint64_t at = first + i;
            const uint8_t byte = tail_[size_t(at / 8)];
            const bool set = options_.fill_order == 2 ? (byte >> (at % 8)) & 1 : (byte >> (7 - at % 8)) & 1;
            if (set) shifted[size_t(i / 8)] |= uint8_t(0x80u >> (i % 8));
        }
        kg4_decoder* made = nullptr;
        kg4_options options = options_;  // the same coding, on the bits shifted into fill order 1
        options.fill_order = 1;
        if (kg4_decoder_create_with(&made, &options) != KG4_OK) return;
        std::unique_ptr<kg4_decoder, DecoderFree> second(made);
        kg4_feed(made, shifted.data(), shifted.size());
        kg4_finish(made);
        kg4_end after{};
        after.size = sizeof after;
        if (kg4_decoder_end(made, &after) != KG4_OK) return;
        end.probed = true;
        end.rowsAfter = after.row;
        const bool ended = after.kind == KG4_END_EOFB || after.kind == KG4_END_RTC || after.kind == KG4_END_EOL;
        const bool goesOn = bits < afterBits && (after.kind == KG4_END_DATA_IN_ROW || after.kind == KG4_END_DATA_AT_ROW_END);
        end.imageAfter = after.row > 0 && (ended || goesOn);
    }

    void Failed(kg4_status status) {
        if (thrown_) std::rethrow_exception(thrown_);
        if (status == KG4_ERR_MEMORY) throw std::bad_alloc();
        // Rows missing without expected rows is no row at all: judged by the count.
        if (status != KG4_ERR_DATA) return;
        piece_.failed = true;
        piece_.failure = ReasonOf(decoder_.get(), settings_.verbose);
    }

    judging::Piece& piece_;
    const DecodeSettings& settings_;
    RowSink row_;
    std::unique_ptr<kg4_decoder, DecoderFree> decoder_;
    bool ending_ = false;
    std::exception_ptr thrown_;
    // Whether the data read so far is all that the piece needs and may be
    // read: past the point where its rows were complete or its image ended,
    // the bound on reading beyond (kestra/pages.h).
    bool Enough() {
        const uint64_t own = piece_.expected == judging::kAsManyAsData ? 0 : piece_.expected;
        if (piece_.extra > std::max(own, kRowsBeyond)) {
            piece_.rowsBeyondBound = true;
            return true;
        }
        if (doneAt_ == 0) {
            kg4_end end{};
            end.size = sizeof end;
            const bool ended = kg4_decoder_end(decoder_.get(), &end) == KG4_OK && end.kind != KG4_END_NONE;
            if (!ended && !piece_.failed && (piece_.expected == judging::kAsManyAsData || piece_.got < piece_.expected))
                return false;
            doneAt_ = fed_;
        }
        return fed_ - doneAt_ > std::max(doneAt_, kReadBeyondBytes);
    }

    kg4_options options_;  // how the piece is decoded, for the probe of what follows its end
    bool probe_;
    bool group4_;
    std::vector<uint8_t> tail_;
    uint64_t fed_ = 0;
    uint64_t doneAt_ = 0;  // the bytes that the piece needed; 0: not yet known
};

// Decodes the pieces of one image, strips or tiles, into the consumer's rows.
class ImageDecoder {
public:
    ImageDecoder(const CodedImage& image, const DecodeSettings& settings, RowConsumer& consumer)
        : image_(image), settings_(settings), consumer_(consumer), known_(image.rows != 0),
          judge_(image_, settings.rowsCounted) {
        outcome_.page = image.page;
        outcome_.image = image.image;
        outcome_.width = image.width;
    }

    PageOutcome Run(containers::Container& container) {
        if (image_.tileWidth != 0)
            Tiles(container);
        else
            Strips(container);
        return Finish();
    }

    // Raw data handed over by the caller, as one strip.
    void BeginStream() {
        stream_ = std::make_unique<judging::Piece>();
        stream_->expected = known_ ? image_.rows : judging::kAsManyAsData;
        streamDecoder_ = std::make_unique<PieceDecoder>(image_.width, image_, *stream_, settings_,
                                                        [this](uint64_t, std::span<const int32_t> elements) {
                                                            consumer_.Row(elements);
                                                        },
                                                        true);
    }
    void FeedStream(std::span<const uint8_t> bytes) {
        stream_->read.declared = stream_->read.delivered += bytes.size();
        if (stream_->unreadFrom != 0) return;  // beyond the bound: not read
        try {
            streamDecoder_->Feed(bytes);
        } catch (const StopReading&) {
        }
    }
    uint64_t streamRows() const { return stream_ ? stream_->got : 0; }
    bool streamFailed() const { return stream_ && stream_->failed; }
    PageOutcome EndStream() {
        streamDecoder_->Finish();
        EndStrip(*stream_, true, 0);
        streamDecoder_.reset();
        // More rows than the data can code (a row takes at least a bit) is a
        // wrong count, refused as the container layer refuses it in a file.
        bool damage = false;
        const std::string over = containers::OverBound("page", image_.width, image_.rows, stream_->read.delivered, {},
                                                       image_.rowsFrom, damage);
        if (damage) {
            judge_.issues.assign(1, Issue{Severity::kDamaged, image_.page, 0, 0, 0, over});
            judge_.firstLost = 1;
        }
        return Finish();
    }

private:
    PageOutcome Finish() {
        judge_.Finish();
        outcome_.stop = judge_.stop;
        outcome_.issues = image_.notices;
        outcome_.issues.insert(outcome_.issues.end(), judge_.issues.begin(), judge_.issues.end());
        outcome_.stoppedAt = judge_.stoppedAt;
        outcome_.firstLost = judge_.firstLost;
        return std::move(outcome_);
    }

    void Strips(containers::Container& container) {
        const uint32_t strips = StripsToRead();
        uint64_t pageRow = 0;
        for (uint32_t s = 0; s < strips; ++s) {
            judging::Piece piece;
            piece.index = s;
            piece.firstRow = pageRow;
            if (known_) piece.expected = std::min<uint64_t>(image_.pieceRows, image_.rows - uint64_t(s) * image_.pieceRows);
            Decode(container, piece, image_.width,
                   [this](uint64_t, std::span<const int32_t> elements) { consumer_.Row(elements); });
            pageRow = EndStrip(piece, s + 1 == strips && strips == 1, pageRow);
        }
        PadPage(pageRow);
        outcome_.rows = known_ ? std::max<uint64_t>(pageRow, image_.rows) : pageRow;
    }

    // A strip judged, its missing rows padded white; the rows above the next.
    uint64_t EndStrip(const judging::Piece& piece, bool onlyStrip, uint64_t pageRow) {
        judge_.Strip(piece, onlyStrip);
        for (uint64_t r = piece.got; piece.missing() && r < piece.expected; ++r) consumer_.WhiteRow();
        if (piece.missing()) outcome_.rowsWhite += piece.expected - piece.got;
        outcome_.rowsDecoded += piece.got;
        outcome_.rowsDropped += piece.extra;
        pageRow = known_ ? pageRow + piece.expected : pageRow + piece.got;
        if (stream_) outcome_.rows = known_ ? image_.rows : pageRow;
        Progress(pageRow);
        return pageRow;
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
    void Tiles(containers::Container& container) {
        const uint32_t across = image_.tilesAcross();
        const uint32_t tileRows = image_.pieceRows;
        const uint64_t bands = (uint64_t(image_.rows) + tileRows - 1) / tileRows;
        if (uint64_t(across) * bands > image_.pieces)
            throw DecodeError("the page has " + std::to_string(image_.pieces) + " tiles, " +
                              std::to_string(uint64_t(across) * bands) + " short of covering it");
        std::vector<std::vector<int32_t>> band(tileRows);
        std::vector<bool> whole(tileRows);
        for (uint64_t b = 0; b < bands; ++b) {
            const uint64_t top = b * tileRows;
            const uint32_t shown = uint32_t(std::min<uint64_t>(tileRows, image_.rows - top));
            for (auto& row : band) row.clear();
            std::fill(whole.begin(), whole.end(), true);
            for (uint32_t t = 0; t < across; ++t) {
                judging::Piece piece;
                piece.index = uint32_t(b * across + t);
                piece.firstRow = top;
                piece.expected = tileRows;
                const int32_t left = int32_t(uint64_t(t) * image_.tileWidth);
                const int32_t right = int32_t(std::min<uint64_t>(uint64_t(left) + image_.tileWidth, image_.width));
                Decode(container, piece, image_.tileWidth, [&](uint64_t row, std::span<const int32_t> elements) {
                    if (row < shown) Place(band[row], elements, left, right);
                });
                piece.shown = shown;
                judge_.Tile(piece);
                outcome_.rowsDropped += piece.extra;
                for (uint64_t r = piece.got; r < shown; ++r) whole[r] = false;
            }
            for (uint32_t r = 0; r < shown; ++r) {
                band[r].push_back(int32_t(image_.width));
                consumer_.Row(band[r]);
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

    // Reads the piece's bytes into a decoder of its own.
    void Decode(containers::Container& container, judging::Piece& piece, uint32_t width, PieceDecoder::RowSink row) {
        PieceDecoder decoder(width, image_, piece, settings_, std::move(row), image_.source == Kind::kRaw);
        try {
            piece.read = container.ReadPiece(image_, piece.index, [&](std::span<const uint8_t> bytes) { decoder.Feed(bytes); });
        } catch (const StopReading&) {
            // What was read is all there is to judge; the rest is not read.
            piece.read = {};
            piece.read.declared = piece.read.delivered = decoder.fed();
        }
        decoder.Finish();
        for (Issue& issue : piece.read.issues) judge_.issues.push_back(std::move(issue));
    }

    const CodedImage& image_;
    const DecodeSettings& settings_;
    RowConsumer& consumer_;
    const bool known_;
    uint64_t lastProgress_ = 0;
    PageOutcome outcome_;
    judging::ImageJudge judge_;
    std::unique_ptr<judging::Piece> stream_;
    std::unique_ptr<PieceDecoder> streamDecoder_;
};

}  // namespace

PageOutcome DecodeImage(containers::Container& container, const CodedImage& image, const DecodeSettings& settings,
                        RowConsumer& consumer) {
    return ImageDecoder(image, settings, consumer).Run(container);
}

struct StreamDecoder::State {
    State(const CodedImage& image_, RowConsumer& consumer, DecodeSettings settings_)
        : image(image_), settings(std::move(settings_)), decoder(image, settings, consumer) {}
    CodedImage image;
    DecodeSettings settings;
    ImageDecoder decoder;
};

StreamDecoder::StreamDecoder(const CodedImage& image, RowConsumer& consumer, DecodeSettings settings)
    : state_(std::make_unique<State>(image, consumer, std::move(settings))) {
    state_->decoder.BeginStream();
}

StreamDecoder::~StreamDecoder() = default;

void StreamDecoder::Feed(std::span<const uint8_t> bytes) { state_->decoder.FeedStream(bytes); }

uint64_t StreamDecoder::rows() const { return state_->decoder.streamRows(); }

bool StreamDecoder::failed() const { return state_->decoder.streamFailed(); }

PageOutcome StreamDecoder::Finish() { return state_->decoder.EndStream(); }

}  // namespace kestra::pages
