#include "commands.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

#include "pdfcommands.h"
#include "rowconsumers.h"
#include "wording.h"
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

// What the widely used readers read past; said, but nothing is lost. A
// min-is-black page and RowsPerStrip above the page's rows (what libtiff
// writes for small pages) are normal and not worth a word.
std::vector<Issue> Notices(const PageInfo& info, const std::string& where) {
    std::vector<Issue> notices;
    if (!info.photometricTagged)
        notices.push_back({Severity::kNotice, where, "the page has no Photometric tag; read as min-is-white"});
    if (info.fillOrder != 1 && info.fillOrder != 2)
        notices.push_back({Severity::kNotice, where, "FillOrder is " + std::to_string(info.fillOrder) + "; read as 1"});
    return notices;
}

// Rows in the order that the Orientation tag says they are to be shown
// (TIFF's values 1 to 8). A mirror is made row by row as the rows arrive;
// the other orientations hold the whole page, packed, until its last row.
class OrientedWriter : public ImageWriter {
public:
    OrientedWriter(std::unique_ptr<ImageWriter> shown, uint32_t width, uint32_t height, uint16_t orientation)
        : shown_(std::move(shown)), width_(width), height_(height), orientation_(orientation),
          bytes_(PackedRowBytes(width)), row_(Transposed() ? PackedRowBytes(height) : bytes_) {
        if (orientation_ != kMirrored) page_.reserve(bytes_ * height);
    }
    // The size of the picture as shown: rotations by a quarter turn swap the sides.
    static bool Transposes(uint16_t orientation) { return orientation >= 5 && orientation <= 8; }

    void WriteRow(const uint8_t* packed) override {
        if (orientation_ != kMirrored) {
            page_.insert(page_.end(), packed, packed + bytes_);
            return;
        }
        std::fill(row_.begin(), row_.end(), 0);
        for (uint32_t x = 0; x < width_; ++x)
            if (Pel(packed, x)) Set(row_.data(), width_ - 1 - x);
        shown_->WriteRow(row_.data());
    }
    void Finish(const std::string& note) override {
        if (orientation_ != kMirrored) ShowHeldPage();
        shown_->Finish(note);
    }

private:
    static constexpr uint16_t kMirrored = 2;
    bool Transposed() const { return Transposes(orientation_); }
    static bool Pel(const uint8_t* packed, uint32_t x) { return packed[x >> 3] >> (7 - (x & 7)) & 1; }
    static void Set(uint8_t* packed, uint32_t x) { packed[x >> 3] |= uint8_t(0x80 >> (x & 7)); }

    // Shown pel (X, Y) is stored pel (row r, column c) by the tag's meaning:
    // where the stored first row and first column lie in the picture.
    void ShowHeldPage() {
        const uint32_t shownWidth = Transposed() ? height_ : width_;
        const uint32_t shownHeight = Transposed() ? width_ : height_;
        for (uint32_t y = 0; y < shownHeight; ++y) {
            std::fill(row_.begin(), row_.end(), 0);
            for (uint32_t x = 0; x < shownWidth; ++x) {
                uint32_t r = 0, c = 0;
                switch (orientation_) {
                    case 3: r = height_ - 1 - y, c = width_ - 1 - x; break;   // bottom right
                    case 4: r = height_ - 1 - y, c = x; break;                // bottom left
                    case 5: r = x, c = y; break;                              // left top
                    case 6: r = height_ - 1 - x, c = y; break;                // right top
                    case 7: r = height_ - 1 - x, c = width_ - 1 - y; break;   // right bottom
                    case 8: r = x, c = width_ - 1 - y; break;                 // left bottom
                    default: r = y, c = x; break;
                }
                if (Pel(&page_[size_t(r) * bytes_], c)) Set(row_.data(), x);
            }
            shown_->WriteRow(row_.data());
        }
    }

    std::unique_ptr<ImageWriter> shown_;
    uint32_t width_, height_;
    uint16_t orientation_;
    size_t bytes_;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> page_;
};

const char* OrientationName(uint16_t orientation) {
    switch (orientation) {
        case 2: return "mirrored left to right";
        case 3: return "turned upside down";
        case 4: return "mirrored top to bottom";
        case 5: return "mirrored along its diagonal";
        case 6: return "turned a quarter anticlockwise";
        case 7: return "mirrored along its other diagonal";
        case 8: return "turned a quarter clockwise";
        default: return "of an unknown orientation";
    }
}

