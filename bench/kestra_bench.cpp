// kestra_bench: the module against libtiff, side by side on the same strips
// held in memory.
//
//   kestra_bench [--module=PATH] [--variants=LIST] [benchmark flags] FILE.tif...
//
// Every file is one class of pages (its name without .tif); every page's
// strips are read once into memory. The variants:
//   records       the module through VexMain and the host runner, chunks of
//                 65535 bytes, a data-out sink that only takes the records
//   rows          the same, and each record filled into the page's packed row
//                 by the kestra tool's own fill
//   libtiff_rows  TIFFReadEncodedStrip of the same strips, from a memory TIFF
//   libtiff_runs  the same with a fax fill function that only counts the runs
//   records_fo2   records, with the strips bit-reversed and fill order 2
//   library_rows  the Group 4 library's one-shot decode (kg4_decode_bitmap)
//                 of every strip into the page's packed rows
//   library_threads  library_rows on 1, 2, 4 and 8 threads at once, each
//                 thread decoding every page into rows of its own (real time;
//                 bytes_per_second counts the bytes of all threads)
// Group 3 pages (Compression 3 with its T4Options, or 2) are decoded by the
// library alone (library_rows and library_threads, through kg4_options): the
// module is the Group 4 filter, and its variants are not run on them.
// Before anything is timed, the rows of both decoders are compared bit for bit
// on every page; a difference ends the program with status 1.
//
// Counters: bytes_per_second (compressed bytes), lines_per_s, ns_per_change
// (time per changing element, the changes counted from libtiff's rows), and
// for the module's variants what it asked HostAlloc for: host_peak_bytes (the
// most held at once), expected_peak_bytes (width x 8 + 32 for the widest page,
// plus the largest chunk with fill order 2) and host_allocs (requests per
// image). A module that still holds memory after an image fails the benchmark.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestra/g4.h"
#include "rowfill.h"
#include "runner.h"

// The host library, counting. The module resolves its imports from the
// program first (the program exports these), so every HostAlloc that it makes
// comes here.
namespace {

struct HostCounts {
    uint64_t allocations = 0;
    uint64_t held = 0;  // bytes held now
    uint64_t peak = 0;  // most bytes held at once
};
HostCounts hostCounts;

// Each block carries its size in front, so that HostFree can count it back.
constexpr size_t kBlockHeader = 16;

}  // namespace

extern "C" {

void* VEXAPI HostAlloc(uint32_t size, uint32_t /*flags*/) {
    auto* block = static_cast<uint8_t*>(std::malloc(kBlockHeader + size));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    ++hostCounts.allocations;
    hostCounts.held += size;
    hostCounts.peak = std::max(hostCounts.peak, hostCounts.held);
    return block + kBlockHeader;
}

void VEXAPI HostFree(void* block) {
    if (block == nullptr) return;
    uint8_t* start = static_cast<uint8_t*>(block) - kBlockHeader;
    uint32_t size;
    std::memcpy(&size, start, sizeof size);
    hostCounts.held -= size;
    std::free(start);
}

int32_t VEXAPI DefaultFilterProc(FilterInstance* /*instance*/, uint32_t /*message*/,
                                 uintptr_t /*param1*/, uintptr_t /*param2*/) {
    return 0;
}

}  // extern "C"

