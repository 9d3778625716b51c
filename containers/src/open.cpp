/*
 * Chooses the reader for an input by its content and passes the bytes on to it. OpenFile and
 * OpenBytes wrap their input as a ByteSource and end in Open, which tries raw, then PDF, then
 * TIFF, and throws for the rest.
 */
#include <cstring>
#include <filesystem>

#include "opening.h"

namespace kestra::containers {

namespace {

bool TiffHeader(const ByteSource& bytes) {
    uint8_t magic[4] = {};
    if (bytes.ReadAt(0, magic, 4) != 4) return false;
    // After the byte-order mark comes a 16-bit number in that order: 42 for classic TIFF, 43 for
    // BigTIFF.
    return (std::memcmp(magic, "II", 2) == 0 && (magic[2] == 42 || magic[2] == 43) && magic[3] == 0) ||
           (std::memcmp(magic, "MM", 2) == 0 && magic[2] == 0 && (magic[3] == 42 || magic[3] == 43));
}

bool NamedTiff(const std::string& name) {
    std::string extension = std::filesystem::path(name).extension().string();
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".tif" || extension == ".tiff";
}

}  // namespace

std::unique_ptr<Container> Open(std::shared_ptr<ByteSource> bytes, const OpenOptions& options) {
    // Comes before the test for an empty file, so empty raw input is left to OpenRaw.
    if (options.raw) return detail::OpenRaw(std::move(bytes), options);
    if (bytes->size() == 0) throw ContainerError("the file is empty");
    if (LooksLikePdf(*bytes)) {
        if (options.refuseMisnamed && NamedTiff(options.name))
            throw ContainerError("the file is a PDF document, though its name says TIFF: rename it to .pdf to decode "
                                 "its images");
        return detail::OpenPdfPart(std::move(bytes), options);
    }
    if (TiffHeader(*bytes)) return detail::OpenTiff(std::move(bytes), options);
    throw UnknownKind("not a TIFF or PDF file");
}

std::unique_ptr<Container> OpenFile(const std::string& path, const OpenOptions& options) {
    OpenOptions named = options;
    // The name has to be set before Open, whose check for a misnamed PDF reads it.
    if (named.name.empty()) named.name = path;
    return Open(FileBytes(path), named);
}

std::unique_ptr<Container> OpenBytes(std::span<const uint8_t> bytes, const OpenOptions& options) {
    return Open(MemoryBytes(bytes), options);
}

}  // namespace kestra::containers
