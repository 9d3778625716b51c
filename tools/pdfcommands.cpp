#include "pdfcommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rowfill.h"

namespace kestra::tool {

namespace fs = std::filesystem;

namespace {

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
        if (!input_) input_ = std::make_unique<InputFile>("/proc/self/fd/" + std::to_string(fd_));
        return *input_;
    }

private:
    int fd_ = -1;
    uint64_t bytes_ = 0;
    std::unique_ptr<InputFile> input_;
};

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

// One line per row, as `runs` prints a TIFF page's: the record's changing
// elements and closing width, in the coded colours.
class RunsText : public RowConsumer {
public:
    RunsText(std::function<void(const std::string&)> sink, uint32_t width) : sink_(std::move(sink)), width_(width) {}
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

class PdfWork {
public:
    PdfWork(const Options& options, const std::string& file, const host::Module* module, Reporter& reporter)
        : options_(options), file_(file), module_(module), reporter_(reporter) {}

    Severity Run() {
        try {
            pdf_ = std::make_unique<PdfDocument>(file_);
            pages_ = pdf_->pageCount();
            FileWarnings();
            if (pages_ == 0) throw ToolError("the file has no pages");
            switch (options_.command) {
                case Command::kDecode: Decode(); break;
                case Command::kCheck: Check(); break;
                case Command::kRuns: Runs(); break;
                case Command::kInfo: Info(); break;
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
    std::string PageOf(uint32_t page) const {
        return "page " + std::to_string(page) + " of " + std::to_string(pages_);
    }

    void Report(const Issue& issue, bool toOut) {
        std::string line = file_ + ": " + (issue.where.empty() ? "" : issue.where + ": ");
        if (toOut)
            reporter_.Out(line + SeverityWord(issue.severity) + ": " + issue.text);
        else
            reporter_.Err(line + (issue.severity >= Severity::kDamaged ? "error: " : "warning: ") + issue.text);
        worst_ = std::max(worst_, issue.severity);
    }
    void Say(const Issue& issue) { Report(issue, options_.command == Command::kCheck || options_.command == Command::kInfo); }

    // What qpdf repaired in the file's structure: the pages and images read
    // may still be whole, but the file is not sound.
    void FileWarnings() {
        for (const std::string& text : pdf_->TakeWarnings())
            Say({Severity::kRepaired, "", "qpdf repaired the file: " + text});
    }

    // Every page's images, read before anything is decoded so that every
    // output name is known first.
    void ReadPages() {
        pageImages_.resize(pages_);
        for (uint32_t page = 1; page <= pages_; ++page) {
            pageImages_[page - 1] = pdf_->PageImages(page);
            for (const std::string& text : pdf_->TakeWarnings())
                Say({Severity::kRepaired, "page " + std::to_string(page), "qpdf: " + text});
            for (const std::string& text : pdf_->TakeMissing())
                Say({Severity::kDamaged, "page " + std::to_string(page), text + "; that part of the page is lost"});
        }
        for (const auto& images : pageImages_)
            for (const PdfImage& image : images) {
                if (image.decodable()) ++decodable_;
                if (image.sameAsPage == 0) ++distinct_;
            }
    }

    void NoGroup4() {
        if (decodable_ > 0) return;
        throw ToolError("the file holds no Group 4 image that the tool decodes (" +
                        Plural(distinct_, "image", "images") + " in " + Plural(pages_, "page", "pages") + ")");
    }

    DecodeSettings Settings() {
        DecodeSettings settings;
        settings.chunk = options_.chunk;
        settings.progress = [this](double fraction) { reporter_.Progress((done_ + fraction) / double(decodable_)); };
        return settings;
    }

    // Decodes one image into `consumer`. Issues name the page and image.
    PageOutcome DecodeImage(const PdfImage& image, RowConsumer& consumer) {
        if (!module_) throw ToolError("no module loaded");
        CodedFile coded;
        std::string failure = pdf_->CodedData(image, [&coded](const uint8_t* data, size_t size) { coded.Write(data, size); });
        std::vector<std::string> warnings = pdf_->TakeWarnings();
        PagePlan plan;
        plan.page = image.page;
        plan.width = image.columns;
        plan.rows = plan.rowsPerStrip = image.height;
        plan.strips = 1;
        plan.fillOrder = 1;  // what CCITTFaxDecode data always is
        plan.rowsFrom = "its Height";
        uint64_t size = coded.bytes();
        plan.strip = [size](uint32_t) { return StripPlace{0, size}; };
        PageOutcome outcome = DecodePage(plan, coded.Input(), *module_, Settings(), consumer);
        // An image has its rows, like a page in one strip.
        const std::string page = "page " + std::to_string(image.page);
        for (Issue& issue : outcome.issues) {
            if (issue.where.rfind(page + ", strip 1", 0) == 0)
                issue.where = image.where() + issue.where.substr(page.size() + 9);
            else if (issue.where == page)
                issue.where = image.where();
            // A PDF image's Height is its size, not a tag that may be wrong:
            // rows that the data lacks are lost.
            if (outcome.rowsWhite > 0 && issue.severity == Severity::kRepaired) issue.severity = Severity::kDamaged;
            // Rows beyond both Height and Rows are not what the writer
            // coded: data after the image's end decoded as rows.
            const uint64_t allowed = image.rows > image.height ? image.rows - image.height : 0;
            if (outcome.rowsDropped > allowed && issue.severity == Severity::kRepaired) issue.severity = Severity::kDamaged;
        }
        std::vector<Issue> before;
        if (image.rows != 0 && image.rows != image.height)
            before.push_back({Severity::kNotice, image.where(),
                              "its Rows " + std::to_string(image.rows) + " disagrees with its Height " +
                                  std::to_string(image.height) + "; read as " + std::to_string(image.height) + " rows"});
        std::string said;
        for (const std::string& w : warnings) said += (said.empty() ? "" : "; ") + w;
        if (!failure.empty())
            before.push_back({Severity::kDamaged, image.where(),
                              "the stream's data is damaged: " + failure + (said.empty() ? "" : " (" + said + ")")});
        else if (!said.empty())
            before.push_back({Severity::kRepaired, image.where(), "qpdf repaired its stream: " + said});
        outcome.issues.insert(outcome.issues.begin(), before.begin(), before.end());
        return outcome;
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

    void Skipped(const PdfImage& image, bool toOut) {
        Report({Severity::kNotice, image.where(), "not decoded: " + image.refusal + " (" + image.kind + ", " + image.object + ")"},
               toOut);
    }

    std::vector<fs::path> Names() {
        std::vector<fs::path> names;
        for (uint32_t page = 1; page <= pages_; ++page) {
            const auto& images = pageImages_[page - 1];
            uint32_t ours = 0;
            for (const PdfImage& image : images) ours += image.decodable();
            for (const PdfImage& image : images)
                if (image.decodable())
                    names.push_back(PdfOutputName(options_, file_, image, pages_, uint32_t(images.size()),
                                                  decodable_ == 1 && pages_ == 1, ours > 1));
        }
        return names;
    }

    void Decode() {
        ReadPages();
        NoGroup4();
        std::vector<fs::path> names = Names();
        if (!options_.force)
            for (const fs::path& name : names)
                if (fs::exists(name)) throw ToolError(name.string() + " exists (use --force to replace it)");
        size_t next = 0;
        for (uint32_t page = 1; page <= pages_; ++page) {
            for (const PdfImage& image : pageImages_[page - 1]) {
                if (image.sameAsPage != 0) {
                    if (!options_.quiet)
                        reporter_.Out(file_ + ": " + PageOf(page) + ", image " + std::to_string(image.number) +
                                      ": the same image as page " +
                                      std::to_string(image.sameAsPage) + ", image " + std::to_string(image.sameAsNumber) +
                                      ", written once");
                    continue;
                }
                if (!image.refusal.empty()) {
                    Skipped(image, false);
                    continue;
                }
                OutputFile out(names[next++], options_.force);
                std::unique_ptr<ImageWriter> writer = MakeImageWriter(options_.format, out, image.width, image.height);
                ImageRows rows(*writer, image.width, image.invert);
                PageOutcome outcome = DecodeImage(image, rows);
                writer->Finish(Note(outcome.issues, Severity::kRepaired));
                out.Commit();
                ++done_;
                for (const Issue& issue : outcome.issues) Report(issue, false);
                Severity severity = outcome.severity();
                worst_ = std::max(worst_, severity);
                if (!options_.quiet) {
                    std::string line = file_ + ": " + PageOf(page) + ", image " + std::to_string(image.number) + ": " +
                                       std::to_string(image.width) + " x " + std::to_string(image.height) + ", " +
                                       Size(image.bytes) + " -> " + out.path().string();
                    if (severity == Severity::kDamaged)
                        line += " (DAMAGED: " + std::to_string(outcome.rowsDecoded) + " of " +
                                std::to_string(image.height) + " rows decoded)";
                    else if (severity == Severity::kRepaired)
                        line += " (with warnings)";
                    reporter_.Out(line);
                }
            }
        }
    }

    void Check() {
        ReadPages();
        NoGroup4();
        Severity fileWorst = worst_;
        uint32_t skipped = 0;
        for (uint32_t page = 1; page <= pages_; ++page) {
            for (const PdfImage& image : pageImages_[page - 1]) {
                const std::string head = file_ + ": " + PageOf(page) + ", image " + std::to_string(image.number) + ": ";
                if (image.sameAsPage != 0) {
                    if (!options_.quiet)
                        reporter_.Out(head + "the same image as page " + std::to_string(image.sameAsPage) + ", image " +
                                      std::to_string(image.sameAsNumber));
                    continue;
                }
                if (!image.refusal.empty()) {
                    ++skipped;
                    if (!options_.quiet) reporter_.Out(head + "SKIPPED: " + image.refusal + " (" + image.kind + ", " + image.object + ")");
                    continue;
                }
                NoRows none;
                PageOutcome outcome = DecodeImage(image, none);
                ++done_;
                Severity severity = outcome.severity();
                fileWorst = std::max(fileWorst, severity);
                if (options_.quiet && severity <= Severity::kNotice) continue;
                std::string line = head + SeverityWord(severity) + ", " + std::to_string(image.width) + " x " +
                                   std::to_string(image.height);
                if (severity >= Severity::kDamaged)
                    line += ", " + std::to_string(outcome.rowsDecoded) + " of " + std::to_string(image.height) +
                            " rows decoded";
                reporter_.Out(line);
                for (const Issue& issue : outcome.issues)
                    reporter_.Out(file_ + ": " + (issue.where.empty() ? "" : issue.where + ": ") + issue.text);
            }
        }
        worst_ = std::max(worst_, fileWorst);
        fileWorst = worst_;
        if (!options_.quiet || fileWorst > Severity::kNotice)
            reporter_.Out(file_ + ": " + SeverityWord(fileWorst) + " (" + Plural(pages_, "page", "pages") + ", " +
                          Plural(decodable_, "Group 4 image", "Group 4 images") +
                          (skipped ? ", " + std::to_string(skipped) + " other skipped" : "") + ")");
    }

    void Runs() {
        uint32_t page = options_.page;
        if (page < 1 || page > pages_)
            throw ToolError("there is no page " + std::to_string(page) + ": the file has " + Plural(pages_, "page", "pages"));
        std::vector<PdfImage> images = pdf_->PageImages(page);
        for (const std::string& text : pdf_->TakeWarnings()) Say({Severity::kRepaired, "page " + std::to_string(page), "qpdf: " + text});
        const PdfImage* chosen = nullptr;
        uint32_t ours = 0;
        for (const PdfImage& image : images)
            if (image.refusal.empty()) {
                if (!chosen) chosen = &image;
                ++ours;
            }
        if (!chosen) throw ToolError("page " + std::to_string(page) + " holds no Group 4 image that the tool decodes");
        if (ours > 1)
            Say({Severity::kNotice, chosen->where(),
                 "the page holds " + std::to_string(ours) + " Group 4 images; these are the runs of the first"});
        std::unique_ptr<OutputFile> out;
        if (options_.output) out = std::make_unique<OutputFile>(*options_.output, options_.force);
        auto sink = [&out](const std::string& text) {
            if (out)
                out->Write(text);
            else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
                throw ToolError("cannot write the runs to standard output");
        };
        RunsText text(sink, chosen->columns);
        decodable_ = 1;
        PageOutcome outcome = DecodeImage(*chosen, text);
        text.Flush();
        if (out)
            out->Commit();
        else if (std::fflush(stdout) != 0)
            throw ToolError("cannot write the runs to standard output");
        for (const Issue& issue : outcome.issues) Report(issue, false);
    }

    void Info() {
        ReadPages();
        std::error_code error;
        uintmax_t bytes = fs::file_size(file_, error);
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
    }

    const Options& options_;
    std::string file_;
    const host::Module* module_;
    Reporter& reporter_;
    std::unique_ptr<PdfDocument> pdf_;
    uint32_t pages_ = 0;
    std::vector<std::vector<PdfImage>> pageImages_;
    uint32_t decodable_ = 0;
    uint32_t distinct_ = 0;
    uint32_t done_ = 0;
    Severity worst_ = Severity::kOk;
};

}  // namespace

fs::path PdfOutputName(const Options& options, const std::string& file, const PdfImage& image, uint32_t pages,
                       uint32_t imagesOnPage, bool onlyImage, bool severalOnPage) {
    fs::path base;
    std::string extension;
    if (options.output) {
        if (onlyImage) return *options.output;
        base = options.output->parent_path() / options.output->stem();
        extension = options.output->extension().string();
    } else {
        base = options.outDir.empty() ? fs::path(file).stem() : options.outDir / fs::path(file).stem();
        extension = Extension(options.format);
        if (onlyImage) return fs::path(base.string() + extension);
    }
    std::string name = base.string() + "-" + Padded(image.page, pages);
    if (severalOnPage) name += "-" + Padded(image.number, imagesOnPage);
    return fs::path(name + extension);
}

Severity RunPdfFile(const Options& options, const std::string& file, const host::Module* module, Reporter& reporter) {
    return PdfWork(options, file, module, reporter).Run();
}

}  // namespace kestra::tool