namespace {

using kestra::tool::PackedRowBytes;

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// --- libtiff on a file held in memory ---

struct MemoryFile {
    const std::vector<uint8_t>* bytes;
    uint64_t offset = 0;
};

tsize_t MemoryRead(thandle_t handle, tdata_t data, tsize_t size) {
    auto* file = static_cast<MemoryFile*>(handle);
    uint64_t left = file->bytes->size() - std::min<uint64_t>(file->offset, file->bytes->size());
    size_t n = size_t(std::min<uint64_t>(left, uint64_t(size)));
    std::memcpy(data, file->bytes->data() + file->offset, n);
    file->offset += n;
    return tsize_t(n);
}
tsize_t MemoryWrite(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t MemorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (whence == SEEK_CUR) offset += file->offset;
    if (whence == SEEK_END) offset += file->bytes->size();
    file->offset = offset;
    return offset;
}
int MemoryClose(thandle_t) { return 0; }
toff_t MemorySize(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes->size(); }
// Mapped, as libtiff maps a file on disk: a strip in the native fill order is
// decoded where it lies.
int MemoryMap(thandle_t handle, tdata_t* base, toff_t* size) {
    auto* file = static_cast<MemoryFile*>(handle);
    *base = const_cast<uint8_t*>(file->bytes->data());
    *size = file->bytes->size();
    return 1;
}
void MemoryUnmap(thandle_t, tdata_t, toff_t) {}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// An open TIFF on the bytes, standing on one page.
struct OpenTiff {
    std::unique_ptr<MemoryFile> file;
    TiffHandle tif;
};

OpenTiff OpenPage(const std::vector<uint8_t>& bytes, const std::string& name, uint16_t page) {
    OpenTiff open{std::make_unique<MemoryFile>(MemoryFile{&bytes}), nullptr};
    open.tif.reset(TIFFClientOpen(name.c_str(), "r", open.file.get(), MemoryRead, MemoryWrite,
                                  MemorySeek, MemoryClose, MemorySize, MemoryMap, MemoryUnmap));
    if (!open.tif) Fail("libtiff cannot open " + name);
    if (!TIFFSetDirectory(open.tif.get(), page)) Fail(name + ": no page " + std::to_string(page + 1));
    return open;
}

// The fill that libtiff's fax decoder calls once per row with the row's runs;
// this one only counts them.
using FaxFillFunc = void (*)(unsigned char*, uint32_t*, uint32_t*, uint32_t);
uint64_t libtiffRuns = 0;
void CountRuns(unsigned char* /*row*/, uint32_t* runs, uint32_t* end, uint32_t /*width*/) {
    libtiffRuns += uint64_t(end - runs);
}

// --- the corpus ---

struct Page {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowsPerStrip = 0;
    std::vector<std::vector<uint8_t>> strips;          // raw strip bytes, fill order 1
    std::vector<std::vector<uint8_t>> reversedStrips;  // the same, bit-reversed
    OpenTiff rows;                                     // libtiff with its own fill
    OpenTiff runs;                                     // libtiff counting runs
    kg4_coding coding = KG4_CODING_G4;
    uint64_t changes = 0;
    size_t rowBytes() const { return PackedRowBytes(width); }
    uint32_t stripRows(size_t strip) const {
        return std::min<uint32_t>(rowsPerStrip, height - uint32_t(strip) * rowsPerStrip);
    }
};

struct CorpusFile {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<Page> pages;
    uint64_t compressedBytes = 0;
    uint64_t lines = 0;
    uint64_t changes = 0;
    uint64_t strips = 0;
    uint32_t maxWidth = 0;
    // What the module should hold at most: the line buffers of the widest
    // page, and with fill order 2 the buffers and a copy of a chunk.
    uint64_t expectedPeak = 0;
    uint64_t expectedPeakReversed = 0;
    size_t largestPage = 0;  // bytes of the largest packed page
    bool group3 = false;     // it holds Group 3 pages: the module's variants are not run
};

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ClassName(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    return name;
}

// Changing elements of a packed row (MSB first, 1 = black, the line
// starting white): the pels whose colour differs from the pel before.
uint64_t CountChanges(const uint8_t* row, size_t bytes, uint32_t width) {
    uint64_t changes = 0;
    unsigned previous = 0;  // colour of the pel before the byte
    for (size_t i = 0; i < bytes; ++i) {
        unsigned byte = row[i];
        if (i + 1 == bytes && width % 8 != 0) {
            // Pad bits continue the last pel's colour, so they add no change.
            unsigned pad = 8 - width % 8;
            unsigned last = (byte >> pad) & 1;
            byte = (byte & (0xFFu << pad)) | (last ? (1u << pad) - 1 : 0);
        }
        unsigned shifted = (byte >> 1) | (previous << 7);
        changes += std::popcount((byte ^ shifted) & 0xFFu);
        previous = byte & 1;
    }
    return changes;
}

void LoadFile(CorpusFile& file, const std::string& path) {
    file.name = ClassName(path);
    file.bytes = ReadFile(path);
    OpenTiff probe = OpenPage(file.bytes, path, 0);
    uint16_t pages = TIFFNumberOfDirectories(probe.tif.get());
    for (uint16_t n = 0; n < pages; ++n) {
        Page page;
        page.rows = OpenPage(file.bytes, path, n);
        TIFF* tif = page.rows.tif.get();
        uint16_t compression = 0, fillOrder = FILLORDER_MSB2LSB, bits = 1, photometric = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &page.rowsPerStrip);
        std::string where = path + " page " + std::to_string(n + 1);
        uint32_t t4Options = 0;
        if (compression == COMPRESSION_CCITTFAX3) {
            TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t4Options);
            page.coding = t4Options & 1 ? KG4_CODING_G3_2D : KG4_CODING_G3_1D;
        } else if (compression == COMPRESSION_CCITTRLE) {
            page.coding = KG4_CODING_RLE;
        }
        if ((compression != COMPRESSION_CCITTFAX4 && page.coding == KG4_CODING_G4) || bits != 1 ||
            fillOrder != FILLORDER_MSB2LSB || photometric != PHOTOMETRIC_MINISWHITE || (t4Options & 2) != 0)
            Fail(where + ": not a min-is-white Group 4 or Group 3 page in fill order 1");
        if (page.coding != KG4_CODING_G4) file.group3 = true;
        page.rowsPerStrip = std::min(page.rowsPerStrip, page.height);
        tstrip_t strips = TIFFNumberOfStrips(tif);
        for (tstrip_t s = 0; s < strips; ++s) {
            std::vector<uint8_t> raw(size_t(TIFFRawStripSize(tif, s)));
            if (TIFFReadRawStrip(tif, s, raw.data(), tsize_t(raw.size())) != tsize_t(raw.size()))
                Fail(where + ": cannot read strip " + std::to_string(s));
            std::vector<uint8_t> reversed(raw);
            TIFFReverseBits(reversed.data(), tsize_t(reversed.size()));
            file.compressedBytes += raw.size();
            page.strips.push_back(std::move(raw));
            page.reversedStrips.push_back(std::move(reversed));
        }
        page.runs = OpenPage(file.bytes, path, n);
        if (!TIFFSetField(page.runs.tif.get(), TIFFTAG_FAXFILLFUNC, FaxFillFunc(CountRuns)))
            Fail(where + ": libtiff takes no fax fill function");
        uint64_t buffers = uint64_t(page.width) * 8 + 32;
        size_t chunk = 0;
        for (const auto& strip : page.strips) chunk = std::max(chunk, std::min(strip.size(), kMaxChunkBytes));
        file.expectedPeak = std::max(file.expectedPeak, buffers);
        file.expectedPeakReversed = std::max(file.expectedPeakReversed, buffers + chunk);
        file.lines += page.height;
        file.strips += strips;
        file.maxWidth = std::max(file.maxWidth, page.width);
        file.largestPage = std::max(file.largestPage, page.rowBytes() * page.height);
        file.pages.push_back(std::move(page));
    }
}