// TIFF's resolution as PNG's pels per metre; none for a unit of "none".
Resolution PelsPerMetre(const PageInfo& info) {
    double perMetre = info.resolutionUnit == 2 ? 1 / 0.0254 : info.resolutionUnit == 3 ? 100 : 0;
    auto convert = [perMetre](float value) {
        double metric = double(value) * perMetre;
        return metric >= 1 && metric < 2147483647.0 ? uint32_t(metric + 0.5) : 0u;
    };
    return {convert(info.xResolution), convert(info.yResolution)};
}

struct PageJob {
    PagePlan plan;
    bool invert = false;
    uint64_t compressedBytes = 0;
    uint32_t strips = 1;
    uint16_t orientation = 1;
    Resolution resolution;
    std::vector<Issue> notices;
};

// One unit of the plan: some pages of one input, for any command.
class FileWork {
public:
    FileWork(const Options& options, const RunPlan& plan, const Unit& unit, const host::Module* module,
             Reporter& reporter)
        : options_(options), input_(plan.inputs[unit.input]), unit_(unit),
          file_(input_.name), module_(module), reporter_(reporter), pages_(input_.pageCount) {}

    UnitResult Run() {
        try {
            if (!input_.failure.empty()) throw ToolError(input_.failure);
            switch (options_.command) {
                case Command::kInfo:
                case Command::kRuns:
                    if (Pdf()) break;
                    if (options_.command == Command::kInfo) {
                        Info();
                        break;
                    }
                    Open();
                    Runs();
                    break;
                case Command::kDecode:
                case Command::kCheck: DoPages(); break;
            }
        } catch (const std::exception& e) {
            result_.worst = Severity::kFailed;
            result_.fileFailed = !input_.failure.empty() || options_.command == Command::kInfo ||
                                 options_.command == Command::kRuns;
            if (options_.command == Command::kCheck)
                reporter_.Out(file_ + ": FAILED: " + e.what());
            else
                reporter_.Err(file_ + ": error: " + e.what());
        }
        return result_;
    }

private:
    // The input as the plan left it (a stream's copy), or opened afresh.
    void Open() {
        input_file_ = input_.kept;
        if (!input_file_) input_file_ = std::make_shared<InputFile>(file_);
        if (options_.raw) {
            pages_ = 1;
            return;
        }
        tiff_ = std::make_unique<TiffFile>(file_, *input_file_, input_.chain.get());
        pages_ = tiff_->pageCount();
        if (pages_ == 0) throw ToolError("the file has no pages");
    }

    // `runs` and `info` of a PDF file; false for any other file.
    bool Pdf() {
        if (options_.raw) return false;
        input_file_ = input_.kept;
        if (!input_file_) input_file_ = std::make_shared<InputFile>(file_);
        if (!ReadAsPdf(file_, *input_file_)) return false;
        result_.worst = RunPdfCommand(options_, file_, *input_file_, module_, reporter_);
        result_.fileFailed = result_.worst == Severity::kFailed;
        return true;
    }

    void DoPages() {
        if (unit_.first == 0)
            for (const std::string& why : input_.missing) FailFile(why);
        if (unit_.count == 0) return;
        if (input_.pdf) {
            UnitResult done = RunPdfUnit(options_, input_, unit_.first, unit_.count, module_, reporter_);
            result_.worst = std::max(result_.worst, done.worst);
            result_.pages += done.pages;
            result_.damaged += done.damaged;
            result_.skipped += done.skipped;
            return;
        }
        Open();
        for (size_t i = 0; i < unit_.count; ++i) {
            const PlannedPage& page = input_.pages[unit_.first + i];
            done_ = i;
            if (options_.command == Command::kDecode)
                DecodeOne(page);
            else
                CheckOne(page.page);
            reporter_.PageDone(i + 1, result_);
        }
        if (unit_.first + unit_.count == input_.pages.size()) EndOfChain();
    }

    // A chain that ends in a directory that cannot be read is damage, said
    // once, by the unit with the file's last pages.
    void EndOfChain() {
        if (!tiff_ || tiff_->chainDamage().empty()) return;
        result_.worst = std::max(result_.worst, Severity::kDamaged);
        Report({Severity::kDamaged, "", tiff_->chainDamage()}, options_.command == Command::kCheck);
    }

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

