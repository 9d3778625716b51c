/*
 * Turns a PDF's Group 4 images into picture files, checks them, or prints their runs or a listing.
 * Decoding and checking go in two stages: a plan reads the pages and lists steps (something to
 * report, a repeat, a refusal, an image to decode), then units run ranges of those steps, perhaps
 * in forked workers. The opened document is kept per process between the stages. For each decoded
 * image the coded data goes to an unnamed temporary file, which is handed to the page decoder as a
 * page of one strip. Runs and info skip the plan and work on a document of their own.
 */
#include "pdfcommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rowconsumers.h"
#include "wording.h"
#include "rowfill.h"

namespace kestra::tool {

namespace fs = std::filesystem;

namespace {

// Zeros in front make the names sort in page order: 7 with a largest of 120 gives "007". A number
// longer than `largest` is kept whole, since the unsigned subtraction is made only when it cannot
// wrap.
std::string Padded(uint32_t n, uint32_t largest) {
    std::string number = std::to_string(n);
    size_t digits = std::to_string(largest).size();
    return std::string(digits > number.size() ? digits - number.size() : 0, '0') + number;
}

// The data of one image with the filters before CCITTFaxDecode undone, in
// an unnamed temporary file: the page decoder reads it a piece at a time like
// a strip, so memory does not grow with the image.
class CodedFile {
public:
    CodedFile() {
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder && *folder ? folder : "/tmp") + "/.kestra-pdf.XXXXXX";
        // mkostemp writes the name it chose over the X's in `name`, so the unlink below removes
        // the right file. From then on the data lives only as long as a descriptor is open, and a
        // process that dies leaves nothing behind. O_CLOEXEC keeps the descriptor from programs
        // started by exec.
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) throw ToolError("cannot make a temporary file in " + name + ": " + std::strerror(errno));
        unlink(name.c_str());
    }
    ~CodedFile() {
        input_.reset();
        if (fd_ >= 0) close(fd_);
    }
    CodedFile(const CodedFile&) = delete;
    CodedFile& operator=(const CodedFile&) = delete;

    // write may take fewer bytes than it was given, so the loop goes on from where it stopped, and
    // a call interrupted by a signal is repeated. A result of 0 counts as failure, or the loop
    // might never end.
    void Write(const uint8_t* data, size_t size) {
        while (size > 0) {
            ssize_t put = write(fd_, data, size);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throw ToolError("cannot write a temporary file: " + std::string(std::strerror(errno)));
            data += put;
            size -= size_t(put);
            bytes_ += uint64_t(put);
        }
    }
    uint64_t bytes() const { return bytes_; }
    InputFile& Input() {
        // The file has no name left, so it is opened again through /proc, which gives the reader a
        // file position apart from the one that Write has moved to the end. Call this after the
        // last Write: the reader is made once and kept.
        if (!input_) input_ = std::make_unique<InputFile>("/proc/self/fd/" + std::to_string(fd_));
        return *input_;
    }

private:
    int fd_ = -1;
    uint64_t bytes_ = 0;
    std::unique_ptr<InputFile> input_;
};

PdfStep Step(PdfStep::Kind kind, uint32_t page, uint32_t number, Issue issue) {
    PdfStep step;
    step.kind = kind;
    step.page = page;
    step.number = number;
    step.issue = std::move(issue);
    return step;
}

// For planning, where PdfWork needs a reporter but puts what it finds into the plan's steps.
class NullReporter : public Reporter {
public:
    void Out(const std::string&) override {}
    void Err(const std::string&) override {}
};

// The coding parameters are listed only for a CCITT image. Rows 0 is shown as absent, the same
// meaning that it has in Fetch.
std::string Describe(const PdfImage& image) {
    std::string text = std::to_string(image.width) + " x " + std::to_string(image.height) + " " + image.kind + ", " +
                       image.object;
    std::string chain;
    for (const std::string& f : image.filters) chain += (chain.empty() ? "" : " + ") + f;
    text += ", " + (chain.empty() ? std::string("no filter") : chain);
    if (image.ccitt) {
        text += ", K " + std::to_string(image.k) + ", Columns " + std::to_string(image.columns) + ", Rows " +
                (image.rows ? std::to_string(image.rows) : std::string("absent")) + ", BlackIs1 " +
                (image.blackIs1 ? "true" : "false") + ", EncodedByteAlign " + (image.byteAlign ? "true" : "false") +
                ", EndOfBlock " + (image.endOfBlock ? "true" : "false");
    }
    if (!image.colorSpace.empty()) text += ", " + image.colorSpace;
    text += ", " + Size(image.bytes);
    return text;
}

