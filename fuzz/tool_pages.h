// What the container targets share: the tool's page decoder run over bytes
// held in memory, its rows kept in memory, and the checks every page must
// pass whatever the input:
//   - it is sound, refused or damaged, and a refusal or a finding says why
//     (a text that is not empty);
//   - a page that lost rows or had rows padded white is never reported sound;
//   - the consumer gets exactly the page's rows.
// A check that fails aborts, so that libFuzzer keeps the input.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pagedecoder.h"
#include "runner.h"

namespace fuzzpages {

using Rows = std::vector<std::vector<uint8_t>>;  // packed, MSB first, 1 = coded black

[[noreturn]] void Fail(const std::string& what);
inline void Check(bool condition, const std::string& what) {
    if (!condition) Fail(what);
}

// The pels the targets let one page have: larger pages are read but not
// decoded, so that an input cannot ask for more memory than a fuzzer's run
// holds (the tool itself allows 2^32).
constexpr uint64_t kMaxPels = uint64_t(1) << 24;

// Bytes in a memory file (memfd_create), which the tool opens by its name as
// it opens any file: the input touches no disk.
class MemoryFile {
public:
    explicit MemoryFile(std::span<const uint8_t> bytes);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const std::string& path() const { return path_; }
    kestra::tool::InputFile& input() { return *input_; }

private:
    int fd_ = -1;
    std::string path_;
    std::unique_ptr<kestra::tool::InputFile> input_;
};

// The module units linked into the target (instrumented with it).
const kestra::host::Module& LinkedModule();

struct DecodedPage {
    bool decoded = false;  // false: DecodePage threw; `reason` says why
    std::string reason;
    kestra::tool::PageOutcome outcome;
    Rows rows;
    bool sound() const { return decoded && outcome.severity() <= kestra::tool::Severity::kNotice; }
};

// DecodePage into packed rows, not inverted, and the checks above.
DecodedPage DecodeToRows(const kestra::tool::PagePlan& plan, kestra::tool::InputFile& input);

// The module alone on one strip's bytes, as the host runner drives it: the
// rows it sends (at most `rows`, white rows for none).
Rows ModuleRows(std::span<const uint8_t> strip, uint32_t width, int fillOrder, uint64_t rows);

// A sound page's rows against libtiff's decoding of the same data. Equal
// rows pass. Rows that differ pass only where the module alone, on the same
// strip bytes, width and fill order as libtiff read them, gives the tool's
// rows: a difference of the decoders (where they part by design on malformed
// data, which fuzz_libtiff judges), not of the container reading. Anything
// else fails with `where`.
void CheckAgainstReference(const std::string& where, const Rows& tool, size_t firstRow, const Rows& reference,
                           std::span<const uint8_t> strip, uint32_t width, int fillOrder);

}  // namespace fuzzpages
