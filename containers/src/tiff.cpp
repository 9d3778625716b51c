// TIFF files through libtiff. Its messages reach the container that caused
// them through the handle's own handlers (no process-wide state), so two
// containers may be open at once, in any thread.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "opening.h"

namespace kestra::containers {

// The directory chain as a first walk found it.
struct Memo {
    uint32_t pages = 0;
    std::string damage;                          // what ends the chain early, or empty
    std::map<uint32_t, std::string> unreadable;  // pages (from 0) whose directory fails, and why
    std::map<uint32_t, std::string> errors;      // pages (from 0) whose directory reads with an error from libtiff
    std::vector<uint64_t> offsets;               // of each page's directory
};

namespace detail {

namespace {

constexpr uint16_t kMinIsWhite = 0;
constexpr uint16_t kMinIsBlack = 1;
// Far beyond any scanned page (2^24 pels are 70 m at 600 dpi), and a limit
// on what a malformed directory can make a reader allocate per row.
// The widest row the Group 4 decoder takes (KG4_MAX_WIDTH): readers such as
// libtiff decode wider rows than 2^24 pels, so the bound is the decoder's own.
constexpr uint32_t kMaxWidth = 536870907;

std::string CompressionName(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return "uncompressed";
        case COMPRESSION_CCITTRLE: return "CCITT modified Huffman";
        case COMPRESSION_CCITTFAX3: return "Group 3";
        case COMPRESSION_CCITTFAX4: return "Group 4";
        case COMPRESSION_LZW: return "LZW";
        case COMPRESSION_OJPEG: return "old-style JPEG";
        case COMPRESSION_JPEG: return "JPEG";
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return "Deflate";
        case COMPRESSION_PACKBITS: return "PackBits";
        case COMPRESSION_CCITTRLEW: return "CCITT modified Huffman (word-aligned)";
        case COMPRESSION_JBIG: return "JBIG";
        case COMPRESSION_LZMA: return "LZMA";
        case COMPRESSION_ZSTD: return "ZSTD";
        case COMPRESSION_WEBP: return "WebP";
        default: return "compression " + std::to_string(compression);
    }
}

std::string PhotometricName(uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE: return "min-is-white";
        case PHOTOMETRIC_MINISBLACK: return "min-is-black";
        case PHOTOMETRIC_RGB: return "RGB";
        case PHOTOMETRIC_PALETTE: return "palette";
        case PHOTOMETRIC_MASK: return "transparency mask";
        case PHOTOMETRIC_SEPARATED: return "separated";
        case PHOTOMETRIC_YCBCR: return "YCbCr";
        default: return "photometric " + std::to_string(photometric);
    }
}

std::string Plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What libtiff said during the current call: its first error, and the
// warnings that tell why a directory is refused (a strip table of the wrong
// size is only a warning to libtiff).
struct Messages {
    std::string error;
    std::string refusal;
    void Clear() {
        error.clear();
        refusal.clear();
    }
    // libtiff's reason for the last failure, then forgotten.
    std::string Reason() {
        std::string text = !error.empty() ? error : refusal;
        Clear();
        return text.empty() ? "libtiff gives no reason" : "libtiff: " + text;
    }
};

std::string Format(const char* module, const char* format, va_list arguments) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    return module != nullptr && *module ? std::string(module) + ": " + text : text;
}

int OnError(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
    auto* messages = static_cast<Messages*>(user);
    if (messages->error.empty()) messages->error = Format(module, format, arguments);  // the first says most
    return 1;
}

int OnWarning(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
    auto* messages = static_cast<Messages*>(user);
    std::string text = Format(module, format, arguments);
    // Unknown tags and the like are not worth a word; a strip table that
    // does not fit the page fails the page.
    bool refusal = text.find("Incorrect count for \"StripOffsets\"") != std::string::npos ||
                   text.find("Incorrect count for \"StripByteCounts\"") != std::string::npos ||
                   text.find("IFD looping") != std::string::npos;
    if (refusal && messages->refusal.empty()) messages->refusal = text;
    return 1;
}