// --- the two decoders, one page at a time ---

// libtiff's rows of the page into `rows` (rowBytes * height bytes).
bool LibtiffRows(Page& page, TIFF* tif, uint8_t* rows) {
    for (size_t s = 0; s < page.strips.size(); ++s) {
        size_t offset = size_t(s) * page.rowsPerStrip * page.rowBytes();
        tsize_t size = tsize_t(size_t(page.stripRows(s)) * page.rowBytes());
        if (TIFFReadEncodedStrip(tif, tstrip_t(s), rows + offset, size) != size) return false;
    }
    return true;
}

// Where the rows sink writes the next row.
struct RowTarget {
    uint8_t* next = nullptr;
    uint8_t* end = nullptr;
    uint32_t width = 0;
    size_t rowBytes = 0;
};

struct Decoder {
    kestra::host::Instance instance;
    uint64_t recordWords = 0;
    RowTarget target;

    Decoder(kestra::host::Module& module, bool fillRows) : instance(module, 0x4B45) {
        if (fillRows) {
            instance.SetRecordSink([this](std::span<const int32_t> record) {
                if (target.next == target.end) return;  // more records than rows
                kestra::tool::FillRow(record, target.width, false, target.next);
                target.next += target.rowBytes;
            });
        } else {
            instance.SetRecordSink([this](std::span<const int32_t> record) { recordWords += record.size(); });
        }
    }

