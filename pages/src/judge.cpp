#include "kestra/judge.h"

#include <algorithm>
#include <map>
#include <utility>

namespace kestra::judging {

using containers::Kind;

Severity Worst(const std::vector<Issue>& issues) {
    Severity worst = Severity::kOk;
    for (const Issue& issue : issues) worst = std::max(worst, issue.severity);
    return worst;
}

namespace {

// 52114 as "52,114".
std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The coding an image is said to have, for the texts that ask whether its
// data is that at all.
const char* CodingName(containers::CodedImage::Coding coding) {
    switch (coding) {
        case containers::CodedImage::Coding::kGroup4: return "Group 4";
        case containers::CodedImage::Coding::kGroup3OneD:
        case containers::CodedImage::Coding::kGroup3TwoD: return "Group 3";
        case containers::CodedImage::Coding::kRle:
        case containers::CodedImage::Coding::kRleWords: return "CCITT RLE";
    }
    return "fax";
}

// What ends a page's data: Group 4's end-of-facsimile block, Group 3's
// return to control (the end-of-line codes after its last row).
std::string PageEndName(containers::CodedImage::Coding coding) {
    return coding == containers::CodedImage::Coding::kGroup4 ? "end-of-facsimile block" : "return to control";
}

std::string APageEnd(containers::CodedImage::Coding coding) {
    return (coding == containers::CodedImage::Coding::kGroup4 ? "an " : "a ") + PageEndName(coding);
}

std::string AreWhite(uint64_t first, uint64_t last) {
    return first == last ? "row " + std::to_string(first) + " is white"
                         : "rows " + std::to_string(first) + " to " + std::to_string(last) + " are white";
}

}  // namespace

ImageJudge::ImageJudge(const CodedImage& image, bool rowsCounted)
    : image_(image), rowsCounted_(rowsCounted), raw_(image.source == Kind::kRaw) {}

// What a piece is called: a TIFF page's strip or tile, a PDF image, or raw data.
std::string ImageJudge::PieceName() const {
    if (raw_) return "the data";
    if (image_.source == Kind::kPdf) return "the image";
    return image_.tileWidth != 0 ? "the tile" : "the strip";
}

// Pieces are named by number in a TIFF page alone; a PDF image and raw data are one piece.
Issue ImageJudge::At(Severity severity, const Piece* piece, uint64_t row, std::string text, std::string kind) const {
    const uint32_t strip = piece != nullptr && image_.source == Kind::kTiff ? piece->index + 1 : 0;
    return {severity, image_.page, image_.image, strip, row, std::move(text), std::move(kind)};
}

void ImageJudge::Lost(uint64_t row) {
    if (firstLost == 0 || row < firstLost) firstLost = row;
}

// The first piece that did not end whole, and where.
void ImageJudge::Stopped(pages::Stop::Why why, const Piece& piece, uint64_t row, uint64_t bit) {
    if (stop.why != pages::Stop::Why::kNone) return;
    stop.why = why;
    stop.piece = image_.pieces > 1 ? piece.index + 1 : 0;
    stop.row = row;
    stop.byte = bit / 8;
    stop.bytes = piece.read.delivered;
}

// "an end-of-line code at row 899, byte 33,980 of the strip's 52,114; the
// 18,134 bytes after it are not decoded": an end code with coded data
// after it, where rows were still to come.
std::string ImageJudge::EndCodeAt(const Piece& piece, uint64_t row) const {
    const End& end = piece.end;
    // Bytes counted from 1, as the decoder's own messages count them.
    const uint64_t byte = end.codeBit / 8 + 1, bytes = std::max<uint64_t>(piece.read.delivered, byte);
    return (end.kind == End::Kind::kEofb ? APageEnd(image_.coding) : "an end-of-line code") +
           (end.inRow ? " inside row " : " at row ") + std::to_string(row) + ", byte " + Grouped(byte) + " of " +
           PieceName() + "'s " + Grouped(bytes) + "; the " + Grouped(bytes - byte) +
           (bytes - byte == 1 ? " byte" : " bytes") + " after it " + (bytes - byte == 1 ? "is" : "are") + " not decoded";
}

// Bare data is its rows and its end-of-facsimile block alone: coded data
// after the block that ends all its rows is a second image or damage, never
// passed over in silence.
void ImageJudge::DataAfterRows(const Piece& piece) {
    const End& end = piece.end;
    const uint64_t byte = end.dataAfterBit / 8 + 1, bytes = std::max<uint64_t>(piece.read.delivered, byte);
    const uint64_t left = bytes - byte + 1;
    const std::string rest = Grouped(left) + (left == 1 ? " byte" : " bytes") + " from byte " + Grouped(byte) +
                             (left == 1 ? " is" : " are") + " not decoded";
    if (end.probed && !end.imageAfter) {
        // Bytes that are no rows after the image (the end of the container
        // that held the stream, a line end): the image is whole.
        Add(At(Severity::kNotice, nullptr, 0,
                            "the data goes on after its " + PageEndName(image_.coding) + " with bytes that are not " +
                                CodingName(image_.coding) + " rows: " +
                                rest));
        return;
    }
    Stopped(pages::Stop::Why::kEndCode, piece, piece.firstRow + piece.got + 1, end.codeBit);
    Lost(piece.firstRow + piece.got + 1);
    if (piece.expected == kAsManyAsData || rowsCounted_)
        Add(At(Severity::kDamaged, nullptr, 0,
                            "the data holds a second image after the " + PageEndName(image_.coding) + " that ends its first " +
                                std::to_string(piece.got) + " rows: " + rest));
    else
        Add(At(Severity::kDamaged, nullptr, 0,
                            "the data goes on after its " + std::to_string(piece.got) + " rows and their end code: " +
                                rest + "; " + image_.rowsFrom + " may be wrong"));
}

// The decoder's own words on a failure (where the bad code is), after what
// it means for the rows.
std::string ImageJudge::FailureSaid(const Piece& piece) const {
    return piece.failure.empty() ? std::string() : " (the decoder: " + piece.failure + ")";
}

// The container's failure to read the piece in full is said; its rows are
// judged as well.
void ImageJudge::ReadFailed(const Piece& piece) {
    if (piece.read.failure.empty()) return;
    Add(At(Severity::kDamaged, image_.pieces > 1 ? &piece : nullptr, 0, piece.read.failure));
}

// Group 3's damaged rows: decoded as far as their codes go and white
// after, decoding going on after the next end-of-line code.
void ImageJudge::Damaged(const Piece& piece, uint64_t top) {
    if (piece.damaged.empty()) return;
    std::string rows;
    const size_t said = std::min<size_t>(piece.damaged.size(), 8);
    for (size_t i = 0; i < said; ++i) {
        const auto [first, last] = piece.damaged[i];
        rows += i == 0 ? "" : i + 1 == piece.damaged.size() ? " and " : ", ";
        rows += std::to_string(top + first + 1);
        if (last != first) rows += " to " + std::to_string(top + last + 1);
    }
    if (said < piece.damaged.size()) rows += " and " + std::to_string(piece.damaged.size() - said) + " more runs";
    const bool one = piece.damagedRows == 1;
    Add(At(Severity::kDamaged, &piece, top + piece.damaged.front().first + 1,
                        std::string(one ? "row " : "rows ") + rows + (one ? " is" : " are") + " damaged (" +
                            std::to_string(piece.damagedRows) + (one ? " row" : " rows") +
                            "): decoded as far as the codes go, white after; decoding went on after the next "
                            "end-of-line code"));
}

void ImageJudge::Strip(const Piece& piece, bool onlyStrip) {
    Damaged(piece, piece.firstRow);
    const uint64_t firstMissing = piece.firstRow + piece.got + 1;  // rows count from 1
    const uint64_t end = piece.firstRow + (piece.expected != kAsManyAsData ? piece.expected : piece.got);
    const std::string white = piece.missing() ? "; " + AreWhite(firstMissing, end) : "";
    const std::string rows = std::to_string(piece.expected);
    ReadFailed(piece);
    const bool failed = piece.failed;
    const bool cut = piece.read.cut;
    // Undecodable data after all the strip's rows is not damage: the rows
    // are whole, and what follows them is not read. Rows counted from the
    // data end where it fails.
    const bool failedInside = failed && (piece.missing() || piece.expected == kAsManyAsData || (raw_ && rowsCounted_));
    if (failedInside) {
        if (stoppedAt == 0) stoppedAt = firstMissing;
        Lost(firstMissing);
        Stopped(pages::Stop::Why::kBadCode, piece, firstMissing, piece.end.codeBit);
        std::string text = "undecodable data" + white;
        if (raw_)
            text += RawHint(piece.got);
        else if (piece.got == 0)
            text += "; no row of " + PieceName() + " could be decoded: is it " + CodingName(image_.coding) + " data at all?";
        Add(At(Severity::kDamaged, &piece, firstMissing, text + FailureSaid(piece)));
    }
    if (cut) {
        std::string text = "the file ends " + std::to_string(piece.read.delivered) + " bytes into " + PieceName() + "'s " +
                           std::to_string(piece.read.declared) + " bytes";
        if (failedInside) {
            Add(At(Severity::kDamaged, &piece, 0, text));
        } else if (piece.missing()) {
            Lost(firstMissing);
            Stopped(pages::Stop::Why::kCut, piece, firstMissing, piece.read.delivered * 8);
            Add(At(Severity::kDamaged, &piece, 0, text + white));
        } else {
            // All rows read, but what followed them (the end-of-facsimile
            // block) is lost: libtiff fails such a strip, so it is not passed as sound.
            Add(At(Severity::kRepaired, &piece, 0, text + ", after the last of its rows", "cut-after"));
        }
    } else if (!failed && piece.got == 0 && piece.expected != 0) {
        // The decoder ends an image at anything that begins like an
        // end-of-line code, zero bytes too: no row at all is no Group 4 data.
        Lost(firstMissing);
        Stopped(pages::Stop::Why::kNoRows, piece, firstMissing, piece.end.codeBit);
        std::string text = piece.read.declared == 0 ? PieceName() + " is empty (0 bytes)"
                                                    : "no row could be decoded: the data may not be Group 4 at all";
        if (raw_ && piece.read.declared != 0) text += ", or not " + std::to_string(image_.width) + " pels wide";
        // Bare data with nothing in it cannot be decoded at all; an empty
        // strip beside others is rows lost.
        const bool nothing = raw_ && piece.read.declared == 0;
        Add(At(nothing ? Severity::kFailed : Severity::kDamaged, &piece, 0, text + white));
    } else if (!failed && piece.missing() && piece.end.endCode() && piece.end.dataAfter) {
        // An end code with coded data after it: the image did not end there.
        if (stoppedAt == 0) stoppedAt = firstMissing;
        Lost(firstMissing);
        Stopped(pages::Stop::Why::kEndCode, piece, firstMissing, piece.end.codeBit);
        Add(At(Severity::kDamaged, &piece, firstMissing, EndCodeAt(piece, firstMissing) + white));
    } else if (!failed && piece.missing()) {
        // Data whose end code is followed by nothing but fill bits is whole,
        // and the row count is wrong: the rows padded white are a warning,
        // as libtiff reads them. Data that just stops (a byte count short of
        // the strip, a cut stream) has lost the rows. A PDF image's Height is
        // its size.
        const bool whole = piece.end.whole() && image_.source != Kind::kPdf;
        if (!whole) {
            Lost(firstMissing);
            Stopped(pages::Stop::Why::kDataEnd, piece, firstMissing, piece.end.codeBit);
        }
        std::string text = onlyStrip && raw_ ? image_.rowsFrom + " is " + std::to_string(image_.rows) + ", but the data ends after " +
                                                   std::to_string(piece.got) + " rows"
                                             : PieceName() + "'s data ends after " + std::to_string(piece.got) + " of its " +
                                                   rows + " rows";
        if (!whole) text += " without " + APageEnd(image_.coding) + ": the rest is lost";
        Add(At(whole ? Severity::kRepaired : Severity::kDamaged, &piece, 0, text + white, "short"));
    }
    if (raw_ && failed && !failedInside) {
        // Bare data is its rows and its end-of-facsimile block alone: bytes
        // that do not decode after the rows say it is not what the options say.
        Add(At(Severity::kDamaged, nullptr, 0,
                            "the data holds " +
                                (piece.extra > 0 ? std::to_string(piece.extra) + " rows more than " + image_.rowsFrom + " says, then " : "") +
                                "undecodable data after its " + rows + " rows; the width (" + std::to_string(image_.width) +
                                ") or " + image_.rowsFrom + " may be wrong, or the data not " + CodingName(image_.coding) +
                                FailureSaid(piece)));
        return;
    }
    if (piece.extra > 0) {
        // Rows the data holds beyond the page's: every reader shows the rows
        // the tags give, and none of those is missing. A PDF image's Height
        // is its size, not a tag that may be wrong: rows beyond it (and its
        // Rows) are not what the writer coded, but data after its end read as rows.
        const std::string more = (piece.rowsBeyondBound ? "at least " : "") + std::to_string(piece.extra);
        std::string text = onlyStrip ? image_.rowsFrom + " is " + std::to_string(image_.rows) + ", but the data holds " +
                                           more + " more rows"
                                     : "the strip's data holds " + more + " rows more than its " + rows;
        if (failed) text += " and then undecodable data";
        if (piece.rowsBeyondBound)
            text += " (counting stops there: the rest of the data, after its first " +
                    std::to_string(piece.unreadFrom) + " bytes, is not read)";
        // Up to its Rows, they are what the writer says it coded.
        const uint64_t allowed = image_.rowsCoded > image_.rows ? image_.rowsCoded - image_.rows : 0;
        const Severity severity = image_.source == Kind::kPdf && piece.extra > allowed ? Severity::kDamaged : Severity::kRepaired;
        Add(At(severity, &piece, 0, text + "; they are dropped", "long"));
    } else if (failed && !failedInside) {
        std::string text = onlyStrip ? image_.rowsFrom + " is " + std::to_string(image_.rows) +
                                           ", but the data holds undecodable data after its rows"
                                     : "the strip's data holds undecodable data after its " + rows + " rows";
        Add(At(Severity::kRepaired, &piece, 0, text + "; it is not read", "long"));
    }
    if (raw_ && !failed && !piece.missing() && piece.got > 0 && piece.extra == 0 && piece.end.endCode() &&
        piece.end.dataAfter) {
        DataAfterRows(piece);
        return;
    }
    // Raw data whose rows are as many as it holds: its end is all there is to tell a cut.
    if (raw_ && (rowsCounted_ || piece.expected == kAsManyAsData) && piece.got > 0 && !failed && piece.unreadFrom == 0)
        RawEnd(piece);
    Unread(piece);
}

// The data went on beyond what the piece needed, further than is read.
void ImageJudge::Unread(const Piece& piece) {
    if (piece.unreadFrom == 0 || piece.rowsBeyondBound) return;
    Add(At(Severity::kRepaired, &piece, 0,
           PieceName() + "'s data goes on after " + (piece.failed ? std::string("the undecodable data") : "its rows") +
               " for more than " + std::to_string(piece.unreadFrom) + " bytes; the rest is not read",
           "unread"));
}

void ImageJudge::Tile(const Piece& piece) {
    Damaged(piece, piece.firstRow);
    const uint64_t firstMissing = piece.firstRow + piece.got + 1;
    const bool lost = piece.got < piece.shown;
    const std::string white = lost ? "; its " + AreWhite(firstMissing, piece.firstRow + piece.shown) : "";
    ReadFailed(piece);
    if (piece.failed && lost) {
        if (stoppedAt == 0) stoppedAt = firstMissing;
        Lost(firstMissing);
        Stopped(pages::Stop::Why::kBadCode, piece, firstMissing, piece.end.codeBit);
        Add(At(Severity::kDamaged, &piece, firstMissing, "undecodable data" + white + FailureSaid(piece)));
    } else if (piece.read.cut && lost) {
        Lost(firstMissing);
        Stopped(pages::Stop::Why::kCut, piece, firstMissing, piece.read.delivered * 8);
        Add(At(Severity::kDamaged, &piece, 0,
                            "the file ends " + std::to_string(piece.read.delivered) + " bytes into the tile's " +
                                std::to_string(piece.read.declared) + " bytes" + white));
    } else if (lost && piece.end.endCode() && piece.end.dataAfter) {
        if (stoppedAt == 0) stoppedAt = firstMissing;
        Lost(firstMissing);
        Stopped(pages::Stop::Why::kEndCode, piece, firstMissing, piece.end.codeBit);
        Add(At(Severity::kDamaged, &piece, firstMissing, EndCodeAt(piece, firstMissing) + white));
    } else if (lost) {
        // As for a strip: whole data that codes fewer rows is a warning.
        const bool whole = piece.end.whole();
        if (!whole) {
            Lost(firstMissing);
            Stopped(pages::Stop::Why::kDataEnd, piece, firstMissing, piece.end.codeBit);
        }
        Add(At(whole ? Severity::kRepaired : Severity::kDamaged, &piece, 0,
                            "the tile's data ends after " + std::to_string(piece.got) + " of its " +
                                std::to_string(piece.expected) + " rows" +
                                (whole ? "" : " without " + APageEnd(image_.coding) + ": the rest is lost") + white,
                            "short"));
    } else if (piece.extra > 0) {
        Add(At(Severity::kRepaired, &piece, 0,
                            "the tile's data holds " + std::string(piece.rowsBeyondBound ? "at least " : "") +
                                std::to_string(piece.extra) + " rows more than its " + std::to_string(piece.expected) +
                                "; they are not read",
                            "long"));
    }
    Unread(piece);
}

void ImageJudge::TooManyPieces(uint64_t pieces, uint64_t needed) {
    Add(At(Severity::kRepaired, nullptr, 0,
                        "it has " + std::to_string(pieces) + " strips, but its " + image_.rowsFrom + " needs " +
                            std::to_string(needed) + "; the rest are not read"));
}

void ImageJudge::RowsShort(uint64_t covered) {
    Lost(covered + 1);
    Add(At(Severity::kDamaged, nullptr, 0,
                        "its strips hold " + std::to_string(covered) + " rows, " + image_.rowsFrom + " says " +
                            std::to_string(image_.rows) + "; " + AreWhite(covered + 1, image_.rows)));
}

// A finding of a kind that a piece before made is counted, not kept: a
// page of ten million strips that all say it keeps one.
void ImageJudge::Add(Issue issue) {
    if (!issue.kind.empty()) {
        auto [at, fresh] = first_.emplace(std::make_pair(issue.kind, issue.severity), Seen{issues.size(), 0});
        if (!fresh) {
            ++at->second.more;
            return;
        }
    }
    issues.push_back(std::move(issue));
}

void ImageJudge::Finish() {
    // A kind is said once per severity: a damaged piece is not hidden behind
    // a warning. Issues added from outside (the container's) are counted here.
    std::vector<Issue> kept;
    std::map<size_t, uint64_t> more;  // by index in `kept`
    std::map<std::pair<std::string, Severity>, size_t> placed;
    for (size_t i = 0; i < issues.size(); ++i) {
        Issue& issue = issues[i];
        if (issue.kind.empty()) {
            kept.push_back(std::move(issue));
            continue;
        }
        const auto key = std::make_pair(issue.kind, issue.severity);
        auto seen = first_.find(key);
        const uint64_t counted = seen != first_.end() && seen->second.index == i ? seen->second.more : 0;
        auto [at, fresh] = placed.emplace(key, kept.size());
        if (fresh) {
            more[kept.size()] = counted;
            kept.push_back(std::move(issue));
        } else {
            more[at->second] += 1 + counted;
        }
    }
    const char* noun = image_.tileWidth != 0 ? "tile" : "strip";
    for (const auto& [index, count] : more)
        if (count > 0)
            kept[index].text += " (and the same in " + std::to_string(count) + " more " + noun + (count == 1 ? "" : "s") + ")";
    issues = std::move(kept);
    first_.clear();
}

// A hint on what undecodable raw data may be.
std::string ImageJudge::RawHint(uint64_t rowsBefore) const {
    // Data in the other fill order (its bytes' bits reversed) fails as a wrong width does.
    const std::string width = std::to_string(image_.width), order = std::to_string(image_.fillOrder);
    const std::string other = image_.fillOrder == 2 ? "1" : "2";
    if (rowsBefore == 0)
        return "; no row could be decoded: is the data Group 4, " + width + " pels wide, in fill order " + order +
               " (not " + other + ")?";
    if (rowsBefore == 1)
        return "; data whose first row decodes and second does not is often byte-aligned (each row begins on a "
               "byte, EncodedByteAlign), which is not plain Group 4; else the width (" + width + ") or the fill order (" +
               order + ") may be wrong";
    return "; if the data is not damaged, the width (" + width + ") or the fill order (" + order + ") may be wrong";
}

// Raw data whose rows were counted: its end is all there is to tell a cut.
void ImageJudge::RawEnd(const Piece& piece) {
    if (!image_.endOfBlock || (piece.end.kind == End::Kind::kEofb && !piece.end.dataAfter)) return;
    const std::string last = std::to_string(piece.firstRow + piece.got);
    if (piece.lastFromEnd)
        Add(At(Severity::kRepaired, nullptr, 0,
                            "the data has no " + PageEndName(image_.coding) +
                                ", and only the zero bits that end it complete row " + last + ": it is cut (" + image_.rowsFrom + " checks the rows)"));
    else
        Add(At(Severity::kRepaired, nullptr, 0,
                            "the data has no " + PageEndName(image_.coding) + ": it may be cut after row " + last +
                                " (" + image_.rowsFrom + " checks the rows)"));
}

}  // namespace kestra::judging