// Totals of one Steps call. `damaged` counts severity kDamaged exactly, so an image that ends as
// kFailed shows in `worst` and `images` but not there.
struct PdfStepsResult {
    Severity worst = Severity::kOk;
    uint32_t images = 0;    // images decoded or checked
    uint32_t damaged = 0;   // of those, with rows lost
    uint32_t skipped = 0;   // images not decoded
    uint32_t existing = 0;  // -n: images whose output exists
};

// `input`: the file as the tool opened it (standard input's copy), or null
// to open it by name. qpdf reads it through the tool's reader, whose reads
// name their offset (pread): a document that a worker inherits through fork
// reads the file without moving anything that the parent or another worker
// shares.
std::unique_ptr<PdfDocument> OpenDocument(const std::string& file, InputFile* input) {
    std::shared_ptr<InputFile> own;
    if (!input) {
        own = std::make_shared<InputFile>(file);
        input = own.get();
    }
    // The reader holds `own` as well as the bare pointer, so a file opened here lives as long as
    // the document's reader. With the caller's `input`, `own` is null, and the caller must keep
    // that file alive for as long as the document is used.
    return std::make_unique<PdfDocument>(
        file == "-" ? std::string("standard input") : file,
        [input, own](uint64_t offset, uint8_t* data, size_t size) { return input->ReadSome(offset, data, size); },
        input->size());
}

// The file that this process works on, kept open from the plan to the run
// and from one unit to the next: opening a file of many pages again costs
// about as much as decoding a few of them, and a worker forked after the
// plan goes on with the plan's own opening. Never closed at the end: that
// only takes the end of the run longer.
struct KeptPdf {
    std::string file;
    const InputFile* input = nullptr;   // the unit's input, the key with `file`
    std::shared_ptr<InputFile> source;  // what the plan's document reads
    std::unique_ptr<PdfDocument> pdf;
};

KeptPdf& Kept() {
    // A reference to a heap object: a plain static object would be destroyed at exit, which is the
    // closing that is to be avoided.
    static KeptPdf& kept = *new KeptPdf;
    return kept;
}

void Keep(const std::string& file, const InputFile* input, std::shared_ptr<InputFile> source,
          std::unique_ptr<PdfDocument> pdf) {
    KeptPdf& kept = Kept();
    // The old document goes before the old source, because its reader may hold a bare pointer to
    // that source. With the two assignments swapped, the old document would for a moment refer to
    // a file already closed.
    kept.pdf = std::move(pdf);
    kept.file = file;
    kept.input = input;
    kept.source = std::move(source);
}

// A different name or input replaces the kept document, so a reference returned earlier is valid
// only until the next call with another key. OpenDocument runs before Keep: if it throws, the
// previous document stays as it was.
PdfDocument& KeptDocument(const std::string& file, InputFile* input) {
    KeptPdf& kept = Kept();
    if (!kept.pdf || kept.file != file || kept.input != input) Keep(file, input, nullptr, OpenDocument(file, input));
    return *kept.pdf;
}

// The work on one PDF file: its plan of steps, the steps done, `runs` and
// `info`.
class PdfWork {
public:
    // `input`: the file as the tool opened it (standard input's copy), or
    // null to let qpdf open it by name.
    PdfWork(const Options& options, const std::string& file, InputFile* input, const host::Module* module,
            Reporter& reporter)
        : options_(options), file_(file), input_(input), module_(module), reporter_(reporter) {}

    // The document that Open opened, for KeptDocument.
    std::unique_ptr<PdfDocument> TakeDocument() {
        // The bare pointer would otherwise go on naming a document that this object no longer
        // owns. After this call, Open or Steps must set it again before anything reads pages.
        pdf_ = nullptr;
        return std::move(owned_);
    }

    void Open() {
        owned_ = OpenDocument(file_, input_);
        pdf_ = owned_.get();
        pages_ = pdf_->pageCount();
        if (pages_ == 0) throw ToolError("the file has no pages");
    }