    PageJob RawJob() const {
        PageJob job;
        job.plan.page = 1;
        job.plan.width = options_.rawWidth;
        job.plan.fillOrder = options_.rawFillOrder;
        job.plan.rows = options_.rawRows;
        job.plan.rowsPerStrip = options_.rawRows;
        job.plan.rowsFrom = "--rows";
        job.plan.raw = true;
        job.plan.rowsGiven = options_.rawRows != 0;
        job.plan.strips = 1;
        uint64_t size = input_file_->size();
        job.plan.strip = [size](uint32_t) { return StripPlace{0, size}; };
        job.compressedBytes = size;
        job.invert = options_.rawBlackIs1;
        return job;
    }

    // A page's plan, or an empty optional when it cannot be decoded (said).
    std::optional<PageJob> Prepare(uint32_t page) {
        if (options_.raw) {
            PageJob job = RawJob();
            if (job.compressedBytes == 0) {
                Fail(page, "the file is empty");
                return std::nullopt;
            }
            if (!WithinBounds(page, job.plan.width, job.plan.rows, job.compressedBytes)) return std::nullopt;
            return job;
        }
        PageInfo info;
        try {
            info = tiff_->ReadPage(page - 1);
        } catch (const ToolError& e) {
            // Damage, not a refusal: exit status 2 when other pages decode.
            Fail(page, e.what(), Severity::kDamaged);
            return std::nullopt;
        }
        if (std::string why = Unsupported(info); !why.empty()) {
            Fail(page, why);
            return std::nullopt;
        }
        PageJob job;
        job.plan.page = page;
        job.notices = Notices(info, PageWhere(page));
        job.invert = info.photometric == kMinIsBlack;
        job.plan.width = info.width;
        job.plan.rows = info.length;
        job.plan.rowsPerStrip = info.rowsPerStrip == 0 ? info.length : std::min(info.rowsPerStrip, info.length);
        job.plan.strips = info.strips;
        job.plan.fillOrder = info.fillOrder == 2 ? 2 : 1;
        TiffFile* tiff = tiff_.get();
        job.plan.strip = [tiff](uint32_t s) { return StripPlace{tiff->StripOffset(s), tiff->StripBytes(s)}; };
        if (!WithinBounds(page, info.width, info.length, info.compressedBytes)) return std::nullopt;
        job.compressedBytes = info.compressedBytes;
        job.strips = info.strips;
        job.resolution = PelsPerMetre(info);
        if (info.orientation >= 2 && info.orientation <= 8) job.orientation = info.orientation;
        if (job.orientation != 1 && !options_.orient && options_.command == Command::kDecode)
            job.notices.push_back({Severity::kNotice, PageWhere(page),
                                   "the page is tagged as " + std::string(OrientationName(job.orientation)) +
                                       " (Orientation " + std::to_string(job.orientation) +
                                       "); written as stored, --orient turns it"});
        return job;
    }

    // What a page may make: at most options_.maxPels pels, and no more rows
    // than its data can code (a row takes at least one bit, V0 at the end of
    // a line like the one above); more is refused, not padded white for ever.
    bool WithinBounds(uint32_t page, uint32_t width, uint64_t rows, uint64_t dataBytes) {
        const std::string size = std::to_string(width) + " x " + std::to_string(rows);
        if (uint64_t(width) * rows > options_.maxPels) {
            Fail(page, "the page is " + size + ", " + std::to_string(uint64_t(width) * rows) +
                           " pels; the tool makes at most " + std::to_string(options_.maxPels) +
                           " pels a page (--max-pels raises it)");
            return false;
        }
        if (rows > dataBytes * 8) {
            // Damage: a page counted as damaged, with no output.
            std::string why = "the page is " + size + ", but its " + Plural(dataBytes, "byte", "bytes") +
                              " of data can code at most " + std::to_string(dataBytes * 8) + " rows: " +
                              (options_.raw ? "--rows is" : "its ImageLength or its strip table is") + " wrong; not decoded";
            Count(Severity::kDamaged);
            if (options_.command == Command::kCheck)
                reporter_.Out(file_ + ": " + PageOf(page) + "DAMAGED: " + why);
            else
                reporter_.Err(file_ + ": " + (options_.raw ? "" : PageWhere(page) + ": ") + "error: " + why);
            return false;
        }
        return true;
    }

