// Bare Group 4 data: one page, one image, laid out as the caller says.
#include "opening.h"

namespace kestra::containers::detail {

namespace {

// Builds a single CodedImage from the caller's layout in the constructor, since the data has no
// header to read. ReadPage hands out copies of that image and ReadPiece streams the whole source
// as its only piece. Nothing changes after construction, so pages and pieces can be asked for in
// any order and repeatedly.
class RawContainer : public Container {
public:
    RawContainer(std::shared_ptr<ByteSource> bytes, const OpenOptions& options) : bytes_(std::move(bytes)) {
        // Empty data is judged by the page decoder, as bytes handed over are.
        const RawLayout& layout = options.layout;
        image_.source = Kind::kRaw;
        image_.origin = "raw data";
        image_.width = layout.width;
        image_.rows = layout.rows;
        image_.rowsFrom = "--rows";
        // Any value other than 2 is taken as 1, and the description below reports this settled
        // value, not the caller's.
        image_.fillOrder = layout.fillOrder == 2 ? 2 : 1;
        image_.invert = layout.blackIs1;
        image_.polarity = layout.blackIs1 ? "black coded as 1" : "black coded as 0";
        image_.pieces = 1;
        image_.pieceRows = layout.rows;
        image_.codedBytes = bytes_->size();
        image_.coding = layout.coding;
        image_.k = layout.k;
        image_.endOfLine = layout.endOfLine;
        image_.encodedByteAlign = layout.encodedByteAlign;
        image_.endOfBlock = layout.endOfBlock;
        std::string coding = "Group 4";
        switch (layout.coding) {
            case CodedImage::Coding::kGroup3OneD: coding = "Group 3 one-dimensional"; break;
            case CodedImage::Coding::kGroup3TwoD:
                // K is named only when positive: 4 gives "Group 3 two-dimensional (K 4)", while 0
                // or less leaves the suffix out.
                coding = "Group 3 two-dimensional" + (layout.k > 0 ? " (K " + std::to_string(layout.k) + ")" : std::string());
                break;
            case CodedImage::Coding::kRle: coding = "CCITT RLE"; break;
            case CodedImage::Coding::kRleWords: coding = "CCITT RLE on words"; break;
            default: break;
        }
        if (layout.endOfLine) coding += ", end-of-line codes";
        if (layout.encodedByteAlign) coding += ", rows on bytes";
        // With width 1728, rows 0 and 5000 bytes of plain Group 4, this reads "raw Group 4 data,
        // 1728 pels wide, as many rows as the data holds (counted when decoded), fill order 1,
        // black coded as 0, 5000 bytes".
        image_.description = "raw " + coding + " data, " + std::to_string(layout.width) + " pels wide, " +
                             (layout.rows ? std::to_string(layout.rows) + " rows"
                                          : std::string("as many rows as the data holds (counted when decoded)")) +
                             ", fill order " + std::to_string(image_.fillOrder) + ", " + image_.polarity + ", " +
                             std::to_string(image_.codedBytes) + " bytes";
        // A refusal is stored in the image, not thrown, so the container still opens and page 1
        // still carries its description.
        if (layout.width == 0) image_.refusal = "the width is 0";
        // Zero rows means the height is unknown, so there is no page size to check yet. An earlier
        // refusal is kept, not overwritten.
        if (image_.refusal.empty() && layout.rows != 0) {
            bool damage = false;
            image_.refusal = OverBound("page", layout.width, layout.rows, image_.codedBytes, options, "--rows", damage);
            if (damage) image_.refusalSeverity = Severity::kDamaged;
        }
    }

    Kind kind() const override { return Kind::kRaw; }
    uint32_t pageCount() const override { return 1; }
    std::string description() const override { return {}; }
    const ByteSource& bytes() const override { return *bytes_; }
    std::vector<Issue> TakeIssues() override { return {}; }

    Page ReadPage(uint32_t number) override {
        Page page;
        page.number = number;
        if (number == 1)
            page.images.push_back(image_);
        else
            page.issues.push_back({Severity::kFailed, number, 0, 0, 0, "there is no page " + std::to_string(number)});
        return page;
    }

    PieceRead ReadPiece(const CodedImage&, uint32_t piece, const ByteSink& sink) override {
        // Pieces count from 0, though pages count from 1.
        if (piece != 0) {
            PieceRead none;
            none.failure = "raw data is one piece";
            return none;
        }
        return ReadRange(*bytes_, 0, bytes_->size(), sink);
    }

private:
    std::shared_ptr<ByteSource> bytes_;
    CodedImage image_;
};

}  // namespace

std::unique_ptr<Container> OpenRaw(std::shared_ptr<ByteSource> bytes, const OpenOptions& options) {
    return std::make_unique<RawContainer>(std::move(bytes), options);
}

}  // namespace kestra::containers::detail
