// The rules on files and pages as a whole, and the output-name rule: one
// for the tool's outputs and the package's pages.
#include <algorithm>
#include <filesystem>
#include <map>

#include "kestra/pages.h"

namespace kestra::pages {

namespace {

std::string Padded(uint32_t n, uint32_t largest) {
    std::string number = std::to_string(n);
    size_t digits = std::to_string(largest).size();
    return std::string(digits > number.size() ? digits - number.size() : 0, '0') + number;
}

}  // namespace

bool SkippedBeside(const CodedImage& image, const std::vector<CodedImage>& page) {
    if (image.refusal.empty() || !image.refusedKind) return false;
    return std::any_of(page.begin(), page.end(), [](const CodedImage& other) { return other.refusal.empty(); });
}

std::string NothingDrawn(bool allPages) {
    return std::string(allPages ? "the file's pages draw" : "the chosen pages draw") + " no image";
}

std::string OutputStem(const std::string& input) {
    // Standard input has no name of its own.
    return input == "-" ? std::string("stdin") : std::filesystem::path(input).stem().string();
}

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
            names.emplace_back();
            continue;
        }
        const auto [count, largest] = written[image.page];
        const bool several = count > 1;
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
