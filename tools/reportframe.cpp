/*
 * Turns a Report or a UnitResult into a string of bytes and back. The encoders run a Writer over a
 * const record and the decoders run a Reader over a fresh one, both through the same ...Fields
 * templates, whose order of calls is the wire format. The Reader notes a failure and carries on
 * with zeros and empty strings, so the decoders check once, at the end, and return nullopt unless
 * all values fit and no byte is left over.
 */
#include "reportframe.h"

#include <cstring>
#include <type_traits>

namespace kestra::tool {

namespace {

// The writer and the reader have the same calls, so that one list of a
// record's fields (the ...Fields templates below) both writes and reads it.
class Writer {
public:
    void U8(uint8_t v) { out_ += char(v); }
    void U32(uint32_t v) { Little(v, 4); }
    void U64(uint64_t v) { Little(v, 8); }
    void Flag(bool v) { U8(v ? 1 : 0); }
    // The double travels as its bit pattern, so it comes back exactly, with no rounding through
    // text.
    void F64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        U64(bits);
    }
    template <typename E>
    void Enum(E v, E /*last*/) {
        U8(uint8_t(v));
    }
    void Text(const std::string& text) {
        U32(uint32_t(text.size()));
        out_ += text;
    }
    // A list's count, written; the writer's list is as long as it is.
    uint32_t Count(size_t count, size_t /*least*/) {
        U32(uint32_t(count));
        return uint32_t(count);
    }
    // Moves the bytes out, so it is the last call on a Writer.
    std::string Take() { return std::move(out_); }

private:
    // Lowest byte first, whatever the machine's own order: 0x0102 in four bytes is 02 01 00 00.
    void Little(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out_ += char((v >> (8 * i)) & 0xFF);
    }
    std::string out_;
};

// Reads what Writer wrote; the first value that does not fit makes every
// later one fail, and ok() false.
class Reader {
public:
    // Keeps a view only, so the bytes must outlive the Reader. The strings it reads out are
    // copies.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    bool end() const { return ok_ && at_ == bytes_.size(); }
    uint8_t U8() { return uint8_t(Little(1)); }
    void U8(uint8_t& v) { v = U8(); }
    void U32(uint32_t& v) { v = uint32_t(Little(4)); }
    void U64(uint64_t& v) { v = Little(8); }
    void Flag(bool& v) {
        uint8_t byte = U8();
        if (byte > 1) ok_ = false;
        v = byte == 1;
    }
    void F64(double& v) {
        uint64_t bits = Little(8);
        std::memcpy(&v, &bits, sizeof v);
    }
    template <typename E>
    void Enum(E& v, E last) {
        // `last` has to be the highest enumerator: one added beyond it would be written but
        // refused here until the field list names it.
        uint8_t byte = U8();
        if (byte > uint8_t(last)) ok_ = false;
        v = ok_ ? E(byte) : E{};
    }
    void Text(std::string& text) {
        uint32_t length = uint32_t(Little(4));
        // The length is checked against the bytes left before anything is copied, so a huge length
        // in a short frame allocates nothing.
        if (!Has(length)) {
            text.clear();
            return;
        }
        text.assign(bytes_.substr(at_, length));
        at_ += length;
    }
    // A count of items of at least `least` bytes each: no more than the
    // bytes left could hold.
    uint32_t Count(size_t /*count*/, size_t least) {
        uint32_t count = uint32_t(Little(4));
        // With 100 bytes left and 29 to an item, a count of 3 passes and 4, needing 116, fails.
        // The product is taken in 64 bits so that it cannot wrap.
        if (ok_ && uint64_t(count) * least > bytes_.size() - at_) ok_ = false;
        return ok_ ? count : 0;
    }

private:
    bool Has(uint64_t n) {
        // at_ never passes the end, so the subtraction cannot wrap, while at_ + n might.
        if (ok_ && n > bytes_.size() - at_) ok_ = false;
        return ok_;
    }
    uint64_t Little(int n) {
        // A value is read whole or not at all; after a failure at_ stays put and the result is 0.
        if (!Has(uint64_t(n))) return 0;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t(uint8_t(bytes_[at_ + size_t(i)])) << (8 * i);
        at_ += size_t(n);
        return v;
    }
    std::string_view bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

using containers::Issue;
using containers::Kind;
using containers::Severity;

// An issue with empty texts: the severity byte, three 32-bit numbers, the 64-bit row and two text
// lengths, 29 in all. It has to follow IssueFields; a figure too high would make Count refuse good
// frames.
constexpr size_t kLeastIssueBytes = 1 + 4 * 3 + 8 + 4 + 4;

// Each record's fields in their order on the wire, for the writer (on a
// const record) and the reader alike: a field added here is sent and read.
template <class Archive, class I>
void IssueFields(Archive& a, I& issue) {
    a.Enum(issue.severity, Severity::kFailed);
    a.U32(issue.page);
    a.U32(issue.image);
    a.U32(issue.strip);
    a.U64(issue.row);
    a.Text(issue.text);
    a.Text(issue.kind);
}

template <class Archive, class P>
void PageFields(Archive& a, P& p) {
    a.Text(p.file);
    a.Enum(p.kind, Kind::kRaw);
    a.U32(p.page);
    a.U32(p.pages);
    a.U32(p.image);
    a.Enum(p.status, PageRecord::Status::kUnreadable);
    a.U32(p.width);
    a.U64(p.rows);
    a.Enum(p.severity, Severity::kFailed);
    a.Flag(p.counted);
    auto& o = p.outcome;
    a.U32(o.page);
    a.U32(o.image);
    a.U32(o.width);
    a.U64(o.rows);
    a.U64(o.rowsDecoded);
    a.U64(o.rowsWhite);
    a.U64(o.rowsDropped);
    a.U64(o.stoppedAt);
    a.U64(o.firstLost);
    a.Enum(o.stop.why, pages::Stop::Why::kNoRows);
    a.U32(o.stop.piece);
    a.U64(o.stop.row);
    a.U64(o.stop.byte);
    a.U64(o.stop.bytes);
    const uint32_t issues = a.Count(o.issues.size(), kLeastIssueBytes);
    // The Writer gets a const record, for which resize would not compile, so this is left out for
    // it. The Reader must make room here, before the loop fills the issues in.
    if constexpr (!std::is_const_v<P>) o.issues.resize(issues);
    for (auto& issue : o.issues) IssueFields(a, issue);
    a.Text(p.output);
    a.U32(p.sameAsPage);
    a.U32(p.sameAsImage);
    a.Text(p.reason);
    a.U64(p.codedBytes);
    a.Text(p.layout);
    a.Flag(p.exists);
}

template <class Archive, class I>
void ImageFields(Archive& a, I& image) {
    a.U32(image.page);
    a.U32(image.image);
    a.Text(image.description);
    a.F64(image.xdpi);
    a.F64(image.ydpi);
    a.U32(image.sameAsPage);
    a.U32(image.sameAsImage);
    a.Text(image.refusal);
    a.Text(image.polarity);
}

template <class Archive, class F>
void FileFields(Archive& a, F& f) {
    a.Text(f.file);
    a.Enum(f.kind, Kind::kRaw);
    a.Enum(f.severity, Severity::kFailed);
    a.U32(f.pageCount);
    a.U32(f.chosen);
    a.U32(f.pages);
    a.U32(f.damaged);
    a.U32(f.failed);
    a.U32(f.skipped);
    a.U32(f.images);
    a.U32(f.others);
    a.Text(f.failure);
}

// Everything of a report after its version byte.
template <class Archive, class R>
void ReportFields(Archive& a, R& report) {
    // All parts are sent whatever the form, so the unused ones travel as their defaults.
    a.Enum(report.form, Report::Form::kLast);
    PageFields(a, report.page);
    IssueFields(a, report.issue);
    a.Flag(report.tiled);
    a.Flag(report.removed);
    ImageFields(a, report.image);
    a.Text(report.text);
    a.U64(report.bytes);
    a.U32(report.count);
    a.U32(report.last);
    FileFields(a, report.file);
}

template <class Archive, class U>
void UnitFields(Archive& a, U& result) {
    a.Enum(result.worst, Severity::kFailed);
    a.U32(result.pages);
    a.U32(result.damaged);
    a.U32(result.failed);
    a.U32(result.unreadable);
    a.U32(result.skipped);
    a.U32(result.images);
    a.U32(result.others);
    a.Flag(result.fileFailed);
}

}  // namespace

std::string EncodeReport(const Report& report) {
    Writer w;
    w.U8(kReportVersion);
    ReportFields(w, report);
    return w.Take();
}

std::optional<Report> DecodeReport(std::string_view payload) {
    Reader r(payload);
    // The version is checked before any field is read, since another version's fields could be
    // misread as these. An empty payload marks the Reader failed and gives nullopt in any case.
    if (r.U8() != kReportVersion) return std::nullopt;
    Report report;
    ReportFields(r, report);
    if (!r.end()) return std::nullopt;
    return report;
}

std::string EncodeUnitResult(const UnitResult& result) {
    Writer w;
    UnitFields(w, result);
    return w.Take();
}

// A unit's result has no version byte, so only the ranges of its values and its exact length tell
// a wrong payload.
std::optional<UnitResult> DecodeUnitResult(std::string_view payload) {
    Reader r(payload);
    UnitResult result;
    UnitFields(r, result);
    if (!r.end()) return std::nullopt;
    return result;
}

}  // namespace kestra::tool
