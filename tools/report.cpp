/*
 * Turns page, file and issue records into the tool's words, as text lines or as JSON objects.
 * ReportLines is the way in for a Report: its form picks the wording, and the record goes to the
 * function that words it or is worded in place, while ToStandardError tells from the same form
 * which stream the lines are for. The text functions build the start of a line with PageHead or
 * Where; the JSON functions chain calls on Object, whose strings go through JsonString. Nothing is
 * printed here and no state is kept between calls.
 */
#include "report.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "wording.h"

namespace kestra::tool {

using containers::Kind;
using containers::Severity;

// Words for the text lines. A notice reads as OK, so a page or file of that severity looks the
// same as a perfect one; SeverityName keeps the two apart in JSON. The return after the switch
// serves only a value that is no enumerator.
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

// Shared by the page, file and issue objects, so a changed word changes all three. A value that is
// no enumerator is named "failed", the worst case, and adds no new word to the JSON.
const char* SeverityName(Severity severity) {
    switch (severity) {
        case Severity::kOk: return "ok";
        case Severity::kNotice: return "notice";
        case Severity::kRepaired: return "warning";
        case Severity::kDamaged: return "damaged";
        case Severity::kFailed: return "failed";
    }
    return "failed";
}

namespace {

// The length of the UTF-8 sequence at `text[at]`, or 0 if it is not one.
size_t Utf8Length(std::string_view text, size_t at) {
    // The cast matters where char is signed: without it 0xC3 would be negative, pass the test for
    // less than 0x80 and count as ASCII.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    // The leading bits give the length: 0xC3 shifted right by 5 is 0x6, so two bytes; 0xE2 shifted
    // by 4 is 0xE, so three. A continuation byte such as 0x80 matches none and gives 0.
    size_t length = first < 0x80 ? 1 : (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xE ? 3 : (first >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is refused before its later bytes are read; the
    // loop and the range tests below rely on that.
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if (length == 2 && first < 0xC2) return 0;
    // The second byte settles it: E0 80 would spell a value that fits in fewer bytes, and ED A0
    // would begin U+D800, the first surrogate.
    if (length == 3 && ((first == 0xE0 && byte(at + 1) < 0xA0) || (first == 0xED && byte(at + 1) >= 0xA0))) return 0;
    // F4 90 would begin U+110000, one past the last code point. First bytes F5 to F7 pass the
    // length test above, so they are turned away here.
    if (length == 4 && ((first == 0xF0 && byte(at + 1) < 0x90) || first > 0xF4 || (first == 0xF4 && byte(at + 1) >= 0x90)))
        return 0;
    return length;
}

std::string Number(uint64_t n) { return std::to_string(n); }

// A resolution to the nearest whole number; a PDF page a fraction of a
// point wide makes one beyond any integer's range.
std::string Dpi(double dpi) {
    // Adding a half and rounding down takes 203.5 to 204. The range is tested on the double before
    // the cast, because converting a value that uint64_t cannot hold is undefined. A NaN fails the
    // comparison and is left to snprintf, as is 2e17, which comes out as "2e+17".
    const double rounded = std::floor(dpi + 0.5);
    if (rounded >= 0 && rounded < 1e15) return Number(uint64_t(rounded));
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", dpi);
    return text;
}

class Object {
public:
    // `json` goes in as it stands, so it must already be one whole JSON value; Text and Int see to
    // that for theirs. The text starts as a lone brace, so a size above 1 means that a field is
    // there and a comma is due.
    Object& Field(const char* name, const std::string& json) {
        text_ += (text_.size() > 1 ? "," : "") + JsonString(name) + ":" + json;
        return *this;
    }
    Object& Text(const char* name, std::string_view value) { return Field(name, JsonString(value)); }
    Object& Int(const char* name, uint64_t value) { return Field(name, Number(value)); }
    // An empty string stands for no value: the key stays in the object, with null.
    Object& TextOrNull(const char* name, const std::string& value) {
        return Field(name, value.empty() ? "null" : JsonString(value));
    }
    // Returns a new string and leaves the object open, so the result outlives the temporary
    // Object() at the head of a chain of calls.
    std::string Close() { return text_ + "}"; }

private:
    std::string text_ = "{";
};

// IssueJson cuts off the first character of this, so it must begin with its brace and hold at
// least one field. Zero numbers are written as 0, where the text lines leave them out. The issue's
// own `kind` is not among the fields.
std::string IssueObject(const containers::Issue& issue) {
    return Object()
        .Text("severity", SeverityName(issue.severity))
        .Int("page", issue.page)
        .Int("image", issue.image)
        .Int("strip", issue.strip)
        .Int("row", issue.row)
        .Text("text", issue.text)
        .Close();
}

// A new Status needs its case here, since a value without one is named "decoded".
const char* StatusName(PageRecord::Status status) {
    switch (status) {
        case PageRecord::Status::kDecoded: return "decoded";
        case PageRecord::Status::kRefused: return "refused";
        case PageRecord::Status::kSkipped: return "skipped";
        case PageRecord::Status::kSame: return "same";
        case PageRecord::Status::kUnreadable: return "unreadable";
    }
    return "decoded";
}

}  // namespace

// Goes through the text one UTF-8 sequence at a time and copies valid ones whole, so letters
// outside ASCII stay as they are. Control characters are escaped, the newline among them, which
// keeps an object on one line whatever a file name or a message holds.
std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        size_t length = Utf8Length(text, at);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out + "\"";
}

std::string DecodedText(const PageRecord& record) {
    // Raw data whose rows were counted has as many rows as were decoded:
    // where decoding stopped is what says something.
    if (record.counted && record.outcome.stoppedAt != 0)
        return "decoding stopped at row " + std::to_string(record.outcome.stoppedAt);
    // Counted data that did not stop early has a stoppedAt of 0 and comes here too.
    return std::to_string(record.outcome.rowsDecoded) + " of " + std::to_string(record.rows) + " rows decoded";
}

// Joins the numbers that are not zero, from page down to row. With none the result is empty, which
// IssueLine and PictureNote test before they add a colon. For page 2, strip 3, row 40 a TIFF gives
// "page 2, strip 3, row 40", a PDF "page 2, row 40" and raw data "row 40".
std::string Where(const containers::Issue& issue, Kind kind, bool tiled) {
    std::string where;
    auto add = [&where](const std::string& part) { where += (where.empty() ? "" : ", ") + part; };
    if (kind != Kind::kRaw && issue.page != 0) add("page " + std::to_string(issue.page));
    if (issue.image != 0) add("image " + std::to_string(issue.image));
    if (kind == Kind::kTiff && issue.strip != 0) add((tiled ? "tile " : "strip ") + std::to_string(issue.strip));
    if (issue.row != 0) add("row " + std::to_string(issue.row));
    return where;
}

std::string IssueLine(const std::string& file, Kind kind, const containers::Issue& issue, bool tiled, bool check) {
    const std::string where = Where(issue, kind, tiled);
    const std::string head = file + ": " + (where.empty() ? "" : where + ": ");
    if (check) return head + issue.text;
    // The comparison relies on Severity's enumerators rising from harmless to worst. Whatever lies
    // below kDamaged is a warning here, a notice included.
    return head + (issue.severity >= Severity::kDamaged ? "error: " : "warning: ") + issue.text;
}

std::string CheckFileLine(const FileRecord& record) {
    std::string pages;
    // For raw data `pages` stays empty, and the line ends with the severity word.
    if (record.kind != Kind::kRaw) {
        pages = Plural(record.pageCount, "page", "pages");
        // The plural follows the file's count, not the chosen one: one page chosen of three reads
        // "1 of 3 pages". Equal counts are said once.
        if (record.chosen != record.pageCount) pages = std::to_string(record.chosen) + " of " + pages;
        if (record.kind == Kind::kPdf) {
            pages += ", " + Plural(record.images, "fax image", "fax images");
            if (record.others > 0) pages += ", " + std::to_string(record.others) + " other skipped";
        }
        pages = " (" + pages + ")";
    }
    return record.file + ": " + SeverityWord(record.severity) + pages;
}

// Both ways out end in a colon and a space. RepeatsLine and the kInfoPdfPage form count back those
// two characters to find the end of the place, so another ending here would break their lines.
std::string PageHead(const PageRecord& record) {
    std::string head = record.file + ": ";
    if (record.kind == Kind::kRaw) return head;
    head += "page " + std::to_string(record.page) + " of " + std::to_string(record.pages);
    if (record.image != 0) head += ", image " + std::to_string(record.image);
    return head + ": ";
}

std::string CheckPageLine(const PageRecord& record) {
    std::string line = PageHead(record) + SeverityWord(record.severity) + ", " + std::to_string(record.width) + " x " +
                       std::to_string(record.rows);
    // Only a damaged or failed page says how far decoding got. A repaired one shows just WARNING
    // and its size.
    if (record.severity >= Severity::kDamaged) line += ", " + DecodedText(record);
    return line;
}

// An existing output is tested first, so such a page says nothing of size or damage. `layout`
// brings its own leading space, which is why nothing stands between it and the size.
std::string DecodePageLine(const PageRecord& record) {
    if (record.exists) return PageHead(record) + "skipped: " + record.output + " exists";
    std::string line = PageHead(record) + std::to_string(record.width) + " x " + std::to_string(record.rows) + ", " +
                       Size(record.codedBytes) + record.layout + " -> " + record.output;
    if (record.severity == Severity::kDamaged)
        line += " (DAMAGED: " + DecodedText(record) + ")";
    else if (record.severity == Severity::kRepaired)
        line += " (with warnings)";
    return line;
}

// The two forms find the place differently: decode's takes `where`, which must bring its own colon
// and space, while check's ignores it and uses PageHead.
std::string RefusalLine(const PageRecord& record, bool check, const std::string& where) {
    if (!check) return record.file + ": " + where + "error: " + record.reason;
    // The status is asked before the severity, so a skipped image reads SKIPPED whatever its
    // severity. Of the rest, all but kDamaged read FAILED.
    const char* word = record.status == PageRecord::Status::kSkipped ? "SKIPPED: "
                       : record.severity == Severity::kDamaged      ? "DAMAGED: "
                                                                    : "FAILED: ";
    return PageHead(record) + word + record.reason;
}

std::string SameImageLine(const PageRecord& record, bool decode) {
    std::string line = PageHead(record) + "the same image as page " + std::to_string(record.sameAsPage) + ", image " +
                       std::to_string(record.sameAsImage);
    // With no output path in the record, decode's line says that the image is written once and
    // names no file.
    if (decode) line += record.output.empty() ? ", written once" : " -> " + record.output;
    return line;
}

// For images 4 to 9 the head "f.pdf: page 2 of 3: " becomes "f.pdf: page 2 of 3, images 4 to 9: ".
// `record` is the first of the run, and its sameAs numbers speak for the whole run.
std::string RepeatsLine(const PageRecord& record, uint32_t last, uint32_t count, bool decode) {
    // A copy, because the image number has to go from the head but is still needed as the start of
    // the run.
    PageRecord first = record;
    first.image = 0;  // the head names the run of them
    std::string head = PageHead(first);
    head.insert(head.size() - 2, ", images " + std::to_string(record.image) + " to " + std::to_string(last));
    return head + "the same image as page " + std::to_string(record.sameAsPage) + ", image " +
           std::to_string(record.sameAsImage) + " (" + std::to_string(count) + " times)" +
           (decode ? ", written once" : "");
}

std::string InfoFileLine(const std::string& file, Kind kind, const std::string& description, uint32_t pages,
                         uint64_t bytes, uint32_t decodable) {
    std::string line = file + ": " + (description.empty() ? "" : description + ", ") + Plural(pages, "page", "pages") +
                       ", " + std::to_string(bytes) + " bytes";
    // Said of a PDF even when the count is 0; for other kinds `decodable` is not used.
    if (kind == Kind::kPdf) line += ", " + Plural(decodable, "fax image", "fax images") + " that the tool decodes";
    return line;
}

// A TIFF or raw page borrows PageHead through a record made up for it, whose image stays 0 so that
// no image number appears. A PDF image is worded apart, without the "of 3" that PageHead would put
// after its page.
std::string InfoImageLine(const std::string& file, Kind kind, uint32_t pages, const containers::CodedImage& image) {
    if (kind != Kind::kPdf) {
        PageRecord record;
        record.file = file;
        record.kind = kind;
        record.page = image.page;
        record.pages = pages;
        return PageHead(record) + image.description;
    }
    std::string line = file + ": page " + std::to_string(image.page) + ", image " + std::to_string(image.image) + ": " +
                       image.description;
    // xdpi alone decides for both numbers.
    if (image.xdpi > 0) line += ", " + Dpi(image.xdpi) + " x " + Dpi(image.ydpi) + " dpi";
    line += ": ";
    // The order decides what is said: a repeat points to the earlier image even if it has a
    // refusal too, and the polarity is given only for an image that is neither.
    if (image.sameAsPage != 0)
        return line + "the same image as page " + std::to_string(image.sameAsPage) + ", image " +
               std::to_string(image.sameAsImage);
    if (image.refusal.empty()) return line + "decoded (" + image.polarity + ")";
    return line + "not decoded: " + image.refusal;
}

// The keys are the same for every status, with 0, null or an empty list where there is nothing to
// say. `height` is the record's rows; codedBytes and layout appear only in decode's text line.
std::string PageJson(const PageRecord& record) {
    const pages::PageOutcome& o = record.outcome;
    // The row counters and the stop are written only for a decoded image, whatever the outcome
    // holds otherwise. Its issues are written for any status.
    const bool decoded = record.status == PageRecord::Status::kDecoded;
    Object object;
    object.Text("type", "page")
        .Text("file", record.file)
        .Text("kind", containers::KindName(record.kind))
        .Int("page", record.page)
        .Int("pages", record.pages)
        .Int("image", record.image)
        .Text("status", StatusName(record.status))
        .Text("severity", SeverityName(record.severity))
        .Int("width", record.width)
        .Int("height", record.rows)
        .Int("rows_decoded", decoded ? o.rowsDecoded : 0)
        .Int("rows_white", decoded ? o.rowsWhite : 0)
        .Int("rows_dropped", decoded ? o.rowsDropped : 0)
        .Int("first_lost", decoded ? o.firstLost : 0);
    if (decoded && o.stop.why != pages::Stop::Why::kNone)
        object.Field("stop", Object()
                                 .Text("why", pages::StopName(o.stop.why))
                                 .Int("piece", o.stop.piece)
                                 .Int("row", o.stop.row)
                                 .Int("byte", o.stop.byte)
                                 .Int("bytes", o.stop.bytes)
                                 .Close());
    else
        object.Field("stop", "null");
    object.TextOrNull("output", record.output);
    // A pair of page and image, such as [2,1]; a sameAsPage of 0 means that there is no earlier
    // image.
    object.Field("same_as", record.sameAsPage != 0
                                ? "[" + Number(record.sameAsPage) + "," + Number(record.sameAsImage) + "]"
                                : std::string("null"));
    object.TextOrNull("reason", record.reason);
    // As in Object, the lone bracket has size 1, so commas start with the second issue, and no
    // issues give [].
    std::string issues = "[";
    for (const containers::Issue& issue : o.issues) issues += (issues.size() > 1 ? "," : "") + IssueObject(issue);
    object.Field("issues", issues + "]");
    return object.Close();
}

// Unlike CheckFileLine, this writes each count whatever the kind, so a TIFF's object has the same
// keys as a PDF's.
std::string FileJson(const FileRecord& record) {
    return Object()
        .Text("type", "file")
        .Text("file", record.file)
        .Text("kind", containers::KindName(record.kind))
        .Text("severity", SeverityName(record.severity))
        .Int("page_count", record.pageCount)
        .Int("chosen", record.chosen)
        .Int("pages", record.pages)
        .Int("damaged", record.damaged)
        .Int("failed", record.failed)
        .Int("skipped", record.skipped)
        .Int("images", record.images)
        .Int("others", record.others)
        .TextOrNull("failure", record.failure)
        .Close();
}

// Joins two objects into one: the text here stops after a comma, and IssueObject without its first
// brace supplies the other fields and the closing brace.
std::string IssueJson(const std::string& file, const containers::Issue& issue) {
    return "{\"type\":\"issue\",\"file\":" + JsonString(file) + "," + IssueObject(issue).substr(1);
}

// A form not listed goes to the run's output, so a new error form has to be added here. decode's
// page line stays on the output even when it tells of damage.
bool ToStandardError(const Report& report) {
    switch (report.form) {
        case Report::Form::kDecodeRefusal:
        case Report::Form::kDecodeIssue:
        case Report::Form::kDecodeFailure:
        case Report::Form::kUnitError:
        case Report::Form::kWorkerDied: return true;
        default: return false;
    }
}

// Each form reads only some parts of the report, and the rest may keep their defaults. A value
// that is no form gives no lines.
std::vector<std::string> ReportLines(const Report& report) {
    using Form = Report::Form;
    const PageRecord& page = report.page;
    const containers::Issue& issue = report.issue;
    switch (report.form) {
        case Form::kPageJson: return {PageJson(page)};
        case Form::kCheckPage: {
            // The one form that can give several lines: the page's own first, then its issues in
            // the outcome's order.
            std::vector<std::string> lines{CheckPageLine(page)};
            for (const containers::Issue& each : page.outcome.issues)
                lines.push_back(IssueLine(page.file, page.kind, each, report.tiled, true));
            return lines;
        }
        case Form::kDecodePage: return {DecodePageLine(page)};
        case Form::kCheckRefusal: return {RefusalLine(page, true, {})};
        case Form::kDecodeRefusal: {
            // An issue made up so that Where words the page and image. Strip and row are 0 and
            // stay out, which also leaves `tiled` without effect.
            std::string where = Where({Severity::kOk, page.page, page.image, 0, 0, {}}, page.kind, false);
            return {RefusalLine(page, false, where.empty() ? "" : where + ": ")};
        }
        case Form::kCheckSame: return {SameImageLine(page, false)};
        case Form::kDecodeSame: return {SameImageLine(page, true)};
        case Form::kCheckRepeats: return {RepeatsLine(page, report.last, report.count, false)};
        case Form::kDecodeRepeats: return {RepeatsLine(page, report.last, report.count, true)};
        case Form::kIssueJson: return {IssueJson(page.file, issue)};
        case Form::kCheckIssue: return {IssueLine(page.file, page.kind, issue, report.tiled, true)};
        case Form::kDecodeIssue: return {IssueLine(page.file, page.kind, issue, report.tiled, false)};
        case Form::kCheckFailure:
            // Page 0 means that the failure is the whole file's; PageHead would put "page 0 of"
            // into a TIFF's or PDF's line.
            return {(page.page != 0 ? PageHead(page) : page.file + ": ") +
                    (issue.severity == Severity::kFailed ? "FAILED: " : "DAMAGED: ") + issue.text};
        case Form::kDecodeFailure: {
            std::string where = page.page != 0 ? Where(issue, page.kind, false) + ": " : "";
            return {page.file + ": " + where + "error: " + issue.text};
        }
        case Form::kInfoFile:
            return {InfoFileLine(page.file, page.kind, report.text, page.pages, report.bytes, report.count)};
        case Form::kInfoPdfPage: {
            std::string head = PageHead(page);
            return {head.substr(0, head.size() - 2) + ": " + Plural(report.count, "image", "images")};
        }
        case Form::kInfoImage: return {InfoImageLine(page.file, page.kind, page.pages, report.image)};
        case Form::kInfoUnreadable: {
            // PageHead has named the place already, so the text up to its first colon and space is
            // dropped: "page 2: no data" leaves "no data". A text without one is kept whole.
            size_t colon = issue.text.find(": ");
            return {PageHead(page) + "cannot be read: " +
                    (colon == std::string::npos ? issue.text : issue.text.substr(colon + 2))};
        }
        case Form::kInfoFileIssue: return {page.file + ": " + issue.text};
        case Form::kUnitError: return {"error: " + report.text};
        case Form::kWorkerDied:
            // A count of 0 names no page, and the line reads "decoding it".
            return {page.file + ": error: the worker decoding " +
                    (report.count != 0 ? "page " + std::to_string(report.count) : std::string("it")) + " " +
                    report.text + (report.removed ? "; its unfinished output is removed" : "")};
        case Form::kCheckFile: return {CheckFileLine(report.file)};
        case Form::kFileJson: return {FileJson(report.file)};
    }
    return {};
}

std::string SummaryLine(const RunSummary& summary) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", summary.seconds);
    // The second bracket stays open here because the skipped count may still join it; the return
    // closes it.
    std::string line = "kestra: " + Plural(summary.files, "file", "files") + " (" + Number(summary.failedFiles) +
                       " failed), " + Plural(summary.pages, "page", "pages") + " (" + Number(summary.damaged) +
                       " damaged, " + Number(summary.failed) + " failed";
    if (summary.skipped > 0) line += ", " + Number(summary.skipped) + " skipped";
    return line + "), " + time;
}

std::string PictureNote(const std::vector<containers::Issue>& issues, Kind kind) {
    std::string text;
    for (const containers::Issue& issue : issues) {
        // Notices fall below kRepaired, so a picture with nothing worse gets an empty note.
        if (issue.severity < Severity::kRepaired) continue;
        std::string where = Where(issue, kind, false);
        text += (text.empty() ? "" : "; ") + (where.empty() ? "" : where + ": ") + issue.text;
    }
    return text;
}

// Appends without clearing, so one string can gather many rows. An empty span still adds its
// newline, which keeps one line to a call.
void AppendRunsLine(std::string& text, std::span<const int32_t> elements) {
    bool first = true;
    for (int32_t element : elements) {
        char number[16];
        // The longest value, -2147483648, takes 11 characters, so 16 hold any element and `error`
        // needs no look. to_chars writes no closing zero, hence the append by two pointers.
        auto [stop, error] = std::to_chars(number, number + sizeof number, element);
        if (!first) text += ' ';
        text.append(number, stop);
        first = false;
    }
    text += '\n';
}

}  // namespace kestra::tool