    // Steps stand in the order in which they will be carried out: the file's own warnings, then
    // for each chosen page its issues followed by one step per image. Units name their work by
    // index into this list, so the order must not change once the plan is made.
    PdfPlan Plan(const std::function<bool(uint32_t)>& chosen) {
        Open();
        PdfPlan plan;
        plan.pageCount = pages_;
        // Taken before the first page is read, so that trouble met on opening is not put down to
        // page 1. Page 0 and an empty place mean the file as a whole.
        for (const std::string& text : pdf_->TakeWarnings())
            plan.steps.push_back(Step(PdfStep::Kind::kIssue, 0, 0, {Severity::kRepaired, "", "qpdf repaired the file: " + text}));
        uint32_t distinct = 0;
        std::vector<std::vector<PdfImage>> pages(pages_);
        for (uint32_t page = 1; page <= pages_; ++page) {
            // Every page is read, so that an image drawn again is known as
            // such on a page chosen after its first.
            pages[page - 1] = pdf_->PageImages(page);
            // Emptied before the page is tested against the choice: messages left in the document
            // would come out under the next chosen page.
            std::vector<std::string> warnings = pdf_->TakeWarnings(), missing = pdf_->TakeMissing();
            if (!chosen(page)) continue;
            ++plan.chosenPages;
            const std::string where = "page " + std::to_string(page);
            for (const std::string& text : warnings)
                plan.steps.push_back(Step(PdfStep::Kind::kIssue, page, 0, {Severity::kRepaired, where, "qpdf: " + text}));
            for (const std::string& text : missing)
                plan.steps.push_back(
                    Step(PdfStep::Kind::kIssue, page, 0, {Severity::kDamaged, where, text + "; that part of the page is lost"}));
            // Counted ahead of the loop that makes the names, because an image's number goes into
            // its output name only when its page has more than one decodable image.
            uint32_t ours = 0;
            for (const PdfImage& image : pages[page - 1]) ours += image.decodable();
            for (const PdfImage& image : pages[page - 1]) {
                PdfStep step = Step(PdfStep::Kind::kDecode, page, image.number, {Severity::kOk, image.where(), ""});
                // The tests go from the cheapest answer to the full one: a repeat is settled
                // first, so it adds nothing to the skipped, decodable or distinct counts, whatever
                // its refusal or size.
                if (image.sameAsPage != 0) {
                    step.kind = PdfStep::Kind::kSame;
                    step.issue.text = "the same image as page " + std::to_string(image.sameAsPage) + ", image " +
                                      std::to_string(image.sameAsNumber);
                } else if (!image.refusal.empty()) {
                    step.kind = PdfStep::Kind::kSkipped;
                    step.issue = {Severity::kNotice, image.where(), image.refusal + " (" + image.kind + ", " + image.object + ")"};
                    ++plan.skipped;
                } else if (uint64_t(image.width) * image.height > options_.maxPels) {
                    // The product is taken in 64 bits: 70000 x 70000 is 4,900,000,000 pels, which
                    // would wrap in 32 bits and could slip under the limit. Such an image becomes
                    // a kFailed issue, and the other images are still planned.
                    step.kind = PdfStep::Kind::kIssue;
                    step.issue = {Severity::kFailed, image.where(),
                                  "the image is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                                      ", " + std::to_string(uint64_t(image.width) * image.height) +
                                      " pels; the tool makes at most " + std::to_string(options_.maxPels) +
                                      " pels an image (--max-pels raises it)"};
                } else {
                    ++plan.decodable;
                    // The step carries its own copy of the image, so a unit can fetch an image
                    // object without reading the page again.
                    step.image = image;
                    if (options_.command == Command::kDecode)
                        step.output = PdfOutputName(options_, file_, image, pages_, uint32_t(pages[page - 1].size()),
                                                    false, ours > 1);
                }
                if (image.sameAsPage == 0) ++distinct;
                plan.steps.push_back(std::move(step));
            }
        }
        // An error instead of an empty plan: the steps gathered so far, issues included, are
        // dropped with it. `distinct` serves this message alone and leaves repeats out.
        if (plan.decodable == 0)
            throw ToolError(std::string(plan.chosenPages == pages_ ? "the file holds" : "the chosen pages hold") +
                            " no Group 4 image that the tool decodes (" + Plural(distinct, "image", "images") + " in " +
                            Plural(plan.chosenPages, "page", "pages") + ")");
        // One page, one image: the output is the file's own name.
        if (pages_ == 1 && plan.decodable == 1 && options_.command == Command::kDecode)
            for (PdfStep& step : plan.steps)
                if (step.kind == PdfStep::Kind::kDecode) {
                    // With `onlyImage` set, the name is settled before page or number is used, so
                    // the other fields can stay unset. scan.pdf becomes scan.png instead of
                    // scan-1.png. The test is on the pages of the file, not the chosen ones: one
                    // page picked from a longer file keeps its number.
                    PdfImage image;
                    image.page = step.page;
                    image.number = step.number;
                    step.output = PdfOutputName(options_, file_, image, 1, 1, true, false);
                }
        return plan;
    }

