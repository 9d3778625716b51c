/*
 * Turns coded images into packed rows in memory and aborts the process when a result contradicts
 * itself. Page checks compare what the container layer lists with the page it was asked for.
 * DecodeToRows then runs the page decoder into a row-collecting consumer and holds the outcome's
 * counts and severity against the rows received. CheckAgainstReference takes those rows and a
 * second decoder's, and on a difference decodes the same bytes through the module alone to find
 * which side the difference comes from. One module object, created on first use, serves these
 * extra decodes.
 */
#include "tool_pages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "filterapi.h"
#include "rowfill.h"
#include "runner.h"

namespace fuzzpages {

using kestra::containers::CodedImage;
using kestra::containers::Issue;
using kestra::containers::Severity;

// stderr is unbuffered, so the message is out before abort, which need not flush any stream.
void Fail(const std::string& what) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::abort();
}

kestra::containers::OpenOptions Options(const char* name) {
    kestra::containers::OpenOptions options;
    options.name = name;
    options.maxPels = kMaxPels;
    options.refuseMisnamed = false;
    return options;
}

std::string Where(const CodedImage& image) {
    std::string where = "page " + std::to_string(image.page);
    if (image.image != 0) where += ", image " + std::to_string(image.image);
    return where + " (" + image.origin + ")";
}

void CheckIssues(const std::vector<Issue>& issues, const std::string& where) {
    for (const Issue& issue : issues)
        Check(!issue.text.empty(), where + ": an issue without its text (kind '" + issue.kind + "')");
}

void CheckPage(const kestra::containers::Page& page, uint32_t number) {
    const std::string where = "page " + std::to_string(number);
    Check(page.number == number, where + ": read as page " + std::to_string(page.number));
    CheckIssues(page.issues, where);
    for (const CodedImage& image : page.images) {
        Check(image.page == number, Where(image) + ": listed for page " + std::to_string(number));
        CheckIssues(image.notices, Where(image));
        // sameAsPage 0 means the image is no repeat. The earlier drawing may be on this same page,
        // hence <= and not <.
        if (image.sameAsPage != 0)
            Check(image.sameAsPage <= number && image.sameAsImage != 0, Where(image) + ": drawn before, but where?");
        if (image.decodable()) Check(image.width != 0 && image.pieces != 0, Where(image) + ": decodable, but empty");
    }
}

namespace {

const kestra::host::Module& LinkedModule() {
    static const kestra::host::Module module(&VexMain);
    return module;
}

class KeepRows : public kestra::pages::RowConsumer {
public:
    // The scratch words depend on the width only, so one buffer serves every row. The rows go
    // straight into the caller's vector, which must outlive the consumer.
    KeepRows(uint32_t width, Rows& rows) : width_(width), rows_(rows), scratch_(kestra::tool::FillRowScratchWords(width)) {}
    void Row(std::span<const int32_t> elements) override {
        rows_.emplace_back(kestra::tool::PackedRowBytes(width_));
        kestra::tool::FillRowFromElements(elements, width_, false, rows_.back().data(), scratch_.data());
    }
    // Zero bytes are white, since a set bit is coded black.
    void WhiteRow() override { rows_.emplace_back(kestra::tool::PackedRowBytes(width_), 0); }

private:
    uint32_t width_;
    Rows& rows_;
    std::vector<uint64_t> scratch_;
};

// Compares whole bytes up to the last, and in the last only the bits that belong to the row;
// padding bits may differ.
bool SameRow(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width) {
    if (a.size() != b.size() || a.empty()) return a.size() == b.size();
    // Width 10 takes 2 bytes and uses 2 bits of the second: 0xFF << 6, cut to 8 bits, is 0xC0. A
    // multiple of 8 uses the whole last byte.
    uint8_t mask = width % 8 ? uint8_t(0xFF << (8 - width % 8)) : 0xFF;
    size_t last = a.size() - 1;
    return std::equal(a.begin(), a.begin() + ptrdiff_t(last), b.begin()) && (a[last] & mask) == (b[last] & mask);
}

// Always returns exactly `rows` rows: records past that number are ignored, and missing ones are
// filled in white.
Rows ModuleRows(std::span<const uint8_t> coded, uint32_t width, int fillOrder, uint64_t rows) {
    Rows out;
    kestra::host::Instance filter(LinkedModule(), 7);
    filter.SetRecordSink([&](std::span<const int32_t> record) {
        if (out.size() >= rows) return;
        out.emplace_back(kestra::tool::PackedRowBytes(width));
        kestra::tool::FillRow(record, width, false, out.back().data());
    });
    // The result is not looked at: a failed decode keeps the rows delivered before it, and the
    // fill below supplies the rest.
    filter.Decode({.width = int32_t(width), .fillOrder = fillOrder}, coded, kMaxChunkBytes);
    while (out.size() < rows) out.emplace_back(kestra::tool::PackedRowBytes(width), 0);
    return out;
}

}  // namespace

