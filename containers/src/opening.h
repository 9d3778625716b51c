// The containers' makers, for Open (open.cpp).
#pragma once

#include <memory>

#include "kestra/containers.h"

namespace kestra::containers::detail {

std::unique_ptr<Container> OpenTiff(std::shared_ptr<ByteSource> bytes, const OpenOptions& options);
std::unique_ptr<Container> OpenRaw(std::shared_ptr<ByteSource> bytes, const OpenOptions& options);
std::unique_ptr<Container> OpenPdf(std::shared_ptr<ByteSource> bytes, const OpenOptions& options);
// OpenPdf, from the PDF part: loaded when the first PDF is met (qpdf and the
// libraries it needs cost every other run their loading), or linked in.
std::unique_ptr<Container> OpenPdfPart(std::shared_ptr<ByteSource> bytes, const OpenOptions& options);
using PdfOpener = std::unique_ptr<Container> (*)(std::shared_ptr<ByteSource>, const OpenOptions&);

// Hands bytes [offset, offset + bytes) of `source` to `sink` in blocks.
PieceRead ReadRange(const ByteSource& source, uint64_t offset, uint64_t bytes, const ByteSink& sink);

}  // namespace kestra::containers::detail
