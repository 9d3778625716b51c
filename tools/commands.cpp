#include "commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include "oriented.h"
#include "report.h"
#include "rowconsumers.h"
#include "toolerror.h"
#include "wording.h"

namespace kestra::tool {

namespace fs = std::filesystem;
using containers::CodedImage;
using containers::Kind;

namespace {

// PNG's pels per metre.
Resolution PelsPerMetre(const CodedImage& image) {
    // 300 dpi is 300 / 0.0254 = 11811.02, stored as 11811. Values below 1, too large for PNG's
    // 31-bit integers, or not a number fail the comparison and become 0.
    auto convert = [](double dpi) {
        double metric = dpi / 0.0254;
        return metric >= 1 && metric < 2147483647.0 ? uint32_t(std::lround(metric)) : 0u;
    };
    return {convert(image.xdpi), convert(image.ydpi)};
}

// Writes `from`, a finished output, again as `to`: an image that a later
// chosen page draws again.
void CopyOutput(const fs::path& from, const fs::path& to, bool force) {
    std::ifstream in(from, std::ios::binary);
    if (!in) throw ToolError("cannot read " + from.string() + " to copy it to " + to.string());
    OutputFile out(to, force);
    std::vector<char> block(1 << 16);
    while (in) {
        in.read(block.data(), std::streamsize(block.size()));
        // The read that reaches the end of the file sets the stream's fail state but still
        // delivers its last bytes, so they are written before the loop tests the stream: 70000
        // bytes go as 65536 and 4464.
        if (in.gcount() > 0) out.Write(block.data(), size_t(in.gcount()));
    }
    out.Commit();
}

// What every command does with one unit of the plan (some chosen pages of
// one input, of any kind): open it, say where things are and what is wrong,
// decode an image into rows. The commands below add what they do with the
// pages.
class InputWork {
public:
    InputWork(const Options& options, const RunPlan& plan, const Unit& unit, Reporter& reporter)
        : options_(options), input_(plan.inputs[unit.input]), unit_(unit), file_(input_.name), reporter_(reporter) {}
    virtual ~InputWork() = default;

    UnitResult Run() {
        try {
            if (!input_.failure.empty()) throw ToolError(input_.failure);
            Work();
        } catch (const std::bad_alloc&) {
            // Said with what was being decoded and the bound that admitted it.
            result_.worst = Severity::kFailed;
            Failure(Severity::kFailed, "out of memory decoding " + (working_.empty() ? std::string("it") : working_) +
                                           "; pages of up to " + std::to_string(options_.maxPels) +
                                           " pels are decoded (--max-pels refuses larger ones)");
        } catch (const std::exception& e) {
            result_.worst = Severity::kFailed;
            result_.fileFailed = !input_.failure.empty() || options_.command == Command::kInfo ||
                                 options_.command == Command::kRuns;
            Failure(Severity::kFailed, e.what());
        }
        return result_;
    }

protected:
    virtual void Work() = 0;

    bool checking() const { return options_.command == Command::kCheck || options_.command == Command::kInfo; }
    // check --json: every report a JSON object.
    bool json() const { return options_.json && options_.command == Command::kCheck; }

    // The file, or a page of it (`page` not 0), could not be done at all
    // (`severity` failed) or only in part (damaged): for check, a line of
    // its own on standard output, for decode an error.
    void Failure(Severity severity, const std::string& text, uint32_t page = 0) {
        Report report;
        report.page.file = file_;
        report.page.kind = kind_;
        report.page.page = page;
        report.page.pages = pages_;
        report.issue = {severity, page, 0, 0, 0, text};
        report.form = json() ? Report::Form::kIssueJson
                      : options_.command == Command::kCheck ? Report::Form::kCheckFailure
                                                            : Report::Form::kDecodeFailure;
        if (json()) report.issue.page = 0;
        reporter_.Say(report);
    }

    // A page's record in the form the command says it.
    void SayPage(Report::Form form, PageRecord record, bool tiled = false) {
        Report report;
        report.form = form;
        report.page = std::move(record);
        report.tiled = tiled;
        reporter_.Say(report);
    }