    // `severity`: what the page counts for once the file is done, if other
    // pages decoded; with none, the file failed.
    void Fail(uint32_t page, const std::string& why, Severity severity = Severity::kFailed) {
        result_.worst = std::max(result_.worst, severity);
        ++(severity == Severity::kFailed ? result_.failed : result_.unreadable);
        if (options_.command == Command::kCheck)
            reporter_.Out(file_ + ": " + PageOf(page) + "FAILED: " + why);
        else
            reporter_.Err(file_ + ": " + (options_.raw ? "" : PageWhere(page) + ": ") + "error: " + why);
    }

    // What fails the file but leaves its other pages alone.
    void FailFile(const std::string& why) {
        result_.worst = Severity::kFailed;
        if (options_.command == Command::kCheck)
            reporter_.Out(file_ + ": FAILED: " + why);
        else
            reporter_.Err(file_ + ": error: " + why);
    }

    DecodeSettings Settings() {
        DecodeSettings settings;
        settings.chunk = options_.chunk;
        settings.verbose = options_.verbose;
        settings.progress = [this](double fraction) {
            reporter_.Progress((double(done_) + fraction) / double(std::max<size_t>(1, unit_.count)));
        };
        return settings;
    }

    // Raw input without --rows: a first pass counts the rows, so that the
    // picture's header can be written before its rows.
    bool CountRows(PageJob& job) {
        if (job.plan.rows != 0) return true;
        NoRows none;
        PageOutcome counted = DecodePage(job.plan, *input_file_, *module_, Settings(), none);
        if (counted.rowsDecoded == 0) {
            // Damage, as `check` says: there is no picture to write.
            for (const Issue& issue : counted.issues) Report(issue, false);
            Count(Severity::kDamaged);
            reporter_.Err(file_ + ": error: no row could be decoded; nothing is written");
            return false;
        }
        if (counted.rowsDecoded > UINT32_MAX) {
            Fail(1, "the data holds more than 2^32 - 1 rows");
            return false;
        }
        if (!WithinBounds(1, job.plan.width, counted.rowsDecoded, input_file_->size())) return false;
        job.plan.rows = job.plan.rowsPerStrip = uint32_t(counted.rowsDecoded);
        return true;
    }

    void Report(const Issue& issue, bool toOut) {
        std::string line = At(issue);
        if (!toOut && options_.quiet && issue.severity < Severity::kDamaged) return;  // -q: errors only
        if (toOut)
            reporter_.Out(line + issue.text);
        else
            reporter_.Err(line + (issue.severity >= Severity::kDamaged ? "error: " : "warning: ") + issue.text);
    }

    // How much of a damaged page was decoded. Raw data whose rows were
    // counted has as many rows as were decoded: where decoding stopped is
    // what says something.
    std::string Decoded(const PageJob& job, const PageOutcome& outcome) const {
        if (job.plan.raw && !job.plan.rowsGiven && outcome.stoppedAt != 0)
            return "decoding stopped at row " + std::to_string(outcome.stoppedAt);
        uint64_t rows = job.plan.rows != 0 ? job.plan.rows : outcome.rowsDecoded;
        return std::to_string(outcome.rowsDecoded) + " of " + std::to_string(rows) + " rows decoded";
    }

    void Count(Severity severity) {
        result_.worst = std::max(result_.worst, severity);
        ++result_.pages;
        if (severity == Severity::kDamaged) ++result_.damaged;
    }

    void DecodeOne(const PlannedPage& planned) {
        if (planned.skip) {
            ++result_.skipped;
            if (!options_.quiet && options_.summaries)
                reporter_.Out(file_ + ": " + PageOf(planned.page) + "skipped: " + planned.output.string() + " exists");
            return;
        }
        std::optional<PageJob> job = Prepare(planned.page);
        if (!job || !CountRows(*job)) return;
        PageOutcome outcome = WritePicture(*job, planned.output);
        for (const Issue& issue : outcome.issues) Report(issue, false);
        Severity severity = outcome.severity();
        Count(severity);
        if (!options_.quiet && options_.summaries) reporter_.Out(DecodedLine(*job, outcome, planned.output));
    }

