// The tool's commands for a PDF file: each Group 4 image of its pages is
// decoded through the module as one image of its own, the way a TIFF page's
// strip is, and written as a PDF viewer shows it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t bytes = 0;
};

struct PdfPlan {
    uint32_t pageCount = 0;
    uint32_t decodable = 0;  // kDecode steps
    uint32_t skipped = 0;    // kSkipped steps
    std::vector<PdfStep> steps;
};

// The steps of `decode` or `check` for the pages `chosen` (from 1), outputs
// named. Throws ToolError when qpdf cannot open the file or when it holds no
// Group 4 image that the tool decodes.
PdfPlan PlanPdf(const Options& options, const std::string& file, const std::function<bool(uint32_t)>& chosen);

struct PdfStepsResult {
    Severity worst = Severity::kOk;
    uint32_t images = 0;   // images decoded or checked
    uint32_t damaged = 0;  // of those, with rows lost
    uint32_t skipped = 0;  // images not decoded
};

// Does steps [first, first + count) of `plan`, in this process or a worker;
// the file is opened again. Throws ToolError when it cannot go on.
PdfStepsResult RunPdfSteps(const Options& options, const std::string& file, const PdfPlan& plan, size_t first,
                           size_t count, const host::Module* module, Reporter& reporter);

// Does the command of `options` for the PDF file `file` in this process;
// returns the worst severity met (what cannot be done at all is said and is
// kFailed).
Severity RunPdfFile(const Options& options, const std::string& file, const host::Module* module, Reporter& reporter);

// The output of an image: NAME.png for the file's only image, NAME-P.png for
// the only Group 4 image of page P, NAME-P-N.png for image N of a page with
// several; -o OUT's name or --out-dir's NAME, page and image numbers padded
// to sort.
std::filesystem::path PdfOutputName(const Options& options, const std::string& file, const PdfImage& image,
                                    uint32_t pages, uint32_t imagesOnPage, bool onlyImage, bool severalOnPage);

}  // namespace kestra::tool
