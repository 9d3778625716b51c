#include "commands.h"

#include <charconv>
#include <cstdio>
#include <memory>

#include "rowfill.h"
#include "tiffpages.h"

namespace kestra::tool {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kGroup4 = 4;
constexpr uint16_t kMinIsWhite = 0;
constexpr uint16_t kMinIsBlack = 1;
// Far beyond any scanned page (2^24 pels are 70 m at 600 dpi), and a limit
// on what a malformed directory can make the tool allocate per row.
constexpr uint32_t kMaxWidth = 1u << 24;

std::string Size(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KB", double(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1024 * 1024));
    return text;
}

std::string Plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What keeps a page from being decoded, or an empty string.
std::string Unsupported(const PageInfo& info) {
    if (info.compression != kGroup4)
        return "the page is not Group 4: its compression is " + CompressionName(info.compression);
    if (info.tiled)
        return "the page is tiled (" + std::to_string(info.tileWidth) + " x " + std::to_string(info.tileLength) +
               " tiles); only pages in strips are decoded";
    if (info.bitsPerSample != 1 || info.samplesPerPixel != 1)
        return "the page has " + Plural(info.bitsPerSample, "bit", "bits") + " per sample and " +
               Plural(info.samplesPerPixel, "sample", "samples") + " per pel; a Group 4 page has 1 and 1";
    if (info.photometric != kMinIsWhite && info.photometric != kMinIsBlack)
        return "the page's photometric is " + PhotometricName(info.photometric) +
               "; a Group 4 page is min-is-white or min-is-black";
    if (info.width == 0 || info.length == 0)
        return "the page is empty (" + std::to_string(info.width) + " x " + std::to_string(info.length) + ")";
    if (info.width > kMaxWidth)
        return "the page is " + std::to_string(info.width) + " pels wide; the tool decodes up to " +
               std::to_string(kMaxWidth);
    return {};
}

// What the widely used readers read past; said, but nothing is lost.
std::vector<Issue> Notices(const PageInfo& info, const std::string& where) {
    std::vector<Issue> notices;
    if (info.photometric == kMinIsBlack)
        notices.push_back({Severity::kNotice, where,
                           "the page is marked min-is-black: its coded black and white are swapped, "
                           "as TIFF readers show it"});
    if (!info.photometricTagged)
        notices.push_back({Severity::kNotice, where, "the page has no Photometric tag; read as min-is-white"});
    // 2^32 - 1, the TIFF default, means "one strip" and is not worth a word.
    if (info.rowsPerStripTagged && info.rowsPerStrip > info.length && info.rowsPerStrip != UINT32_MAX)
        notices.push_back({Severity::kNotice, where,
                           "RowsPerStrip is " + std::to_string(info.rowsPerStrip) + ", more than the page's " +
                               std::to_string(info.length) + " rows; read as " + std::to_string(info.length)});
    if (info.fillOrder != 1 && info.fillOrder != 2)
        notices.push_back({Severity::kNotice, where, "FillOrder is " + std::to_string(info.fillOrder) + "; read as 1"});
    return notices;
}

class ImageRows : public RowConsumer {
public:
    ImageRows(ImageWriter& writer, uint32_t width, bool invert)
        : writer_(writer), width_(width), invert_(invert), row_(PackedRowBytes(width)) {}
    void Record(std::span<const int32_t> record) override {
        FillRow(record, width_, invert_, row_.data());
        writer_.WriteRow(row_.data());
    }
    void WhiteRow() override {
        tool::WhiteRow(width_, row_.data());
        writer_.WriteRow(row_.data());
    }

private:
    ImageWriter& writer_;
    uint32_t width_;
    bool invert_;
    std::vector<uint8_t> row_;
};

class NoRows : public RowConsumer {
public:
    void Record(std::span<const int32_t>) override {}
    void WhiteRow() override {}
};

// One line per row: the record's words between the guard word and the
// terminator (the changing elements and the closing width), as the module
// sent them. A padded row is a white row: the width alone.
class RunsText : public RowConsumer {
public:
    RunsText(std::function<void(const std::string&)> sink, uint32_t width) : sink_(std::move(sink)), width_(width) {}
    ~RunsText() override = default;
    void Record(std::span<const int32_t> record) override {
        size_t end = record.size();
        if (end > 0 && record[end - 1] == -1) --end;
        for (size_t i = 1; i < end; ++i) {
            char number[16];
            auto [stop, error] = std::to_chars(number, number + sizeof number, record[i]);
            if (i > 1) text_ += ' ';
            text_.append(number, stop);
        }
        EndLine();
    }
    void WhiteRow() override {
        text_ += std::to_string(width_);
        EndLine();
    }
    void Flush() {
        if (!text_.empty()) sink_(text_);
        text_.clear();
    }

private:
    void EndLine() {
        text_ += '\n';
        if (text_.size() >= (1 << 16)) Flush();
    }
    std::function<void(const std::string&)> sink_;
    uint32_t width_;
    std::string text_;
};

struct PageJob {
    PagePlan plan;
    bool invert = false;
    uint64_t compressedBytes = 0;
    uint32_t strips = 1;
    std::vector<Issue> notices;
};

class FileWork {
public:
    FileWork(const Options& options, size_t index, const host::Module* module, Reporter& reporter)
        : options_(options), file_(options.files[index]), module_(module), reporter_(reporter) {}