    // The page decoded into its output, which appears complete or not at all.
    PageOutcome WritePicture(const PageJob& job, const fs::path& name) {
        const PagePlan& plan = job.plan;
        bool turned = options_.orient && job.orientation != 1;
        bool swap = turned && OrientedWriter::Transposes(job.orientation);
        Resolution resolution = job.resolution;
        if (swap) std::swap(resolution.x, resolution.y);
        OutputFile out(name, options_.force);
        std::unique_ptr<ImageWriter> writer = MakeImageWriter(options_.format, out, swap ? plan.rows : plan.width,
                                                              swap ? plan.width : plan.rows, resolution,
                                                              options_.pngLevel);
        if (turned)
            writer = std::make_unique<OrientedWriter>(std::move(writer), plan.width, plan.rows, job.orientation);
        ImageRows rows(*writer, plan.width, job.invert);
        PageOutcome outcome = DecodePage(plan, *input_file_, *module_, Settings(), rows);
        outcome.issues.insert(outcome.issues.begin(), job.notices.begin(), job.notices.end());
        writer->Finish(IssuesText(outcome.issues, Severity::kRepaired));
        out.Commit();
        return outcome;
    }

    std::string DecodedLine(const PageJob& job, const PageOutcome& outcome, const fs::path& name) const {
        const PagePlan& plan = job.plan;
        std::string line = file_ + ": " + PageOf(plan.page) + std::to_string(plan.width) + " x " +
                           std::to_string(plan.rows) + ", " + Size(job.compressedBytes) +
                           (options_.raw ? "" : " in " + Plural(job.strips, "strip", "strips")) + " -> " +
                           (IsStandardStream(name) ? std::string("standard output") : name.string());
        Severity severity = outcome.severity();
        if (severity == Severity::kDamaged) line += " (DAMAGED: " + Decoded(job, outcome) + ")";
        else if (severity == Severity::kRepaired)
            line += " (with warnings)";
        return line;
    }

    void CheckOne(uint32_t page) {
        std::optional<PageJob> job = Prepare(page);
        if (!job) return;
        NoRows none;
        PageOutcome outcome = DecodePage(job->plan, *input_file_, *module_, Settings(), none);
        outcome.issues.insert(outcome.issues.begin(), job->notices.begin(), job->notices.end());
        Severity severity = outcome.severity();
        Count(severity);
        if (options_.quiet && severity <= Severity::kNotice) return;
        uint64_t rows = job->plan.rows != 0 ? job->plan.rows : outcome.rowsDecoded;
        std::string line = file_ + ": " + PageOf(page) + SeverityWord(severity) + ", " +
                           std::to_string(job->plan.width) + " x " + std::to_string(rows);
        if (severity >= Severity::kDamaged) line += ", " + Decoded(*job, outcome);
        reporter_.Out(line);
        for (const Issue& issue : outcome.issues) Report(issue, true);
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
        PageOutcome outcome = DecodePage(job->plan, *input_file_, *module_, Settings(), text);
        text.Flush();
        if (out) out->Commit();
        else if (std::fflush(stdout) != 0)
            throw ToolError("cannot write the runs to standard output");
        outcome.issues.insert(outcome.issues.begin(), job->notices.begin(), job->notices.end());
        for (const Issue& issue : outcome.issues) Report(issue, false);
        result_.worst = std::max(result_.worst, outcome.severity());
    }

    void Info() {
        InputFile input(file_);
        TiffFile tiff(file_, input);
        pages_ = tiff.pageCount();
        reporter_.Out(file_ + ": " + Plural(pages_, "page", "pages") + ", " + std::to_string(input.size()) + " bytes");
        for (uint32_t page = 1; page <= pages_; ++page) {
            PageInfo info;
            try {
                info = tiff.ReadPage(page - 1);
            } catch (const ToolError& e) {
                result_.worst = std::max(result_.worst, Severity::kDamaged);
                reporter_.Out(file_ + ": " + PageOf(page) + "cannot be read: " + e.what());
                continue;
            }
            reporter_.Out(InfoLine(page, info));
        }
        if (!tiff.chainDamage().empty()) {
            result_.worst = std::max(result_.worst, Severity::kDamaged);
            reporter_.Out(file_ + ": " + tiff.chainDamage());
        }
    }