    // The page's strips, each an image for the module; rows go to `rows`
    // when the decoder fills rows.
    kestra::host::Result DecodePage(const Page& page, bool reversed, uint8_t* rows) {
        const auto& strips = reversed ? page.reversedStrips : page.strips;
        kestra::host::ImageAttributes attributes{.width = int32_t(page.width), .fillOrder = reversed ? 2 : 1};
        for (size_t s = 0; s < strips.size(); ++s) {
            if (rows != nullptr) {
                target.width = page.width;
                target.rowBytes = page.rowBytes();
                target.next = rows + size_t(s) * page.rowsPerStrip * page.rowBytes();
                target.end = target.next + size_t(page.stripRows(s)) * page.rowBytes();
            }
            kestra::host::Result r = instance.Decode(attributes, strips[s], kMaxChunkBytes);
            if (!r) return r;
        }
        return {};
    }
};

// The first row where two packed pages differ, or the height. Pad bits do
// not count: libtiff's fill carries a black last run into them.
size_t FirstDifferentRow(const Page& page, const uint8_t* a, const uint8_t* b) {
    size_t bytes = page.rowBytes();
    uint8_t lastMask = page.width % 8 == 0 ? 0xFF : uint8_t(0xFF << (8 - page.width % 8));
    for (size_t y = 0; y < page.height; ++y, a += bytes, b += bytes)
        if (std::memcmp(a, b, bytes - 1) != 0 || ((a[bytes - 1] ^ b[bytes - 1]) & lastMask) != 0) return y;
    return page.height;
}

// The library's rows of the page into `rows`, strip by strip.
bool LibraryRows(const Page& page, uint8_t* rows) {
    for (size_t s = 0; s < page.strips.size(); ++s) {
        const std::vector<uint8_t>& strip = page.strips[s];
        uint8_t* at = rows + size_t(s) * page.rowsPerStrip * page.rowBytes();
        kg4_options options;
        std::memset(&options, 0, sizeof options);
        options.size = sizeof options;
        options.width = page.width;
        options.fill_order = 1;
        options.coding = page.coding;
        options.end_of_line = page.coding == KG4_CODING_G3_1D || page.coding == KG4_CODING_G3_2D;
        if (kg4_decode_bitmap_with(strip.data(), strip.size(), &options, at, page.rowBytes(), page.stripRows(s), nullptr,
                                   nullptr, 0) != KG4_OK)
            return false;
    }
    return true;
}