    // Does steps [first, first + count) of `plan`, saying after each how
    // many are done (a worker's parent hands out the rest if it dies).
    PdfStepsResult Steps(const PdfPlan& plan, size_t first, size_t count) {
        // Either the plan's own document, in this process or inherited by a worker, or one opened
        // now. It belongs to the process, so this object holds only the bare pointer.
        pdf_ = &KeptDocument(file_, input_);
        pages_ = plan.pageCount;
        TakeAll();
        // Counted over this unit's range, not the whole plan, so that the progress fraction is
        // about the work this call was given.
        decodable_ = 0;
        for (size_t i = first; i < first + count; ++i) decodable_ += plan.steps[i].kind == PdfStep::Kind::kDecode;
        for (size_t i = first; i < first + count; ++i) {
            DoStep(plan.steps[i]);
            // PageDone carries the totals so far, not those of one step, so the last report before
            // a worker dies covers everything it finished. The count is of steps, issues and
            // repeats included: the first step reports 1 wherever `first` lies.
            result_.worst = worst_;
            reporter_.PageDone(i - first + 1, Unit(result_));
        }
        result_.worst = worst_;
        return result_;
    }

    // What a unit calls skipped is the images whose output exists. Images refused by the plan are
    // not in it; the plan counts those itself.
    static UnitResult Unit(const PdfStepsResult& done) {
        UnitResult result;
        result.worst = done.worst;
        result.pages = done.images;
        result.damaged = done.damaged;
        result.skipped = done.existing;
        return result;
    }

    // Needs Open first. Only the asked page is read, and only its first image without a refusal is
    // decoded; others are mentioned in a notice.
    Severity Runs() {
        uint32_t page = options_.page;
        if (page < 1 || page > pages_)
            throw ToolError("there is no page " + std::to_string(page) + ": the file has " + Plural(pages_, "page", "pages"));
        std::vector<PdfImage> images = pdf_->PageImages(page);
        for (const std::string& text : pdf_->TakeWarnings()) Say({Severity::kRepaired, "page " + std::to_string(page), "qpdf: " + text});
        const PdfImage* chosen = nullptr;
        uint32_t ours = 0;
        for (const PdfImage& image : images)
            if (image.refusal.empty()) {
                // Points into `images`, which therefore has to stay unchanged until the decoding
                // below is done.
                if (!chosen) chosen = &image;
                ++ours;
            }
        if (!chosen) throw ToolError("page " + std::to_string(page) + " holds no Group 4 image that the tool decodes");
        if (ours > 1)
            Say({Severity::kNotice, chosen->where(),
                 "the page holds " + std::to_string(ours) + " Group 4 images; these are the runs of the first"});
        std::unique_ptr<OutputFile> out;
        // Made before anything is fetched, so an existing file is refused without --force before
        // the work is spent.
        if (options_.output) out = std::make_unique<OutputFile>(*options_.output, options_.force);
        auto sink = [&out](const std::string& text) {
            if (out)
                out->Write(text);
            else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
                throw ToolError("cannot write the runs to standard output");
        };
        // A coded row is Columns long, so the runs are measured against that and not against the
        // image's Width.
        RunsText text(sink, chosen->columns);
        decodable_ = 1;
        std::unique_ptr<Coded> coded = Fetch(*chosen);
        // Returning here without Commit leaves `out` to remove its temporary file, so no output
        // appears under the asked name.
        if (!coded->fits) {
            for (const Issue& issue : coded->issues) Report(issue, false);
            return worst_;
        }
        PageOutcome outcome = DecodeImage(*chosen, *coded, text);
        // Hands on the text still held back, and so must come before Commit, which closes the
        // file. Damaged rows do not keep the output from being committed; they are told afterwards
        // and through the returned severity.
        text.Flush();
        if (out)
            out->Commit();
        else if (std::fflush(stdout) != 0)
            throw ToolError("cannot write the runs to standard output");
        for (const Issue& issue : outcome.issues) Report(issue, false);
        return worst_;
    }

    Severity Info() {
        // All pages are read before the first line is printed, because that line gives the total
        // of decodable images. What qpdf says on the way therefore comes out ahead of the listing.
        ReadPages();
        std::error_code error;
        // On failure file_size returns the largest value of its type and sets `error`, which the
        // line below turns into 0 bytes.
        uintmax_t bytes = input_ ? input_->size() : fs::file_size(file_, error);
        reporter_.Out(file_ + ": PDF " + pdf_->version() + ", " + Plural(pages_, "page", "pages") + ", " +
                      std::to_string(error ? 0 : bytes) + " bytes" + (pdf_->encrypted() ? ", encrypted (empty user password)" : "") +
                      ", " + Plural(decodable_, "Group 4 image", "Group 4 images") + " that the tool decodes");
        for (uint32_t page = 1; page <= pages_; ++page) {
            const auto& images = pageImages_[page - 1];
            reporter_.Out(file_ + ": " + PageOf(page) + ": " + Plural(images.size(), "image", "images"));
            for (const PdfImage& image : images) {
                std::string line = file_ + ": " + image.where() + ": " + Describe(image);
                if (image.xdpi > 0)
                    line += ", " + std::to_string(int(image.xdpi + 0.5)) + " x " + std::to_string(int(image.ydpi + 0.5)) + " dpi";
                line += ": ";
                if (image.sameAsPage != 0)
                    line += "the same image as page " + std::to_string(image.sameAsPage) + ", image " +
                            std::to_string(image.sameAsNumber);
                else if (image.refusal.empty())
                    line += "decoded (" + image.polarity + ")";
                else
                    line += "not decoded: " + image.refusal;
                reporter_.Out(line);
            }
        }
        return worst_;
    }

private:
    std::string PageOf(uint32_t page) const {
        return "page " + std::to_string(page) + " of " + std::to_string(pages_);
    }