    Severity Run() {
        try {
            if (options_.command == Command::kInfo) {
                Info();
            } else {
                input_ = std::make_unique<InputFile>(file_);
                if (options_.raw)
                    pages_ = 1;
                else {
                    tiff_ = std::make_unique<TiffFile>(file_);
                    pages_ = tiff_->pageCount();
                    if (pages_ == 0) throw ToolError("the file has no pages");
                }
                switch (options_.command) {
                    case Command::kDecode: Decode(); break;
                    case Command::kCheck: Check(); break;
                    case Command::kRuns: Runs(); break;
                    case Command::kInfo: break;
                }
            }
        } catch (const std::exception& e) {
            worst_ = Severity::kFailed;
            if (options_.command == Command::kCheck)
                reporter_.Out(file_ + ": FAILED: " + e.what());
            else
                reporter_.Err(file_ + ": error: " + e.what());
        }
        return worst_;
    }

private:
    std::string PageWhere(uint32_t page) const { return options_.raw ? "" : "page " + std::to_string(page); }
    std::string PageOf(uint32_t page) const {
        return options_.raw ? "" : "page " + std::to_string(page) + " of " + std::to_string(pages_) + ": ";
    }
    std::string At(const Issue& issue) const {
        std::string where = issue.where;
        if (options_.raw && where.rfind("page 1", 0) == 0) {
            where.erase(0, 6);  // a raw file has one page and no strips
            if (where.rfind(", strip 1", 0) == 0) where.erase(0, 9);
            if (where.rfind(", ", 0) == 0) where.erase(0, 2);
        }
        return where.empty() ? file_ + ": " : file_ + ": " + where + ": ";
    }

    // A page's plan, or an empty optional when it cannot be decoded (said).
    std::optional<PageJob> Prepare(uint32_t page) {
        PageJob job;
        job.plan.page = page;
        if (options_.raw) {
            job.plan.width = options_.rawWidth;
            job.plan.fillOrder = options_.rawFillOrder;
            job.plan.rows = options_.rawRows;
            job.plan.rowsPerStrip = options_.rawRows;
            job.plan.rowsFrom = "--rows";
            job.plan.strips = 1;
            uint64_t size = input_->size();
            job.plan.strip = [size](uint32_t) { return StripPlace{0, size}; };
            job.compressedBytes = size;
            return job;
        }
        PageInfo info;
        try {
            info = tiff_->ReadPage(page - 1);
        } catch (const ToolError& e) {
            Fail(page, e.what());
            return std::nullopt;
        }
        if (std::string why = Unsupported(info); !why.empty()) {
            Fail(page, why);
            return std::nullopt;
        }
        job.notices = Notices(info, PageWhere(page));
        job.invert = info.photometric == kMinIsBlack;
        job.plan.width = info.width;
        job.plan.rows = info.length;
        job.plan.rowsPerStrip = info.rowsPerStrip == 0 ? info.length : std::min(info.rowsPerStrip, info.length);
        job.plan.strips = info.strips;
        job.plan.fillOrder = info.fillOrder == 2 ? 2 : 1;
        TiffFile* tiff = tiff_.get();
        job.plan.strip = [tiff](uint32_t s) { return StripPlace{tiff->StripOffset(s), tiff->StripBytes(s)}; };
        job.compressedBytes = info.compressedBytes;
        job.strips = info.strips;
        return job;
    }

    void Fail(uint32_t page, const std::string& why) {
        worst_ = std::max(worst_, Severity::kFailed);
        if (options_.command == Command::kCheck)
            reporter_.Out(file_ + ": " + PageOf(page) + "FAILED: " + why);
        else
            reporter_.Err(file_ + ": " + (options_.raw ? "" : PageWhere(page) + ": ") + "error: " + why);
    }