    // A page's record, for the one formatter.
    PageRecord Record(const CodedImage& image, PageRecord::Status status) const {
        PageRecord record;
        record.file = file_;
        record.kind = kind_;
        record.page = image.page;
        record.pages = pages_;
        record.image = image.image;
        record.status = status;
        record.width = image.width;
        record.rows = image.rows;
        record.codedBytes = image.codedBytes;
        if (kind_ == Kind::kTiff)
            record.layout = " in " + (image.tileWidth != 0 ? Plural(image.pieces, "tile", "tiles")
                                                          : Plural(image.pieces, "strip", "strips"));
        return record;
    }

    void Open() {
        if (input_.opened) {
            container_ = input_.opened;
            kind_ = container_->kind();
            pages_ = container_->pageCount();
            return;
        }
        std::shared_ptr<containers::ByteSource> bytes =
            input_.kept ? input_.kept : containers::FileBytes(file_, options_.maxStream);
        // Opened again by name: the file that the run planned, or none of it.
        if (!input_.kept && !input_.identity.empty() && bytes->identity() != input_.identity)
            throw ToolError("the file changed after the run began (renamed over or rewritten); its pages are not read "
                            "as another file's: run again to read it as it is now");
        containers::OpenOptions open = OpenOptionsFor(options_, file_);
        open.memo = input_.memo;
        container_ = containers::Open(bytes, open);
        kind_ = container_->kind();
        pages_ = container_->pageCount();
    }

    // The one place where an issue becomes a line.
    void Say(const Issue& issue, bool tiled = false) {
        result_.worst = std::max(result_.worst, issue.severity);
        // -q: errors only; check --json still gives every page's record.
        if (options_.quiet && issue.severity < Severity::kDamaged && !json()) return;
        Report report;
        report.form = json() ? Report::Form::kIssueJson : checking() ? Report::Form::kCheckIssue : Report::Form::kDecodeIssue;
        report.page.file = file_;
        report.page.kind = kind_;
        report.issue = issue;
        report.tiled = tiled;
        reporter_.Say(report);
    }

    DecodeSettings Settings(bool counted = false) {
        DecodeSettings settings;
        settings.chunk = options_.chunk;
        settings.verbose = options_.verbose;
        settings.rowsCounted = counted;
        // The fraction counts as a share of the current page: with 2 of 4 pages done and 0.5
        // reported, progress is 2.5 / 4 = 0.625. The maximum avoids a division by zero for a unit
        // without pages. The callback captures this object, so the settings must not outlive it.
        settings.progress = [this](double fraction) {
            reporter_.Progress((double(done_) + fraction) / double(std::max<size_t>(1, unit_.count)));
        };
        return settings;
    }

    // Raw data without --rows: a first pass counts the rows, so that the
    // picture's header can be written before its rows. Empty when there is
    // nothing to write (said).
    std::optional<CodedImage> WithRows(const CodedImage& image) {
        if (image.rows != 0) return image;
        NoRows none;
        PageOutcome counted = pages::DecodeImage(*container_, image, Settings(), none);
        if (counted.rowsDecoded == 0) {
            // Damage, as `check` says: there is no picture to write.
            const Severity worst = std::max(Severity::kDamaged, counted.severity());
            if (json()) {
                PageRecord record = Record(image, PageRecord::Status::kDecoded);
                record.severity = worst;
                record.outcome = std::move(counted);
                SayPage(Report::Form::kPageJson, std::move(record));
                result_.worst = std::max(result_.worst, worst);
                return std::nullopt;
            }
            for (const Issue& issue : counted.issues) Say(issue);
            Failure(worst, "no row could be decoded; nothing is written");
            result_.worst = std::max(result_.worst, worst);
            return std::nullopt;
        }
        bool damage = false;
        std::string over = counted.rowsDecoded > UINT32_MAX
                               ? "the data holds more than 2^32 - 1 rows"
                               : containers::OverBound("page", image.width, counted.rowsDecoded, image.codedBytes,
                                                       OpenOptionsFor(options_, file_), "--rows", damage);
        if (!over.empty()) {
            result_.worst = std::max(result_.worst, damage ? Severity::kDamaged : Severity::kFailed);
            if (json()) {
                PageRecord record = Record(image, PageRecord::Status::kRefused);
                record.severity = damage ? Severity::kDamaged : Severity::kFailed;
                record.reason = over;
                SayPage(Report::Form::kPageJson, std::move(record));
                return std::nullopt;
            }
            Failure(damage ? Severity::kDamaged : Severity::kFailed, over);
            return std::nullopt;
        }
        CodedImage withRows = image;
        withRows.rows = withRows.pieceRows = uint32_t(counted.rowsDecoded);
        counted_ = true;
        return withRows;
    }

