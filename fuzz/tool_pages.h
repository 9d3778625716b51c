// What the container targets share: the container layer reading bytes in
// memory, the page decoder over each image it hands over, the rows
// kept in memory, and the checks every image must pass whatever the input:
//   - it is decoded, refused or damaged, and a refusal, an issue or a failure
//     says why (a text that is not empty);
//   - an image that lost rows, had rows padded white or met undecodable data
//     is never reported sound;
//   - the consumer gets exactly the image's rows.
// A check that fails aborts, so that libFuzzer keeps the input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kestra/containers.h"
#include "kestra/pages.h"

namespace fuzzpages {

using Rows = std::vector<std::vector<uint8_t>>;  // packed, MSB first, 1 = coded black

[[noreturn]] void Fail(const std::string& what);
inline void Check(bool condition, const std::string& what) {
    if (!condition) Fail(what);
}

// The pels the targets let one image have: the layer refuses larger ones,
// so that an input cannot ask for more memory than a fuzzer's run holds (the
// tool itself allows 2^32).
constexpr uint64_t kMaxPels = uint64_t(1) << 24;
// The strips or tiles of one image that the targets decode: each is an image
// of its own for the module, so a page of a million 16 x 1 tiles takes a
// second in the tool and longer than a fuzzer's timeout here. Such images are
// still read and listed, not decoded.
constexpr uint32_t kMaxDecodedPieces = 16384;
inline bool Decodes(const kestra::containers::CodedImage& image) {
    return image.decodable() && image.rows != 0 && image.pieces <= kMaxDecodedPieces;
}
kestra::containers::OpenOptions Options(const char* name);

// "page 2, image 1 (object 7 0)", for the checks' messages.
std::string Where(const kestra::containers::CodedImage& image);

// Every issue says what it is.
void CheckIssues(const std::vector<kestra::containers::Issue>& issues, const std::string& where);

// What reading a page gave, checked: every image is on that page, and one
// refused or drawn before says why or where.
void CheckPage(const kestra::containers::Page& page, uint32_t number);

struct DecodedImage {
    bool decoded = false;  // false: DecodeImage threw; `reason` says why
    std::string reason;
    kestra::pages::PageOutcome outcome;
    Rows rows;
    bool sound() const { return decoded && outcome.severity() <= kestra::containers::Severity::kNotice; }
};

// DecodeImage through the Group 4 library, into packed rows, not inverted,
// and the checks above.
DecodedImage DecodeToRows(kestra::containers::Container& container, const kestra::containers::CodedImage& image);

// A sound image's rows against libtiff's decoding of the same data. Equal
// rows pass. Rows that differ pass only where the module alone, on the same
// coded bytes, width and fill order as libtiff read them, gives the tool's
// rows: a difference of the decoders (where they part by design on malformed
// data, which fuzz_libtiff judges), not of the container reading. Anything
// else fails with `where`.
void CheckAgainstReference(const std::string& where, const Rows& tool, size_t firstRow, const Rows& reference,
                           std::span<const uint8_t> coded, uint32_t width, int fillOrder);

}  // namespace fuzzpages
