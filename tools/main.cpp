// kestra: decodes Group 4 TIFF and raw Group 4 files through the KESTRA
// module, the way the host toolkit drives it, and writes what it decodes.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

#include "commands.h"
#include "tiffpages.h"
#include "tool_paths.h"
#include "version.h"
#include "workers.h"

namespace fs = std::filesystem;
using namespace kestra::tool;

namespace {

constexpr int kUsageError = 3;

// The module that this build of the tool was made with: found from the
// executable's own place, the same way in the build tree (where the build
// put both) and after installation (bin/kestra and lib/libkestra.so).
std::string DefaultModule() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return KESTRA_BUILD_MODULE;
    fs::path folder = self.parent_path();
    fs::path relative = fs::path(KESTRA_BUILD_MODULE).lexically_relative(KESTRA_BUILD_TOOL_DIR);
    for (const fs::path& candidate : {folder / relative, folder / ".." / "lib" / fs::path(KESTRA_BUILD_MODULE).filename()})
        if (fs::exists(candidate, error)) return candidate.lexically_normal().string();
    return (folder / relative).lexically_normal().string();
}

std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct Cli {
    Options options;
    std::string module;
    int jobs = 1;
    std::string format;
    std::string pngLevel;
    std::string output;
    std::string outDir;
    uint32_t width = 0;
    int fillOrder = 0;
    uint32_t rows = 0;
};

void AddModuleOptions(CLI::App* command, Cli& cli) {
    command->add_option("--chunk", cli.options.chunk, "bytes handed to the module per data message (1 to 65535)")
        ->check(CLI::Range(1, 65535))
        ->default_val(65535);
    command->add_option("--module", cli.module, "load this build of the module instead of the default")
        ->default_str(DefaultModule());
}

void AddRawOptions(CLI::App* command, Cli& cli) {
    auto* raw = command->add_flag("--raw", cli.options.raw,
                                  "the files are bare Group 4 data (a PDF CCITTFax stream with K < 0), not TIFF");
    command->add_option("--width", cli.width, "pels per row of the raw data")->check(CLI::Range(1u, 1u << 24))->needs(raw);
    command->add_option("--fill-order", cli.fillOrder, "bit order of the raw data: 1 (first pel in the high bit, default) or 2")
        ->check(CLI::IsMember({1, 2}))
        ->needs(raw);
    command->add_option("--rows", cli.rows, "rows of the raw data (default: as many as it holds)")
        ->check(CLI::Range(1u, UINT32_MAX))
        ->needs(raw);
}

void AddJobOptions(CLI::App* command, Cli& cli) {
    command->add_option("-j,--jobs", cli.jobs, "decode the files in N worker processes")->check(CLI::Range(1, 256));
    command->add_flag("-q,--quiet", cli.options.quiet, "no summary lines and no progress bar");
}