    // The image decoded through `consumer`, its notices first.
    PageOutcome Decode(const CodedImage& image, RowConsumer& consumer) {
        PageOutcome outcome = pages::DecodeImage(*container_, image, Settings(counted_), consumer);
        counted_ = false;
        if (image.orientation != 1 && !options_.orient && options_.command == Command::kDecode)
            outcome.issues.insert(outcome.issues.begin() + ptrdiff_t(image.notices.size()),
                                  Issue{Severity::kNotice, image.page, 0, 0, 0,
                                        "the page is tagged as " + std::string(OrientationName(image.orientation)) +
                                            " (Orientation " + std::to_string(image.orientation) +
                                            "); written as stored, --orient turns it"});
        return outcome;
    }


    const Options& options_;
    const InputPlan& input_;
    Unit unit_;
    std::string file_;
    Reporter& reporter_;
    std::shared_ptr<containers::Container> container_;
    Kind kind_ = Kind::kTiff;
    uint32_t pages_ = 0;
    size_t done_ = 0;      // pages of the unit done, for the progress
    bool counted_ = false;  // the image at hand is raw data whose rows were counted
    UnitResult result_;
    std::string working_;   // the image being decoded, for a failure to say: "page 3, image 1 (1700 x 2200 pels)"
};

// decode and check: each chosen page's images decoded, or checked, and counted.
class PagesWork : public InputWork {
public:
    using InputWork::InputWork;

private:
    void Work() override { DoPages(); }

    void DoPages() {
        if (unit_.first == 0)
            for (const std::string& why : input_.missing) {
                result_.worst = Severity::kFailed;
                Failure(Severity::kFailed, why);
            }
        if (unit_.count == 0) return;
        Open();
        for (size_t i = 0; i < unit_.count; ++i) {
            done_ = i;
            DoPage(input_.pages[unit_.first + i]);
            reporter_.PageDone(i + 1, result_);
        }
        // The file's own damage (a chain that breaks off, repairs), said once,
        // by the unit with the file's last pages.
        if (unit_.first + unit_.count == input_.pages.size())
            for (const Issue& issue : container_->TakeIssues()) Say(issue);
    }

    // What the page's images came to, for its count.
    struct PageTally {
        Severity worst = Severity::kOk;
        bool done = false;      // an image decoded or checked, or damage found
        bool refused = false;   // an image refused for its kind or size
        bool unreadable = false;
    };

    void DoPage(const PlannedPage& planned) {
        containers::Page page = container_->ReadPage(planned.page);
        PageTally tally;
        for (const Issue& issue : page.issues) {
            tally.worst = std::max(tally.worst, issue.severity);
            if (issue.kind != "unreadable") {
                Say(issue);
                continue;
            }
            // The page as a whole fails; the file is damaged if others decode.
            tally.unreadable = true;
            result_.worst = std::max(result_.worst, issue.severity);
            if (json()) {
                CodedImage unread;
                unread.page = planned.page;
                PageRecord record = Record(unread, PageRecord::Status::kUnreadable);
                record.severity = issue.severity;
                record.reason = issue.text;
                SayPage(Report::Form::kPageJson, std::move(record));
                continue;
            }
            Failure(Severity::kFailed, issue.text, planned.page);
        }
        for (const CodedImage& image : page.images) {
            auto plannedImage = std::find_if(planned.images.begin(), planned.images.end(),
                                             [&image](const PlannedImage& p) { return p.number == image.image; });
            if (plannedImage != planned.images.end()) {
                if (!Repeats(image, *plannedImage)) {
                    SayRepeats();
                    DoImage(image, *plannedImage, tally);
                } else {
                    tally.done = true;
                }
            } else if (!image.refusal.empty()) {
                SayRepeats();
                Refused(image, pages::SkippedBeside(image, page.images), tally);
            }
        }
        SayRepeats();
        Count(tally);
    }

