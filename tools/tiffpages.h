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
    uint16_t orientation = 1;  // 1: rows top to bottom, each left to right
    bool orientationTagged = false;
    // XResolution and YResolution in pels per ResolutionUnit (2 inch, 3 cm,
    // 1 none: an aspect ratio only); 0 when not tagged.
    float xResolution = 0;
    float yResolution = 0;
    uint16_t resolutionUnit = 2;
};

// "Group 4", "LZW", ..., or "compression 12345".
std::string CompressionName(uint16_t compression);
// "min-is-white", "min-is-black", "RGB", ...
std::string PhotometricName(uint16_t photometric);

class InputFile;

// Where libtiff reads a TiffFile: the input and a position of its own, since
// the input's descriptor may be shared with other processes.
struct TiffSource {
    InputFile* input;
    uint64_t position = 0;
};

class TiffFile {
public:
    // Reads the TIFF in `input` (which must outlive it) through libtiff;
    // throws ToolError for a file that is not TIFF.
    TiffFile(const std::string& path, InputFile& input);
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
    TiffSource source_;
    uint32_t pages_ = 0;
};

// Sends libtiff's error messages to the TiffFile calls that caused them and
// silences its warnings (unknown tags and the like); call once at start.
void InstallTiffHandlers();

}  // namespace kestra::tool
