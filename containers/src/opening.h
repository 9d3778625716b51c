// The containers' makers, for Open (open.cpp).
#pragma once

#include <memory>

#include "kestra/containers.h"

namespace kestra::containers::detail {

std::unique_ptr<Container> OpenTiff(std::shared_ptr<ByteSource> bytes, const OpenOptions& options);
std::unique_ptr<Container> OpenRaw(std::shared_ptr<ByteSource> bytes, const OpenOptions& options);
std::unique_ptr<Container> OpenPdf(std::shared_ptr<ByteSource> bytes, const OpenOptions& options);

// Hands bytes [offset, offset + bytes) of `source` to `sink` in blocks.
PieceRead ReadRange(const ByteSource& source, uint64_t offset, uint64_t bytes, const ByteSink& sink);

}  // namespace kestra::containers::detail
