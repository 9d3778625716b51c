// Fuzz target, libtiff: arbitrary bytes are the Group 4 strip of a page of a
// fuzzed width. libtiff's decoder and the module (through VexMain, in whole
// chunks and in fuzzed chunk sizes) decode it, and their rows must agree bit
// for bit up to the first row that either of them cannot decode.
//
// The comparison ends before the first row that libtiff reports an error or
// a warning about (a bad code, a line of the wrong length, which libtiff
// clips its own way, the data ending inside a line), and where the two part
// on malformed data by design:
//   - a pass code that takes a0 to the width ends the line in libtiff, while
//     the module reads the next mode code; neither decoder says when that
//     happens, so a small decoder below reads the strip as libtiff does and
//     names the first row with such a pass (the comparison ends before it);
//   - a strip cut inside a line: libtiff keeps the partial row (with a
//     warning of a premature end), the module's flush reads the cut as the
//     start of an end-of-line code and sends nothing; the warning ends the
//     comparison before that row;
//   - a line with more changes left of the width than width + 1 (only
//     zero-length runs make that many): the module's line buffer of
//     width + 4 words cannot hold them and the line fails, where libtiff's
//     run buffer (twice the width rounded up, and more) still has room; the
//     small decoder counts them and the comparison ends before that row.
// Any other difference fails the input: a row that differs, or a module that
// stops (fails, or finds the end of the image) at a row that libtiff decodes
// without complaint.
//
// Separately, whatever the input, the elements of every record the module
// sends must not decrease (CheckRecordOrder). The module only guarantees this
// since the line decoder fails a vertical code that puts a1 left of a0; to
// fuzz a build from before that, set KESTRA_FUZZ_NO_ORDER_CHECK=1.
//
// Messages count rows from 1, as the kestra tool does.
//
// Input layout (fuzz/README.md has the details):
//   [0]     bits 0-1 width range (1..16, 1..300, 1..300, 1..4000), bit 2 fill
//           order 2, bits 3-4 the fuzzed chunk sizes
//   [1..2]  width value (little-endian)
//   [3]     seed of the chunk sizes
//   [4..]   the strip as stored
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "g4memory.h"
#include "rowfill.h"
#include "vexcodes.h"

namespace {

constexpr size_t kHeader = 4;

using Bytes = std::vector<uint8_t>;

int32_t Width(uint8_t settings, uint16_t value) {
    switch (settings & 3) {
        case 0: return 1 + value % 16;
        case 3: return 1 + value % 4000;
        default: return 1 + value % 300;
    }
}

// --- the module ------------------------------------------------------------------

struct ModuleResult {
    std::vector<fuzzhost::Record> records;
    bool failed = false;    // a data or end message failed (undecodable data)
    int32_t lineState = 0;  // after the end message: -2 image ended, -3 end-of-line check pending, ...
};

// cut: 0 whole chunks (65535 bytes), 1 single bytes, 2 0..16 bytes (empty
// chunks among them), 3 1..300 bytes.
ModuleResult RunModule(const Bytes& strip, int32_t width, int fillOrder, int cut, uint32_t seed) {
    fuzzhost::BeginRun(0, 0, -7, 0);
    fuzzhost::Instance instance(0x0E1F, true, false);
    fuzzhost::Driver driver({&instance});
    driver.Negotiate(&instance);
    driver.SetAttribute(&instance, kTagImageWidth, width);
    driver.SetAttribute(&instance, kTagFillOrder, fillOrder);
    driver.Begin(&instance);
    ModuleResult result;
    for (size_t offset = 0; offset < strip.size() && !result.failed;) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        size_t n = cut == 0 ? 65535 : cut == 1 ? 1 : cut == 2 ? seed % 17 : 1 + seed % 300;
        n = std::min(n, strip.size() - offset);
        result.failed = driver.Data(&instance, strip.data() + offset, uint16_t(n)) != 0;
        offset += n;
    }
    if (driver.End(&instance) != 0) result.failed = true;
    result.lineState = instance.area()->lineState;
    result.records = instance.records;
    driver.Finish();
    return result;
}

