// The TIFF container, read with libtiff: pages, their tags and where their
// strips lie. The strips' bytes are read by the decoder itself, a piece at a
// time; libtiff holds the current page's table of strips (16 bytes a strip),
// which it checks against the page as it reads the directory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
    uint64_t compressedBytes = 0;  // as the byte counts say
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

// What the walk of a file's directory chain found, so that another TiffFile
// of the same file (a worker's) starts from it instead of walking again.
struct TiffChain {
    uint32_t pages = 0;
    std::string damage;
    std::map<uint32_t, std::string> unreadable;
    std::vector<uint64_t> offsets;  // of each page's directory
};

// Where libtiff reads a TiffFile: the input and a position of its own, since
// the input's descriptor may be shared with other processes.
struct TiffSource {
    InputFile* input;
    uint64_t position = 0;
};

// The pages are the directories of the chain as libtiff reads them, in order,
// with TIFFReadDirectory: a directory that is read but whose strip table is
// not (cut, or not one entry per strip) is a page that fails; one that
// cannot be read at all (its offset past the end, cut short, a loop back)
// ends the chain, and the pages after it are lost.
class TiffFile {
public:
    // Reads the TIFF in `input` (which must outlive it) through libtiff and
    // walks the whole chain once. Throws ToolError for a file that is not
    // TIFF or whose first directory cannot be read.
    // With `known`, the chain that an earlier walk of the same file found.
    TiffFile(const std::string& path, InputFile& input, const TiffChain* known = nullptr);
    ~TiffFile();
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    uint32_t pageCount() const { return pages_; }
    TiffChain chain() const { return {pages_, chainDamage_, unreadable_, offsets_}; }
    // Empty when the chain ends cleanly; otherwise what ends it:
    // "directory 2 cannot be read: libtiff: ...; the pages from there on are lost".
    const std::string& chainDamage() const { return chainDamage_; }
    // Makes page `index` (from 0) current and returns its tags; throws
    // ToolError when its directory or its strip table cannot be read. Pages
    // read in order cost one directory each.
    PageInfo ReadPage(uint32_t index);
    // Where strip `strip` of the current page lies in the file.
    uint64_t StripOffset(uint32_t strip);
    uint64_t StripBytes(uint32_t strip);

private:
    // Makes directory `index` libtiff's current one; false when it fails.
    bool Reach(uint32_t index);

    tiff* tif_ = nullptr;
    std::string path_;
    TiffSource source_;
    uint32_t pages_ = 0;
    std::string chainDamage_;
    std::map<uint32_t, std::string> unreadable_;  // pages whose directory fails, and why
    uint32_t current_ = 0;                         // libtiff's current directory
    std::vector<uint64_t> offsets_;                // of each page's directory, to go straight to it
};

// Sends libtiff's error messages to the TiffFile calls that caused them and
// silences its warnings (unknown tags and the like); call once at start.
void InstallTiffHandlers();

}  // namespace kestra::tool
