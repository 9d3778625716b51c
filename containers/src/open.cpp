#include <cstring>
#include <filesystem>

#include "opening.h"

namespace kestra::containers {

namespace detail {

PieceRead ReadRange(const ByteSource& source, uint64_t offset, uint64_t bytes, const ByteSink& sink) {
    PieceRead read;
    read.declared = bytes;
    const uint64_t size = source.size();
    const uint64_t available = offset < size ? std::min(bytes, size - offset) : 0;
    read.cut = available < bytes;
    std::vector<uint8_t> block(size_t(std::min<uint64_t>(available, 1 << 16)));
    while (read.delivered < available) {
        size_t n = size_t(std::min<uint64_t>(block.size(), available - read.delivered));
        size_t got = source.ReadAt(offset + read.delivered, block.data(), n);
        if (got == 0) {
            read.cut = true;
            read.failure = "the file got shorter while it was read";
            break;
        }
        sink(std::span<const uint8_t>(block.data(), got));
        read.delivered += got;
    }
    return read;
}

}  // namespace detail

std::string OverBound(const char* noun, uint32_t width, uint64_t rows, uint64_t codedBytes, const OpenOptions& options,
                      const std::string& rowsFrom, bool& damage) {
    damage = false;
    const std::string size = std::to_string(width) + " x " + std::to_string(rows);
    const uint64_t pels = uint64_t(width) * rows;
    if (pels > options.maxPels)
        return std::string("the ") + noun + " is " + size + ", " + std::to_string(pels) + " pels; the tool makes at most " +
               std::to_string(options.maxPels) + " pels " + (std::strcmp(noun, "page") == 0 ? "a page" : "an image") +
               " (--max-pels raises it)";
    // A row takes at least one bit (V0 at the end of a row like the one
    // above): more rows than that are a wrong count, not rows to pad white
    // for ever.
    if (rows > codedBytes * 8) {
        damage = true;
        return std::string("the ") + noun + " is " + size + ", but its " + std::to_string(codedBytes) +
               (codedBytes == 1 ? " byte" : " bytes") + " of data can code at most " + std::to_string(codedBytes * 8) +
               " rows: " + rowsFrom + " is wrong; not decoded";
    }
    return {};
}


namespace {

bool TiffHeader(const ByteSource& bytes) {
    uint8_t magic[4] = {};
    if (bytes.ReadAt(0, magic, 4) != 4) return false;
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
    if (options.raw) return detail::OpenRaw(std::move(bytes), options);
    if (bytes->size() == 0) throw ContainerError("the file is empty");
    if (LooksLikePdf(*bytes)) {
        if (options.refuseMisnamed && NamedTiff(options.name))
            throw ContainerError("the file is a PDF document, though its name says TIFF: rename it to .pdf to decode "
                                 "its images");
        return detail::OpenPdf(std::move(bytes), options);
    }
    if (TiffHeader(*bytes)) return detail::OpenTiff(std::move(bytes), options);
    throw UnknownKind("not a TIFF or PDF file");
}

std::unique_ptr<Container> OpenFile(const std::string& path, const OpenOptions& options) {
    OpenOptions named = options;
    if (named.name.empty()) named.name = path;
    return Open(FileBytes(path), named);
}

std::unique_ptr<Container> OpenBytes(std::span<const uint8_t> bytes, const OpenOptions& options) {
    return Open(MemoryBytes(bytes), options);
}

}  // namespace kestra::containers