    // `toOut` marks findings that are the command's answer: they go to the output with a severity
    // word and are not held back by -q. The rest are messages beside the result.
    void Report(const Issue& issue, bool toOut) {
        // Raised before the -q test, so a warning that is not printed still counts in the returned
        // severity.
        worst_ = std::max(worst_, issue.severity);
        // -q: errors only.
        if (!toOut && options_.quiet && issue.severity < Severity::kDamaged) return;
        std::string line = file_ + ": " + (issue.where.empty() ? "" : issue.where + ": ");
        if (toOut)
            reporter_.Out(line + SeverityWord(issue.severity) + ": " + issue.text);
        else
            reporter_.Err(line + (issue.severity >= Severity::kDamaged ? "error: " : "warning: ") + issue.text);
        worst_ = std::max(worst_, issue.severity);
    }
    void Say(const Issue& issue) { Report(issue, options_.command == Command::kCheck || options_.command == Command::kInfo); }

    // What was said while the plan was made is in the plan; reading the
    // file again says it again.
    void TakeAll() {
        pdf_->TakeWarnings();
        pdf_->TakeMissing();
    }

    void DoStep(const PdfStep& step) {
        // Opens the step's lines, as in "a.pdf: page 3 of 12, image 2: ". A step of the whole file
        // has page 0 and gets neither part.
        const std::string head = file_ + ": " + (step.page ? PageOf(step.page) : std::string()) +
                                 (step.number ? ", image " + std::to_string(step.number) : std::string()) + ": ";
        switch (step.kind) {
            case PdfStep::Kind::kIssue: Say(step.issue); return;
            case PdfStep::Kind::kSame:
                if (!options_.quiet && options_.summaries)
                    reporter_.Out(head + step.issue.text + (options_.command == Command::kDecode ? ", written once" : ""));
                return;
            case PdfStep::Kind::kSkipped:
                ++result_.skipped;
                if (options_.command == Command::kCheck) {
                    if (!options_.quiet) reporter_.Out(head + "SKIPPED: " + step.issue.text);
                } else {
                    Report({Severity::kNotice, step.issue.where, "not decoded: " + step.issue.text}, false);
                }
                return;
            case PdfStep::Kind::kDecode: break;
        }
        // Tested before the image is fetched, so an existing output costs no decoding.
        if (step.skip) {
            ++result_.existing;
            if (!options_.quiet && options_.summaries) reporter_.Out(head + "skipped: " + step.output.string() + " exists");
            return;
        }
        // An image object as the plan found it, fetched by its number; an
        // inline image is found again by reading its page.
        const PdfImage* image = &step.image;
        // Object number 0 means an inline image. Its page's list is kept in `images_`, so several
        // inline images on one page cost one reading. Pages count from 1, so `listed_` 0 means
        // that none has been read.
        if (step.image.objectNumber == 0) {
            if (listed_ != step.page) {
                images_ = pdf_->PageImages(step.page);
                TakeAll();
                listed_ = step.page;
            }
            // Numbers count from 1 and were given at planning. A file altered since then may list
            // fewer images, and the index below would run past the end.
            if (step.number == 0 || step.number > images_.size())
                throw ToolError("page " + std::to_string(step.page) + " changed while it was read");
            image = &images_[step.number - 1];
        }
        options_.command == Command::kDecode ? DecodeStep(step, *image, head) : CheckStep(*image, head);
        ++done_;
    }

    DecodeSettings Settings() {
        DecodeSettings settings;
        settings.chunk = options_.chunk;
        // Finished images plus the part of the current one, over all of the unit: two of four done
        // and the third half way gives 2.5 / 4 = 0.625. The maximum with 1 avoids a division by
        // zero.
        settings.progress = [this](double fraction) {
            reporter_.Progress((done_ + fraction) / double(std::max<uint32_t>(1, decodable_)));
        };
        return settings;
    }

    // Decodes one image into `consumer`. Issues name the page and image.
    // An image's Group 4 data, fetched before any output is made.
    struct Coded {
        CodedFile file;
        std::vector<Issue> issues;  // what qpdf said of the stream
        bool fits = true;           // whether the data can hold the image's rows
    };

