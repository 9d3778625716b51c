// The rules on files and pages as a whole, and the output-name rule: one
// for the tool's outputs and the package's pages.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "kestra/pages.h"

namespace kestra::pages {

namespace {

// Pads with zeros to the digit count of `largest`, so that names sort in number order: 7 of 120
// gives "007". A number longer than `largest` stays whole; without the size check the unsigned
// subtraction would wrap round.
std::string Padded(uint32_t n, uint32_t largest) {
    std::string number = std::to_string(n);
    size_t digits = std::to_string(largest).size();
    return std::string(digits > number.size() ? digits - number.size() : 0, '0') + number;
}

}  // namespace

// True only for a refused image with `refusedKind` set, and only while some image in `page` has no
// refusal; where all of them are refused, none counts as skipped.
bool SkippedBeside(const CodedImage& image, const std::vector<CodedImage>& page) {
    if (image.refusal.empty() || !image.refusedKind) return false;
    return std::any_of(page.begin(), page.end(), [](const CodedImage& other) { return other.refusal.empty(); });
}

std::string NothingDrawn(bool allPages) {
    return std::string(allPages ? "the file's pages draw" : "the chosen pages draw") + " no image";
}

// Only the last extension goes, so "a/scan.tif" and "a/scan.pdf" both give "scan"; NameSakes finds
// such neighbours.
std::string OutputStem(const std::string& input) {
    // Standard input has no name of its own.
    return input == "-" ? std::string("stdin") : std::filesystem::path(input).stem().string();
}

std::string KeptFolders(const std::string& input) {
    if (input == "-") return {};
    std::string kept = input;
    // Only the part after the first "/./" counts: "in/./b/c.tif" keeps "b".
    if (size_t mark = input.find("/./"); mark != std::string::npos) kept = input.substr(mark + 3);
    // Dropping the root turns "/a/b/c.tif" into "a/b", which can be joined below another folder.
    // Normalizing comes before the check for "..", so "a/../b/c.tif" passes as "b" and only a
    // climb above the start is refused.
    std::filesystem::path folders = std::filesystem::path(kept).relative_path().parent_path().lexically_normal();
    for (const std::filesystem::path& part : folders)
        if (part == "..")
            throw std::invalid_argument(input + ": its folders go up (..), which would leave the output folder; "
                                        "give the path without .., or mark the part to keep with /./ "
                                        "(as rsync -R does: ROOT/./FOLDERS/NAME)");
    std::string text = folders.string();
    // Folders that cancel out, as in "a/../c.tif", normalize to "." and mean no folder.
    if (text == ".") return {};
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::string> NameSakes(const std::string& input) {
    std::vector<std::string> found;
    if (input == "-") return found;
    const std::filesystem::path path(input);
    const std::string own = path.extension().string();
    auto lower = [](std::string text) {
        // The cast matters: a negative char passed to tolower is undefined behaviour.
        for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    auto upper = [](std::string text) {
        for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    std::vector<std::string> extensions;
    for (const std::string& base : {std::string(".tif"), std::string(".tiff"), std::string(".pdf"), lower(own)}) {
        // An input with no extension, or one ending in a bare dot, has no letter at index 1 to
        // capitalize.
        if (base.size() < 2) continue;
        std::string capital = base;
        capital[1] = char(std::toupper(static_cast<unsigned char>(capital[1])));
        // Each base is tried as ".tif", ".TIF" and ".Tif"; the search drops repeats, such as those
        // from an input that is itself a .tif.
        for (const std::string& extension : {base, upper(base), capital})
            if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end())
                extensions.push_back(extension);
    }
    for (const std::string& extension : extensions) {
        if (extension == own) continue;
        std::filesystem::path other = path;
        other.replace_extension(extension);
        // With an error code these calls return false instead of throwing: a candidate that can't
        // be examined is passed over, but a failed comparison with the input leaves it listed.
        std::error_code error;
        // A folder or a missing name is no name-sake; a case-folding file
        // system shows the input itself under the other case.
        if (!std::filesystem::is_regular_file(other, error)) continue;
        if (std::filesystem::equivalent(other, path, error)) continue;
        found.push_back(other.string());
    }
    return found;
}

// Two passes, since a name depends on all the images written on its page. With 12 pages, images 2
// and 10 on page 3 become "base-03-02" and "base-03-10" plus the extension.
std::vector<std::string> OutputNames(const std::string& base, const std::string& extension, uint32_t pageCount,
                                     const std::vector<NamedImage>& images, bool bareWhenSingle) {
    // Per page: the images written there (not those drawn again on it), and the largest number among them.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> written;
    for (const NamedImage& image : images) {
        if (image.sameAsPage == image.page) continue;
        auto& [count, largest] = written[image.page];
        ++count;
        largest = std::max(largest, image.image);
    }
    std::vector<std::string> names;
    names.reserve(images.size());
    for (const NamedImage& image : images) {
        if (image.sameAsPage == image.page) {
            // An empty name holds the place, so that names[i] still belongs to images[i].
            names.emplace_back();
            continue;
        }
        const auto [count, largest] = written[image.page];
        const bool several = count > 1;
        // The page count decides here, not the number of images: a lone image from a three-page
        // file keeps its page number.
        if (bareWhenSingle && pageCount == 1 && !several) {
            names.push_back(base + extension);
            continue;
        }
        std::string name = base + "-" + Padded(image.page, pageCount);
        if (several) name += "-" + Padded(image.image, largest);
        names.push_back(name + extension);
    }
    return names;
}

}  // namespace kestra::pages