    // An image drawn again, on its page, right after the one before drew
    // the same: said once for the run of them, with their count, rather
    // than a line each (a page may draw one image thirty times).
    struct RepeatRun {
        PageRecord first;
        uint32_t last = 0;
        uint32_t count = 0;
    };
    std::optional<RepeatRun> repeats_;

    bool Repeats(const CodedImage& image, const PlannedImage& planned) {
        // decode's "written once" (check names each image, as info does).
        if (options_.command != Command::kDecode || planned.sameAsPage != image.page || !planned.output.empty() ||
            json() || options_.quiet || !options_.summaries)
            return false;
        if (repeats_ && repeats_->first.sameAsImage == planned.sameAsImage && repeats_->last + 1 == image.image) {
            repeats_->last = image.image;
            ++repeats_->count;
            return true;
        }
        SayRepeats();
        RepeatRun run{Record(image, PageRecord::Status::kSame), image.image, 1};
        run.first.sameAsPage = planned.sameAsPage;
        run.first.sameAsImage = planned.sameAsImage;
        repeats_ = std::move(run);
        return true;
    }

    void SayRepeats() {
        if (!repeats_) return;
        const RepeatRun run = std::move(*repeats_);
        repeats_.reset();
        const bool decode = options_.command == Command::kDecode;
        if (run.count == 1) {
            SayPage(decode ? Report::Form::kDecodeSame : Report::Form::kCheckSame, run.first);
            return;
        }
        Report report;
        report.form = decode ? Report::Form::kDecodeRepeats : Report::Form::kCheckRepeats;
        report.page = run.first;
        report.count = run.count;
        report.last = run.last;
        reporter_.Say(report);
    }

    // A page adds to at most one of unreadable, failed and pages; damaged is a subset of pages.
    // One damaged image gives pages + 1 and damaged + 1. An unreadable page where something was
    // still decoded falls through to the later tests, and a page with no images adds to nothing.
    void Count(const PageTally& tally) {
        if (tally.unreadable && !tally.done) {
            ++result_.unreadable;
        } else if (tally.worst == Severity::kFailed || (tally.refused && !tally.done)) {
            ++result_.failed;
        } else if (tally.done) {
            ++result_.pages;
            if (tally.worst == Severity::kDamaged) ++result_.damaged;
        }
    }

    // An image that is not decoded. On a page whose other images are, one of
    // another kind (a logo, a mask) is a note; anything else fails the page.
    void Refused(const CodedImage& image, bool skipped, PageTally& tally) {
        PageRecord record = Record(image, skipped ? PageRecord::Status::kSkipped : PageRecord::Status::kRefused);
        record.severity = skipped ? Severity::kNotice : image.refusalSeverity;
        record.reason = image.refusal + (kind_ == Kind::kPdf ? " (" + image.role + ", " + image.origin + ")" : "");
        if (skipped) {
            ++result_.others;
        } else if (image.refusalSeverity == Severity::kDamaged) {
            tally.done = true;
            tally.worst = std::max(tally.worst, Severity::kDamaged);
        } else {
            tally.refused = true;
            tally.worst = std::max(tally.worst, image.refusalSeverity);
        }
        result_.worst = std::max(result_.worst, record.severity);
        if (json()) {
            if (!(skipped && options_.quiet)) SayPage(Report::Form::kPageJson, std::move(record));
        } else if (skipped && !checking()) {
            Say({Severity::kNotice, image.page, image.image, 0, 0, "not decoded: " + record.reason});
        } else if (checking()) {
            if (!(skipped && options_.quiet)) SayPage(Report::Form::kCheckRefusal, std::move(record));
        } else {
            SayPage(Report::Form::kDecodeRefusal, std::move(record));
        }
    }

