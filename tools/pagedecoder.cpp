#include "pagedecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace

PageOutcome DecodePage(const PagePlan& plan, InputFile& input, const host::Module& module,
                       const DecodeSettings& settings, RowConsumer& consumer) {
    PageOutcome outcome;
    const bool known = plan.rows != 0;
    const std::string page = "page " + std::to_string(plan.page);
    uint32_t strips = plan.strips;
    if (known) {
        uint32_t needed = uint32_t((uint64_t(plan.rows) + plan.rowsPerStrip - 1) / plan.rowsPerStrip);
        if (strips > needed) {
            outcome.issues.push_back({Severity::kRepaired, page,
                                      "it has " + std::to_string(strips) + " strips, but its " + plan.rowsFrom + " needs " +
                                          std::to_string(needed) + "; the rest are not read"});
            strips = needed;
        }
    }
    // Whole chunks per read, about 64 KiB at a time.
    const size_t chunk = settings.chunk;
    std::vector<uint8_t> buffer(chunk * std::max<size_t>(1, 65536 / chunk));

    uint64_t pageRow = 0;  // rows of the page written so far
    uint64_t lastProgress = 0;
    for (uint32_t s = 0; s < strips; ++s) {
        const std::string strip = page + ", strip " + std::to_string(s + 1);
        uint64_t expected = UINT64_MAX;
        if (known) expected = std::min<uint64_t>(plan.rowsPerStrip, plan.rows - uint64_t(s) * plan.rowsPerStrip);
        const bool lastStrip = s + 1 == strips;
        StripPlace place = plan.strip(s);
        uint64_t available = place.offset < input.size() ? std::min(place.bytes, input.size() - place.offset) : 0;
        // The end message feeds zero bits so that the last codes can be
        // decoded. When the file has cut the strip, those zeros may complete a
        // cut code as another one, so a row that only they complete is not
        // kept; every row completed before them was read from the data alone.
        const bool cut = available < place.bytes;
        bool ending = false;
        uint64_t got = 0, extra = 0;
        host::Instance filter(module, kFilterId);
        StripGuard guard{filter};
        filter.SetRecordSink([&](std::span<const int32_t> record) {
            if (ending && cut) return;
            if (got >= expected) {
                ++extra;
                return;
            }
            consumer.Record(record);
            ++got;
            if (settings.progress && known && pageRow + got - lastProgress >= 1024) {
                lastProgress = pageRow + got;
                settings.progress(double(lastProgress) / plan.rows);
            }
        });

        host::Result begin = filter.Begin({.width = int32_t(plan.width), .fillOrder = plan.fillOrder});
        if (!begin) {
            throw ToolError("the module cannot decode rows of " + std::to_string(plan.width) +
                            " pels: " + begin.message);
        }
        guard.open = true;
        host::Result failure;
        for (uint64_t done = 0; done < available && failure.ok();) {
            size_t size = size_t(std::min<uint64_t>(buffer.size(), available - done));
            input.Read(place.offset + done, buffer.data(), size);
            for (size_t at = 0; at < size && failure.ok(); at += chunk) {
                host::Result r = filter.Feed(std::span<const uint8_t>(buffer.data() + at, std::min(chunk, size - at)));
                if (!r) failure = std::move(r);
            }
            done += size;
        }
        guard.open = false;
        ending = true;
        host::Result end = filter.End();
        if (failure.ok() && !end) failure = std::move(end);

        outcome.rowsDecoded += got;
        outcome.rowsDropped += extra;
        const uint64_t firstMissing = pageRow + got + 1;  // rows count from 1
        const uint64_t stripEnd = known ? pageRow + expected : pageRow + got;
        const bool missing = known && got < expected;
        const std::string white = missing ? "; " + AreWhite(firstMissing, stripEnd) : "";
        if (!failure.ok()) {
            outcome.issues.push_back({Severity::kDamaged, strip + ", row " + std::to_string(firstMissing),
                                      "undecodable data: " + failure.message + white});
        }
        if (cut) {
            std::string text = "the file ends " + std::to_string(available) + " bytes into the strip's " +
                               std::to_string(place.bytes) + " bytes";
            if (failure.ok() && missing)
                outcome.issues.push_back({Severity::kDamaged, strip, text + white});
            else if (failure.ok())
                outcome.issues.push_back({Severity::kNotice, strip, text + ", after the last of its rows"});
            else
                outcome.issues.push_back({Severity::kDamaged, strip, text});
        } else if (failure.ok() && missing) {
            std::string text = lastStrip && strips == 1
                                   ? std::string(plan.rowsFrom) + " is " + std::to_string(plan.rows) + ", but the data ends after " +
                                         std::to_string(got) + " rows"
                                   : "the strip's data ends after " + std::to_string(got) + " of its " +
                                         std::to_string(expected) + " rows";
            outcome.issues.push_back({Severity::kRepaired, strip, text + white});
        }
        if (extra > 0) {
            std::string text = lastStrip ? std::string(plan.rowsFrom) + " is " + std::to_string(plan.rows) + ", but the data holds " +
                                               std::to_string(extra) + " more rows; they are dropped"
                                         : "the strip's data holds " + std::to_string(extra) + " rows more than its " +
                                               std::to_string(expected) + "; they are dropped";
            outcome.issues.push_back({Severity::kRepaired, strip, text});
        }
        if (missing) {
            for (uint64_t r = got; r < expected; ++r) consumer.WhiteRow();
            outcome.rowsWhite += expected - got;
        }
        pageRow = stripEnd;
    }
    if (known && pageRow < plan.rows) {
        // Fewer strips than ImageLength needs.
        outcome.issues.push_back({Severity::kRepaired, page,
                                  "its strips hold " + std::to_string(pageRow) + " rows, " + plan.rowsFrom + " says " +
                                      std::to_string(plan.rows) + "; " + AreWhite(pageRow + 1, plan.rows)});
        for (uint64_t r = pageRow; r < plan.rows; ++r) consumer.WhiteRow();
        outcome.rowsWhite += plan.rows - pageRow;
    }
    return outcome;
}

}  // namespace kestra::tool