    std::string InfoLine(uint32_t page, const PageInfo& info) const {
        std::string layout;
        if (info.tiled)
            layout = Plural(info.strips, "tile", "tiles") + " of " + std::to_string(info.tileWidth) + " x " +
                     std::to_string(info.tileLength);
        else
            layout = Plural(info.strips, "strip", "strips") + ", " +
                     (info.rowsPerStripTagged ? std::to_string(info.rowsPerStrip) : std::string("all")) +
                     " rows per strip";
        return file_ + ": " + PageOf(page) + std::to_string(info.width) + " x " + std::to_string(info.length) + ", " +
               CompressionName(info.compression) + ", " + layout + ", fill order " + std::to_string(info.fillOrder) +
               ", " + (info.photometricTagged ? PhotometricName(info.photometric) : std::string("no photometric")) +
               ", " + std::to_string(info.compressedBytes) + " bytes compressed";
    }

    const Options& options_;
    const InputPlan& input_;
    Unit unit_;
    std::string file_;
    const host::Module* module_;
    Reporter& reporter_;
    std::shared_ptr<InputFile> input_file_;
    std::unique_ptr<TiffFile> tiff_;
    uint32_t pages_ = 0;
    size_t done_ = 0;  // pages of the unit done, for the progress
    UnitResult result_;
};

}  // namespace

UnitResult RunUnit(const Options& options, const RunPlan& plan, const Unit& unit, const host::Module* module,
                   Reporter& reporter) {
    return FileWork(options, plan, unit, module, reporter).Run();
}

RunTally::RunTally(const Options& options, const RunPlan& plan)
    : options_(options), plan_(plan), files_(plan.inputs.size()), start_(std::chrono::steady_clock::now()) {
    for (const Unit& unit : plan.units) ++files_[unit.input].unitsLeft;
}

void RunTally::Add(const Unit& unit, const UnitResult& result, Reporter& reporter) {
    size_t index = unit.input;
    File& file = files_[index];
    file.result.worst = std::max(file.result.worst, result.worst);
    file.result.pages += result.pages;
    file.result.damaged += result.damaged;
    file.result.failed += result.failed;
    file.result.skipped += result.skipped;
    file.result.fileFailed = file.result.fileFailed || result.fileFailed;
    file.result.unreadable += result.unreadable;
    if (--file.unitsLeft > 0) return;
    // Pages whose directories cannot be read are damage when other pages
    // decode; with none decoded the file failed.
    if (file.result.unreadable > 0 && file.result.pages == 0) file.result.worst = Severity::kFailed;
    worst_ = std::max(worst_, file.result.worst);
    const InputPlan& input = plan_.inputs[index];
    if (options_.command != Command::kCheck || !input.failure.empty() || file.result.fileFailed) return;
    if (options_.quiet && file.result.worst <= Severity::kNotice) return;
    std::string pages;
    if (!options_.raw) {
        pages = std::to_string(input.pageCount) + (input.pageCount == 1 ? " page" : " pages");
        if (input.pdf) {
            // Planned pages are a PDF's steps: say its pages and images.
            if (input.pdf->chosenPages != input.pageCount)
                pages = std::to_string(input.pdf->chosenPages) + " of " + pages;
            pages += ", " + Plural(input.pdf->decodable, "Group 4 image", "Group 4 images");
            if (input.pdf->skipped > 0) pages += ", " + std::to_string(input.pdf->skipped) + " other skipped";
        } else if (input.pages.size() != input.pageCount) {
            pages = std::to_string(input.pages.size()) + " of " + pages;
        }
        pages = " (" + pages + ")";
    }
    reporter.Out(input.name + ": " + SeverityWord(file.result.worst) + pages);
}

std::string RunTally::Summary() const {
    size_t failedFiles = 0;
    UnitResult all;
    for (const File& file : files_) {
        failedFiles += file.result.fileFailed || file.result.worst == Severity::kFailed ? 1 : 0;
        all.pages += file.result.pages;
        all.damaged += file.result.damaged;
        all.failed += file.result.failed;
        all.skipped += file.result.skipped;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    std::string line = "kestra: " + Plural(files_.size(), "file", "files") + " (" + std::to_string(failedFiles) +
                       " failed), " + Plural(all.pages, "page", "pages") + " (" + std::to_string(all.damaged) +
                       " damaged, " + std::to_string(all.failed) + " failed";
    if (all.skipped > 0) line += ", " + std::to_string(all.skipped) + " skipped";
    return line + "), " + time;
}

int ExitStatus(Command command, Severity worst) {
    if (worst == Severity::kFailed) return 1;
    if (worst == Severity::kDamaged) return 2;
    if (worst == Severity::kRepaired && command == Command::kCheck) return 2;
    return 0;
}

}  // namespace kestra::tool
