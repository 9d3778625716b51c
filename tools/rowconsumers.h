// What becomes of the rows of a page as they are decoded: packed rows for a
// picture, nothing (check), or the records as text (runs), whatever the
// kind of input.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kestra/pages.h"
#include "output.h"
#include "report.h"
#include "rowfill.h"

namespace kestra::tool {

using pages::NoRows;
using pages::RowConsumer;

class ImageRows : public RowConsumer {
public:
    ImageRows(ImageWriter& writer, uint32_t width, bool invert)
        : writer_(writer), width_(width), invert_(invert), row_(PackedRowBytes(width)),
          scratch_(FillRowScratchWords(width)) {}
    void Row(std::span<const int32_t> elements) override {
        FillRowFromDecodedElements(elements, width_, invert_, row_.data(), scratch_.data());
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
    std::vector<uint64_t> scratch_;
};

// One line per row: the changing elements and the closing width, as the
// decoder gives them (the module's line records without their guard word
// and terminator). A padded row is a white row: the width alone.
class RunsText : public RowConsumer {
public:
    RunsText(std::function<void(const std::string&)> sink, uint32_t width) : sink_(std::move(sink)), width_(width) {}
    void Row(std::span<const int32_t> elements) override {
        AppendRunsLine(text_, elements);
        Full();
    }
    void WhiteRow() override {
        const int32_t width = int32_t(width_);
        AppendRunsLine(text_, {&width, 1});
        Full();
    }
    void Flush() {
        if (!text_.empty()) sink_(text_);
        text_.clear();
    }

private:
    void Full() {
        if (text_.size() >= (1 << 16)) Flush();
    }
    std::function<void(const std::string&)> sink_;
    uint32_t width_;
    std::string text_;
};

}  // namespace kestra::tool
