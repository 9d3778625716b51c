#include "pagedecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>

#include "toolerror.h"

namespace kestra::tool {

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

InputFile::InputFile(const std::string& path) : path_(path) {
    const bool standard = path == "-";
    int fd = standard ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ToolError("cannot open: " + std::string(std::strerror(errno)));
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        std::string why = std::strerror(errno);
        if (!standard) close(fd);
        throw ToolError("cannot open: " + why);
    }
    if (S_ISDIR(info.st_mode)) {
        if (!standard) close(fd);
        throw ToolError("it is a folder, not a file");
    }
    if (S_ISREG(info.st_mode)) {
        fd_ = standard ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
        if (fd_ < 0) throw ToolError("cannot open: " + std::string(std::strerror(errno)));
        size_ = uint64_t(info.st_size);
        return;
    }
    try {
        Spool(fd);
    } catch (...) {
        if (!standard) close(fd);
        throw;
    }
    if (!standard) close(fd);
}

void InputFile::Spool(int from) {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0') folder = "/tmp";
    fd_ = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        // A file system without O_TMPFILE: a named file, removed at once.
        std::string pattern = std::string(folder) + "/kestra-input-XXXXXX";
        fd_ = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ >= 0) unlink(pattern.c_str());
    }
    if (fd_ < 0) throw ToolError("cannot make a temporary file in " + std::string(folder) + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw ToolError("cannot read: " + std::string(std::strerror(errno)));
        if (got == 0) break;
        for (ssize_t put = 0; put < got;) {
            ssize_t n = pwrite(fd_, buffer.data() + put, size_t(got - put), off_t(size_ + uint64_t(put)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ToolError("cannot keep the input in a temporary file: " + std::string(std::strerror(errno)));
            put += n;
        }
        size_ += uint64_t(got);
    }
}

InputFile::~InputFile() {
    if (fd_ >= 0) close(fd_);
}

size_t InputFile::ReadSome(uint64_t offset, uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd_, data + done, size - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw ToolError("cannot read: " + std::string(std::strerror(errno)));
        if (got == 0) break;
        done += size_t(got);
    }
    return done;
}

void InputFile::Read(uint64_t offset, uint8_t* data, size_t size) {
    if (ReadSome(offset, data, size) != size) throw ToolError("cannot read: the file got shorter");
}

