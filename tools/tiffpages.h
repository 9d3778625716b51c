// The TIFF container, read with libtiff: pages, their tags and where their
// strips lie. The strips' bytes are read by the decoder itself, a piece at a
// time, and strip offsets are loaded one by one as they are needed, so that
// memory does not grow with the number of rows or strips.
#pragma once

#include <cstdint>
#include <string>

struct tiff;

namespace kestra::tool {

struct PageInfo {
    uint32_t width = 0;
    uint32_t length = 0;  // ImageLength
    uint16_t compression = 1;
    uint16_t photometric = 0;
    bool photometricTagged = false;
    uint16_t fillOrder = 1;
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    bool tiled = false;
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    uint32_t rowsPerStrip = 0;  // as tagged, or the TIFF default 2^32 - 1
    bool rowsPerStripTagged = false;
    uint32_t strips = 0;  // strips or tiles
    uint64_t compressedBytes = 0;
};

// "Group 4", "LZW", ..., or "compression 12345".
std::string CompressionName(uint16_t compression);
// "min-is-white", "min-is-black", "RGB", ...
std::string PhotometricName(uint16_t photometric);

class TiffFile {
public:
    // Throws ToolError for a file that cannot be opened or is not TIFF.
    explicit TiffFile(const std::string& path);
    ~TiffFile();
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    uint32_t pageCount() const { return pages_; }
    // Makes page `index` (from 0) current and returns its tags; throws
    // ToolError when its directory cannot be read.
    PageInfo ReadPage(uint32_t index);
    // Where strip `strip` of the current page lies in the file.
    uint64_t StripOffset(uint32_t strip);
    uint64_t StripBytes(uint32_t strip);

private:
    tiff* tif_ = nullptr;
    std::string path_;
    uint32_t pages_ = 0;
};

// Sends libtiff's error messages to the TiffFile calls that caused them and
// silences its warnings (unknown tags and the like); call once at start.
void InstallTiffHandlers();

}  // namespace kestra::tool
