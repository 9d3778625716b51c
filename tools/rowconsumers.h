// What becomes of the rows of a page as they are decoded: packed rows for a
// picture, nothing (check), or the records as text (runs), whatever the
// kind of input.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "output.h"
#include "pagedecoder.h"
#include "rowfill.h"
#include "runner.h"

namespace kestra::tool {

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

// One line per row: the record's words between the guard word and the
// terminator (the changing elements and the closing width), as the module
// sent them. A padded row is a white row: the width alone.
class RunsText : public RowConsumer {
public:
    RunsText(std::function<void(const std::string&)> sink, uint32_t width) : sink_(std::move(sink)), width_(width) {}
    void Record(std::span<const int32_t> record) override {
        bool first = true;
        for (int32_t element : host::RecordElements(record)) {
            char number[16];
            auto [stop, error] = std::to_chars(number, number + sizeof number, element);
            if (!first) text_ += ' ';
            text_.append(number, stop);
            first = false;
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

}  // namespace kestra::tool