    std::unique_ptr<Coded> Fetch(const PdfImage& image) {
        // On the heap because CodedFile can be neither copied nor moved: its descriptor has one
        // owner.
        auto coded = std::make_unique<Coded>();
        CodedFile& file = coded->file;
        // A damaged stream comes back as text, not as an exception. The bytes written before the
        // failure stay in the file and are decoded for what they hold.
        std::string failure = pdf_->CodedData(image, [&file](const uint8_t* data, size_t size) { file.Write(data, size); });
        std::string said;
        // Taken right after the fetch, so that the warnings belong to this stream. With a failure
        // they go in brackets behind it, so one fault does not become two issues.
        for (const std::string& w : pdf_->TakeWarnings()) said += (said.empty() ? "" : "; ") + w;
        if (image.rows != 0 && image.rows != image.height)
            coded->issues.push_back({Severity::kNotice, image.where(),
                                     "its Rows " + std::to_string(image.rows) + " disagrees with its Height " +
                                         std::to_string(image.height) + "; read as " + std::to_string(image.height) + " rows"});
        if (!failure.empty())
            coded->issues.push_back({Severity::kDamaged, image.where(),
                                     "the stream's data is damaged: " + failure + (said.empty() ? "" : " (" + said + ")")});
        else if (!said.empty())
            coded->issues.push_back({Severity::kRepaired, image.where(), "qpdf repaired its stream: " + said});
        // A row takes at least one bit: far more rows than the data can code
        // are damage, not a picture to pad white (as for a TIFF page).
        if (image.height > file.bytes() * 8) {
            // 100 bytes are 800 bits, so a Height of 800 goes on and 801 stops here; an empty
            // stream stops for any Height above 0. Callers must look at `fits` before decoding.
            coded->fits = false;
            coded->issues.push_back({Severity::kDamaged, image.where(),
                                     "the image is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                                         ", but its " + Plural(file.bytes(), "byte", "bytes") + " of data can code at most " +
                                         std::to_string(file.bytes() * 8) + " rows; not decoded"});
        }
        return coded;
    }

    // Decodes the fetched data into `consumer`. Issues name the page and image.
    PageOutcome DecodeImage(const PdfImage& image, Coded& coded, RowConsumer& consumer) {
        if (!module_) throw ToolError("no module loaded");
        // The image is presented as a page with a single strip that covers the whole temporary
        // file, so the page decoder's reading, padding and judging serve it unchanged.
        PagePlan plan;
        plan.page = image.page;
        plan.width = image.columns;
        plan.rows = plan.rowsPerStrip = image.height;
        plan.strips = 1;
        plan.fillOrder = 1;  // what CCITTFaxDecode data always is
        plan.rowsFrom = "its Height";
        uint64_t size = coded.file.bytes();
        plan.strip = [size](uint32_t) { return StripPlace{0, size}; };
        PageOutcome outcome = DecodePage(plan, coded.file.Input(), *module_, Settings(), consumer);
        // An image has its rows, like a page in one strip.
        const std::string page = "page " + std::to_string(image.page);
        // Rows that the writer declared beyond Height. With Height 100 and Rows 120, up to 20
        // dropped rows leave a warning a warning, and 21 make it damage. When Rows is absent or
        // not larger this is 0, which also keeps the subtraction from wrapping.
        const uint64_t allowed = image.rows > image.height ? image.rows - image.height : 0;
        for (Issue& issue : outcome.issues) {
            if (issue.where.rfind(page + ", strip 1", 0) == 0)
                issue.where = image.where() + issue.where.substr(page.size() + 9);
            else if (issue.where == page)
                issue.where = image.where();
            // A PDF image's Height is its size, not a tag that may be wrong:
            // rows that the data lacks are lost. Rows beyond both Height and
            // Rows are not what the writer coded: data after the image's end
            // read as rows.
            if (issue.severity == Severity::kRepaired && (outcome.rowsWhite > 0 || outcome.rowsDropped > allowed))
                issue.severity = Severity::kDamaged;
        }
        // Added after the loop, so that a stream qpdf repaired is not raised to damage along with
        // the decoder's issues. Being in the outcome, they still count in its severity.
        outcome.issues.insert(outcome.issues.begin(), coded.issues.begin(), coded.issues.end());
        return outcome;
    }