    void DoImage(const CodedImage& image, const PlannedImage& planned, PageTally& tally) {
        working_ = "page " + std::to_string(image.page) + (image.image != 0 ? ", image " + std::to_string(image.image) : "") +
                   " (" + std::to_string(image.width) + " x " + std::to_string(image.rows) + " pels)";
        if (planned.sameAsPage != 0) {
            tally.done = true;  // decoded where it is drawn first
            PageRecord record = Record(image, PageRecord::Status::kSame);
            record.sameAsPage = planned.sameAsPage;
            record.sameAsImage = planned.sameAsImage;
            record.output = planned.output.string();
            if (json() && !options_.quiet)
                SayPage(Report::Form::kPageJson, std::move(record));
            else if (!options_.quiet && options_.summaries)
                SayPage(options_.command == Command::kDecode ? Report::Form::kDecodeSame : Report::Form::kCheckSame,
                        std::move(record));
            return;
        }
        if (planned.skip) {
            Skipped(image, planned);
            return;
        }
        std::optional<CodedImage> counted = WithRows(image);
        if (!counted) {
            tally.done = true;
            tally.worst = std::max(tally.worst, result_.worst);
            return;
        }
        if (kind_ == Kind::kPdf) ++result_.images;
        Severity severity = Severity::kOk;
        try {
            severity = options_.command == Command::kDecode ? DecodeOne(*counted, planned) : CheckOne(*counted);
        } catch (const OutputExists&) {
            // -n: an output that appeared since the run was planned is left alone.
            if (!options_.skipExisting) throw;
            Skipped(image, planned);
            tally.done = true;
            return;
        }
        tally.done = true;
        tally.worst = std::max(tally.worst, severity);
    }

    // decode -n: an output that exists is left alone, said as skipped. The
    // later pages' copies of it that are missing are decoded anew: the file
    // that stands at its name is not this run's to copy.
    void Skipped(const CodedImage& image, const PlannedImage& planned) {
        ++result_.skipped;
        PageRecord record = Record(image, PageRecord::Status::kDecoded);
        record.exists = true;
        record.output = planned.output.string();
        if (!options_.quiet && options_.summaries) SayPage(Report::Form::kDecodePage, record);
        RemoveLeft(image, planned.output);
        for (const fs::path& copy : planned.copies) {
            std::error_code error;
            if (fs::exists(fs::symlink_status(copy, error))) continue;
            try {
                WriteTo(image, copy);
            } catch (const OutputExists&) {
            }
        }
    }

    // The part of an output that a run stopped by force left: removed, and said.
    void RemoveLeft(const CodedImage& image, const fs::path& path) {
        for (const std::string& left : RemoveLeftTemporaries(path))
            Say({Severity::kNotice, image.page, image.image, 0, 0,
                 "removed " + left + ", the part of its output that a run stopped by force left"});
    }

    // The image decoded and written as `path`: its outcome.
    PageOutcome WriteTo(const CodedImage& image, const fs::path& path) {
        RemoveLeft(image, path);
        const bool turned = options_.orient && image.orientation != 1;
        const bool swap = turned && Transposes(image.orientation);
        Resolution resolution = PelsPerMetre(image);
        if (swap) std::swap(resolution.x, resolution.y);
        OutputFile out(path, options_.force);
        std::unique_ptr<ImageWriter> writer = MakeImageWriter(options_.format, out, swap ? image.rows : image.width,
                                                              swap ? image.width : image.rows, resolution,
                                                              options_.pngLevel);
        if (turned) writer = Oriented(std::move(writer), image.width, image.rows, image.orientation);
        ImageRows rows(*writer, image.width, image.invert);
        PageOutcome outcome = Decode(image, rows);
        writer->Finish(PictureNote(outcome.issues, kind_));
        out.Commit();
        return outcome;
    }