// Where libtiff reads: the source and a position of its own.
struct Cursor {
    const ByteSource* bytes;
    Messages* messages;
    uint64_t position = 0;
};

tmsize_t ReadProc(thandle_t handle, void* data, tmsize_t size) {
    auto* cursor = static_cast<Cursor*>(static_cast<void*>(handle));
    if (size < 0) return -1;
    try {
        size_t got = cursor->bytes->ReadAt(cursor->position, static_cast<uint8_t*>(data), size_t(size));
        cursor->position += got;
        return tmsize_t(got);
    } catch (const ContainerError& e) {
        if (cursor->messages->error.empty()) cursor->messages->error = e.what();
        return -1;
    }
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }
toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* cursor = static_cast<Cursor*>(static_cast<void*>(handle));
    uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cursor->position : cursor->bytes->size();
    cursor->position = base + offset;  // libtiff checks what it reads there
    return cursor->position;
}
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<Cursor*>(static_cast<void*>(handle))->bytes->size(); }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// A page's tags as read.
struct Tags {
    uint32_t width = 0;
    uint32_t length = 0;
    uint16_t compression = 1;
    uint16_t photometric = 0;
    bool photometricTagged = false;
    uint16_t fillOrder = 1;
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    bool tiled = false;
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    uint32_t rowsPerStrip = UINT32_MAX;  // as tagged, or the default 2^32 - 1
    bool rowsPerStripTagged = false;
    uint32_t pieces = 0;
    uint64_t codedBytes = 0;
    uint16_t orientation = 1;
    float xResolution = 0;
    float yResolution = 0;
    uint16_t resolutionUnit = 2;  // 2 inch, 3 cm, 1 none (an aspect ratio only)
    uint32_t t4Options = 0;       // Compression 3: bit 0 two-dimensional, bit 1 uncompressed mode, bit 2 fill bits
    // The fax tags, where the page has them (-1: not).
    int64_t badFaxLines = -1;
    int cleanFaxData = -1;
    int64_t consecutiveBadFaxLines = -1;
};

bool IsFax(uint16_t compression) {
    return compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTFAX3 ||
           compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW;
}

// T4Options as `info` says them: "T4Options 5 (two-dimensional, fill bits)".
std::string T4OptionsSaid(uint32_t options) {
    std::string bits;
    auto add = [&](const char* what) { bits += (bits.empty() ? "" : ", ") + std::string(what); };
    add(options & 1 ? "two-dimensional" : "one-dimensional");
    if (options & 2) add("uncompressed mode");
    if (options & 4) add("fill bits");
    if (options & ~7u) add("other bits set");
    return "T4Options " + std::to_string(options) + " (" + bits + ")";
}

// What keeps a page from being decoded, or an empty string.
std::string Unsupported(const Tags& tags) {
    if (!IsFax(tags.compression))
        return "the page is not Group 4 or Group 3: its compression is " + CompressionName(tags.compression);
    // T.4's uncompressed mode: no decoder here reads it.
    if (tags.compression == COMPRESSION_CCITTFAX3 && (tags.t4Options & 2) != 0)
        return "the page is Group 3 with uncompressed mode (T4Options bit 1), which kestra does not decode";
    if (tags.bitsPerSample != 1 || tags.samplesPerPixel != 1)
        return "the page has " + Plural(tags.bitsPerSample, "bit", "bits") + " per sample and " +
               Plural(tags.samplesPerPixel, "sample", "samples") + " per pel; a fax page has 1 and 1";
    if (tags.photometric != kMinIsWhite && tags.photometric != kMinIsBlack)
        return "the page's photometric is " + PhotometricName(tags.photometric) +
               "; a fax page is min-is-white or min-is-black";
    if (tags.width == 0 || tags.length == 0)
        return "the page is empty (" + std::to_string(tags.width) + " x " + std::to_string(tags.length) + ")";
    if (tags.width > kMaxWidth)
        return "the page is " + std::to_string(tags.width) + " pels wide; kestra decodes up to " +
               std::to_string(kMaxWidth);
    if (tags.tiled && (tags.tileWidth == 0 || tags.tileLength == 0 || tags.tileWidth > kMaxWidth))
        return "the page's tiles are " + std::to_string(tags.tileWidth) + " x " + std::to_string(tags.tileLength);
    return {};
}