namespace {

// However a strip ends: the image is closed, so that the module releases its
// buffers, and the record sink, which refers to the strip's locals, detached.
struct StripGuard {
    host::Instance& filter;
    bool open = false;
    ~StripGuard() {
        filter.SetRecordSink(nullptr);
        if (open) filter.End();
    }
};

std::string AreWhite(uint64_t first, uint64_t last) {
    return first == last ? "row " + std::to_string(first) + " is white"
                         : "rows " + std::to_string(first) + " to " + std::to_string(last) + " are white";
}

// The module's text for a failure; its filter id and result code only when
// asked for.
std::string ModuleText(const host::Result& result, bool verbose) {
    if (verbose) return result.message;
    static const std::regex codes("^filter 0x[0-9A-Fa-f]+: error -?[0-9]+ \\(0x[0-9A-Fa-f]+\\): ");
    return std::regex_replace(result.message, codes, "", std::regex_constants::format_first_only);
}

uint8_t ReversedBits(uint8_t byte) {
    uint8_t reversed = 0;
    for (int i = 0; i < 8; ++i) reversed = uint8_t(reversed | ((byte >> i) & 1) << (7 - i));
    return reversed;
}

// Whether the data ends with an end-of-facsimile block (two end-of-line
// codes, 000000000001 twice) followed by zero bits alone.
bool EndsWithEofb(InputFile& input, const StripPlace& place, int32_t fillOrder) {
    uint64_t end = std::min(place.offset + place.bytes, input.size());
    if (end <= place.offset) return false;
    // Zero bytes after the block are padding; a few KB of them is already
    // more than any writer pads.
    size_t size = size_t(std::min<uint64_t>(end - place.offset, 4096));
    std::vector<uint8_t> tail(size);
    input.Read(end - size, tail.data(), size);
    if (fillOrder == 2)
        for (uint8_t& byte : tail) byte = ReversedBits(byte);
    size_t last = size;
    while (last > 0 && tail[last - 1] == 0) --last;
    if (last == 0) return false;
    size_t from = last >= 4 ? last - 4 : 0;  // the bytes that end with the last non-zero one
    uint32_t bits = 0;
    for (size_t i = from; i < last; ++i) bits = bits << 8 | tail[i];
    int zeros = std::countr_zero(bits);
    return 8 * int(last - from) - zeros >= 24 && (bits >> zeros & 0xFFFFFF) == 0x001001;
}

// The rows that one strip should hold, what its data gave and how it ended.
struct StripRead {
    uint32_t index = 0;               // from 0
    std::string where;                // "page 1, strip 3"
    uint64_t firstRow = 0;            // rows of the page before the strip
    uint64_t expected = UINT64_MAX;   // UINT64_MAX: as many as the data holds
    StripPlace place;
    uint64_t available = 0;           // the strip's bytes that the file holds
    bool cut = false;                 // the file ends inside the strip
    uint64_t got = 0;                 // rows kept
    uint64_t extra = 0;               // rows beyond `expected`, dropped
    bool lastFromEnd = false;         // the last row kept was completed by the end's zero bits alone
    host::Result failure;             // the module's first failure, if any
    bool missing() const { return expected != UINT64_MAX && got < expected; }
};

// Strips beyond those that the page's rows need are not read.
uint32_t StripsToRead(const PagePlan& plan, PageOutcome& outcome) {
    if (plan.rows == 0) return plan.strips;
    uint32_t needed = uint32_t((uint64_t(plan.rows) + plan.rowsPerStrip - 1) / plan.rowsPerStrip);
    if (plan.strips <= needed) return plan.strips;
    outcome.issues.push_back({Severity::kRepaired, "page " + std::to_string(plan.page),
                              "it has " + std::to_string(plan.strips) + " strips, but its " + plan.rowsFrom + " needs " +
                                  std::to_string(needed) + "; the rest are not read"});
    return needed;
}

// Feeds the strip's bytes to an instance of its own and hands each row that
// the strip should hold to the consumer as it arrives.
void ReadStrip(StripRead& strip, const PagePlan& plan, InputFile& input, const host::Module& module,
               const DecodeSettings& settings, RowConsumer& consumer, std::vector<uint8_t>& buffer,
               uint64_t& lastProgress) {
    const StripPlace& place = strip.place;
    strip.available = place.offset < input.size() ? std::min(place.bytes, input.size() - place.offset) : 0;
    // The end message feeds zero bits so that the last codes can be
    // decoded. When the file has cut the strip, those zeros may complete a
    // cut code as another one, so a row that only they complete is not
    // kept; every row completed before them was read from the data alone.
    strip.cut = strip.available < place.bytes;
    bool ending = false;
    host::Instance filter(module, kFilterId);
    StripGuard guard{filter};
    filter.SetRecordSink([&](std::span<const int32_t> record) {
        if (ending && strip.cut) return;
        if (strip.got >= strip.expected) {
            ++strip.extra;
            return;
        }
        consumer.Record(record);
        ++strip.got;
        strip.lastFromEnd = ending;
        uint64_t row = strip.firstRow + strip.got;
        if (settings.progress && plan.rows != 0 && row - lastProgress >= 1024) {
            lastProgress = row;
            settings.progress(double(row) / plan.rows);
        }
    });

    host::Result begin = filter.Begin({.width = int32_t(plan.width), .fillOrder = plan.fillOrder});
    if (!begin)
        throw ToolError("the module cannot decode rows of " + std::to_string(plan.width) + " pels: " + begin.message);
    guard.open = true;
    const size_t chunk = settings.chunk;
    for (uint64_t done = 0; done < strip.available && strip.failure.ok();) {
        size_t size = size_t(std::min<uint64_t>(buffer.size(), strip.available - done));
        input.Read(place.offset + done, buffer.data(), size);
        for (size_t at = 0; at < size && strip.failure.ok(); at += chunk) {
            host::Result r = filter.Feed(std::span<const uint8_t>(buffer.data() + at, std::min(chunk, size - at)));
            if (!r) strip.failure = std::move(r);
        }
        done += size;
    }
    guard.open = false;
    ending = true;
    host::Result end = filter.End();
    if (strip.failure.ok() && !end) strip.failure = std::move(end);
}

// A hint on what undecodable raw data may be.
std::string RawHint(const PagePlan& plan, uint64_t rowsBefore) {
    if (rowsBefore == 0) return "; no row could be decoded: is the data Group 4, and " + std::to_string(plan.width) +
                                " pels wide?";
    if (rowsBefore == 1)
        return "; data whose first row decodes and second does not is often byte-aligned (each row begins on a byte, "
               "EncodedByteAlign), which is not plain Group 4; else the width (" + std::to_string(plan.width) +
               ") may be wrong";
    return "; if the data is not damaged, the width (" + std::to_string(plan.width) + ") may be wrong";
}

// Says what is wrong with the strip, if anything.
void JudgeStrip(const StripRead& strip, const PagePlan& plan, bool lastStrip, bool onlyStrip, PageOutcome& outcome,
                bool verbose) {
    const uint64_t firstMissing = strip.firstRow + strip.got + 1;  // rows count from 1
    const uint64_t stripEnd = strip.expected != UINT64_MAX ? strip.firstRow + strip.expected : strip.firstRow + strip.got;
    const std::string white = strip.missing() ? "; " + AreWhite(firstMissing, stripEnd) : "";
    const std::string rows = std::to_string(strip.expected);
    const bool failed = !strip.failure.ok();
    // Undecodable data after all the strip's rows is not damage: the rows
    // are whole, and what follows them is not read. Rows counted from the
    // data end where it fails.
    const bool failedInside =
        failed && (strip.missing() || strip.expected == UINT64_MAX || (plan.raw && !plan.rowsGiven));
    if (failedInside) {
        if (outcome.stoppedAt == 0) outcome.stoppedAt = firstMissing;
        std::string text = "undecodable data: " + ModuleText(strip.failure, verbose);
        if (plan.raw)
            text += RawHint(plan, strip.got);
        else if (strip.got == 0)
            text += "; no row of the strip could be decoded: is it Group 4 data at all?";
        outcome.issues.push_back({Severity::kDamaged, strip.where + ", row " + std::to_string(firstMissing), text + white});
    }
    if (strip.cut) {
        std::string text = "the file ends " + std::to_string(strip.available) + " bytes into the strip's " +
                           std::to_string(strip.place.bytes) + " bytes";
        // All rows read, but what followed them (the end-of-facsimile block)
        // is lost: libtiff fails such a strip, so it is not passed as sound.
        if (!failedInside && strip.missing())
            outcome.issues.push_back({Severity::kDamaged, strip.where, text + white});
        else if (!failedInside)
            outcome.issues.push_back({Severity::kRepaired, strip.where, text + ", after the last of its rows", "cut-after"});
        else
            outcome.issues.push_back({Severity::kDamaged, strip.where, text});
    } else if (!failed && strip.got == 0 && strip.expected != 0) {
        // The module ends an image at anything that begins like an
        // end-of-line code, zero bytes too: no row at all is no Group 4 data.
        std::string text = strip.place.bytes == 0 ? "the strip is empty (0 bytes)"
                                                  : "no row could be decoded: the data may not be Group 4 at all";
        if (plan.raw && strip.place.bytes != 0) text += ", or not " + std::to_string(plan.width) + " pels wide";
        outcome.issues.push_back({Severity::kDamaged, strip.where, text + white});
    } else if (!failed && strip.missing()) {
        std::string text = lastStrip && onlyStrip
                               ? std::string(plan.rowsFrom) + " is " + std::to_string(plan.rows) + ", but the data ends after " +
                                     std::to_string(strip.got) + " rows"
                               : "the strip's data ends after " + std::to_string(strip.got) + " of its " + rows + " rows";
        outcome.issues.push_back({Severity::kRepaired, strip.where, text + white, "short"});
    }
    if (plan.raw && failed && !failedInside) {
        // Bare data is its rows and its end-of-facsimile block alone: bytes
        // that do not decode after the rows say it is not what the options say.
        outcome.issues.push_back(
            {Severity::kDamaged, "",
             "the data holds " + (strip.extra > 0 ? std::to_string(strip.extra) + " rows more than --rows says, then " : "") +
                 "undecodable data after its " + rows + " rows: " + ModuleText(strip.failure, verbose) +
                 "; the width (" + std::to_string(plan.width) + ") or --rows may be wrong, or the data not Group 4"});
        return;
    }
    if (strip.extra > 0 || (failed && !failedInside)) {
        const std::string more = strip.extra > 0 ? std::to_string(strip.extra) + " more rows" : "";
        const std::string then = failed && !failedInside ? (more.empty() ? "undecodable data" : " and then undecodable data") : "";
        std::string text = lastStrip && onlyStrip
                               ? std::string(plan.rowsFrom) + " is " + std::to_string(plan.rows) + ", but the data holds " +
                                     (more.empty() ? "" : more) + then + (more.empty() ? " after its rows" : "")
                               : "the strip's data holds " +
                                     (more.empty() ? then + " after its " + rows + " rows"
                                                   : std::to_string(strip.extra) + " rows more than its " + rows + then);
        text += strip.extra > 0 ? "; they are dropped" : "; it is not read";
        outcome.issues.push_back({Severity::kRepaired, strip.where, text, "long"});
    }
}

// Raw data whose rows were counted: its end is all there is to tell a cut.
void JudgeRawEnd(const StripRead& strip, const PagePlan& plan, InputFile& input, PageOutcome& outcome) {
    if (!plan.raw || plan.rowsGiven || strip.got == 0 || !strip.failure.ok()) return;
    if (EndsWithEofb(input, strip.place, plan.fillOrder)) return;
    std::string last = std::to_string(strip.firstRow + strip.got);
    if (strip.lastFromEnd)
        outcome.issues.push_back({Severity::kRepaired, "",
                                  "the data has no end-of-facsimile block, and only the zero bits that end it complete "
                                  "row " + last + ": it is cut (--rows checks the rows)"});
    else
        outcome.issues.push_back({Severity::kRepaired, "",
                                  "the data has no end-of-facsimile block: it may be cut after row " + last +
                                      " (--rows checks the rows)"});
}

// White rows for what the strip lacks.
void PadStrip(const StripRead& strip, RowConsumer& consumer, PageOutcome& outcome) {
    if (!strip.missing()) return;
    for (uint64_t r = strip.got; r < strip.expected; ++r) consumer.WhiteRow();
    outcome.rowsWhite += strip.expected - strip.got;
}

// White rows for strips that the page lacks.
void PadPage(const PagePlan& plan, uint64_t pageRow, RowConsumer& consumer, PageOutcome& outcome) {
    if (plan.rows == 0 || pageRow >= plan.rows) return;
    outcome.issues.push_back({Severity::kRepaired, "page " + std::to_string(plan.page),
                              "its strips hold " + std::to_string(pageRow) + " rows, " + plan.rowsFrom + " says " +
                                  std::to_string(plan.rows) + "; " + AreWhite(pageRow + 1, plan.rows)});
    for (uint64_t r = pageRow; r < plan.rows; ++r) consumer.WhiteRow();
    outcome.rowsWhite += plan.rows - pageRow;
}

// A warning that many strips of the page repeat (one wrong RowsPerStrip
// makes one in every strip) is said once, at its first strip, with a count.
void SayRepeatsOnce(PageOutcome& outcome) {
    std::map<std::string, std::pair<size_t, uint64_t>> first;  // kind: where it is, how many more
    std::vector<Issue> kept;
    for (Issue& issue : outcome.issues) {
        if (issue.kind.empty() || issue.severity >= Severity::kDamaged) {
            kept.push_back(std::move(issue));
            continue;
        }
        auto [at, fresh] = first.emplace(issue.kind, std::make_pair(kept.size(), uint64_t(0)));
        if (fresh)
            kept.push_back(std::move(issue));
        else
            ++at->second.second;
    }
    for (const auto& [kind, place] : first)
        if (place.second > 0)
            kept[place.first].text += " (and the same in " + std::to_string(place.second) + " more " +
                                      (place.second == 1 ? "strip" : "strips") + ")";
    outcome.issues = std::move(kept);
}

}  // namespace

