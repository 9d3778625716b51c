// The run planned before anything is written: pages chosen, every output
// named, clashes and existing outputs found, the pages cut into units.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <stdexcept>

#include "commands.h"
#include "toolerror.h"

namespace kestra::tool {

namespace fs = std::filesystem;
using containers::Kind;

bool PageRanges::Has(uint32_t page) const {
    if (all()) return true;
    for (auto [first, last] : ranges)
        if (page >= first && page <= last) return true;
    return false;
}

namespace {

uint32_t PageNumber(std::string_view text, std::string_view whole) {
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("'" + std::string(whole) + "' is not a list of pages such as 1,3-5 or 3-");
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
        // "3-": from page 3 to the last.
        bool open = dash != std::string_view::npos && dash + 1 == item.size();
        uint64_t last = dash == std::string_view::npos ? first
                        : open                          ? PageRanges::kOpenEnd
                                                        : PageNumber(item.substr(dash + 1), text);
        if (last < first)
            throw std::invalid_argument(std::string(item) + " is backwards; write " + std::to_string(last) + "-" +
                                        std::to_string(first));
        pages.ranges.emplace_back(first, last);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return pages;
}

containers::OpenOptions OpenOptionsFor(const Options& options, const std::string& name) {
    containers::OpenOptions open;
    open.name = name;
    open.raw = options.raw;
    open.layout = options.layout;
    open.maxPels = options.maxPels;
    open.password = options.password;
    return open;
}

std::filesystem::path PlannedPage::output() const {
    for (const PlannedImage& image : images)
        if (!image.output.empty()) return image.output;
    return {};
}

namespace {

// The images of one chosen page that are decoded, and those that repeat an
// image decoded on an earlier chosen page.
struct PageImages {
    uint32_t page = 0;
    uint32_t drawn = 0;  // images the page draws, masks included
    std::vector<containers::CodedImage> images;
};

// Reads the chosen pages, in order: a PDF image drawn on an earlier chosen
// page is known as such, so it is decoded once.
std::vector<PageImages> ChosenPages(const Options& options, containers::Container& container) {
    std::vector<PageImages> chosen;
    for (uint32_t page = 1; page <= container.pageCount(); ++page) {
        if (!options.pages.Has(page)) continue;
        PageImages& found = chosen.emplace_back();
        found.page = page;
        containers::Page read = container.ReadPage(page);
        found.drawn = uint32_t(read.images.size());
        for (containers::CodedImage& image : read.images)
            if (image.refusal.empty()) found.images.push_back(std::move(image));
    }
    return chosen;
}

// The chosen pages and their images; for decode, their outputs too (named
// later, once the run's outputs are counted).
void ChoosePages(const Options& options, InputPlan& input, containers::Container& container) {
    for (PageImages& found : ChosenPages(options, container)) {
        PlannedPage& planned = input.pages.emplace_back();
        planned.page = found.page;
        for (const containers::CodedImage& image : found.images) {
            PlannedImage& out = planned.images.emplace_back();
            out.number = image.image;
            out.sameAsPage = image.sameAsPage;
            out.sameAsImage = image.sameAsImage;
        }
    }
}

// Whether a file that is neither TIFF nor PDF may be bare Group 4 data: not
// a picture of another kind that says so in its first bytes.
bool IsRawCandidate(const containers::ByteSource& bytes) {
    uint8_t head[8] = {};
    size_t got = bytes.ReadAt(0, head, sizeof head);
    static const std::string_view known[] = {"\x89PNG", "P1", "P4", "GIF8", "\xFF\xD8\xFF", "BM"};
    for (std::string_view magic : known)
        if (got >= magic.size() && std::memcmp(head, magic.data(), magic.size()) == 0) return false;
    return true;
}

std::unique_ptr<containers::Container> OpenInput(const Options& options, const std::string& name,
                                                 std::shared_ptr<containers::ByteSource> bytes) {
    try {
        return containers::Open(bytes, OpenOptionsFor(options, name));
    } catch (const containers::UnknownKind& e) {
        // A PNG or a text is not Group 4 data either; the hint is for what may be.
        throw ToolError(std::string(e.what()) +
                        (IsRawCandidate(*bytes) ? "; bare Group 4 data is read with --raw --width N" : ""));
    }
}

constexpr int kKeptPdfs = 16;

// Opens the input, counts its pages and chooses among them.
void FindPages(const Options& options, InputPlan& input, int& keptPdfs) {
    std::shared_ptr<containers::ByteSource> bytes = containers::FileBytes(input.name, options.maxStream);
    input.identity = bytes->identity();
    // A stream can be read once: its copy is kept for the units.
    std::error_code error;
    if (input.name == "-" || !fs::is_regular_file(input.name, error)) input.kept = bytes;
    std::unique_ptr<containers::Container> container = OpenInput(options, input.name, bytes);
    input.kind = container->kind();
    input.pageCount = container->pageCount();
    input.memo = container->memo();
    if (options.command == Command::kDecode || options.command == Command::kCheck) ChoosePages(options, input, *container);
    // A PDF opened again costs about as much as decoding a few of its pages
    // (qpdf reads its cross-reference table and the page tree anew), and a
    // TIFF file opened again reads its directory and sets up libtiff's tag
    // tables anew, as much as decoding a small page: the plan's opening is
    // kept for the units, in this process and in workers, which inherit it
    // through fork and read on with pread. A run of many files keeps only the
    // first few open, so as not to hold a descriptor each.
    if ((input.kind == Kind::kPdf || input.kind == Kind::kTiff) && keptPdfs < kKeptPdfs) {
        input.opened = std::move(container);
        ++keptPdfs;
    }
    for (auto [from, last] : options.pages.ranges) {
        const bool open = last == PageRanges::kOpenEnd;
        if (last <= input.pageCount || (open && from <= input.pageCount)) continue;
        from = std::max(from, input.pageCount + 1);
        input.missing.push_back("there is no page " + std::to_string(from) +
                                (last > from && !open ? " to " + std::to_string(last) : std::string()) +
                                ": the file has " + std::to_string(input.pageCount) +
                                (input.pageCount == 1 ? " page" : " pages"));
    }
}

size_t Outputs(const InputPlan& input) {
    size_t outputs = 0;
    for (const PlannedPage& page : input.pages) outputs += page.images.size();
    return outputs;
}

// Names the outputs of the chosen pages' images by the page decoder's rule:
//   -o OUT:      OUT for the run's only output; else OUT's name with -P
//                (and -N for several images of a page) before its extension;
//   --out-dir D: D/NAME.png (or .pbm), NAME-P.png or NAME-P-N.png.
// An image drawn again on a later chosen page is written again under that
// page's name, as a copy of the first; drawn again on its own page, it is
// written once.
void NameImages(const Options& options, InputPlan& input) {
    std::vector<pages::NamedImage> named;
    std::vector<PlannedImage*> planned;
    for (PlannedPage& page : input.pages)
        for (PlannedImage& image : page.images) {
            named.push_back({page.page, image.number, image.sameAsPage});
            planned.push_back(&image);
        }
    std::vector<std::string> names;
    if (options.output && (IsStandardStream(*options.output) || Outputs(input) == 1)) {
        // Standard output: the pictures follow one another (PBM).
        for (const pages::NamedImage& image : named)
            names.push_back(image.sameAsPage == image.page ? std::string() : options.output->string());
    } else if (options.output) {
        names = pages::OutputNames((options.output->parent_path() / options.output->stem()).string(),
                                   options.output->extension().string(), input.pageCount, named, false);
    } else {
        fs::path stem = pages::OutputStem(input.name);
        if (options.parents) stem = fs::path(pages::KeptFolders(input.name)) / stem;
        names = pages::OutputNames((options.outDir.empty() ? stem : options.outDir / stem).string(),
                                   Extension(options.format), input.pageCount, named);
    }
    std::map<std::pair<uint32_t, uint32_t>, PlannedImage*> decoded;
    std::vector<PlannedImage*> repeats;
    for (size_t i = 0; i < planned.size(); ++i) {
        PlannedImage& image = *planned[i];
        if (names[i].empty()) continue;
        image.output = names[i];
        if (image.sameAsPage == 0)
            decoded[{named[i].page, image.number}] = &image;
        else
            repeats.push_back(&image);
    }
    for (PlannedImage* repeat : repeats) {
        auto at = decoded.find({repeat->sameAsPage, repeat->sameAsImage});
        if (at != decoded.end()) at->second->copies.push_back(repeat->output);
    }
}

void RefuseExisting(const Options& options, const fs::path& output, bool& skip) {
    if (output.empty() || IsStandardStream(output)) return;
    std::error_code error;
    fs::file_status status = fs::status(output, error);
    if (fs::is_directory(status)) throw ToolError(output.string() + " is a folder");
    if (!fs::exists(status) || options.force) return;
    if (!options.skipExisting)
        throw ToolError(output.string() + " exists (--force replaces it, -n leaves it and skips the page)");
    skip = true;
}

// Names the outputs; refuses a folder, and an output that exists unless -f
// (replace) or -n (skip the page).
void NameOutputs(const Options& options, InputPlan& input) {
    bool standard = options.output && IsStandardStream(*options.output);
    size_t outputs = Outputs(input);
    if (standard && options.format == ImageFormat::kPng && outputs > 1)
        throw ToolError("standard output takes one PNG and the file has " + std::to_string(outputs) +
                        (input.kind == Kind::kPdf ? " fax images" : " pages") +
                        ": choose one with --pages, or write PBM, whose pictures follow one another");
    NameImages(options, input);
    for (PlannedPage& page : input.pages)
        for (PlannedImage& image : page.images) {
            bool skip = false;
            RefuseExisting(options, image.output, skip);
            // A copy that exists is left alone, as its page is (-n).
            for (const fs::path& copy : image.copies) {
                bool copySkip = false;
                RefuseExisting(options, copy, copySkip);
            }
            image.skip = skip;
        }
}

// Two pages of the run, of one input or of two, that would write one file.
void RefuseClashes(const RunPlan& plan) {
    std::map<fs::path, std::pair<const InputPlan*, uint32_t>> owners;
    auto describe = [](const InputPlan& input, uint32_t page) {
        return input.pageCount == 1 ? input.name : input.name + " page " + std::to_string(page);
    };
    for (const InputPlan& input : plan.inputs)
        for (const PlannedPage& page : input.pages)
            for (const PlannedImage& image : page.images) {
                if (image.output.empty() || IsStandardStream(image.output)) continue;
                fs::path key = fs::absolute(image.output).lexically_normal();
                auto [at, fresh] = owners.emplace(key, std::pair{&input, page.page});
                if (!fresh && at->second.first == &input && at->second.second == page.page) continue;
                if (!fresh)
                    throw ToolError(describe(*at->second.first, at->second.second) + " and " +
                                    describe(input, page.page) + " would both be written to " + image.output.string() +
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

// --parents names every input's outputs by its path: a path that would
// leave the output folder, and two files of one folder whose outputs would
// share a name whichever runs take them, are refused before anything is
// planned, in every run alike.
void RefuseUnkeptPaths(const Options& options) {
    for (const std::string& name : options.files) {
        try {
            pages::KeptFolders(name);
        } catch (const std::invalid_argument& e) {
            throw ToolError(std::string("--parents: ") + e.what());
        }
        std::vector<std::string> others = pages::NameSakes(name);
        if (!others.empty())
            throw ToolError(name + " and " + others.front() + " would both be written as " +
                            (options.outDir / pages::KeptFolders(name) / pages::OutputStem(name)).string() +
                            "*: --parents names each input's outputs by its path without the extension; "
                            "rename one of them");
    }
}

}  // namespace

RunPlan PlanRun(const Options& options, int workers) {
    RunPlan plan;
    if (options.command == Command::kDecode && options.parents) RefuseUnkeptPaths(options);
    int keptPdfs = 0;
    for (const std::string& name : options.files) {
        InputPlan& input = plan.inputs.emplace_back();
        input.name = name;
        if (options.command == Command::kInfo || options.command == Command::kRuns) continue;
        try {
            FindPages(options, input, keptPdfs);
            if (options.command == Command::kDecode) NameOutputs(options, input);
        } catch (const std::exception& e) {
            input.failure = e.what();
            input.opened.reset();
            input.pages.clear();
            input.missing.clear();
        }
    }
    if (options.command == Command::kDecode) RefuseClashes(plan);
    CutUnits(options, workers, plan);
    return plan;
}

}  // namespace kestra::tool