std::string Describe(const Tags& tags) {
    std::string layout;
    if (tags.tiled)
        layout = Plural(tags.pieces, "tile", "tiles") + " of " + std::to_string(tags.tileWidth) + " x " +
                 std::to_string(tags.tileLength);
    else
        layout = Plural(tags.pieces, "strip", "strips") + ", " +
                 (tags.rowsPerStripTagged ? std::to_string(tags.rowsPerStrip) : std::string("all")) + " rows per strip";
    std::string fax;
    if (tags.compression == COMPRESSION_CCITTFAX3) fax += ", " + T4OptionsSaid(tags.t4Options);
    if (tags.badFaxLines >= 0) fax += ", BadFaxLines " + std::to_string(tags.badFaxLines);
    if (tags.cleanFaxData >= 0)
        fax += ", CleanFaxData " + std::to_string(tags.cleanFaxData) +
               (tags.cleanFaxData == 0 ? " (clean)" : tags.cleanFaxData == 1 ? " (regenerated)" : " (unclean)");
    if (tags.consecutiveBadFaxLines >= 0) fax += ", ConsecutiveBadFaxLines " + std::to_string(tags.consecutiveBadFaxLines);
    return std::to_string(tags.width) + " x " + std::to_string(tags.length) + ", " + CompressionName(tags.compression) +
           fax + ", " + layout + ", fill order " + std::to_string(tags.fillOrder) + ", " +
           (tags.photometricTagged ? PhotometricName(tags.photometric) : std::string("no photometric")) + ", " +
           std::to_string(tags.codedBytes) + " bytes compressed";
}

double PerInch(float value, uint16_t unit) {
    double perInch = unit == RESUNIT_INCH ? 1 : unit == RESUNIT_CENTIMETER ? 2.54 : 0;
    double dpi = double(value) * perInch;
    return dpi > 0 && dpi < 1e9 ? dpi : 0;
}

// What is wrong with a classic TIFF header that libtiff refuses without a
// word: where its first directory should be. Empty when nothing is seen.
std::string HeaderFault(const ByteSource& bytes) {
    uint8_t header[8] = {};
    if (bytes.ReadAt(0, header, sizeof header) < sizeof header) return "the file ends inside its 8-byte header";
    const bool little = header[0] == 'I' && header[1] == 'I';
    if (!little && !(header[0] == 'M' && header[1] == 'M')) return {};
    const unsigned magic = little ? header[2] | header[3] << 8 : header[3] | header[2] << 8;
    if (magic != 42) return {};  // BigTIFF and others: libtiff's to judge
    uint32_t first = 0;
    for (int i = 0; i < 4; ++i) first |= uint32_t(header[little ? 4 + i : 7 - i]) << (8 * i);
    if (first == 0) return "its first directory's offset is 0: the file holds no page";
    if (first >= bytes.size())
        return "its first directory's offset, " + std::to_string(first) + ", is past the end of the file (" +
               std::to_string(bytes.size()) + " bytes)";
    return {};
}

