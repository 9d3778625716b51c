// Fuzz target: the module through VexMain, driven the way a host drives it,
// with every result, every block and every line record checked (fuzz_host).
//
// Input layout (fuzz/README.md has the details):
//   [0]      width class      [1..2] width value (little-endian)
//   [3]      settings: fill order, default result, data-out of the second
//            instance, which faults are injected, the chunking comparison
//   [4]      the HostAlloc call that fails   [5] the data-out call that fails
//   [6]      number of program steps (0: set-up, the data in chunks, end)
//   [7]      how the default program cuts the data into chunks
//   [8..]    the program, two bytes a step, then the coded data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core_driver.h"
#include "fuzz_host.h"
#include "rowfill.h"

namespace {

using fuzzhost::Driver;
using fuzzhost::Instance;

constexpr size_t kHeader = 8;

int32_t Width(uint8_t kind, uint16_t value) {
    static const int32_t kLarge[] = {65535,  65536,   65537, 100000, 262144, 1 << 20, fuzzhost::kMaxWidth,
                                     fuzzhost::kMaxWidth + 1, INT32_MAX};
    switch (kind % 16) {
        case 10: return 1 + value % 64;
        case 11: return kLarge[value % (sizeof(kLarge) / sizeof(kLarge[0]))];
        case 12: return 0;
        case 13: return value == 0xFFFF ? INT32_MIN : -1 - int32_t(value);
        case 14: return 1 + int32_t(value);
        default: return 1 + value % 4096;
    }
}

int32_t FillOrder(uint8_t selector) {
    static const int32_t kOrders[] = {1, 2, 0, 3};  // 0: as if none arrived
    return kOrders[selector % 4];
}

// A tiny deterministic generator for chunk sizes.
struct Cuts {
    uint32_t state;
    uint8_t mode;
    size_t Next(size_t left) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        size_t size;
        switch (mode) {
            case 0: size = 65535; break;
            case 1: size = 1; break;
            case 2: size = state % 17; break;  // empty chunks among them
            default: size = state % 301; break;
        }
        return size < left ? size : left;
    }
};

struct Outcome {
    std::vector<fuzzhost::Record> records;
    bool failed = false;
    int32_t lineState = 0;
};