// Records of valid data increase (but for a repeated closing width); the
// module fails the line rather than send one whose elements go backwards.
void CheckRecordOrder(const fuzzhost::Record& record, size_t row) {
    for (size_t i = 2; i + 1 < record.size(); ++i)
        FUZZ_CHECK(record[i] >= record[i - 1], "record order: row " + std::to_string(row + 1) + ", element " +
                                                   std::to_string(i) + " (" + std::to_string(record[i]) +
                                                   ") is left of the one before (" +
                                                   std::to_string(record[i - 1]) + ")");
}

// --- a small decoder that reads the codes as libtiff does ---------------------------
//
// It exists to find the rows where libtiff ends a line at a pass code. It
// follows libtiff's reading step by step: the runs of a line as libtiff keeps
// them (zero-length ones included, with the zero-length run libtiff adds after
// the last), b1 walked on in pairs before every code once the line holds a
// run while it is not right of a0 and below the width, VL stepping b1 back one
// element, and libtiff's end of data (missing bits are zeros unless not one
// bit is left). The target checks it against libtiff on every row that
// libtiff decodes without complaint, so it cannot drift unseen.

struct RunCode {
    int bits = 0;  // 0: no code (eight leading zeros)
    bool makeUp = false;
    int32_t run = 0;
};

// Run-length codes on a window of 12 (white) or 13 (black) bits, as libtiff
// looks them up.
struct RunCodes {
    int window;
    std::vector<RunCode> entry;
    explicit RunCodes(int w) : window(w), entry(size_t(1) << w) {}
    template <size_t N>
    void Add(const codes::CodeWord (&list)[N], bool makeUp) {
        for (const codes::CodeWord& code : list) {
            int length = codes::Length(code.bits);
            uint32_t value = 0;
            for (int k = 0; k < length; ++k) value = value << 1 | uint32_t(code.bits[k] == '1');
            uint32_t first = value << (window - length);
            for (uint32_t w = first; w < first + (1u << (window - length)); ++w) entry[w] = {length, makeUp, code.run};
        }
    }
};

const RunCodes& WhiteCodes() {
    static const RunCodes codes = [] {
        RunCodes c(12);
        c.Add(codes::kWhiteTerminating, false);
        c.Add(codes::kWhiteMakeUp, true);
        c.Add(codes::kExtendedMakeUp, true);
        return c;
    }();
    return codes;
}

const RunCodes& BlackCodes() {
    static const RunCodes codes = [] {
        RunCodes c(13);
        c.Add(codes::kBlackTerminating, false);
        c.Add(codes::kBlackMakeUp, true);
        c.Add(codes::kExtendedMakeUp, true);
        return c;
    }();
    return codes;
}

enum class Mode { kPass, kHorizontal, kV0, kVR, kVL, kExtension, kEndOfLine };
struct ModeCode {
    Mode mode;
    int bits;
    int delta;
};

// The mode codes of T.6 on a 7-bit window.
ModeCode ModeOf(uint32_t w) {
    if (w >= 64) return {Mode::kV0, 1, 0};
    if (w >= 48) return {Mode::kVR, 3, 1};
    if (w >= 32) return {Mode::kVL, 3, 1};
    if (w >= 16) return {Mode::kHorizontal, 3, 0};
    if (w >= 8) return {Mode::kPass, 4, 0};
    if (w >= 6) return {Mode::kVR, 6, 2};
    if (w >= 4) return {Mode::kVL, 6, 2};
    if (w == 3) return {Mode::kVR, 7, 3};
    if (w == 2) return {Mode::kVL, 7, 3};
    if (w == 1) return {Mode::kExtension, 7, 0};
    return {Mode::kEndOfLine, 7, 0};
}

