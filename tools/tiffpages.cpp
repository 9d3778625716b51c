/*
 * Walks the chain of directories in a TIFF file through libtiff and reads out one page's tags at a
 * time. The constructor goes through the chain once, or takes over a walk already made, and keeps
 * each directory's offset and the reason why one cannot be read. ReadPage then moves libtiff to a
 * directory and copies its tags. StripOffset and StripBytes answer for whichever directory libtiff
 * has current, so ReadPage for that page comes first. libtiff's messages arrive through handlers
 * in two strings that all open files share, so they are cleared around the calls they should
 * explain.
 */
#include "tiffpages.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pagedecoder.h"
#include "toolerror.h"

namespace kestra::tool {

namespace {

// What libtiff said during the current call: its first error, and the
// warnings that tell why a directory is refused (a loop back in the chain is
// only a warning to libtiff; a strip table of the wrong size too).
std::string lastTiffError;
// When this is set, the constructor counts a directory as unreadable even if TIFFReadDirectory
// returned success.
std::string lastTiffRefusal;

// The text is cut at 1023 characters; a null or empty module leaves out the prefix.
std::string TiffText(const char* module, const char* format, va_list arguments) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    return module != nullptr && *module ? std::string(module) + ": " + text : text;
}

void OnTiffError(const char* module, const char* format, va_list arguments) {
    std::string text = TiffText(module, format, arguments);
    if (lastTiffError.empty()) lastTiffError = text;  // the first says most
}

// Warnings are told apart by libtiff's own wording. If the library words them differently, these
// directories pass as readable.
void OnTiffWarning(const char* module, const char* format, va_list arguments) {
    std::string text = TiffText(module, format, arguments);
    bool refusal = text.find("IFD looping") != std::string::npos ||
                   text.find("Incorrect count for \"StripOffsets\"") != std::string::npos ||
                   text.find("Incorrect count for \"StripByteCounts\"") != std::string::npos;
    if (refusal && lastTiffRefusal.empty()) lastTiffRefusal = text;
}

void ClearTiffMessages() {
    lastTiffError.clear();
    lastTiffRefusal.clear();
}

// libtiff's reason for the last failure, then forgotten.
std::string TiffReason() {
    // An error outranks a refusal, since a warning may only lead up to it.
    std::string text = !lastTiffError.empty() ? lastTiffError : lastTiffRefusal;
    ClearTiffMessages();
    return text.empty() ? "libtiff gives no reason" : "libtiff: " + text;
}

std::string TiffErrorSuffix() {
    std::string text = lastTiffError.empty() ? "" : " (libtiff: " + lastTiffError + ")";
    ClearTiffMessages();
    return text;
}

}  // namespace

// The handlers are global to the process. Until they are set, libtiff's messages do not reach the
// two strings, and a directory refused only by a warning would count as good.
void InstallTiffHandlers() {
    TIFFSetErrorHandler(OnTiffError);
    TIFFSetWarningHandler(OnTiffWarning);
}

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
        // A code without a name keeps its number: 60000 gives "compression 60000".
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

namespace {

// libtiff reads through these; pread, never the descriptor's offset.
tmsize_t ReadProc(thandle_t handle, void* data, tmsize_t size) {
    auto* source = static_cast<TiffSource*>(static_cast<void*>(handle));
    // A negative size would turn into a huge size_t below.
    if (size < 0) return -1;
    // An exception must not unwind through libtiff's C code. It becomes a libtiff error instead,
    // which OnTiffError records and TiffReason or TiffErrorSuffix can put into a new ToolError.
    try {
        size_t got = source->input->ReadSome(source->position, static_cast<uint8_t*>(data), size_t(size));
        source->position += got;
        return tmsize_t(got);
    } catch (const ToolError& e) {
        TIFFErrorExt(handle, "read", "%s", e.what());
        return -1;
    }
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<TiffSource*>(static_cast<void*>(handle));
    // An offset back from the base arrives as a large unsigned number, and the sum wraps to the
    // right place: position 100 with an offset of -8 gives 92.
    uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source->position : source->input->size();
    source->position = base + offset;  // libtiff checks what it reads there
    return source->position;
}

// The InputFile belongs to the caller and stays open after TIFFClose.
int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) { return static_cast<TiffSource*>(static_cast<void*>(handle))->input->size(); }

