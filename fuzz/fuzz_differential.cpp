// Fuzz target, differential: the input becomes a bitmap, libtiff's encoder
// writes it as Group 4, and the module, driven through VexMain with the data
// cut into chunks, must send exactly the bitmap's rows: one record per row,
// each the row's changing elements (a record may repeat its closing width:
// width, width, -1), which the tool's row fill turns into the bitmap's rows.
//
// Input layout (fuzz/README.md has the details):
//   [0..1]  width value (little-endian)
//   [2]     settings: width range, fill order, end-of-facsimile block kept or
//           dropped, how the bytes make the bitmap, how the data is cut
//   [3]     seed of the chunk sizes
//   [4..]   the bitmap's content
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_host.h"
#include "g4memory.h"
#include "rowfill.h"

namespace {

using fixtures::Bitmap;

constexpr size_t kHeader = 4;
constexpr size_t kMaxPels = size_t(1) << 18;
constexpr int kMaxRows = 256;

struct Reader {
    const uint8_t* p;
    size_t left;
    bool empty() const { return left == 0; }
    uint8_t Byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
};

// Runs of alternating colour, white first, running on across rows: a byte
// below 240 is a run of that length, a byte from 240 on starts a long run of
// up to 16380 pels with the byte after it.
int NextRun(Reader& in) {
    uint8_t b = in.Byte();
    if (b < 240) return b;
    return ((b - 240) << 8 | in.Byte()) * 4;
}

Bitmap FromRuns(Reader& in, int width, int rows) {
    Bitmap b(width, rows);
    uint8_t colour = 0;
    size_t x = 0, total = size_t(width) * rows;
    while (x < total && !in.empty()) {
        size_t run = size_t(NextRun(in));
        size_t end = std::min(total, x + run);
        std::fill(b.pels.begin() + x, b.pels.begin() + end, colour);
        x = end;
        colour ^= 1;
    }
    std::fill(b.pels.begin() + x, b.pels.end(), colour);
    return b;
}

Bitmap Make(Reader in, int width, int mode) {
    int rowsForBudget = int(std::min<size_t>(kMaxRows, kMaxPels / size_t(width)));
    rowsForBudget = std::max(rowsForBudget, 1);
    switch (mode) {
        case 0: {  // raw bits, MSB first, row after row
            size_t bits = in.left * 8;
            int rows = int(std::clamp<size_t>((bits + width - 1) / width, 1, rowsForBudget));
            Bitmap b(width, rows);
            for (size_t i = 0; i < b.pels.size() && i / 8 < in.left; ++i)
                b.pels[i] = (in.p[i / 8] >> (7 - i % 8)) & 1;
            return b;
        }
        case 1: {  // runs over the whole page
            size_t runs = in.left;
            int rows = int(std::clamp<size_t>(runs * 8 / width + 1, 1, rowsForBudget));
            return FromRuns(in, width, rows);
        }
        case 2: {  // a first row of runs, then each row the one above edited: vertical modes
            int rows = int(std::clamp<size_t>(in.left / 3 + 1, 1, rowsForBudget));
            Bitmap b(width, rows);
            Bitmap first = FromRuns(in, width, 1);
            std::copy(first.pels.begin(), first.pels.end(), b.pels.begin());
            for (int y = 1; y < rows; ++y) {
                const uint8_t* above = b.row(y - 1);
                uint8_t* row = b.row(y);
                uint8_t k = in.Byte();
                int shift = (k & 0x80) ? int((k >> 2) & 7) - 3 : 0;
                for (int x = 0; x < width; ++x) row[x] = above[std::clamp(x + shift, 0, width - 1)];
                for (int e = 0; e < (k & 3); ++e) {
                    int low = in.Byte();
                    int at = int((low | in.Byte() << 8) % width);
                    int length = in.Byte();
                    for (int x = at; x < std::min(width, at + length); ++x) row[x] ^= 1;
                }
            }
            return b;
        }
        default: {  // periodic rows, ordered dither and stripes: codes larger than the raw image
            int rows = int(std::clamp<size_t>(in.left / 2 + 1, 1, rowsForBudget));
            Bitmap b(width, rows);
            for (int y = 0; y < rows; ++y) {
                int period = 1 + in.Byte() % 16;
                int on = in.Byte() % (period + 1);
                for (int x = 0; x < width; ++x) b.row(y)[x] = uint8_t((x + y) % period < on);
            }
            return b;
        }
    }
}

int32_t Width(uint16_t v, int range) {
    switch (range) {
        case 0: return 1 + v % 64;
        case 1: return 1 + v % 512;
        case 2: return 1 + v % 4096;
        default: return 65000 + v % 6000;  // about 65535, the largest 16-bit count, and beyond
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < kHeader) return 0;
    uint16_t v = uint16_t(input[0] | input[1] << 8);
    uint8_t settings = input[2];
    int32_t width = Width(v, settings & 3);
    int fillOrder = settings & 4 ? 2 : 1;
    bool dropEofb = settings & 8;
    int mode = (settings >> 4) & 3;
    int cutMode = settings >> 6;
    uint32_t seed = 0x2545F491u ^ (uint32_t(input[3]) * 0x01000193u);

    Bitmap bitmap = Make(Reader{input + kHeader, size - kHeader}, width, mode);
    std::vector<uint8_t> strip = fuzzhost::EncodeG4InMemory(bitmap, fillOrder);
    FUZZ_CHECK(!strip.empty(), "libtiff did not encode the bitmap");
    if (dropEofb) {
        // The block is found in MSB-first order; fill order 2 strips are
        // reversed for that and back again.
        auto reverse = [](std::vector<uint8_t>& bytes) {
            for (uint8_t& b : bytes) b = kBitReversal[b];
        };
        if (fillOrder == 2) reverse(strip);
        strip = fuzzhost::StripEofb(strip);
        FUZZ_CHECK(!strip.empty(), "libtiff's strip has no end-of-facsimile block");
        if (fillOrder == 2) reverse(strip);
    }

    if (cutMode == 1 && strip.size() > 4096) cutMode = 3;  // long strips: not a call per byte

    fuzzhost::BeginRun(0, 0, -7, 0);
    fuzzhost::Instance instance(0x0D1F, true, false);
    fuzzhost::Driver driver({&instance});
    driver.Negotiate(&instance);
    driver.SetAttribute(&instance, kTagImageWidth, width);
    driver.SetAttribute(&instance, kTagFillOrder, fillOrder);
    driver.Begin(&instance);
    for (size_t offset = 0; offset < strip.size();) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        size_t n = cutMode == 0 ? 65535 : cutMode == 1 ? 1 : cutMode == 2 ? seed % 17 : 1 + seed % 300;
        n = std::min(n, strip.size() - offset);
        FUZZ_CHECK(driver.Data(&instance, strip.data() + offset, uint16_t(n)) == 0, "a chunk of valid data failed");
        offset += n;
    }
    FUZZ_CHECK(driver.End(&instance) == 0, "the end of valid data failed");
    FUZZ_CHECK(instance.area()->lineState == (dropEofb ? kEolPending : kImageEnded), "where the image ended");

    FUZZ_CHECK(instance.records.size() == size_t(bitmap.height),
               std::to_string(instance.records.size()) + " records for " + std::to_string(bitmap.height) + " rows");
    for (int y = 0; y < bitmap.height; ++y) {
        fuzzhost::Record record = instance.records[y];
        fuzzhost::Record expected = fixtures::ExpectedRecord(bitmap.row(y), width);
        size_t n = record.size();
        if (n == expected.size() + 1 && record[n - 3] == width) record.erase(record.end() - 3);
        FUZZ_CHECK(record == expected, "row " + std::to_string(y) + " differs from the bitmap");
        std::vector<uint8_t> row(kestra::tool::PackedRowBytes(uint32_t(width)));
        kestra::tool::FillRow(instance.records[y], uint32_t(width), false, row.data());
        FUZZ_CHECK(row == fixtures::PackRow(bitmap.row(y), width),
                   "the row fill of row " + std::to_string(y) + " differs from the bitmap");
    }
    driver.Finish();
    return 0;
}
