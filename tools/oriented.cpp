#include "oriented.h"

#include <algorithm>
#include <vector>

#include "rowfill.h"

namespace kestra::tool {

namespace {

// Rows in the order that the Orientation tag says they are to be shown
// (TIFF's values 1 to 8). A mirror is made row by row as the rows arrive;
// the other orientations hold the whole page, packed, until its last row.
class OrientedWriter : public ImageWriter {
public:
    OrientedWriter(std::unique_ptr<ImageWriter> shown, uint32_t width, uint32_t height, uint16_t orientation)
        : shown_(std::move(shown)), width_(width), height_(height), orientation_(orientation),
          bytes_(PackedRowBytes(width)), row_(Transposed() ? PackedRowBytes(height) : bytes_) {
        if (orientation_ != kMirrored) page_.reserve(bytes_ * height);
    }

    void WriteRow(const uint8_t* packed) override {
        if (orientation_ != kMirrored) {
            page_.insert(page_.end(), packed, packed + bytes_);
            return;
        }
        std::fill(row_.begin(), row_.end(), 0);
        for (uint32_t x = 0; x < width_; ++x)
            if (Pel(packed, x)) Set(row_.data(), width_ - 1 - x);
        shown_->WriteRow(row_.data());
    }
    void Finish(const std::string& note) override {
        if (orientation_ != kMirrored) ShowHeldPage();
        shown_->Finish(note);
    }

private:
    static constexpr uint16_t kMirrored = 2;
    bool Transposed() const { return Transposes(orientation_); }
    static bool Pel(const uint8_t* packed, uint32_t x) { return packed[x >> 3] >> (7 - (x & 7)) & 1; }
    static void Set(uint8_t* packed, uint32_t x) { packed[x >> 3] |= uint8_t(0x80 >> (x & 7)); }

    // Shown pel (X, Y) is stored pel (row r, column c) by the tag's meaning:
    // where the stored first row and first column lie in the picture.
    void ShowHeldPage() {
        const uint32_t shownWidth = Transposed() ? height_ : width_;
        const uint32_t shownHeight = Transposed() ? width_ : height_;
        for (uint32_t y = 0; y < shownHeight; ++y) {
            std::fill(row_.begin(), row_.end(), 0);
            for (uint32_t x = 0; x < shownWidth; ++x) {
                uint32_t r = 0, c = 0;
                switch (orientation_) {
                    case 3: r = height_ - 1 - y, c = width_ - 1 - x; break;   // bottom right
                    case 4: r = height_ - 1 - y, c = x; break;                // bottom left
                    case 5: r = x, c = y; break;                              // left top
                    case 6: r = height_ - 1 - x, c = y; break;                // right top
                    case 7: r = height_ - 1 - x, c = width_ - 1 - y; break;   // right bottom
                    case 8: r = x, c = width_ - 1 - y; break;                 // left bottom
                    default: r = y, c = x; break;
                }
                if (Pel(&page_[size_t(r) * bytes_], c)) Set(row_.data(), x);
            }
            shown_->WriteRow(row_.data());
        }
    }

    std::unique_ptr<ImageWriter> shown_;
    uint32_t width_, height_;
    uint16_t orientation_;
    size_t bytes_;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> page_;
};

}  // namespace

const char* OrientationName(uint16_t orientation) {
    switch (orientation) {
        case 2: return "mirrored left to right";
        case 3: return "turned upside down";
        case 4: return "mirrored top to bottom";
        case 5: return "mirrored along its diagonal";
        case 6: return "turned a quarter anticlockwise";
        case 7: return "mirrored along its other diagonal";
        case 8: return "turned a quarter clockwise";
        default: return "of an unknown orientation";
    }
}


std::unique_ptr<ImageWriter> Oriented(std::unique_ptr<ImageWriter> shown, uint32_t width, uint32_t height,
                                      uint16_t orientation) {
    return std::make_unique<OrientedWriter>(std::move(shown), width, height, orientation);
}

}  // namespace kestra::tool