    Severity DecodeOne(const CodedImage& image, const PlannedImage& planned) {
        const bool counted = counted_;
        PageOutcome outcome = WriteTo(image, planned.output);
        // The later pages that draw it again: a copy of the file just
        // written, or, where the output is a stream that cannot be read
        // back (standard output, a pipe), the image written again.
        std::error_code error;
        const bool readable = !IsStandardStream(planned.output) && fs::is_regular_file(planned.output, error);
        for (const fs::path& copy : planned.copies) {
            if (readable) {
                RemoveLeft(image, copy);
                CopyOutput(planned.output, copy, options_.force);
            } else {
                WriteTo(image, copy);
            }
        }
        for (const Issue& issue : outcome.issues) Say(issue, image.tileWidth != 0);
        Severity severity = outcome.severity();
        if (options_.quiet || !options_.summaries) return severity;
        PageRecord record = Record(image, PageRecord::Status::kDecoded);
        record.counted = counted;
        record.severity = severity;
        record.output = IsStandardStream(planned.output) ? std::string("standard output") : planned.output.string();
        record.outcome = std::move(outcome);
        // The issues are said above, on standard error.
        record.outcome.issues.clear();
        SayPage(Report::Form::kDecodePage, std::move(record));
        return severity;
    }

    // The issues of at least a warning as one text, as a picture's note
    // carries them.
    Severity CheckOne(const CodedImage& image) {
        const bool counted = counted_;
        NoRows none;
        PageOutcome outcome = Decode(image, none);
        Severity severity = outcome.severity();
        result_.worst = std::max(result_.worst, severity);
        // -q: what is not sound alone, no warnings (json: every page).
        if (options_.quiet && severity <= (json() ? Severity::kNotice : Severity::kRepaired)) return severity;
        PageRecord record = Record(image, PageRecord::Status::kDecoded);
        record.counted = counted;
        record.severity = severity;
        record.outcome = std::move(outcome);
        // check's issues are said after its page line; -q leaves out its
        // warnings there as everywhere (its JSON object keeps them all).
        if (options_.quiet && !json())
            std::erase_if(record.outcome.issues, [](const Issue& issue) { return issue.severity < Severity::kDamaged; });
        SayPage(json() ? Report::Form::kPageJson : Report::Form::kCheckPage, std::move(record), image.tileWidth != 0);
        return severity;
    }
};

// runs: the records of one page's first fax image, as text.
class RunsWork : public InputWork {
public:
    using InputWork::InputWork;

private:
    void Work() override { Runs(); }

    void Runs() {
        Open();
        uint32_t number = kind_ == Kind::kRaw ? 1 : options_.page;
        if (number < 1 || number > pages_)
            throw ToolError("there is no page " + std::to_string(number) + ": the file has " + Plural(pages_, "page", "pages"));
        containers::Page page = container_->ReadPage(number);
        for (const Issue& issue : page.issues) Say(issue);
        const CodedImage* chosen = nullptr;
        std::string why;
        uint32_t ours = 0;
        if (options_.image != 0) {
            // --image N: that image, as info numbers them, whatever the others are.
            if (kind_ != Kind::kPdf)
                throw ToolError("--image chooses an image of a PDF page; a " +
                                std::string(kind_ == Kind::kTiff ? "TIFF" : "raw") + " page is one image");
            auto at = std::find_if(page.images.begin(), page.images.end(),
                                   [&](const CodedImage& image) { return image.image == options_.image; });
            if (at == page.images.end())
                throw ToolError("page " + std::to_string(number) + " has no image " + std::to_string(options_.image) +
                                ": it draws " + Plural(page.images.size(), "image", "images"));
            if (!at->refusal.empty())
                throw ToolError("page " + std::to_string(number) + ", image " + std::to_string(options_.image) +
                                " is not decoded: " + at->refusal);
            chosen = &*at;
        }
        for (const CodedImage& image : page.images) {
            if (!image.refusal.empty()) {
                why += (why.empty() ? "" : "; ") + image.refusal;
                continue;
            }
            if (!chosen) chosen = &image;
            ++ours;
        }
        if (options_.image != 0) ours = 1;  // chosen by name: nothing to say of the others
        if (!chosen)
            throw ToolError(kind_ == Kind::kPdf ? "page " + std::to_string(number) + " holds no fax image that the tool decodes" +
                                                      (why.empty() ? "" : ": " + why)
                                                : why.empty() ? "the page cannot be read" : why);
        if (ours > 1)
            Say({Severity::kNotice, number, chosen->image, 0, 0,
                 "the page holds " + std::to_string(ours) + " fax images; these are the runs of the first "
                 "(--image N chooses another)"});
        std::optional<CodedImage> image = WithRows(*chosen);
        if (!image) return;
        WriteRuns(*image);
    }

