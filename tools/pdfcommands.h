// The tool's commands for a PDF file: each Group 4 image of its pages is
// decoded through the module as one image of its own, the way a TIFF page's
// strip is, and written as a PDF viewer shows it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "pdfimages.h"

namespace kestra::tool {

// One step of the work on a PDF file, in the order of its pages and images.
struct PdfStep {
    enum class Kind {
        kDecode,   // a Group 4 image to decode (or check)
        kSkipped,  // an image that is not decoded: issue.text says why
        kSame,     // an image decoded at its first use: issue.text says where
        kIssue,    // what the file or a page has wrong: issue
    };
    Kind kind = Kind::kIssue;
    uint32_t page = 0;    // 0: the file as a whole
    uint32_t number = 0;  // the image's number on its page; 0: not an image
    Issue issue;
    std::filesystem::path output;  // decode
    bool skip = false;             // decode -n: the output exists
    PdfImage image;                // decode: the image, as the plan found it
};

struct PdfPlan {
    uint32_t pageCount = 0;
    uint32_t chosenPages = 0;  // of those, the pages chosen
    uint32_t decodable = 0;    // kDecode steps
    uint32_t skipped = 0;      // kSkipped steps
    std::vector<PdfStep> steps;
};

// Whether the input is a PDF: "%PDF-" within its first 1024 bytes.
bool LooksLikePdf(InputFile& file);
// Whether the input named `name` is read as a PDF: by its content, except that
// a file whose name says TIFF (.tif, .tiff) but holds a PDF is refused
// (ToolError) rather than read as something its name denies, as libtiff's
// tools refuse it.
bool ReadAsPdf(const std::string& name, InputFile& file);

// Plans a PDF input of `decode` or `check` (`file` being it opened): the steps
// for the chosen pages, each a planned page of `input` in the same order, the
// outputs of its Group 4 images named. Throws ToolError when qpdf cannot
// open the file or when it holds no Group 4 image that the tool decodes.
void PlanPdfInput(const Options& options, InputPlan& input, std::shared_ptr<InputFile> file);
// -n: the output of step `index` exists; it is left alone.
void SkipPdfStep(PdfPlan& plan, size_t index);

// Does planned pages [first, first + count) of a PDF input: a unit of the
// run, in this process or a worker; the file is opened again. Throws
// ToolError when it cannot go on.
UnitResult RunPdfUnit(const Options& options, const InputPlan& input, size_t first, size_t count,
                      const host::Module* module, Reporter& reporter);

// `runs` and `info` for a PDF file, `file` being it opened.
Severity RunPdfCommand(const Options& options, const std::string& name, InputFile& file, const host::Module* module,
                       Reporter& reporter);

// The output of an image: NAME.png for the file's only image, NAME-P.png for
// the only Group 4 image of page P, NAME-P-N.png for image N of a page with
// several; -o OUT's name or --out-dir's NAME, page and image numbers padded
// to sort.
std::filesystem::path PdfOutputName(const Options& options, const std::string& file, const PdfImage& image,
                                    uint32_t pages, uint32_t imagesOnPage, bool onlyImage, bool severalOnPage);

}  // namespace kestra::tool