// The pages are the directories of the chain as libtiff reads them, in
// order, with TIFFReadDirectory: a directory that is read but whose strip
// table is not (cut, or not one entry per strip) is a page that fails; one
// that cannot be read at all (its offset past the end, cut short, a loop
// back) ends the chain, and the pages after it are lost.
class TiffContainer : public Container {
public:
    TiffContainer(std::shared_ptr<ByteSource> bytes, const OpenOptions& options)
        : bytes_(std::move(bytes)), options_(options), cursor_{bytes_.get(), &messages_} {
        TIFFOpenOptions* open = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(open, &OnError, &messages_);
        TIFFOpenOptionsSetWarningHandlerExtR(open, &OnWarning, &messages_);
        // "m": read, not map. libtiff loads each page's whole strip table as
        // it reads the directory, and so checks it as it always does.
        tif_ = TIFFClientOpenExt(options.name.c_str(), "rm", static_cast<thandle_t>(static_cast<void*>(&cursor_)),
                                 &ReadProc, &WriteProc, &SeekProc, &CloseProc, &SizeProc, &MapProc, &UnmapProc, open);
        TIFFOpenOptionsFree(open);
        if (tif_ == nullptr) {
            std::string why = messages_.error.empty() ? HeaderFault(*bytes_) : "libtiff: " + messages_.error;
            throw ContainerError("cannot read the TIFF header or its first directory" +
                                 (why.empty() ? std::string() : " (" + why + ")"));
        }
        if (options.memo) {
            memo_ = options.memo;
        } else {
            memo_ = Walk();
        }
        current_ = options.memo ? 0 : UINT32_MAX;
        messages_.Clear();
        if (memo_->pages == 0) throw ContainerError("the file has no pages");
    }
    ~TiffContainer() override { TIFFClose(tif_); }
    TiffContainer(const TiffContainer&) = delete;
    TiffContainer& operator=(const TiffContainer&) = delete;

    Kind kind() const override { return Kind::kTiff; }
    uint32_t pageCount() const override { return memo_->pages; }
    std::string description() const override { return {}; }
    std::shared_ptr<const Memo> memo() const override { return memo_; }
    const ByteSource& bytes() const override { return *bytes_; }

    std::vector<Issue> TakeIssues() override {
        if (memo_->damage.empty() || chainSaid_) return {};
        chainSaid_ = true;
        return {{Severity::kDamaged, 0, 0, 0, 0, memo_->damage}};
    }

    Page ReadPage(uint32_t number) override {
        Page page;
        page.number = number;
        if (number < 1 || number > memo_->pages) {
            page.issues.push_back({Severity::kFailed, number, 0, 0, 0, "there is no page " + std::to_string(number)});
            return page;
        }
        const uint32_t index = number - 1;
        bool read = Reach(index);
        // Damage, not a refusal: other pages decode.
        if (auto failed = memo_->unreadable.find(index); failed != memo_->unreadable.end()) {
            messages_.Clear();
            page.issues.push_back({Severity::kDamaged, number, 0, 0, 0,
                                   "the page's directory cannot be read: " + failed->second, "unreadable"});
            return page;
        }
        if (!read) {
            // A directory that the first walk read: the chain is not what it was.
            current_ = UINT32_MAX;
            page.issues.push_back({Severity::kDamaged, number, 0, 0, 0,
                                   "the page's directory cannot be read: " + messages_.Reason(), "unreadable"});
            return page;
        }
        page.images.push_back(Image(number, ReadTags()));
        messages_.Clear();
        // libtiff read the directory with an error on the way (a tag it
        // cannot read): the directory is damaged, the page decodes from the
        // tags that read.
        if (auto error = memo_->errors.find(index); error != memo_->errors.end())
            page.issues.push_back({Severity::kDamaged, number, 0, 0, 0,
                                   "a tag of the page's directory cannot be read (libtiff: " + error->second +
                                       "); the page is decoded from its other tags",
                                   "directory-error"});
        return page;
    }

