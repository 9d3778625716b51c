// What every container needs, built into the PDF part too.
#include <algorithm>
#include <cstring>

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
        return std::string("the ") + noun + " is " + size + ", " + std::to_string(pels) + " pels; kestra makes at most " +
               std::to_string(options.maxPels) + " pels " + (std::strcmp(noun, "page") == 0 ? "a page" : "an image") +
               " (--max-pels, or max_pels in Python, raises it)";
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


}  // namespace kestra::containers
