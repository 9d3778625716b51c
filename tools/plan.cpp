// The run planned before anything is written: pages chosen, every output
// named, clashes and existing outputs found, the pages cut into units.
#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>

#include "commands.h"
#include "pdfcommands.h"
#include "tiffpages.h"

namespace kestra::tool {

namespace fs = std::filesystem;

bool PageRanges::Has(uint32_t page) const {
    if (all()) return true;
    for (auto [first, last] : ranges)
        if (page >= first && page <= last) return true;
    return false;
}

uint32_t PageRanges::Last() const {
    uint32_t last = 0;
    for (auto range : ranges) last = std::max(last, range.second);
    return last;
}

namespace {

uint32_t PageNumber(std::string_view text, std::string_view whole) {
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("'" + std::string(whole) + "' is not a list of pages such as 1,3-5");
    if (value == 0) throw std::invalid_argument("pages count from 1");
    return value;
}

}  // namespace

PageRanges ParsePageRanges(const std::string& text) {
    PageRanges pages;
    std::string_view rest = text;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        size_t dash = item.find('-');
        uint32_t first = PageNumber(item.substr(0, dash), text);
        uint32_t last = dash == std::string_view::npos ? first : PageNumber(item.substr(dash + 1), text);
        if (last < first)
            throw std::invalid_argument(std::string(item) + " is backwards; write " + std::to_string(last) + "-" +
                                        std::to_string(first));
        pages.ranges.emplace_back(first, last);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return pages;
}

namespace {

std::string PageSuffix(uint32_t page, uint32_t pages) {
    std::string number = std::to_string(page);
    size_t digits = std::to_string(pages).size();
    return "-" + std::string(digits - number.size(), '0') + number;
}

// The output of `page` of a file of `pages` pages of which `chosen` are decoded.
fs::path OutputName(const Options& options, const std::string& file, uint32_t pages, uint32_t page, size_t chosen) {
    if (options.output) {
        if (IsStandardStream(*options.output) || chosen == 1) return *options.output;
        fs::path base = options.output->parent_path() / options.output->stem();
        return fs::path(base.string() + PageSuffix(page, pages) + options.output->extension().string());
    }
    // Standard input has no name of its own.
    std::string stem = file == "-" ? "stdin" : fs::path(file).stem().string();
    fs::path base = options.outDir.empty() ? fs::path(stem) : options.outDir / stem;
    return fs::path(base.string() + (pages == 1 ? "" : PageSuffix(page, pages)) + Extension(options.format));
}

// Opens the input, counts its pages and chooses among them.
void FindPages(const Options& options, InputPlan& input) {
    std::shared_ptr<InputFile> file = std::make_shared<InputFile>(input.name);
    input.pageCount = 1;
    // A stream can be read once: its copy is kept for the units.
    std::error_code error;
    if (input.name == "-" || !fs::is_regular_file(input.name, error)) input.kept = file;
    if (!options.raw && ReadAsPdf(input.name, *file)) {
        // The chosen pages' images, each a planned page of its own.
        PlanPdfInput(options, input, file);
    } else {
        if (!options.raw) {
            TiffFile tiff(input.name, *file);
            input.pageCount = tiff.pageCount();
            input.chain = std::make_shared<const TiffChain>(tiff.chain());
            if (input.pageCount == 0) throw ToolError("the file has no pages");
        }
        for (uint32_t page = 1; page <= input.pageCount; ++page)
            if (options.pages.Has(page)) input.pages.push_back({page, {}, false});
    }
    for (auto [first, last] : options.pages.ranges) {
        if (last <= input.pageCount) continue;
        uint32_t from = std::max(first, input.pageCount + 1);
        input.missing.push_back("there is no page " + std::to_string(from) +
                                (last > from ? " to " + std::to_string(last) : std::string()) + ": the file has " +
                                std::to_string(input.pageCount) + (input.pageCount == 1 ? " page" : " pages"));
    }
}

// Names the outputs of the chosen pages; refuses a folder, and an output that
// exists unless -f (replace) or -n (skip the page).
void NameOutputs(const Options& options, InputPlan& input) {
    bool standard = options.output && IsStandardStream(*options.output);
    if (standard && options.format == ImageFormat::kPng && !input.pdf && input.pages.size() > 1)
        throw ToolError("standard output takes one PNG and the file has " + std::to_string(input.pages.size()) +
                        " pages: choose one with --pages, or write PBM, whose pictures follow one another");
    for (size_t i = 0; i < input.pages.size(); ++i) {
        PlannedPage& page = input.pages[i];
        // A PDF file's outputs are named by its plan, one a Group 4 image.
        if (!input.pdf) page.output = OutputName(options, input.name, input.pageCount, page.page, input.pages.size());
        if (page.output.empty() || IsStandardStream(page.output)) continue;
        std::error_code error;
        fs::file_status status = fs::status(page.output, error);
        if (fs::is_directory(status)) throw ToolError(page.output.string() + " is a folder");
        if (!fs::exists(status) || options.force) continue;
        if (!options.skipExisting)
            throw ToolError(page.output.string() + " exists (use --force to replace it)");
        page.skip = true;
        if (input.pdf) SkipPdfStep(*input.pdf, i);
    }
}

// Two pages of the run, of one input or of two, that would write one file.
void RefuseClashes(const RunPlan& plan) {
    std::map<fs::path, std::pair<const InputPlan*, uint32_t>> owners;
    auto describe = [](const InputPlan& input, uint32_t page) {
        return input.pageCount == 1 ? input.name : input.name + " page " + std::to_string(page);
    };
    for (const InputPlan& input : plan.inputs)
        for (const PlannedPage& page : input.pages) {
            if (page.output.empty() || IsStandardStream(page.output)) continue;
            fs::path key = fs::absolute(page.output).lexically_normal();
            auto [at, fresh] = owners.emplace(key, std::pair{&input, page.page});
            if (!fresh)
                throw ToolError(describe(*at->second.first, at->second.second) + " and " + describe(input, page.page) +
                                " would both be written to " + page.output.string() +
                                "; decode them into different folders");
        }
}

// Units that shrink as the pages left to cut do: each about half of a
// worker's share of what is left (guided self-scheduling). The first units
// are long, so that few are handed out, and the last are single pages, so
// that no worker goes on long after the others when pages or cores differ
// in speed. One unit a file for one process, or when the output is standard
// output (one stream, in order).
void CutUnits(const Options& options, int workers, RunPlan& plan) {
    size_t left = 0;
    for (const InputPlan& input : plan.inputs) left += input.pages.size();
    bool whole = workers <= 1 || (options.output && IsStandardStream(*options.output));
    size_t parts = size_t(workers) * 2;
    for (size_t i = 0; i < plan.inputs.size(); ++i) {
        size_t count = plan.inputs[i].pages.size();
        if (count == 0) {
            plan.units.push_back({i, 0, 0});
            continue;
        }
        for (size_t first = 0; first < count;) {
            size_t size = whole ? count : std::min(count - first, std::max<size_t>(1, (left + parts - 1) / parts));
            plan.units.push_back({i, first, size});
            first += size;
            left -= size;
        }
    }
}

}  // namespace

RunPlan PlanRun(const Options& options, int workers) {
    RunPlan plan;
    for (const std::string& name : options.files) {
        InputPlan& input = plan.inputs.emplace_back();
        input.name = name;
        if (options.command == Command::kInfo || options.command == Command::kRuns) continue;
        try {
            FindPages(options, input);
            if (options.command == Command::kDecode) NameOutputs(options, input);
        } catch (const ToolError& e) {
            input.failure = e.what();
            input.pages.clear();
            input.missing.clear();
        }
    }
    if (options.command == Command::kDecode) RefuseClashes(plan);
    CutUnits(options, workers, plan);
    return plan;
}

std::vector<fs::path> OutputNames(const Options& options, const std::string& file, uint32_t pages) {
    std::vector<fs::path> names;
    for (uint32_t page = 1; page <= pages; ++page) names.push_back(OutputName(options, file, pages, page, pages));
    return names;
}

}  // namespace kestra::tool
