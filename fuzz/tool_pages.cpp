#include "tool_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "filterapi.h"
#include "rowfill.h"

namespace fuzzpages {

using kestra::tool::Severity;

void Fail(const std::string& what) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::abort();
}

MemoryFile::MemoryFile(std::span<const uint8_t> bytes) {
    fd_ = memfd_create("kestra-fuzz", MFD_CLOEXEC);
    Check(fd_ >= 0, "memfd_create failed");
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        Check(n > 0, "cannot write the memory file");
        done += size_t(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    input_ = std::make_unique<kestra::tool::InputFile>(path_);
}

MemoryFile::~MemoryFile() {
    input_.reset();
    close(fd_);
}

const kestra::host::Module& LinkedModule() {
    static const kestra::host::Module module(&VexMain);
    return module;
}

namespace {

class KeepRows : public kestra::tool::RowConsumer {
public:
    KeepRows(uint32_t width, Rows& rows) : width_(width), rows_(rows) {}
    void Record(std::span<const int32_t> record) override {
        rows_.emplace_back(kestra::tool::PackedRowBytes(width_));
        kestra::tool::FillRow(record, width_, false, rows_.back().data());
    }
    void WhiteRow() override { rows_.emplace_back(kestra::tool::PackedRowBytes(width_), 0); }

private:
    uint32_t width_;
    Rows& rows_;
};

std::string PageName(const kestra::tool::PagePlan& plan) { return "page " + std::to_string(plan.page); }

bool SameRow(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width) {
    if (a.size() != b.size() || a.empty()) return a.size() == b.size();
    uint8_t mask = width % 8 ? uint8_t(0xFF << (8 - width % 8)) : 0xFF;
    size_t last = a.size() - 1;
    return std::equal(a.begin(), a.begin() + ptrdiff_t(last), b.begin()) && (a[last] & mask) == (b[last] & mask);
}

}  // namespace

DecodedPage DecodeToRows(const kestra::tool::PagePlan& plan, kestra::tool::InputFile& input) {
    DecodedPage page;
    KeepRows consumer(plan.width, page.rows);
    const std::string where = PageName(plan);
    try {
        page.outcome = kestra::tool::DecodePage(plan, input, LinkedModule(), {}, consumer);
        page.decoded = true;
    } catch (const std::exception& e) {
        page.reason = e.what();
        Check(!page.reason.empty(), where + ": refused without a reason");
        return page;
    }
    const kestra::tool::PageOutcome& o = page.outcome;
    for (const kestra::tool::Issue& issue : o.issues)
        Check(!issue.text.empty(), where + ": a finding without its text (" + issue.where + ")");
    if (plan.rows != 0) {
        Check(page.rows.size() == plan.rows, where + ": " + std::to_string(page.rows.size()) + " rows for a page of " +
                                                 std::to_string(plan.rows));
        Check(o.rowsDecoded + o.rowsWhite == plan.rows,
              where + ": " + std::to_string(o.rowsDecoded) + " rows decoded and " + std::to_string(o.rowsWhite) +
                  " padded for a page of " + std::to_string(plan.rows));
    }
    if (o.rowsWhite != 0 || o.rowsDropped != 0)
        Check(o.severity() >= Severity::kRepaired, where + ": rows padded or dropped, yet reported sound");
    if (o.stoppedAt != 0) Check(o.severity() >= Severity::kDamaged, where + ": undecodable data, not reported damaged");
    return page;
}

Rows ModuleRows(std::span<const uint8_t> strip, uint32_t width, int fillOrder, uint64_t rows) {
    Rows out;
    kestra::host::Instance filter(LinkedModule(), 7);
    filter.SetRecordSink([&](std::span<const int32_t> record) {
        if (out.size() >= rows) return;
        out.emplace_back(kestra::tool::PackedRowBytes(width));
        kestra::tool::FillRow(record, width, false, out.back().data());
    });
    filter.Decode({.width = int32_t(width), .fillOrder = fillOrder}, strip, kMaxChunkBytes);
    while (out.size() < rows) out.emplace_back(kestra::tool::PackedRowBytes(width), 0);
    return out;
}

void CheckAgainstReference(const std::string& where, const Rows& tool, size_t firstRow, const Rows& reference,
                           std::span<const uint8_t> strip, uint32_t width, int fillOrder) {
    Check(firstRow + reference.size() <= tool.size(), where + ": the tool has fewer rows than libtiff");
    size_t differs = reference.size();
    for (size_t y = 0; y < reference.size() && differs == reference.size(); ++y)
        if (!SameRow(tool[firstRow + y], reference[y], width)) differs = y;
    if (differs == reference.size()) return;
    Rows alone = ModuleRows(strip, width, fillOrder, reference.size());
    for (size_t y = 0; y < reference.size(); ++y)
        Check(SameRow(tool[firstRow + y], alone[y], width),
              where + ": row " + std::to_string(firstRow + differs + 1) +
                  " differs from libtiff's, and the tool's rows are not the module's on the same strip (row " +
                  std::to_string(firstRow + y + 1) + ")");
}

}  // namespace fuzzpages
