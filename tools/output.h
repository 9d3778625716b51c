// Output files that never look complete before they are: each is written
// under a temporary name in its own folder and renamed into place only when
// everything is in it. A file that is left unfinished (an error, a signal)
// is removed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "toolerror.h"
#include <string>
#include <vector>

namespace kestra::tool {

// Removes the temporary file of this process when SIGINT, SIGTERM, SIGHUP or
// SIGPIPE arrives, then dies of the signal as before.
void InstallCleanupHandlers();
// Removes that file now, for a process that ends without unwinding (_exit).
void RemovePendingTemporary();
// Removes the temporary files that process `pid` made for `output`, for the
// parent of a worker that died while writing it. Returns how many.
int RemoveTemporariesOf(int pid, const std::filesystem::path& output);
// The temporary files of `output` that processes no longer running left
// (a run stopped by SIGKILL, a machine that went down), removed: their
// names. The output's folder is read once a process.
std::vector<std::string> RemoveLeftTemporaries(const std::filesystem::path& output);

// "-" as an output name: standard output.
inline bool IsStandardStream(const std::filesystem::path& path) { return path == "-"; }

class OutputFile {
public:
    // Refuses an existing `path` unless `force`; creates the temporary file,
    // named after the output and this process. "-" writes to standard output
    // at once, with no temporary file.
    OutputFile(std::filesystem::path path, bool force);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Write(const void* data, size_t size);
    void Write(const std::string& text) { Write(text.data(), text.size()); }
    // Closes the file, gives it the permissions of a newly created file and
    // renames it to its path; without `force`, a file that appeared there in
    // the meantime is not replaced.
    void Commit();

    const std::filesystem::path& path() const { return path_; }
    // The output's name for messages ("standard output" for "-").
    std::string name() const;

private:
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    bool force_;
    FILE* stream_ = nullptr;
    bool committed_ = false;
    bool standard_ = false;
};

// Receives the rows of one page, top to bottom: packed, MSB first, 1 = black.
class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    virtual void WriteRow(const uint8_t* packed) = 0;
    // After the last row. `note` is empty, or says what is wrong with the
    // page; PNG keeps it as a text chunk.
    virtual void Finish(const std::string& note) = 0;
};

enum class ImageFormat { kPng, kPbm };
const char* Extension(ImageFormat format);  // ".png", ".pbm"

// Pels per metre across and down, for PNG's pHYs chunk; 0: not known.
struct Resolution {
    uint32_t x = 0;
    uint32_t y = 0;
};

// How a PNG is compressed (--png-level). kFast, the default, is zlib's
// run-length strategy, each row filtered by the row above (Up) only where
// that leaves it clearly fewer changes from byte to byte: text rows mostly
// take Up, blank rows and dense pages (dither, noise) none. The fastest of
// all the choices measured, and within a few percent of the smallest of
// them on text and dither alike.
// kSmall is zlib's level 9 for filtered data with libpng choosing each row's
// filter. 0 to 9 is that zlib level with its default strategy and no filter.
struct PngLevel {
    static constexpr int kFast = -1;
    static constexpr int kSmall = -2;
    int value = kFast;
};
// "fast", "small" or "0" to "9"; nullopt for anything else.
std::optional<PngLevel> ParsePngLevel(const std::string& text);

std::unique_ptr<ImageWriter> MakeImageWriter(ImageFormat format, OutputFile& file, uint32_t width,
                                             uint32_t height, Resolution resolution = {},
                                             PngLevel pngLevel = {});

}  // namespace kestra::tool