PageOutcome DecodePage(const PagePlan& plan, InputFile& input, const host::Module& module,
                       const DecodeSettings& settings, RowConsumer& consumer) {
    PageOutcome outcome;
    const bool known = plan.rows != 0;
    const uint32_t strips = StripsToRead(plan, outcome);
    // Whole chunks per read, about 64 KiB at a time.
    std::vector<uint8_t> buffer(settings.chunk * std::max<size_t>(1, 65536 / settings.chunk));

    uint64_t pageRow = 0;  // rows of the page written so far
    uint64_t lastProgress = 0;
    for (uint32_t s = 0; s < strips; ++s) {
        StripRead strip;
        strip.index = s;
        strip.where = "page " + std::to_string(plan.page) + ", strip " + std::to_string(s + 1);
        strip.firstRow = pageRow;
        if (known) strip.expected = std::min<uint64_t>(plan.rowsPerStrip, plan.rows - uint64_t(s) * plan.rowsPerStrip);
        strip.place = plan.strip(s);
        ReadStrip(strip, plan, input, module, settings, consumer, buffer, lastProgress);
        outcome.rowsDecoded += strip.got;
        outcome.rowsDropped += strip.extra;
        JudgeStrip(strip, plan, s + 1 == strips, strips == 1, outcome, settings.verbose);
        JudgeRawEnd(strip, plan, input, outcome);
        PadStrip(strip, consumer, outcome);
        pageRow = known ? pageRow + strip.expected : pageRow + strip.got;
    }
    PadPage(plan, pageRow, consumer, outcome);
    SayRepeatsOnce(outcome);
    return outcome;
}

}  // namespace kestra::tool