// Zero says that nothing was mapped, so libtiff falls back on ReadProc.
int MapProc(thandle_t, void**, toff_t*) { return 0; }

void UnmapProc(thandle_t, void*, toff_t) {}

}  // namespace

// libtiff keeps the address of source_ as its handle, so this object must stay where it is, and
// the input must outlive it.
TiffFile::TiffFile(const std::string& path, InputFile& input, const TiffChain* known) : path_(path), source_{&input} {
    uint8_t magic[4] = {};
    size_t got = input.ReadSome(0, magic, 4);
    if (got == 0) throw ToolError("the file is empty");
    // Classic TIFF has version 42 and BigTIFF 43, stored in the byte order that the first two
    // letters give: 49 49 2A 00 or 4D 4D 00 2A.
    bool tiffMagic = got == 4 && ((std::memcmp(magic, "II", 2) == 0 && (magic[2] == 42 || magic[2] == 43) && magic[3] == 0) ||
                                  (std::memcmp(magic, "MM", 2) == 0 && magic[2] == 0 && (magic[3] == 42 || magic[3] == 43)));
    if (!tiffMagic) throw ToolError("not a TIFF file");
    ClearTiffMessages();
    // "m": read, not map. libtiff loads each page's whole strip table as it
    // reads the directory, and so checks it as it always does.
    tif_ = TIFFClientOpen(path.c_str(), "rm", static_cast<thandle_t>(static_cast<void*>(&source_)), &ReadProc, &WriteProc,
                          &SeekProc, &CloseProc, &SizeProc, &MapProc, &UnmapProc);
    if (tif_ == nullptr) throw ToolError("cannot read the TIFF header or its first directory" + TiffErrorSuffix());
    // The known chain must come from this same file, as its offsets are used to jump. Opening has
    // already read the first directory, hence current_ is 0 and page 1 can be read as the next
    // one.
    if (known != nullptr) {
        pages_ = known->pages;
        chainDamage_ = known->damage;
        unreadable_ = known->unreadable;
        offsets_ = known->offsets;
        ClearTiffMessages();
        current_ = 0;
        return;
    }
    // The first directory is read; a strip table of the wrong size is only a
    // warning to libtiff, and fails the page here.
    pages_ = 1;
    // Entry i is the offset of page i, so each page counted adds one offset, unreadable pages
    // included.
    offsets_.push_back(TIFFCurrentDirOffset(tif_));
    if (!lastTiffRefusal.empty()) unreadable_[0] = TiffReason();
    ClearTiffMessages();
    // The rest of the chain, in order, as TIFFReadDirectory reads it: each
    // read either fails before the directory (nothing more can be read)
    // or makes it current, its contents read or not.
    while (!TIFFLastDirectory(tif_)) {
        tdir_t before = TIFFCurrentDirectory(tif_);
        bool read = TIFFReadDirectory(tif_) != 0;
        if (read && lastTiffRefusal.empty()) {
            ++pages_;
            offsets_.push_back(TIFFCurrentDirOffset(tif_));
            ClearTiffMessages();
            continue;
        }
        // libtiff moved on, so the chain can be followed past this directory. It keeps its place
        // in the count: if the second of three is bad, pages_ ends at 3 and unreadable_ has key 1.
        if (TIFFCurrentDirectory(tif_) != before) {
            unreadable_[pages_++] = TiffReason();
            offsets_.push_back(TIFFCurrentDirOffset(tif_));
            continue;
        }
        // Not thrown, so that the pages before the break can still be read. With two pages
        // counted, the message names directory 3.
        chainDamage_ = "directory " + std::to_string(pages_ + 1) + " cannot be read: " + TiffReason() +
                       "; the pages from there on are lost";
        break;
    }
    ClearTiffMessages();
    current_ = UINT32_MAX;  // where libtiff is now is of no use: start again
}

