#include "reportframe.h"

#include <cstring>
#include <type_traits>

namespace kestra::tool {

namespace {

class Writer {
public:
    void U8(uint8_t v) { out_ += char(v); }
    void U32(uint32_t v) { Little(v, 4); }
    void U64(uint64_t v) { Little(v, 8); }
    void Flag(bool v) { U8(v ? 1 : 0); }
    void F64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        U64(bits);
    }
    template <typename E>
    void Enum(E v) {
        U8(uint8_t(v));
    }
    void Text(const std::string& text) {
        U32(uint32_t(text.size()));
        out_ += text;
    }
    std::string Take() { return std::move(out_); }

private:
    void Little(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out_ += char((v >> (8 * i)) & 0xFF);
    }
    std::string out_;
};

// Reads what Writer wrote; the first value that does not fit makes every
// later one fail, and ok() false.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    bool end() const { return ok_ && at_ == bytes_.size(); }
    uint8_t U8() { return uint8_t(Little(1)); }
    uint32_t U32() { return uint32_t(Little(4)); }
    uint64_t U64() { return Little(8); }
    bool Flag() {
        uint8_t v = U8();
        if (v > 1) ok_ = false;
        return v == 1;
    }
    double F64() {
        uint64_t bits = U64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    template <typename E>
    E Enum(E last) {
        uint8_t v = U8();
        if (v > uint8_t(last)) ok_ = false;
        return ok_ ? E(v) : E{};
    }
    std::string Text() {
        uint32_t length = U32();
        if (!Has(length)) return {};
        std::string text(bytes_.substr(at_, length));
        at_ += length;
        return text;
    }
    // A count of items of at least `least` bytes each: no more than the
    // bytes left could hold.
    uint32_t Count(size_t least) {
        uint32_t count = U32();
        if (ok_ && uint64_t(count) * least > bytes_.size() - at_) ok_ = false;
        return ok_ ? count : 0;
    }

private:
    bool Has(uint64_t n) {
        if (ok_ && n > bytes_.size() - at_) ok_ = false;
        return ok_;
    }
    uint64_t Little(int n) {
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

constexpr size_t kLeastIssueBytes = 1 + 4 * 3 + 8 + 4 + 4;

void Put(Writer& w, const Issue& issue) {
    w.Enum(issue.severity);
    w.U32(issue.page);
    w.U32(issue.image);
    w.U32(issue.strip);
    w.U64(issue.row);
    w.Text(issue.text);
    w.Text(issue.kind);
}

void Get(Reader& r, Issue& issue) {
    issue.severity = r.Enum(Severity::kFailed);
    issue.page = r.U32();
    issue.image = r.U32();
    issue.strip = r.U32();
    issue.row = r.U64();
    issue.text = r.Text();
    issue.kind = r.Text();
}

void Put(Writer& w, const PageRecord& p) {
    w.Text(p.file);
    w.Enum(p.kind);
    w.U32(p.page);
    w.U32(p.pages);
    w.U32(p.image);
    w.Enum(p.status);
    w.U32(p.width);
    w.U64(p.rows);
    w.Enum(p.severity);
    w.Flag(p.counted);
    const pages::PageOutcome& o = p.outcome;
    w.U32(o.page);
    w.U32(o.image);
    w.U32(o.width);
    w.U64(o.rows);
    w.U64(o.rowsDecoded);
    w.U64(o.rowsWhite);
    w.U64(o.rowsDropped);
    w.U64(o.stoppedAt);
    w.U64(o.firstLost);
    w.Enum(o.stop.why);
    w.U32(o.stop.piece);
    w.U64(o.stop.row);
    w.U64(o.stop.byte);
    w.U64(o.stop.bytes);
    w.U32(uint32_t(o.issues.size()));
    for (const Issue& issue : o.issues) Put(w, issue);
    w.Text(p.output);
    w.U32(p.sameAsPage);
    w.U32(p.sameAsImage);
    w.Text(p.reason);
    w.U64(p.codedBytes);
    w.Text(p.layout);
    w.Flag(p.exists);
}

void Get(Reader& r, PageRecord& p) {
    p.file = r.Text();
    p.kind = r.Enum(Kind::kRaw);
    p.page = r.U32();
    p.pages = r.U32();
    p.image = r.U32();
    p.status = r.Enum(PageRecord::Status::kUnreadable);
    p.width = r.U32();
    p.rows = r.U64();
    p.severity = r.Enum(Severity::kFailed);
    p.counted = r.Flag();
    pages::PageOutcome& o = p.outcome;
    o.page = r.U32();
    o.image = r.U32();
    o.width = r.U32();
    o.rows = r.U64();
    o.rowsDecoded = r.U64();
    o.rowsWhite = r.U64();
    o.rowsDropped = r.U64();
    o.stoppedAt = r.U64();
    o.firstLost = r.U64();
    o.stop.why = r.Enum(pages::Stop::Why::kNoRows);
    o.stop.piece = r.U32();
    o.stop.row = r.U64();
    o.stop.byte = r.U64();
    o.stop.bytes = r.U64();
    o.issues.resize(r.Count(kLeastIssueBytes));
    for (Issue& issue : o.issues) Get(r, issue);
    p.output = r.Text();
    p.sameAsPage = r.U32();
    p.sameAsImage = r.U32();
    p.reason = r.Text();
    p.codedBytes = r.U64();
    p.layout = r.Text();
    p.exists = r.Flag();
}

void Put(Writer& w, const containers::CodedImage& image) {
    w.U32(image.page);
    w.U32(image.image);
    w.Text(image.description);
    w.F64(image.xdpi);
    w.F64(image.ydpi);
    w.U32(image.sameAsPage);
    w.U32(image.sameAsImage);
    w.Text(image.refusal);
    w.Text(image.polarity);
}

void Get(Reader& r, containers::CodedImage& image) {
    image.page = r.U32();
    image.image = r.U32();
    image.description = r.Text();
    image.xdpi = r.F64();
    image.ydpi = r.F64();
    image.sameAsPage = r.U32();
    image.sameAsImage = r.U32();
    image.refusal = r.Text();
    image.polarity = r.Text();
}

void Put(Writer& w, const FileRecord& f) {
    w.Text(f.file);
    w.Enum(f.kind);
    w.Enum(f.severity);
    for (uint32_t n : {f.pageCount, f.chosen, f.pages, f.damaged, f.failed, f.skipped, f.images, f.others}) w.U32(n);
    w.Text(f.failure);
}

void Get(Reader& r, FileRecord& f) {
    f.file = r.Text();
    f.kind = r.Enum(Kind::kRaw);
    f.severity = r.Enum(Severity::kFailed);
    for (uint32_t* n : {&f.pageCount, &f.chosen, &f.pages, &f.damaged, &f.failed, &f.skipped, &f.images, &f.others})
        *n = r.U32();
    f.failure = r.Text();
}

}  // namespace

std::string EncodeReport(const Report& report) {
    Writer w;
    w.U8(kReportVersion);
    w.Enum(report.form);
    Put(w, report.page);
    Put(w, report.issue);
    w.Flag(report.tiled);
    w.Flag(report.removed);
    Put(w, report.image);
    w.Text(report.text);
    w.U64(report.bytes);
    w.U32(report.count);
    w.U32(report.last);
    Put(w, report.file);
    return w.Take();
}

std::optional<Report> DecodeReport(std::string_view payload) {
    Reader r(payload);
    if (r.U8() != kReportVersion) return std::nullopt;
    Report report;
    report.form = r.Enum(Report::Form::kLast);
    Get(r, report.page);
    Get(r, report.issue);
    report.tiled = r.Flag();
    report.removed = r.Flag();
    Get(r, report.image);
    report.text = r.Text();
    report.bytes = r.U64();
    report.count = r.U32();
    report.last = r.U32();
    Get(r, report.file);
    if (!r.end()) return std::nullopt;
    return report;
}

std::string EncodeUnitResult(const UnitResult& result) {
    Writer w;
    w.Enum(result.worst);
    for (uint32_t n : {result.pages, result.damaged, result.failed, result.unreadable, result.skipped, result.images,
                       result.others})
        w.U32(n);
    w.Flag(result.fileFailed);
    return w.Take();
}

std::optional<UnitResult> DecodeUnitResult(std::string_view payload) {
    Reader r(payload);
    UnitResult result;
    result.worst = r.Enum(Severity::kFailed);
    for (uint32_t* n : {&result.pages, &result.damaged, &result.failed, &result.unreadable, &result.skipped,
                        &result.images, &result.others})
        *n = r.U32();
    result.fileFailed = r.Flag();
    if (!r.end()) return std::nullopt;
    return result;
}

}  // namespace kestra::tool