    DecodeSettings Settings(uint32_t page) {
        DecodeSettings settings;
        settings.chunk = options_.chunk;
        settings.progress = [this, page](double fraction) {
            reporter_.Progress((page - 1 + fraction) / pages_);
        };
        return settings;
    }

    // Raw input without --rows: a first pass counts the rows, so that the
    // picture's header can be written before its rows.
    bool CountRows(PageJob& job) {
        if (job.plan.rows != 0) return true;
        NoRows none;
        PageOutcome counted = DecodePage(job.plan, *input_, *module_, Settings(1), none);
        if (counted.rowsDecoded == 0) {
            for (const Issue& issue : counted.issues) Report(issue, false);
            Fail(1, "no rows could be decoded");
            return false;
        }
        if (counted.rowsDecoded > UINT32_MAX) {
            Fail(1, "the data holds more than 2^32 - 1 rows");
            return false;
        }
        job.plan.rows = job.plan.rowsPerStrip = uint32_t(counted.rowsDecoded);
        return true;
    }

    void Report(const Issue& issue, bool toOut) {
        std::string line = At(issue);
        if (toOut)
            reporter_.Out(line + issue.text);
        else
            reporter_.Err(line + (issue.severity >= Severity::kDamaged ? "error: " : "warning: ") + issue.text);
    }

    static std::string Note(const std::vector<Issue>& issues, Severity from) {
        std::string note;
        for (const Issue& issue : issues) {
            if (issue.severity < from) continue;
            if (!note.empty()) note += "; ";
            note += (issue.where.empty() ? "" : issue.where + ": ") + issue.text;
        }
        return note;
    }

    void Decode() {
        std::vector<fs::path> names = OutputNames(options_, file_, pages_);
        if (!options_.force) {
            for (const fs::path& name : names)
                if (fs::exists(name)) throw ToolError(name.string() + " exists (use --force to replace it)");
        }
        for (uint32_t page = 1; page <= pages_; ++page) {
            std::optional<PageJob> job = Prepare(page);
            if (!job) continue;
            if (!CountRows(*job)) continue;
            const PagePlan& plan = job->plan;
            OutputFile out(names[page - 1], options_.force);
            std::unique_ptr<ImageWriter> writer = MakeImageWriter(options_.format, out, plan.width, plan.rows,
                                                                  options_.pngLevel);
            ImageRows rows(*writer, plan.width, job->invert);
            PageOutcome outcome = DecodePage(plan, *input_, *module_, Settings(page), rows);
            outcome.issues.insert(outcome.issues.begin(), job->notices.begin(), job->notices.end());
            writer->Finish(Note(outcome.issues, Severity::kRepaired));
            out.Commit();
            for (const Issue& issue : outcome.issues) Report(issue, false);
            Severity severity = outcome.severity();
            worst_ = std::max(worst_, severity);
            if (!options_.quiet) {
                std::string line = file_ + ": " + PageOf(page) + std::to_string(plan.width) + " x " +
                                   std::to_string(plan.rows) + ", " + Size(job->compressedBytes) + " in " +
                                   Plural(job->strips, "strip", "strips") + " -> " + out.path().string();
                if (severity == Severity::kDamaged)
                    line += " (DAMAGED: " + std::to_string(outcome.rowsDecoded) + " of " + std::to_string(plan.rows) +
                            " rows decoded)";
                else if (severity == Severity::kRepaired)
                    line += " (with warnings)";
                reporter_.Out(line);
            }
        }
    }

    void Check() {
        Severity fileWorst = Severity::kOk;
        for (uint32_t page = 1; page <= pages_; ++page) {
            std::optional<PageJob> job = Prepare(page);
            if (!job) {
                fileWorst = Severity::kFailed;
                continue;
            }
            NoRows none;
            PageOutcome outcome = DecodePage(job->plan, *input_, *module_, Settings(page), none);
            outcome.issues.insert(outcome.issues.begin(), job->notices.begin(), job->notices.end());
            Severity severity = outcome.severity();
            fileWorst = std::max(fileWorst, severity);
            if (options_.quiet && severity <= Severity::kNotice) continue;
            uint64_t rows = job->plan.rows != 0 ? job->plan.rows : outcome.rowsDecoded;
            std::string line = file_ + ": " + PageOf(page) + SeverityWord(severity) + ", " +
                               std::to_string(job->plan.width) + " x " + std::to_string(rows);
            if (severity >= Severity::kDamaged)
                line += ", " + std::to_string(outcome.rowsDecoded) + " of " + std::to_string(rows) + " rows decoded";
            reporter_.Out(line);
            for (const Issue& issue : outcome.issues) Report(issue, true);
        }
        worst_ = std::max(worst_, fileWorst);
        if (!options_.quiet || fileWorst > Severity::kNotice)
            reporter_.Out(file_ + ": " + SeverityWord(fileWorst) +
                          (options_.raw ? "" : " (" + Plural(pages_, "page", "pages") + ")"));
    }

