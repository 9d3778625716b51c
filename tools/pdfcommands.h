// The tool's commands for a PDF file: each Group 4 image of its pages is
// decoded through the module as one image of its own, the way a TIFF page's
// strip is, and written as a PDF viewer shows it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "commands.h"
#include "pdfimages.h"

namespace kestra::tool {

// Does the command of `options` for the PDF file `file`; returns the worst
// severity met (what cannot be done at all is said and is kFailed).
Severity RunPdfFile(const Options& options, const std::string& file, const host::Module* module, Reporter& reporter);

// The output of an image: NAME.png for the file's only image, NAME-P.png for
// the only Group 4 image of page P, NAME-P-N.png for image N of a page with
// several; -o OUT's name or --out-dir's NAME, page and image numbers padded
// to sort.
std::filesystem::path PdfOutputName(const Options& options, const std::string& file, const PdfImage& image,
                                    uint32_t pages, uint32_t imagesOnPage, bool onlyImage, bool severalOnPage);

}  // namespace kestra::tool