TiffFile::~TiffFile() {
    if (tif_ != nullptr) TIFFClose(tif_);
}

// Reading the next directory in sequence is the cheapest way. UINT32_MAX means that the position
// is unknown; without the test for it, current_ + 1 would wrap to 0 and page 0 would be taken for
// the next directory.
bool TiffFile::Reach(uint32_t index) {
    ClearTiffMessages();
    bool read;
    if (current_ != UINT32_MAX && index == current_ + 1)
        read = TIFFReadDirectory(tif_) != 0;
    else if (index < offsets_.size() && index > 0)
        read = TIFFSetSubDirectory(tif_, offsets_[index]) != 0;  // straight to it
    else
        read = TIFFSetDirectory(tif_, tdir_t(index)) != 0;  // from the start of the chain
    current_ = index;
    return read;
}

PageInfo TiffFile::ReadPage(uint32_t index) {
    if (index >= pages_) throw ToolError("there is no page " + std::to_string(index + 1));
    bool read = Reach(index);
    // Checked before the result of Reach, because a directory with a bad strip table can be read
    // with success and must still be refused. The reason is the one found by the walk.
    if (auto failed = unreadable_.find(index); failed != unreadable_.end()) {
        ClearTiffMessages();
        throw ToolError("the page's directory cannot be read: " + failed->second);
    }
    if (!read) {
        // A directory that the first walk read: the chain is not what it was.
        current_ = UINT32_MAX;
        throw ToolError("the page's directory cannot be read: " + TiffReason());
    }
    PageInfo page;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &page.length);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &page.compression);
    // The tagged flags let callers tell a value in the file from a default filled in here.
    page.photometricTagged = TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &page.photometric) == 1;
    if (!page.photometricTagged) page.photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_FILLORDER, &page.fillOrder);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &page.bitsPerSample);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &page.samplesPerPixel);
    page.tiled = TIFFIsTiled(tif_) != 0;
    if (page.tiled) {
        TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &page.tileWidth);
        TIFFGetField(tif_, TIFFTAG_TILELENGTH, &page.tileLength);
        // For a tiled page, strips counts tiles.
        page.strips = TIFFNumberOfTiles(tif_);
    } else {
        page.rowsPerStripTagged = TIFFGetField(tif_, TIFFTAG_ROWSPERSTRIP, &page.rowsPerStrip) == 1;
        // Without the tag, the whole image is one strip.
        if (!page.rowsPerStripTagged) page.rowsPerStrip = UINT32_MAX;
        page.strips = TIFFNumberOfStrips(tif_);
    }
    for (uint32_t s = 0; s < page.strips; ++s) page.compressedBytes += TIFFGetStrileByteCount(tif_, s);
    page.orientationTagged = TIFFGetField(tif_, TIFFTAG_ORIENTATION, &page.orientation) == 1;
    if (!page.orientationTagged) page.orientation = ORIENTATION_TOPLEFT;
    // Zero stands for a resolution that the file does not give.
    if (TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &page.xResolution) != 1) page.xResolution = 0;
    if (TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &page.yResolution) != 1) page.yResolution = 0;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &page.resolutionUnit);
    ClearTiffMessages();
    return page;
}

// The index counts tiles on a tiled page. Messages are dropped here so that they are not taken as
// the reason for a later failure.
uint64_t TiffFile::StripOffset(uint32_t strip) {
    uint64_t offset = TIFFGetStrileOffset(tif_, strip);
    ClearTiffMessages();
    return offset;
}

uint64_t TiffFile::StripBytes(uint32_t strip) {
    uint64_t bytes = TIFFGetStrileByteCount(tif_, strip);
    ClearTiffMessages();
    return bytes;
}

}  // namespace kestra::tool