    void Runs() {
        uint32_t page = options_.raw ? 1 : options_.page;
        if (page < 1 || page > pages_)
            throw ToolError("there is no page " + std::to_string(page) + ": the file has " + Plural(pages_, "page", "pages"));
        std::optional<PageJob> job = Prepare(page);
        if (!job) return;
        std::unique_ptr<OutputFile> out;
        if (options_.output) out = std::make_unique<OutputFile>(*options_.output, options_.force);
        auto sink = [&out](const std::string& text) {
            if (out)
                out->Write(text);
            else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
                throw ToolError("cannot write the runs to standard output");
        };
        RunsText text(sink, job->plan.width);
        PageOutcome outcome = DecodePage(job->plan, *input_, *module_, Settings(page), text);
        text.Flush();
        if (out) out->Commit();
        else std::fflush(stdout);
        outcome.issues.insert(outcome.issues.begin(), job->notices.begin(), job->notices.end());
        for (const Issue& issue : outcome.issues) Report(issue, false);
        worst_ = std::max(worst_, outcome.severity());
    }

    void Info() {
        TiffFile tiff(file_);
        pages_ = tiff.pageCount();
        reporter_.Out(file_ + ": " + Plural(pages_, "page", "pages") + ", " + std::to_string(fs::file_size(file_)) +
                      " bytes");
        for (uint32_t page = 1; page <= pages_; ++page) {
            PageInfo info;
            try {
                info = tiff.ReadPage(page - 1);
            } catch (const ToolError& e) {
                worst_ = Severity::kFailed;
                reporter_.Out(file_ + ": " + PageOf(page) + "cannot be read: " + e.what());
                continue;
            }
            std::string layout;
            if (info.tiled)
                layout = Plural(info.strips, "tile", "tiles") + " of " + std::to_string(info.tileWidth) + " x " +
                         std::to_string(info.tileLength);
            else
                layout = Plural(info.strips, "strip", "strips") + ", " +
                         (info.rowsPerStripTagged ? std::to_string(info.rowsPerStrip) : std::string("all")) +
                         " rows per strip";
            reporter_.Out(file_ + ": " + PageOf(page) + std::to_string(info.width) + " x " +
                          std::to_string(info.length) + ", " + CompressionName(info.compression) + ", " + layout +
                          ", fill order " + std::to_string(info.fillOrder) + ", " +
                          (info.photometricTagged ? PhotometricName(info.photometric) : std::string("no photometric")) +
                          ", " + std::to_string(info.compressedBytes) + " bytes compressed");
        }
    }

    const Options& options_;
    std::string file_;
    const host::Module* module_;
    Reporter& reporter_;
    std::unique_ptr<InputFile> input_;
    std::unique_ptr<TiffFile> tiff_;
    uint32_t pages_ = 0;
    Severity worst_ = Severity::kOk;
};

std::string PageSuffix(uint32_t page, uint32_t pages) {
    std::string number = std::to_string(page);
    size_t digits = std::to_string(pages).size();
    return "-" + std::string(digits - number.size(), '0') + number;
}

}  // namespace

std::vector<fs::path> OutputNames(const Options& options, const std::string& file, uint32_t pages) {
    std::vector<fs::path> names;
    fs::path base;
    std::string extension;
    if (options.output) {
        base = options.output->parent_path() / options.output->stem();
        extension = options.output->extension().string();
        if (pages == 1) return {*options.output};
    } else {
        base = options.outDir.empty() ? fs::path(file).stem() : options.outDir / fs::path(file).stem();
        extension = Extension(options.format);
        if (pages == 1) return {fs::path(base.string() + extension)};
    }
    for (uint32_t page = 1; page <= pages; ++page)
        names.push_back(fs::path(base.string() + PageSuffix(page, pages) + extension));
    return names;
}

Severity RunFile(const Options& options, size_t index, const host::Module* module, Reporter& reporter) {
    return FileWork(options, index, module, reporter).Run();
}

int ExitStatus(Command command, Severity worst) {
    if (worst == Severity::kFailed) return 1;
    if (worst == Severity::kDamaged) return 2;
    if (worst == Severity::kRepaired && command == Command::kCheck) return 2;
    return 0;
}

}  // namespace kestra::tool