    void DecodeStep(const PdfStep& step, const PdfImage& image, const std::string& head) {
        // Fetched before the output is created: an image whose data cannot hold its rows, or whose
        // fetch throws, leaves no file.
        std::unique_ptr<Coded> coded = Fetch(image);
        if (!coded->fits) {
            for (const Issue& issue : coded->issues) Report(issue, false);
            Count(Severity::kDamaged);
            return;
        }
        OutputFile out(step.output, options_.force);
        // The resolution where the image covers its page upright.
        Resolution resolution;
        // Dots per inch become pels per metre: 300 / 0.0254 is 11811.02, rounded to 11811. If
        // either value is missing both stay 0, which means not known.
        if (image.xdpi > 0 && image.ydpi > 0)
            resolution = {uint32_t(std::lround(image.xdpi / 0.0254)), uint32_t(std::lround(image.ydpi / 0.0254))};
        std::unique_ptr<ImageWriter> writer = MakeImageWriter(options_.format, out, image.width, image.height, resolution,
                                                              options_.pngLevel);
        ImageRows rows(*writer, image.width, image.invert);
        PageOutcome outcome = DecodeImage(image, *coded, rows);
        // Finish still writes to `out`, so it comes before Commit closes the file. A damaged image
        // is committed too, with its lost rows padded; an exception on the way leaves no file at
        // the output's path.
        writer->Finish(IssuesText(outcome.issues, Severity::kRepaired));
        out.Commit();
        for (const Issue& issue : outcome.issues) Report(issue, false);
        Severity severity = outcome.severity();
        Count(severity);
        if (options_.quiet || !options_.summaries) return;
        std::string line = head + std::to_string(image.width) + " x " + std::to_string(image.height) + ", " +
                           Size(image.bytes) + " -> " + out.name();
        if (severity == Severity::kDamaged)
            line += " (DAMAGED: " + std::to_string(outcome.rowsDecoded) + " of " + std::to_string(image.height) +
                    " rows decoded)";
        else if (severity == Severity::kRepaired)
            line += " (with warnings)";
        reporter_.Out(line);
    }

    // Decodes the whole image as DecodeStep does, but into a consumer that makes no picture, so
    // both commands judge an image alike.
    void CheckStep(const PdfImage& image, const std::string& head) {
        std::unique_ptr<Coded> coded = Fetch(image);
        PageOutcome outcome;
        if (coded->fits) {
            NoRows none;
            outcome = DecodeImage(image, *coded, none);
        } else {
            // The row counts keep their zeros, so the line printed below says "0 of" the image's
            // rows.
            outcome.issues = coded->issues;
        }
        Severity severity = outcome.severity();
        Count(severity);
        // With -q, an image that is fine or has only a notice prints nothing. Others print their
        // line and then each issue without a word of severity, since the line already has the
        // worst one.
        if (options_.quiet && severity <= Severity::kNotice) return;
        std::string line = head + SeverityWord(severity) + ", " + std::to_string(image.width) + " x " +
                           std::to_string(image.height);
        if (severity >= Severity::kDamaged)
            line += ", " + std::to_string(outcome.rowsDecoded) + " of " + std::to_string(image.height) + " rows decoded";
        reporter_.Out(line);
        for (const Issue& issue : outcome.issues)
            reporter_.Out(file_ + ": " + (issue.where.empty() ? "" : issue.where + ": ") + issue.text);
    }

    // Once for each image decoded or checked, including one given up because its data is too
    // short.
    void Count(Severity severity) {
        worst_ = std::max(worst_, severity);
        ++result_.images;
        if (severity == Severity::kDamaged) ++result_.damaged;
    }

    // The counterpart of Plan for the listing: it covers every page whatever the choice, and
    // reports messages at once instead of storing them as steps.
    void ReadPages() {
        for (const std::string& text : pdf_->TakeWarnings()) Say({Severity::kRepaired, "", "qpdf repaired the file: " + text});
        pageImages_.resize(pages_);
        for (uint32_t page = 1; page <= pages_; ++page) {
            pageImages_[page - 1] = pdf_->PageImages(page);
            const std::string where = "page " + std::to_string(page);
            for (const std::string& text : pdf_->TakeWarnings()) Say({Severity::kRepaired, where, "qpdf: " + text});
            for (const std::string& text : pdf_->TakeMissing())
                Say({Severity::kDamaged, where, text + "; that part of the page is lost"});
        }
        for (const auto& images : pageImages_)
            for (const PdfImage& image : images) decodable_ += image.decodable();
    }

    const Options& options_;
    std::string file_;
    // Borrowed, and may be null. It is also half of the key under which the document is kept.
    InputFile* input_;
    // Null while planning and allowed to be so, as only DecodeImage uses it; that method throws
    // without one.
    const host::Module* module_;
    Reporter& reporter_;
    std::unique_ptr<PdfDocument> owned_;
    PdfDocument* pdf_ = nullptr;  // owned_, or the one a worker keeps
    uint32_t pages_ = 0;
    std::vector<std::vector<PdfImage>> pageImages_;
    uint32_t decodable_ = 0;
    uint32_t done_ = 0;
    Severity worst_ = Severity::kOk;
    PdfStepsResult result_;
    uint32_t listed_ = 0;  // the page whose images are in images_
    std::vector<PdfImage> images_;
};

}  // namespace