DecodedImage DecodeToRows(kestra::containers::Container& container, const CodedImage& image) {
    DecodedImage decoded;
    KeepRows consumer(image.width, decoded.rows);
    const std::string where = Where(image);
    try {
        decoded.outcome = kestra::pages::DecodeImage(container, image, {}, consumer);
        decoded.decoded = true;
    } catch (const std::exception& e) {
        // A refusal is a valid end, but rows delivered before the throw stay in decoded.rows, so
        // callers must look at `decoded` first.
        decoded.reason = e.what();
        Check(!decoded.reason.empty(), where + ": refused without a reason");
        return decoded;
    }
    const kestra::pages::PageOutcome& o = decoded.outcome;
    CheckIssues(o.issues, where);
    if (image.rows != 0) {
        Check(decoded.rows.size() == image.rows, where + ": " + std::to_string(decoded.rows.size()) +
                                                     " rows for an image of " + std::to_string(image.rows));
        // Dropped rows are not part of this sum: 97 decoded and 3 padded satisfy an image of 100.
        Check(o.rowsDecoded + o.rowsWhite == image.rows,
              where + ": " + std::to_string(o.rowsDecoded) + " rows decoded and " + std::to_string(o.rowsWhite) +
                  " padded for an image of " + std::to_string(image.rows));
    }
    if (o.rowsWhite != 0 || o.rowsDropped != 0)
        Check(o.severity() >= Severity::kRepaired, where + ": rows padded or dropped, yet reported sound");
    if (o.stoppedAt != 0) Check(o.severity() >= Severity::kDamaged, where + ": undecodable data, not reported damaged");
    return decoded;
}

void CheckAgainstReference(const std::string& where, const Rows& tool, size_t firstRow, const Rows& reference,
                           std::span<const uint8_t> coded, uint32_t width, int fillOrder) {
    // Must come first: the loops below index the tool's rows from firstRow without a bounds check.
    Check(firstRow + reference.size() <= tool.size(), where + ": the tool has fewer rows than libtiff");
    // reference.size() stands for no difference; the loop stops at the first differing row.
    size_t differs = reference.size();
    for (size_t y = 0; y < reference.size() && differs == reference.size(); ++y)
        if (!SameRow(tool[firstRow + y], reference[y], width)) differs = y;
    if (differs == reference.size()) return;
    // Decoded again only after a difference, so matching images don't pay for a second pass.
    Rows alone = ModuleRows(coded, width, fillOrder, reference.size());
    for (size_t y = 0; y < reference.size(); ++y)
        Check(SameRow(tool[firstRow + y], alone[y], width),
              where + ": row " + std::to_string(firstRow + differs + 1) +
                  " differs from libtiff's, and the tool's rows are not the module's on the same data (row " +
                  std::to_string(firstRow + y + 1) + ")");
}

}  // namespace fuzzpages
