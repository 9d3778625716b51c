// Helpers of the kestra tool's tests: running the tool, libtiff's own
// decoding as the reference, TIFF files laid out by hand for the damaged and
// odd cases, and reading the pictures back.
#pragma once


#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "g4fixtures.h"

namespace tooltest {

namespace fs = std::filesystem;
using fixtures::Bitmap;

// The built tool, the module and the bundled sample (set by CMake).
fs::path ToolPath();
fs::path ModulePath();
fs::path SamplePath();
fs::path SamplePicturePath();

struct ToolRun {
    int status = -1;   // exit status, or -1
    int signal = 0;    // the signal that ended it, or 0
    std::string out;
    std::string err;
    long maxRssKb = 0;  // peak resident set size of the run, when measured
};

// Runs the tool with `args` in the folder `cwd` and waits for it; with
// `measure`, through tool_rss_probe, which gives the peak memory.
ToolRun RunTool(const std::vector<std::string>& args, const fs::path& cwd = fs::current_path(), bool measure = false);

// Runs a shell script (sh -c) in `cwd`, with the tool's path in $K, for
// pipelines and redirections.
ToolRun RunShell(const std::string& script, const fs::path& cwd = fs::current_path());

// A fresh folder, removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    // Names of the files in it, sorted.
    std::vector<std::string> Files() const;

private:
    fs::path path_;
};

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);

// PBM (P4) bytes of a bitmap, 1 = black, pad bits 0.
std::string Pbm(const Bitmap& bitmap);
// Every page of a TIFF file as libtiff itself decodes it (TIFFReadEncodedStrip),
// shown as TIFF readers show it: a min-is-black page with its values swapped.
std::vector<Bitmap> LibtiffPages(const fs::path& path);
// A PBM written by the tool, read back; fails the test on a malformed file.
Bitmap ReadPbm(const fs::path& path);
// A PNG read back with libpng as 1 = black pels.
Bitmap ReadPng(const fs::path& path);

// Rows [from, to) of a bitmap as a bitmap of their own.
Bitmap Rows(const Bitmap& bitmap, int from, int to);
// A white bitmap.
Bitmap White(int width, int height);
// Bitmaps stacked top to bottom (same width).
Bitmap Stack(const std::vector<Bitmap>& parts);

// A page written by libtiff, with what fixtures::WriteG4Tiff does not vary.
struct LibtiffPage {
    Bitmap bitmap;
    int fillOrder = 1;
    int rowsPerStrip = 0;  // 0: one strip
    int photometric = 0;   // 0 min-is-white, 1 min-is-black
    int compression = 4;   // 4 Group 4; 3 Group 3, 2 and 32771 CCITT RLE; 5 LZW and others for the refusals
    int tileSize = 0;      // > 0: tiled, tiles of this size, instead of strips
    int orientation = 0;   // > 0: the Orientation tag
    float xResolution = 0, yResolution = 0;  // > 0: the resolution tags
    int resolutionUnit = 2;                  // with them: 1 none, 2 inch, 3 cm
    uint32_t t4Options = 0;  // Compression 3: bit 0 two-dimensional, bit 2 fill bits
};
void WriteLibtiffPages(const fs::path& path, const std::vector<LibtiffPage>& pages, bool bigTiff = false);

// What libtiff makes of a file, damaged or not: each directory it reads,
// in order, with the page's bitmap when every strip decodes without a
// complaint (nullopt otherwise), and whether the chain ended in a directory
// that it could not read.
struct LibtiffReading {
    bool opened = false;
    std::vector<std::optional<Bitmap>> pages;
    bool chainDamaged = false;
};
LibtiffReading ReadWithLibtiff(const fs::path& path);

// The directories of a classic little-endian TIFF, for patching: their
// offsets in chain order (stopping at a loop or past the end), where a
// directory's next-directory offset lies, and where its entry for `tag` lies.
std::vector<size_t> DirectoryOffsets(const std::string& tiff);
size_t NextOffsetAt(const std::string& tiff, size_t directory);
size_t EntryAt(const std::string& tiff, size_t directory, uint16_t tag);
uint32_t Get32(const std::string& bytes, size_t at);
void Set32(std::string& bytes, size_t at, uint32_t value);

// A TIFF laid out by hand: header, then every directory, then the strips, so
// that cutting the file cuts strips, not directories; and tags that libtiff
// would not write (RowsPerStrip beyond the image, strips with the wrong rows).
struct RawTiffPage {
    uint32_t width = 0;
    uint32_t length = 0;
    std::optional<uint32_t> rowsPerStrip;  // no tag when empty
    uint16_t compression = 4;
    uint16_t photometric = 0;
    uint16_t fillOrder = 1;
    std::vector<std::vector<uint8_t>> strips;
};
struct RawTiff {
    std::string bytes;
    std::vector<std::vector<uint64_t>> stripOffsets;  // per page, per strip
};
RawTiff LayOutTiff(const std::vector<RawTiffPage>& pages);

// Group 4 coding of a bitmap in one piece (libtiff's encoder).
std::vector<uint8_t> G4(const Bitmap& bitmap);
// The same stream with its end-of-facsimile block replaced by 0000001 and ones:
// the rows decode, then a code that is neither a mode nor an end-of-line.
std::vector<uint8_t> G4WithBadCodeAtEnd(const Bitmap& bitmap);
std::vector<uint8_t> BitReversed(std::vector<uint8_t> bytes);

// A one-page G4 TIFF of `rows` rows, in one strip or in strips of
// `rowsPerStrip`, written by libtiff row by row from a repeated text-like
// page, so that even 100000 rows cost the test no memory.
void WriteTallTextTiff(const fs::path& path, int width, int rows, int rowsPerStrip = 0);

}  // namespace tooltest