// libtiff's bit supply: bytes are taken one at a time (two for a run code)
// while fewer bits are held than a lookup needs; past the last byte the
// missing bits are zeros, and the data has ended only when not one bit is
// held.
struct LibtiffBits {
    const Bytes& data;  // MSB first
    size_t taken = 0;   // bytes taken in
    int held = 0;       // bits taken in or padded, not yet consumed
    size_t position = 0;

    bool Need(int n, bool twoBytes) {
        if (held >= n) return true;
        if (taken == data.size()) {
            if (held == 0) return false;
            held = n;
            return true;
        }
        ++taken;
        held += 8;
        if (twoBytes && held < n) {
            if (taken == data.size()) {
                held = n;
            } else {
                ++taken;
                held += 8;
            }
        }
        return true;
    }
    uint32_t Peek(int n) const {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
            size_t bit = position + size_t(k);
            v = v << 1 | uint32_t(bit / 8 < data.size() ? (data[bit / 8] >> (7 - bit % 8)) & 1 : 0);
        }
        return v;
    }
    void Consume(int n) {
        position += size_t(n);
        held -= n;
    }
};

enum class Stop { kNone, kEndOfData, kBadCode, kEndOfLine, kLength };

struct ReferenceRow {
    std::vector<int64_t> runs;  // white first, alternating
    bool passToWidth = false;   // a pass code took a0 to the width or beyond
    int64_t changesBelowWidth = 0;  // runs that end left of the width (one module store each)
    Stop stop = Stop::kNone;    // why libtiff would complain about the row
};

struct ReferenceDecoder {
    int64_t width;
    LibtiffBits bits;
    std::vector<int64_t> reference;  // positions: 0, then after each run of the line before

    ReferenceDecoder(int64_t w, const Bytes& data) : width(w), bits{data}, reference{0, w, w} {}

    // Beyond the line libtiff reads whatever its run buffer holds; it only
    // does so for a pass at the width, after which nothing is compared.
    int64_t At(int64_t j) const {
        if (j < 0) fuzzhost::Fail("reference decoder: b1 stepped before the line");
        return size_t(j) < reference.size() ? reference[size_t(j)] : width;
    }

    ReferenceRow Row() {
        ReferenceRow row;
        int64_t a0 = 0, pending = 0;  // pending: pass and make-up lengths not yet in a run
        int64_t j = 1;
        int64_t b1 = At(j);
        auto store = [&](int64_t x) {
            row.runs.push_back(pending + x);
            a0 += x;
            pending = 0;
            if (a0 < width) ++row.changesBelowWidth;
        };
        auto walkB1 = [&] {
            if (!row.runs.empty())
                while (b1 <= a0 && b1 < width) b1 = At(j += 2);
        };
        while (a0 < width) {
            if (!bits.Need(7, false)) {
                row.stop = Stop::kEndOfData;
                return row;
            }
            ModeCode mode = ModeOf(bits.Peek(7));
            bits.Consume(mode.bits);
            switch (mode.mode) {
                case Mode::kPass:
                    walkB1();
                    b1 = At(++j);
                    pending += b1 - a0;
                    a0 = b1;
                    b1 = At(++j);
                    if (a0 >= width) row.passToWidth = true;
                    break;
                case Mode::kHorizontal: {
                    bool black = row.runs.size() & 1;
                    for (int k = 0; k < 2; ++k, black = !black) {
                        const RunCodes& table = black ? BlackCodes() : WhiteCodes();
                        for (;;) {
                            if (!bits.Need(table.window, true)) {
                                row.stop = Stop::kEndOfData;
                                return row;
                            }
                            RunCode code = table.entry[bits.Peek(table.window)];
                            if (code.bits == 0) {
                                row.stop = Stop::kBadCode;
                                return row;
                            }
                            bits.Consume(code.bits);
                            if (!code.makeUp) {
                                store(code.run);
                                break;
                            }
                            a0 += code.run;
                            pending += code.run;
                        }
                    }
                    walkB1();
                    break;
                }
                case Mode::kV0:
                    walkB1();
                    store(b1 - a0);
                    b1 = At(++j);
                    break;
                case Mode::kVR:
                    walkB1();
                    store(b1 - a0 + mode.delta);
                    b1 = At(++j);
                    break;
                case Mode::kVL:
                    walkB1();
                    if (b1 < a0 + mode.delta) {
                        row.stop = Stop::kBadCode;
                        return row;
                    }
                    store(b1 - a0 - mode.delta);
                    b1 = At(--j);
                    break;
                case Mode::kExtension:
                    row.stop = Stop::kBadCode;
                    return row;
                case Mode::kEndOfLine:
                    row.stop = Stop::kEndOfLine;
                    return row;
            }
        }
        if (pending != 0) store(0);
        if (a0 != width) {
            row.stop = Stop::kLength;
            return row;
        }
        reference.assign(1, 0);
        for (int64_t run : row.runs) reference.push_back(reference.back() + run);
        reference.push_back(reference.back());  // libtiff's zero-length run after the last
        return row;
    }
};

}  // namespace