    PieceRead ReadPiece(const CodedImage& image, uint32_t piece, const ByteSink& sink) override {
        if (image.page - 1 != current_ || piece >= image.pieces) {
            PieceRead none;
            none.failure = "the piece is not of the page read last";
            return none;
        }
        uint64_t offset = TIFFGetStrileOffset(tif_, piece);
        uint64_t bytes = TIFFGetStrileByteCount(tif_, piece);
        messages_.Clear();
        return ReadRange(*bytes_, offset, bytes, sink);
    }

private:
    std::shared_ptr<const Memo> Walk() {
        auto memo = std::make_shared<Memo>();
        // The first directory is read; a strip table of the wrong size is
        // only a warning to libtiff, and fails the page here.
        memo->pages = 1;
        memo->offsets.push_back(TIFFCurrentDirOffset(tif_));
        if (!messages_.refusal.empty())
            memo->unreadable[0] = messages_.Reason();
        else if (!messages_.error.empty())
            memo->errors[0] = messages_.error;
        messages_.Clear();
        // The rest of the chain, in order: each read either fails before the
        // directory (nothing more can be read) or makes it current, its
        // contents read or not.
        while (!TIFFLastDirectory(tif_)) {
            tdir_t before = TIFFCurrentDirectory(tif_);
            bool read = TIFFReadDirectory(tif_) != 0;
            if (read && messages_.refusal.empty()) {
                if (!messages_.error.empty()) memo->errors[memo->pages] = messages_.error;
                ++memo->pages;
                memo->offsets.push_back(TIFFCurrentDirOffset(tif_));
                messages_.Clear();
                continue;
            }
            if (TIFFCurrentDirectory(tif_) != before) {
                memo->unreadable[memo->pages++] = messages_.Reason();
                memo->offsets.push_back(TIFFCurrentDirOffset(tif_));
                continue;
            }
            memo->damage = "directory " + std::to_string(memo->pages + 1) + " cannot be read: " + messages_.Reason() +
                           "; the pages from there on are lost";
            break;
        }
        return memo;
    }

    // Makes directory `index` libtiff's current one; false when it fails.
    // Pages read in order cost one directory each.
    bool Reach(uint32_t index) {
        messages_.Clear();
        bool read;
        if (current_ == index)
            read = true;
        else if (current_ != UINT32_MAX && index == current_ + 1)
            read = TIFFReadDirectory(tif_) != 0;
        else if (index < memo_->offsets.size() && index > 0)
            read = TIFFSetSubDirectory(tif_, memo_->offsets[index]) != 0;  // straight to it
        else
            read = TIFFSetDirectory(tif_, tdir_t(index)) != 0;  // from the start of the chain
        current_ = index;
        return read;
    }

