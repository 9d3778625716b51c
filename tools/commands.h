// The tool's commands, file by file: what `decode`, `check`, `runs` and
// `info` do with one input, reported through a Reporter so that the same
// code runs in this process or in a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "pagedecoder.h"
#include "runner.h"

namespace kestra::tool {

enum class Command { kDecode, kCheck, kRuns, kInfo };

struct Options {
    Command command = Command::kDecode;
    std::vector<std::string> files;
    size_t chunk = 65535;
    bool quiet = false;
    bool force = false;
    // decode: -o FILE, or --out-dir (default: the current folder) and --format
    std::optional<std::filesystem::path> output;
    std::filesystem::path outDir;  // empty: the current folder
    ImageFormat format = ImageFormat::kPng;
    PngLevel pngLevel;
    // raw Group 4 input
    bool raw = false;
    uint32_t rawWidth = 0;
    int32_t rawFillOrder = 1;
    uint32_t rawRows = 0;  // 0: as many as the data holds
    // runs
    uint32_t page = 1;
};

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void Out(const std::string& line) = 0;  // standard output
    virtual void Err(const std::string& line) = 0;  // standard error
    virtual void Progress(double /*fractionOfFile*/) {}
};

// The output files of `file` when it has `pages` pages (decode):
//   -o OUT:      OUT for one page; OUT's name with -1, -2, ... before its
//                extension for several;
//   --out-dir D: D/NAME.png (or .pbm), NAME being the input's name without
//                its extension; D/NAME-1.png, ... for several pages.
// Page numbers have as many digits as the largest, so that they sort.
std::vector<std::filesystem::path> OutputNames(const Options& options, const std::string& file,
                                               uint32_t pages);

// Does the command for options.files[index]; returns the worst severity met.
// `info` needs no module (null).
Severity RunFile(const Options& options, size_t index, const host::Module* module, Reporter& reporter);

// The process's exit status for the worst severity of a command:
// 0 sound; 1 a file or page could not be decoded at all; 2 damaged data
// (for `check` also rows padded or dropped).
int ExitStatus(Command command, Severity worst);

}  // namespace kestra::tool