    void WriteRuns(const CodedImage& image) {
        std::unique_ptr<OutputFile> out;
        if (options_.output) out = std::make_unique<OutputFile>(*options_.output, options_.force);
        auto sink = [&out](const std::string& text) {
            if (out)
                out->Write(text);
            else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
                throw ToolError(WriteFailure("standard output"));
        };
        RunsText text(sink, image.width);
        PageOutcome outcome = Decode(image, text);
        // Hands on text that is still held back; it has to come before the commit or the flush of
        // standard output, or the last records would be missing.
        text.Flush();
        if (out)
            out->Commit();
        else if (std::fflush(stdout) != 0)
            throw ToolError(WriteFailure("standard output"));
        // Under this command issues go to standard error, so they do not mix with records on
        // standard output.
        for (const Issue& issue : outcome.issues) Say(issue, image.tileWidth != 0);
    }
};

// info: the file and each page's images, as the container describes them.
class InfoWork : public InputWork {
public:
    using InputWork::InputWork;

private:
    void Work() override { Info(); }

    void Info() {
        Open();
        // The file's line comes first; its pages' lines are kept till it is known.
        std::vector<Report> lines;
        uint32_t decodable = 0;
        auto line = [&](Report::Form form, uint32_t number) -> Report& {
            Report& report = lines.emplace_back();
            report.form = form;
            report.page.file = file_;
            report.page.kind = kind_;
            report.page.page = number;
            report.page.pages = pages_;
            return report;
        };
        for (uint32_t number = 1; number <= pages_; ++number) {
            containers::Page page = container_->ReadPage(number);
            for (const Issue& issue : page.issues) {
                if (issue.kind == "unreadable") {
                    result_.worst = std::max(result_.worst, Severity::kDamaged);
                    line(Report::Form::kInfoUnreadable, number).issue = issue;
                    continue;
                }
                Say(issue);
            }
            if (kind_ == Kind::kPdf) line(Report::Form::kInfoPdfPage, number).count = uint32_t(page.images.size());
            for (const CodedImage& image : page.images) {
                decodable += image.decodable();
                line(Report::Form::kInfoImage, number).image = image;
            }
        }
        for (const Issue& issue : container_->TakeIssues()) {
            result_.worst = std::max(result_.worst, issue.severity);
            if (issue.severity >= Severity::kDamaged && kind_ == Kind::kTiff)
                line(Report::Form::kInfoFileIssue, 0).issue = issue;
            else
                Say(issue);
        }
        Report head = line(Report::Form::kInfoFile, 0);
        lines.pop_back();
        head.text = container_->description();
        head.bytes = container_->bytes().size();
        head.count = decodable;
        reporter_.Say(head);
        for (const Report& report : lines) reporter_.Say(report);
    }

};


}  // namespace

UnitResult RunUnit(const Options& options, const RunPlan& plan, const Unit& unit, Reporter& reporter) {
    switch (options.command) {
        case Command::kInfo: return InfoWork(options, plan, unit, reporter).Run();
        case Command::kRuns: return RunsWork(options, plan, unit, reporter).Run();
        case Command::kDecode:
        case Command::kCheck: break;
    }
    return PagesWork(options, plan, unit, reporter).Run();
}

RunTally::RunTally(const Options& options, const RunPlan& plan)
    : options_(options), plan_(plan), files_(plan.inputs.size()), start_(std::chrono::steady_clock::now()) {
    // The number of units still to come for each file lets Add recognise the last one.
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
    file.result.images += result.images;
    file.result.others += result.others;
    file.result.fileFailed = file.result.fileFailed || result.fileFailed;
    file.result.unreadable += result.unreadable;
    if (--file.unitsLeft > 0) return;
    // Pages whose directories cannot be read are damage when other pages
    // decode; with none decoded the file failed.
    if (file.result.unreadable > 0 && file.result.pages == 0) file.result.worst = Severity::kFailed;
    const InputPlan& input = plan_.inputs[index];
    // A PDF whose chosen pages draw no image at all (text alone) gives
    // nothing to write: said, as a file that fails.
    const UnitResult& r = file.result;
    if (input.kind == Kind::kPdf && input.failure.empty() && !r.fileFailed && !input.pages.empty() && r.images == 0 &&
        r.failed == 0 && r.unreadable == 0 && r.skipped == 0 && r.worst < Severity::kFailed &&
        options_.command != Command::kInfo && options_.command != Command::kRuns) {
        file.result.worst = Severity::kFailed;
        file.result.fileFailed = true;
        const std::string why = pages::NothingDrawn(input.pages.size() == input.pageCount);
        file.failure = why;
        if (!(options_.json && options_.command == Command::kCheck)) {  // else said in the file's object
            Report report;
            report.form = options_.command == Command::kCheck ? Report::Form::kCheckFailure : Report::Form::kDecodeFailure;
            report.page.file = input.name;
            report.page.kind = input.kind;
            report.issue = {Severity::kFailed, 0, 0, 0, 0, why};
            reporter.Say(report);
        }
    }
    worst_ = std::max(worst_, file.result.worst);
    if (options_.command != Command::kCheck) return;
    if (options_.json) {
        if (options_.quiet && file.result.worst <= Severity::kNotice) return;
        Report report;
        report.form = Report::Form::kFileJson;
        report.file = FileRecordOf(input, file);
        reporter.Say(report);
        return;
    }
    if (!input.failure.empty() || file.result.fileFailed) return;
    if (options_.quiet && file.result.worst <= Severity::kRepaired) return;  // -q: no warnings
    Report report;
    report.form = Report::Form::kCheckFile;
    report.file = FileRecordOf(input, file);
    reporter.Say(report);
}

FileRecord RunTally::FileRecordOf(const InputPlan& input, const File& file) const {
    FileRecord record;
    const UnitResult& r = file.result;
    record.file = input.name;
    record.kind = input.kind;
    record.severity = r.worst;
    record.pageCount = input.pageCount;
    record.chosen = uint32_t(input.pages.size());
    record.pages = r.pages + r.failed + r.unreadable;
    record.damaged = r.damaged;
    record.failed = r.failed + r.unreadable;
    record.skipped = r.skipped;
    record.images = r.images;
    record.others = r.others;
    record.failure = !input.failure.empty() ? input.failure : file.failure;
    if (record.failure.empty() && r.fileFailed) record.failure = "the file cannot be decoded";
    return record;
}

std::string RunTally::Summary() const {
    RunSummary summary;
    summary.files = files_.size();
    for (const File& file : files_) {
        summary.failedFiles += file.result.fileFailed || file.result.worst == Severity::kFailed ? 1 : 0;
        // Every chosen page counts once: decoded (damaged or not), failed or
        // unreadable.
        summary.pages += file.result.pages + file.result.failed + file.result.unreadable;
        summary.damaged += file.result.damaged;
        summary.failed += file.result.failed + file.result.unreadable;
        summary.skipped += file.result.skipped;
    }
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return SummaryLine(summary);
}

int ExitStatus(Severity worst, bool strict) {
    if (worst == Severity::kFailed) return 1;
    if (worst == Severity::kDamaged) return 2;
    if (strict && worst == Severity::kRepaired) return 2;
    return 0;
}

}  // namespace kestra::tool