// Set-up, the data in chunks, end: the host's ordinary sequence.
Outcome DecodeAll(Driver& driver, Instance& instance, const uint8_t* data, size_t size, Cuts cuts) {
    Outcome outcome;
    size_t before = instance.records.size();
    driver.Begin(&instance);
    size_t offset = 0;
    int empties = 0;
    do {
        size_t n = cuts.Next(size - offset);
        int32_t r = driver.Data(&instance, data + offset, uint16_t(n), 0);
        outcome.failed |= r < 0 && r != fuzzhost::Log().defaultResult;
        offset += n;
        if (n == 0 && ++empties > 64) cuts.mode = 0;  // enough empty chunks: whole ones
    } while (offset < size);
    int32_t r = driver.End(&instance);
    outcome.failed |= r < 0 && r != fuzzhost::Log().defaultResult;
    outcome.lineState = instance.area()->lineState;
    outcome.records.assign(instance.records.begin() + before, instance.records.end());
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < kHeader) return 0;
    const uint8_t* h = input;
    int32_t width = Width(h[0], uint16_t(h[1] | (h[2] << 8)));
    int32_t fillOrder = FillOrder(h[3]);
    static const int32_t kDefaultResults[] = {0, 0, 77, -3};
    int32_t defaultResult = kDefaultResults[(h[3] >> 2) & 3];
    bool secondDataOut = (h[3] & 0x10) == 0;
    bool failAlloc = h[3] & 0x20;
    bool failSend = h[3] & 0x40;
    bool compareCuts = h[3] & 0x80;
    uint32_t failAt = failAlloc ? 1 + h[4] % 64 : 0;
    uint32_t failSendAt = failSend ? 1 + h[5] % 64 : 0;
    int32_t failSendResult = -7 - h[5] % 50;
    size_t steps = h[6] % 64;
    Cuts cuts{0x9E3779B9u ^ (uint32_t(h[7]) * 0x01000193u), uint8_t(h[7] % 4)};

    const uint8_t* program = input + kHeader;
    size_t programBytes = std::min(2 * steps, size - kHeader);
    steps = programBytes / 2;
    const uint8_t* data = program + programBytes;
    size_t dataSize = size - kHeader - programBytes;
    size_t offset = 0;

    fuzzhost::BeginRun(failAt, failSendAt, failSendResult, defaultResult);
    Instance first(0x1234, true, true);
    Instance second(0xBEEF, secondDataOut, false);
    Driver driver({&first, &second});
    // Module-wide state from the run before: negotiated afresh and this
    // run's width and fill order recorded, so that every run starts alike.
    driver.Negotiate(&first);
    driver.SetAttribute(&first, kTagImageWidth, width);
    driver.SetAttribute(&first, kTagFillOrder, fillOrder);

    if (steps == 0) {
        Outcome cut = DecodeAll(driver, first, data, dataSize, cuts);
        // The tool fills rows from whatever records come: inside a row of
        // exactly its size.
        if (width >= 1 && width <= (1 << 16)) {
            std::vector<uint8_t> row(kestra::tool::PackedRowBytes(uint32_t(width)));
            for (size_t i = 0; i < cut.records.size(); ++i)
                kestra::tool::FillRow(cut.records[i], uint32_t(width), i % 2 == 1, row.data());
        }
        // Cut anywhere, the data decodes alike: compare with the same data
        // in whole chunks on the other instance.
        if (compareCuts && !failAlloc && !failSend && secondDataOut) {
            Outcome whole = DecodeAll(driver, second, data, dataSize, Cuts{1, 0});
            FUZZ_CHECK(cut.records == whole.records, "records depend on where the chunks are cut");
            FUZZ_CHECK(cut.failed == whole.failed, "failure depends on where the chunks are cut");
            FUZZ_CHECK(cut.lineState == whole.lineState, "line state depends on where the chunks are cut");
            // The tests' stand-in driver over the decoder units, fed the same
            // bits: the module's driver must send the same records and end
            // alike (no failure lost or made up).
            if (width >= 1 && width <= (1 << 20)) {
                std::vector<uint8_t> bits(data, data + dataSize);
                if (fillOrder != 1)
                    for (uint8_t& b : bits) b = kBitReversal[b];
                fixtures::CoreResult core = fixtures::DecodeWithCore(bits, width, fixtures::FixedChunks(65535));
                bool bad = core.end == fixtures::CoreEnd::BadCode;
                FUZZ_CHECK(cut.records == core.records, "records differ from the stand-in driver's");
                FUZZ_CHECK(cut.failed == bad, "failure differs from the stand-in driver's");
                if (!bad)
                    FUZZ_CHECK(cut.lineState == (core.end == fixtures::CoreEnd::Ended ? kImageEnded : kEolPending),
                               "end differs from the stand-in driver's");
            }
        }
        driver.Finish();
        return 0;
    }

    std::vector<std::string> texts;  // alive for the run: the module may keep nothing of them
    Instance* current = &first;
    auto take = [&](size_t n) {
        n = std::min(n, dataSize - offset);
        const uint8_t* p = data + offset;
        offset += n;
        return std::pair{p, n};
    };
    for (size_t s = 0; s < steps; ++s) {
        uint8_t op = program[2 * s], arg = program[2 * s + 1];
        switch (op % 16) {
            case 0: {  // a chunk of the data; an empty one maybe without an address
                size_t n = arg == 255 ? 65535 : arg >= 240 ? size_t(arg - 239) * 1024 : arg;
                auto [p, got] = take(n);
                driver.Data(current, got == 0 && (op & 0x10) ? nullptr : p, uint16_t(got));
                break;
            }
            case 1: driver.Begin(current); break;
            case 2: driver.End(current); break;
            case 3: driver.Negotiate(current); break;
            case 4: driver.SetAttribute(current, kTagImageWidth, arg == 0 ? width : int32_t(arg) - 1); break;
            case 5: driver.SetAttribute(current, kTagFillOrder, FillOrder(arg)); break;
            case 6: {
                if (arg == 0) {
                    driver.SetText(current, nullptr);
                    break;
                }
                auto [p, got] = take(arg - 1u);
                std::string text(reinterpret_cast<const char*>(p), got);
                for (char& c : text) c = c == 0 ? 'x' : c;
                texts.push_back(std::move(text));
                driver.SetText(current, texts.back().c_str());
                break;
            }
            case 7: driver.ClearText(current); break;
            case 8: {  // messages that read the instance, with none
                switch (arg % 6) {
                    case 0: driver.Begin(nullptr); break;
                    case 1: {
                        auto [p, got] = take(arg / 6);
                        driver.Data(nullptr, p, uint16_t(got));
                        break;
                    }
                    case 2: driver.End(nullptr); break;
                    case 3: driver.SetText(nullptr, "null instance"); break;
                    case 4: driver.Negotiate(nullptr); break;
                    default: driver.SetAttribute(nullptr, arg & 0x80 ? kTagImageWidth : kTagFillOrder, arg / 6 % 4); break;
                }
                break;
            }
            case 9: current = arg & 1 ? &second : &first; break;
            case 10: driver.GetModule(arg & 2 ? nullptr : current, arg & 1); break;
            case 11: driver.GetPrivateSize(arg & 1 ? nullptr : current); break;
            case 12: {
                static const uint32_t kOthers[] = {1329, 1330, 1537, 768, 0x00050999, 0xFFFF0777};
                driver.Unhandled(arg & 0x80 ? nullptr : current, kOthers[arg % 6], arg, ~uintptr_t(arg));
                break;
            }
            case 13: {  // the rest of the data
                auto [p, got] = take(65535);
                driver.Data(current, p, uint16_t(got));
                break;
            }
            case 14: {  // high bits in the message and the byte count
                auto [p, got] = take(arg % 32);
                driver.Data(current, p, uint16_t(got), 1 + arg / 32u);
                break;
            }
            default:
                driver.SetAttribute(current, arg & 1 ? kTagCompression : uint16_t(300 + arg), arg);
                break;
        }
    }
    driver.Finish();
    return 0;
}