// Both decoders on every page: the rows must agree bit for bit.
void Verify(kestra::host::Module& module, CorpusFile& file) {
    std::vector<uint8_t> theirs(file.largestPage), ours(file.largestPage);
    Decoder decoder(module, true);
    for (size_t n = 0; n < file.pages.size(); ++n) {
        Page& page = file.pages[n];
        std::string where = file.name + " page " + std::to_string(n + 1);
        if (!LibtiffRows(page, page.rows.tif.get(), theirs.data())) Fail(where + ": libtiff cannot decode it");
        for (bool reversed : {false, true}) {
            if (page.coding != KG4_CODING_G4) break;  // the module is the Group 4 filter
            std::fill(ours.begin(), ours.end(), 0xA5);
            uint64_t before = decoder.instance.recordCount();
            kestra::host::Result r = decoder.DecodePage(page, reversed, ours.data());
            if (!r) Fail(where + ": " + r.message);
            if (decoder.instance.recordCount() - before != page.height)
                Fail(where + ": " + std::to_string(decoder.instance.recordCount() - before) +
                     " records for " + std::to_string(page.height) + " rows");
            if (size_t row = FirstDifferentRow(page, theirs.data(), ours.data()); row < page.height)
                Fail(where + (reversed ? " (fill order 2)" : "") + ": rows differ from libtiff's at row " +
                     std::to_string(row));
        }
        std::fill(ours.begin(), ours.end(), 0xA5);
        if (!LibraryRows(page, ours.data())) Fail(where + ": the library cannot decode it");
        if (size_t row = FirstDifferentRow(page, theirs.data(), ours.data()); row < page.height)
            Fail(where + ": the library's rows differ from libtiff's at row " + std::to_string(row));
        page.changes = 0;
        for (uint32_t y = 0; y < page.height; ++y)
            page.changes += CountChanges(theirs.data() + size_t(y) * page.rowBytes(), page.rowBytes(), page.width);
        file.changes += page.changes;
        libtiffRuns = 0;
        if (!LibtiffRows(page, page.runs.tif.get(), ours.data()) || libtiffRuns < page.height)
            Fail(where + ": libtiff with the counting fill cannot decode it");
    }
}

// --- the benchmarks ---