    Tags ReadTags() {
        Tags tags;
        TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &tags.width);
        TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &tags.length);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &tags.compression);
        tags.photometricTagged = TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &tags.photometric) == 1;
        if (!tags.photometricTagged) tags.photometric = PHOTOMETRIC_MINISWHITE;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_FILLORDER, &tags.fillOrder);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &tags.bitsPerSample);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &tags.samplesPerPixel);
        tags.tiled = TIFFIsTiled(tif_) != 0;
        if (tags.tiled) {
            TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tags.tileWidth);
            TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tags.tileLength);
            tags.pieces = TIFFNumberOfTiles(tif_);
        } else {
            tags.rowsPerStripTagged = TIFFGetField(tif_, TIFFTAG_ROWSPERSTRIP, &tags.rowsPerStrip) == 1;
            if (!tags.rowsPerStripTagged) tags.rowsPerStrip = UINT32_MAX;
            tags.pieces = TIFFNumberOfStrips(tif_);
        }
        for (uint32_t s = 0; s < tags.pieces; ++s) tags.codedBytes += TIFFGetStrileByteCount(tif_, s);
        if (TIFFGetField(tif_, TIFFTAG_ORIENTATION, &tags.orientation) != 1) tags.orientation = ORIENTATION_TOPLEFT;
        if (TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &tags.xResolution) != 1) tags.xResolution = 0;
        if (TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &tags.yResolution) != 1) tags.yResolution = 0;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &tags.resolutionUnit);
        // The fax codec's tags, known to libtiff for fax compressions alone.
        if (tags.compression == COMPRESSION_CCITTFAX3) TIFFGetField(tif_, TIFFTAG_GROUP3OPTIONS, &tags.t4Options);
        if (IsFax(tags.compression)) {
            uint32_t lines = 0;
            uint16_t clean = 0;
            if (TIFFGetField(tif_, TIFFTAG_BADFAXLINES, &lines) == 1) tags.badFaxLines = lines;
            if (TIFFGetField(tif_, TIFFTAG_CLEANFAXDATA, &clean) == 1) tags.cleanFaxData = clean;
            if (TIFFGetField(tif_, TIFFTAG_CONSECUTIVEBADFAXLINES, &lines) == 1) tags.consecutiveBadFaxLines = lines;
        }
        return tags;
    }

    CodedImage Image(uint32_t number, const Tags& tags) const {
        CodedImage image;
        image.source = Kind::kTiff;
        image.page = number;
        image.origin = "directory " + std::to_string(number);
        image.width = tags.width;
        image.rows = tags.length;
        image.rowsFrom = "ImageLength";
        image.fillOrder = tags.fillOrder == 2 ? 2 : 1;
        image.invert = tags.photometric == kMinIsBlack;
        image.polarity = tags.photometricTagged ? PhotometricName(tags.photometric) : "min-is-white (not tagged)";
        image.xdpi = PerInch(tags.xResolution, tags.resolutionUnit);
        image.ydpi = PerInch(tags.yResolution, tags.resolutionUnit);
        image.orientation = tags.orientation >= 1 && tags.orientation <= 8 ? tags.orientation : 1;
        image.pieces = tags.pieces;
        image.tileWidth = tags.tiled ? tags.tileWidth : 0;
        image.pieceRows = tags.tiled ? tags.tileLength
                                     : tags.rowsPerStrip == 0 ? tags.length : std::min(tags.rowsPerStrip, tags.length);
        image.codedBytes = tags.codedBytes;
        switch (tags.compression) {
            case COMPRESSION_CCITTFAX3:
                image.coding = tags.t4Options & 1 ? CodedImage::Coding::kGroup3TwoD : CodedImage::Coding::kGroup3OneD;
                image.endOfLine = true;  // TIFF's Group 3 rows each follow an end-of-line code
                break;
            case COMPRESSION_CCITTRLE: image.coding = CodedImage::Coding::kRle; break;
            case COMPRESSION_CCITTRLEW: image.coding = CodedImage::Coding::kRleWords; break;
            default: break;
        }
        image.description = Describe(tags);
        // What the widely used readers read past; said, but nothing is lost.
        // A min-is-black page and RowsPerStrip above the page's rows (what
        // libtiff writes for small pages) are normal and not worth a word.
        if (!tags.photometricTagged)
            image.notices.push_back({Severity::kNotice, number, 0, 0, 0, "the page has no Photometric tag; read as min-is-white"});
        if (tags.fillOrder != 1 && tags.fillOrder != 2)
            image.notices.push_back(
                {Severity::kNotice, number, 0, 0, 0, "FillOrder is " + std::to_string(tags.fillOrder) + "; read as 1"});
        image.refusal = Unsupported(tags);
        image.refusedKind = !image.refusal.empty();
        if (image.refusal.empty()) {
            bool damage = false;
            image.refusal = OverBound("page", tags.width, tags.length, tags.codedBytes, options_,
                                      "its ImageLength or its strip table", damage);
            if (damage) image.refusalSeverity = Severity::kDamaged;
        }
        return image;
    }

    std::shared_ptr<ByteSource> bytes_;
    OpenOptions options_;
    Messages messages_;
    Cursor cursor_;
    TIFF* tif_ = nullptr;
    std::shared_ptr<const Memo> memo_;
    uint32_t current_ = UINT32_MAX;  // libtiff's current directory (from 0); UINT32_MAX: not known
    bool chainSaid_ = false;
};

}  // namespace

std::unique_ptr<Container> OpenTiff(std::shared_ptr<ByteSource> bytes, const OpenOptions& options) {
    return std::make_unique<TiffContainer>(std::move(bytes), options);
}

}  // namespace detail

}  // namespace kestra::containers