namespace {

// A row of runs packed as libtiff packs it: MSB first, 1 = black.
Bytes PackRuns(const std::vector<int64_t>& runs, int32_t width) {
    Bytes row(kestra::tool::PackedRowBytes(uint32_t(width)), 0);
    int64_t x = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        int64_t end = std::min<int64_t>(width, x + runs[i]);
        if (i & 1)
            for (int64_t p = x; p < end; ++p) row[size_t(p / 8)] |= uint8_t(0x80 >> (p % 8));
        x = end;
    }
    return row;
}

Bytes ModuleRow(const fuzzhost::Record& record, int32_t width) {
    Bytes row(kestra::tool::PackedRowBytes(uint32_t(width)));
    kestra::tool::FillRow(record, uint32_t(width), false, row.data());
    return row;
}

// A packed row as its changing elements, for the messages.
std::string Elements(const Bytes& row, int32_t width) {
    std::string s;
    int colour = 0;
    for (int32_t x = 0; x < width; ++x) {
        int pel = (row[size_t(x / 8)] >> (7 - x % 8)) & 1;
        if (pel != colour) {
            s += std::to_string(x) + " ";
            colour = pel;
        }
    }
    return s + "| " + std::to_string(width);
}

std::string RecordText(const fuzzhost::Record& record) {
    std::string s;
    for (size_t i = 1; i + 1 < record.size(); ++i) s += std::to_string(record[i]) + (i + 2 < record.size() ? " " : "");
    return s;
}

// A changing element given twice (a zero-length run), not counting a
// repeated closing width.
bool RepeatsAnElement(const fuzzhost::Record& record) {
    int32_t width = record[record.size() - 2];
    for (size_t i = 2; i + 1 < record.size(); ++i)
        if (record[i] == record[i - 1] && record[i] != width) return true;
    return false;
}

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < bytes.size() && i < 64; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
        s += ' ';
    }
    return s + (bytes.size() > 64 ? "..." : "");
}