void SetCounters(benchmark::State& state, const CorpusFile& file) {
    state.SetBytesProcessed(int64_t(state.iterations() * file.compressedBytes));
    state.counters["lines_per_s"] = benchmark::Counter(double(file.lines), benchmark::Counter::kIsIterationInvariantRate);
    // The rate inverted is seconds per element; scaled so that it reads in ns.
    state.counters["ns_per_change"] = benchmark::Counter(
        double(file.changes) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["changes"] = double(file.changes);
    state.counters["lines"] = double(file.lines);
    state.counters["width"] = double(file.maxWidth);
    state.counters["pages"] = double(file.pages.size());
    state.counters["compressed_bytes"] = double(file.compressedBytes);
}

void SetHostCounters(benchmark::State& state, const CorpusFile& file, bool reversed) {
    state.counters["host_peak_bytes"] = double(hostCounts.peak);
    // width x 8 + 32 for the widest page, plus its largest chunk with fill order 2.
    state.counters["expected_peak_bytes"] = double(reversed ? file.expectedPeakReversed : file.expectedPeak);
    state.counters["host_allocs"] =
        double(hostCounts.allocations) / double(std::max<uint64_t>(1, state.iterations() * file.strips));
}

void BenchModule(benchmark::State& state, kestra::host::Module* module, CorpusFile* file, bool fillRows,
                 bool reversed) {
    Decoder decoder(*module, fillRows);
    std::vector<uint8_t> rows(fillRows ? file->largestPage : 0);
    hostCounts = {};
    for (auto _ : state) {
        for (const Page& page : file->pages) {
            kestra::host::Result r = decoder.DecodePage(page, reversed, fillRows ? rows.data() : nullptr);
            if (!r) {
                state.SkipWithError(r.message.c_str());
                return;
            }
        }
        benchmark::DoNotOptimize(rows.data());
    }
    benchmark::DoNotOptimize(decoder.recordWords);
    if (hostCounts.held != 0) {
        state.SkipWithError("the module still holds memory after the end message");
        return;
    }
    SetCounters(state, *file);
    SetHostCounters(state, *file, reversed);
}

void BenchLibtiff(benchmark::State& state, CorpusFile* file, bool countRuns) {
    std::vector<uint8_t> rows(file->largestPage);
    for (auto _ : state) {
        for (Page& page : file->pages) {
            if (!LibtiffRows(page, countRuns ? page.runs.tif.get() : page.rows.tif.get(), rows.data())) {
                state.SkipWithError("libtiff failed");
                return;
            }
        }
        benchmark::DoNotOptimize(rows.data());
    }
    benchmark::DoNotOptimize(libtiffRuns);
    SetCounters(state, *file);
}

void BenchLibrary(benchmark::State& state, CorpusFile* file) {
    std::vector<uint8_t> rows(file->largestPage);
    for (auto _ : state) {
        for (const Page& page : file->pages) {
            if (!LibraryRows(page, rows.data())) {
                state.SkipWithError("the library failed");
                return;
            }
        }
        benchmark::DoNotOptimize(rows.data());
    }
    SetCounters(state, *file);
}

const char* const kVariants[] = {"records", "rows", "libtiff_rows", "libtiff_runs", "records_fo2", "library_rows",
                                 "library_threads"};

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string modulePath = KESTRA_MODULE_PATH;
    std::vector<std::string> variants(std::begin(kVariants), std::end(kVariants));
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--module=", 0) == 0) {
            modulePath = arg.substr(9);
        } else if (arg.rfind("--variants=", 0) == 0) {
            variants = SplitList(arg.substr(11));
            for (const std::string& v : variants)
                if (std::find(std::begin(kVariants), std::end(kVariants), v) == std::end(kVariants)) {
                    std::cerr << "kestra_bench: unknown variant " << v << '\n';
                    return 2;
                }
        } else if (arg.rfind("--", 0) == 0) {
            std::cerr << "kestra_bench: unknown option " << arg << '\n';
            return 2;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.empty()) {
        std::cerr << "usage: kestra_bench [--module=PATH] [--variants=LIST] [benchmark flags] FILE.tif...\n";
        return 2;
    }
    TIFFSetWarningHandler(nullptr);
    std::string libtiff = TIFFGetVersion();
    benchmark::AddCustomContext("libtiff", libtiff.substr(0, libtiff.find('\n')));
    benchmark::AddCustomContext("module", modulePath);

    // Everything lives until the benchmarks have run.
    std::unique_ptr<kestra::host::Module> module;
    std::vector<std::unique_ptr<CorpusFile>> files;
    try {
        module = std::make_unique<kestra::host::Module>(modulePath);
        for (const std::string& path : paths) {
            auto file = std::make_unique<CorpusFile>();
            LoadFile(*file, path);
            Verify(*module, *file);
            files.push_back(std::move(file));
        }
    } catch (const std::exception& error) {
        std::cerr << "kestra_bench: " << error.what() << '\n';
        return 1;
    }

    for (auto& file : files) {
        CorpusFile* f = file.get();
        kestra::host::Module* m = module.get();
        for (const std::string& variant : variants) {
            std::string name = variant + "/" + f->name;
            const bool module = variant == "records" || variant == "rows" || variant == "records_fo2";
            if (module && f->group3) continue;
            if (variant == "records")
                benchmark::RegisterBenchmark(name.c_str(), BenchModule, m, f, false, false);
            else if (variant == "rows")
                benchmark::RegisterBenchmark(name.c_str(), BenchModule, m, f, true, false);
            else if (variant == "records_fo2")
                benchmark::RegisterBenchmark(name.c_str(), BenchModule, m, f, false, true);
            else if (variant == "libtiff_rows")
                benchmark::RegisterBenchmark(name.c_str(), BenchLibtiff, f, false);
            else if (variant == "libtiff_runs")
                benchmark::RegisterBenchmark(name.c_str(), BenchLibtiff, f, true);
            else if (variant == "library_rows")
                benchmark::RegisterBenchmark(name.c_str(), BenchLibrary, f);
            else if (variant == "library_threads")
                benchmark::RegisterBenchmark(name.c_str(), BenchLibrary, f)->ThreadRange(1, 8)->UseRealTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