// An -o name is a pattern unless there is a single image: out/p.png for image 3 of 12 on page 5 of
// 120 gives out/p-005-03.png, or out/p-005.png when the page has no other decodable image. Without
// -o, the input's stem goes into the output folder with the format's extension.
fs::path PdfOutputName(const Options& options, const std::string& file, const PdfImage& image, uint32_t pages,
                       uint32_t imagesOnPage, bool onlyImage, bool severalOnPage) {
    fs::path base;
    std::string extension;
    if (options.output) {
        // Standard output: the pictures follow one another (PBM).
        if (onlyImage || IsStandardStream(*options.output)) return *options.output;
        base = options.output->parent_path() / options.output->stem();
        extension = options.output->extension().string();
    } else {
        // Standard input has no name of its own.
        fs::path stem = file == "-" ? fs::path("stdin") : fs::path(file).stem();
        base = options.outDir.empty() ? stem : options.outDir / stem;
        extension = Extension(options.format);
        // Joined as text on purpose: for a.b.pdf the stem is a.b, and replace_extension would cut
        // the ".b" off.
        if (onlyImage) return fs::path(base.string() + extension);
    }
    std::string name = base.string() + "-" + Padded(image.page, pages);
    if (severalOnPage) name += "-" + Padded(image.number, imagesOnPage);
    return fs::path(name + extension);
}

bool LooksLikePdf(InputFile& file) {
    return LooksLikePdf([&file](uint64_t offset, uint8_t* data, size_t size) { return file.ReadSome(offset, data, size); });
}

// The content decides, not the name: false means that the file is not a PDF, whatever it is
// called. A PDF named as a TIFF is an error, not a silent change of format.
bool ReadAsPdf(const std::string& name, InputFile& file) {
    if (!LooksLikePdf(file)) return false;
    std::string extension = fs::path(name).extension().string();
    // tolower is undefined for a negative char, hence the unsigned parameter: a name may hold
    // bytes above 127.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension == ".tif" || extension == ".tiff")
        throw ToolError("the file is a PDF document, though its name says TIFF: rename it to .pdf to decode its images");
    return true;
}

void PlanPdfInput(const Options& options, InputPlan& input, std::shared_ptr<InputFile> file) {
    NullReporter none;
    PdfWork work(options, input.name, file.get(), nullptr, none);
    // Shared, so that the input can hold the plan while units run. The module is null here because
    // planning decodes nothing.
    auto plan = std::make_shared<PdfPlan>(work.Plan([&options](uint32_t page) { return options.pages.Has(page); }));
    // The unit that runs in this process goes on with it.
    Keep(input.name, input.kept.get(), std::move(file), work.TakeDocument());
    // Settled while planning, before a byte has gone to standard output: a PNG holds one picture,
    // while PBM pictures can be written one after another.
    if (options.command == Command::kDecode && options.output && IsStandardStream(*options.output) &&
        options.format == ImageFormat::kPng && plan->decodable > 1)
        throw ToolError("standard output takes one PNG and the file has " + std::to_string(plan->decodable) +
                        " Group 4 images: choose a page with --pages, or write PBM, whose pictures follow one another");
    input.pageCount = plan->pageCount;
    // One entry per step, issues and repeats included, so that an index means the same in
    // `input.pages` and in the plan's steps.
    for (const PdfStep& step : plan->steps) input.pages.push_back({step.page, step.output, false, step.number});
    input.pdf = std::move(plan);
}

// The step is marked and not removed, so the indexes of the others stay as they are. An index past
// the end throws.
void SkipPdfStep(PdfPlan& plan, size_t index) { plan.steps.at(index).skip = true; }

// Each unit gets a PdfWork of its own, so counts, severity and progress start at zero; what passes
// from one unit to the next is the kept document.
UnitResult RunPdfUnit(const Options& options, const InputPlan& input, size_t first, size_t count,
                      const host::Module* module, Reporter& reporter) {
    return PdfWork::Unit(PdfWork(options, input.name, input.kept.get(), module, reporter).Steps(*input.pdf, first, count));
}

Severity RunPdfCommand(const Options& options, const std::string& name, InputFile& file, const host::Module* module,
                       Reporter& reporter) {
    // Opens a document for this call alone and leaves the kept one as it is. `file` has to outlive
    // the work, whose document reads through it.
    PdfWork work(options, name, &file, module, reporter);
    work.Open();
    return options.command == Command::kRuns ? work.Runs() : work.Info();
}

}  // namespace kestra::tool