// Settles what the parser cannot; throws CLI::ValidationError.
void Settle(Cli& cli, Command command) {
    Options& o = cli.options;
    o.command = command;
    if (o.raw && cli.width == 0) throw CLI::ValidationError("--raw needs --width");
    o.rawWidth = cli.width;
    o.rawFillOrder = cli.fillOrder == 2 ? 2 : 1;
    o.rawRows = cli.rows;
    if (command == Command::kRuns && !cli.output.empty()) o.output = fs::path(cli.output);
    if (command != Command::kDecode) return;
    if (!cli.output.empty()) {
        if (o.files.size() != 1)
            throw CLI::ValidationError("-o names the output of one file; use --out-dir for several");
        std::string extension = Lower(fs::path(cli.output).extension().string());
        if (extension != ".png" && extension != ".pbm")
            throw CLI::ValidationError("-o " + cli.output + ": the name must end in .png or .pbm");
        o.format = extension == ".png" ? ImageFormat::kPng : ImageFormat::kPbm;
        if (!cli.format.empty() && cli.format != extension.substr(1))
            throw CLI::ValidationError("--format " + cli.format + " disagrees with -o " + cli.output);
        o.output = fs::path(cli.output);
    } else {
        o.format = cli.format == "pbm" ? ImageFormat::kPbm : ImageFormat::kPng;
        if (!cli.outDir.empty()) o.outDir = cli.outDir;
        // Two inputs of the same name would write the same outputs.
        std::map<std::string, std::string> seen;
        for (const std::string& file : o.files) {
            auto [at, fresh] = seen.emplace(fs::path(file).stem().string(), file);
            if (!fresh && at->second != file)
                throw CLI::ValidationError(at->second + " and " + file +
                                           " would write the same output files; decode them apart");
        }
    }
    if (!cli.pngLevel.empty()) {
        if (o.format != ImageFormat::kPng) throw CLI::ValidationError("--png-level is for PNG output");
        o.pngLevel = *ParsePngLevel(cli.pngLevel);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Cli cli;
    CLI::App app{"Decodes Group 4 (ITU-T T.6) TIFF and raw Group 4 files through the KESTRA module.", "kestra"};
    app.set_version_flag("--version", std::string("kestra ") + KESTRA_VERSION_TEXT);
    app.require_subcommand(1);
    app.footer(
        "\nExit status: 0 sound; 1 a file or page could not be decoded at all (or the module not loaded); "
        "2 damaged data: rows were lost (check: also rows padded or dropped); 3 wrong usage.");

    auto* decode = app.add_subcommand("decode", "decode every page to PNG or PBM");
    decode->add_option("FILE", cli.options.files, "G4 TIFF files (or raw Group 4 with --raw)")->required();
    auto* output = decode->add_option("-o,--output", cli.output, "output file for one input file: NAME.png or NAME.pbm");
    decode->add_option("--out-dir", cli.outDir, "folder for the outputs (default: the current folder); made if missing")
        ->excludes(output);
    decode->add_option("--format", cli.format, "png (default) or pbm, for --out-dir")->check(CLI::IsMember({"png", "pbm"}));
    decode->add_option("--png-level", cli.pngLevel,
                       "PNG compression: fast (default: quickest, and small for text), small (smallest, "
                       "some 40 times slower) or a zlib level 0 to 9")
        ->check(CLI::Validator(
            [](std::string& text) { return ParsePngLevel(text) ? std::string() : "fast, small or 0 to 9"; },
            "fast|small|0-9"));
    decode->add_flag("-f,--force", cli.options.force, "replace output files that exist");
    AddJobOptions(decode, cli);
    AddModuleOptions(decode, cli);
    AddRawOptions(decode, cli);

    auto* check = app.add_subcommand("check", "decode without output and report each file and page: OK or what is wrong");
    check->add_option("FILE", cli.options.files, "files to check")->required();
    AddJobOptions(check, cli);
    AddModuleOptions(check, cli);
    AddRawOptions(check, cli);

    auto* runs = app.add_subcommand("runs", "print a page's line records as text, one line per row");
    runs->add_option("FILE", cli.options.files, "the file")->required()->expected(1);
    runs->add_option("--page", cli.options.page, "the page, from 1 (default 1)")->check(CLI::PositiveNumber);
    runs->add_option("-o,--output", cli.output, "write the lines to this file instead of standard output");
    runs->add_flag("-f,--force", cli.options.force, "replace the output file if it exists");
    AddModuleOptions(runs, cli);
    AddRawOptions(runs, cli);

    auto* info = app.add_subcommand("info", "show each page's size, layout, fill order, photometric and compressed size");
    info->add_option("FILE", cli.options.files, "TIFF files")->required();

    Command command = Command::kDecode;
    try {
        app.parse(argc, argv);
        command = decode->parsed() ? Command::kDecode
                  : check->parsed() ? Command::kCheck
                  : runs->parsed()  ? Command::kRuns
                                    : Command::kInfo;
        Settle(cli, command);
    } catch (const CLI::ParseError& e) {
        int status = app.exit(e);
        return status == 0 ? 0 : kUsageError;
    }

    InstallCleanupHandlers();
    InstallTiffHandlers();
    const Options& options = cli.options;
    if (command == Command::kDecode && !options.output && !options.outDir.empty()) {
        std::error_code error;
        fs::create_directories(options.outDir, error);
        if (error) {
            std::cerr << "kestra: error: cannot make " << options.outDir.string() << ": " << error.message() << '\n';
            return 1;
        }
    }

    std::optional<kestra::host::Module> module;
    if (command != Command::kInfo) {
        std::string path = cli.module.empty() ? DefaultModule() : cli.module;
        try {
            module.emplace(path);
        } catch (const std::exception& e) {
            std::cerr << "kestra: error: " << e.what() << '\n';
            return 1;
        }
    }
    auto work = [&](size_t index, Reporter& reporter) {
        return RunFile(options, index, module ? &*module : nullptr, reporter);
    };
    bool parallel = command == Command::kDecode || command == Command::kCheck;
    bool progress = parallel && !options.quiet;
    Severity worst = Severity::kFailed;
    try {
        worst = RunAll(options.files, parallel ? cli.jobs : 1, progress, work);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::cerr << "kestra: error: " << e.what() << '\n';
    }
    std::fflush(stdout);
    return ExitStatus(command, worst);
}
