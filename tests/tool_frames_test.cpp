// The worker protocol's payloads: a report survives its trip from a worker
// to the parent whole, and what a broken or hostile worker sends is refused,
// never read out of bounds (the sanitizer build runs these).
#include <gtest/gtest.h>

#include <random>

#include "report.h"
#include "reportframe.h"

namespace kestra::tool {
namespace {

Report FullReport() {
    Report report;
    report.form = Report::Form::kCheckPage;
    PageRecord& page = report.page;
    page.file = "scans/a \xff\"b\".tif";
    page.kind = containers::Kind::kPdf;
    page.page = 7;
    page.pages = 12;
    page.image = 3;
    page.status = PageRecord::Status::kDecoded;
    page.width = 1728;
    page.rows = 2339;
    page.severity = containers::Severity::kDamaged;
    page.counted = true;
    page.outcome.page = 7;
    page.outcome.image = 3;
    page.outcome.width = 1728;
    page.outcome.rows = 2339;
    page.outcome.rowsDecoded = 898;
    page.outcome.rowsWhite = 1441;
    page.outcome.rowsDropped = 5;
    page.outcome.stoppedAt = 899;
    page.outcome.firstLost = 899;
    page.outcome.stop = {pages::Stop::Why::kEndCode, 2, 899, 33980, 52114};
    page.outcome.issues = {{containers::Severity::kDamaged, 7, 3, 2, 899, "an end-of-line code at row 899", "end"},
                           {containers::Severity::kNotice, 7, 0, 0, 0, "", ""}};
    page.output = "out/a-07-3.png";
    page.sameAsPage = 2;
    page.sameAsImage = 1;
    page.reason = std::string("with\0nul", 8);
    page.codedBytes = uint64_t(1) << 40;
    page.layout = " in 3 strips";
    page.exists = true;
    report.issue = {containers::Severity::kRepaired, 1, 2, 3, uint64_t(1) << 33, "issue", "short"};
    report.tiled = true;
    report.removed = true;
    report.image.page = 4;
    report.image.image = 5;
    report.image.description = "Group 4, 1 strip";
    report.image.xdpi = 204.5;
    report.image.ydpi = 196;
    report.image.sameAsPage = 1;
    report.image.sameAsImage = 2;
    report.image.refusal = "JPEG";
    report.image.polarity = "black is 1";
    report.text = "a description";
    report.bytes = UINT64_MAX;
    report.count = UINT32_MAX;
    report.file = {"f.tif", containers::Kind::kRaw, containers::Severity::kFailed, 1, 2, 3, 4, 5, 6, 7, 8, "why"};
    return report;
}

// Every line the formatter writes of every form is the same after the trip.
TEST(WorkerFrames, AReportArrivesWhole) {
    for (int form = 0; form <= int(Report::Form::kLast); ++form) {
        Report report = FullReport();
        report.form = Report::Form(form);
        std::optional<Report> back = DecodeReport(EncodeReport(report));
        ASSERT_TRUE(back) << form;
        EXPECT_EQ(ReportLines(*back), ReportLines(report)) << form;
        EXPECT_EQ(ToStandardError(*back), ToStandardError(report)) << form;
        EXPECT_EQ(PageJson(back->page), PageJson(report.page));
        EXPECT_EQ(back->page.outcome.stop.byte, 33980u);
        EXPECT_EQ(back->page.reason, report.page.reason);
        EXPECT_EQ(back->bytes, UINT64_MAX);
    }
    UnitResult result{containers::Severity::kDamaged, 1, 2, 3, 4, 5, 6, 7, true};
    std::optional<UnitResult> counts = DecodeUnitResult(EncodeUnitResult(result));
    ASSERT_TRUE(counts);
    EXPECT_EQ(EncodeUnitResult(*counts), EncodeUnitResult(result));
}

// Cut anywhere, one byte too many, a value beyond its range, a text or list
// longer than what is left: refused as a whole.
TEST(WorkerFrames, WhatDoesNotHoldIsRefused) {
    const std::string whole = EncodeReport(FullReport());
    for (size_t cut = 0; cut < whole.size(); ++cut) EXPECT_FALSE(DecodeReport(whole.substr(0, cut))) << cut;
    EXPECT_FALSE(DecodeReport(whole + '\0'));
    std::string version = whole;
    version[0] = char(kReportVersion + 1);
    EXPECT_FALSE(DecodeReport(version));
    std::string form = whole;
    form[1] = char(int(Report::Form::kLast) + 1);
    EXPECT_FALSE(DecodeReport(form));
    // The file name's length, made huge.
    std::string length = whole;
    length[2] = length[3] = length[4] = length[5] = char(0xFF);
    EXPECT_FALSE(DecodeReport(length));
    EXPECT_FALSE(DecodeUnitResult(""));
    std::string counts = EncodeUnitResult({});
    counts[0] = char(9);  // no such severity
    EXPECT_FALSE(DecodeUnitResult(counts));
    counts[0] = 0;
    counts.back() = char(2);  // a flag is 0 or 1
    EXPECT_FALSE(DecodeUnitResult(counts));
}

// Random damage to a payload either is refused or gives a report that the
// formatter can word and that is written back as the same bytes (one
// encoding for each report); it never reads beyond the payload.
TEST(WorkerFrames, DamagedPayloadsAreReadSafely) {
    const std::string whole = EncodeReport(FullReport());
    std::mt19937 random(26);
    int refused = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        std::string damaged = whole;
        for (int flips = 1 + int(random() % 4); flips > 0; --flips)
            damaged[random() % damaged.size()] ^= char(1 << (random() % 8));
        std::optional<Report> report = DecodeReport(damaged);
        if (!report) {
            ++refused;
            continue;
        }
        for (const std::string& line : ReportLines(*report)) EXPECT_FALSE(line.empty());
        EXPECT_EQ(EncodeReport(*report), damaged);
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kestra::tool