bool OrderCheckOn() {
    static const bool on = [] {
        const char* v = std::getenv("KESTRA_FUZZ_NO_ORDER_CHECK");
        return v == nullptr || *v == '\0' || *v == '0';
    }();
    return on;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size <= kHeader) return 0;
    uint8_t settings = input[0];
    int32_t width = Width(settings, uint16_t(input[1] | input[2] << 8));
    int fillOrder = settings & 4 ? 2 : 1;
    int cut = 1 + (settings >> 3 & 3) % 3;
    uint32_t seed = 0x2545F491u ^ (uint32_t(input[3]) * 0x01000193u);
    Bytes strip(input + kHeader, input + size);

    ModuleResult module = RunModule(strip, width, fillOrder, 0, seed);
    ModuleResult cutUp = RunModule(strip, width, fillOrder, cut, seed);
    FUZZ_CHECK(cutUp.records == module.records && cutUp.failed == module.failed &&
                   cutUp.lineState == module.lineState,
               "the module decodes the strip differently when it is cut into chunks");
    if (OrderCheckOn())
        for (size_t y = 0; y < module.records.size(); ++y) CheckRecordOrder(module.records[y], y);

    // libtiff decodes one row more than the module sent: the row at which the
    // module stopped must be one that libtiff cannot decode either.
    int rows = int(module.records.size()) + 1;
    fuzzhost::LibtiffRows libtiff = fuzzhost::DecodeG4WithLibtiff(strip, width, rows, fillOrder);
    FUZZ_CHECK(!libtiff.rows.empty(), "libtiff could not set the page up: " + libtiff.complaint);

    Bytes msbFirst = strip;
    if (fillOrder == 2)
        for (uint8_t& b : msbFirst) b = kBitReversal[b];
    ReferenceDecoder reference(width, msbFirst);
    int passRow = -1, fullRow = -1;
    for (int y = 0; y < int(libtiff.rows.size()); ++y) {
        ReferenceRow row = reference.Row();
        if (y != libtiff.complaintRow) {
            FUZZ_CHECK(row.stop == Stop::kNone,
                       "the target's reference decoder stops at row " + std::to_string(y + 1) +
                           ", which libtiff decodes without complaint (a fault of the target)");
            FUZZ_CHECK(PackRuns(row.runs, width) == libtiff.rows[size_t(y)],
                       "the target's reference decoder gives row " + std::to_string(y + 1) +
                           " otherwise than libtiff (a fault of the target)");
        }
        if (row.passToWidth) {
            passRow = y;
            break;
        }
        if (row.changesBelowWidth > int64_t(width) + 1) {
            fullRow = y;
            break;
        }
        if (row.stop != Stop::kNone || y == libtiff.complaintRow) break;
    }

    // Rows compared: before libtiff's first complaint, before the first row
    // that a pass ends in libtiff, before the first row too full for the
    // module's line buffer, and only the module's.
    int limit = int(libtiff.rows.size());
    if (libtiff.complaintRow >= 0) limit = std::min(limit, libtiff.complaintRow);
    if (passRow >= 0) limit = std::min(limit, passRow);
    if (fullRow >= 0) limit = std::min(limit, fullRow);
    int sent = int(module.records.size());
    auto context = [&](int y) {
        std::string s = "\n  width " + std::to_string(width) + ", fill order " + std::to_string(fillOrder) +
                        ", strip " + Hex(strip) + "\n  module: " + std::to_string(sent) + " records, " +
                        (module.failed ? "failed" : "no failure") + ", line state " +
                        std::to_string(module.lineState) + "; libtiff: " +
                        (libtiff.complaintRow >= 0 ? "complaint at row " + std::to_string(libtiff.complaintRow + 1) +
                                                         " (" + libtiff.complaint + ")"
                                                   : std::string("no complaint")) +
                        (passRow >= 0 ? ", pass to the width at row " + std::to_string(passRow + 1) : "") +
                        (fullRow >= 0 ? ", more changes than a line buffer holds at row " + std::to_string(fullRow + 1)
                                      : "");
        for (int r = std::max(0, y - 1); r <= y; ++r) {
            s += "\n  row " + std::to_string(r + 1) + ": module " +
                 (r < sent ? RecordText(module.records[size_t(r)]) : std::string("(none)")) + "; libtiff " +
                 (r < int(libtiff.rows.size()) ? Elements(libtiff.rows[size_t(r)], width) : std::string("(none)"));
        }
        if (y > 0 && y <= sent && RepeatsAnElement(module.records[size_t(y - 1)]))
            s += "\n  (the reference line, row " + std::to_string(y) + ", repeats an element)";
        return s;
    };
    for (int y = 0; y < std::min(limit, sent); ++y)
        FUZZ_CHECK(ModuleRow(module.records[size_t(y)], width) == libtiff.rows[size_t(y)],
                   "row " + std::to_string(y + 1) + " differs from libtiff's" + context(y));
    FUZZ_CHECK(sent >= limit, "the module stops at row " + std::to_string(sent + 1) +
                                  ", which libtiff decodes without complaint" + context(sent));
    return 0;
}
