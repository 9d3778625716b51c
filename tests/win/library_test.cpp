// The Group 4 library's Windows build, kestra-g4.dll, linked through its
// import library and run under Wine: for every stream the Linux build wrote,
// in several cuts, exactly the records that kestra.dll (loaded beside it,
// with the stand-in vexdfltn.dll) sends through VexMain; and decoders on four
// threads at once, each with its own allocator.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kestra/g4.h"
#include "streams.h"

namespace {

// Gives the folder with its trailing separator, so a file name can be appended directly:
// "C:\t\host.exe" becomes "C:\t\". With no separator in the path, find_last_of returns npos, npos
// + 1 wraps to 0, and the result is empty.
std::string HostFolder() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

VexMainProc KestraMain() {
    // The static makes this load run once, on the first call. The module is not released here, so
    // the returned pointer stays usable across tests. A failed load is kept too and gives nullptr
    // on each call, which the tests assert against.
    static HMODULE module = LoadLibraryA((HostFolder() + "kestra.dll").c_str());
    return module ? reinterpret_cast<VexMainProc>(reinterpret_cast<void*>(GetProcAddress(module, "VexMain")))
                  : nullptr;
}

using Lines = std::vector<std::vector<int32_t>>;

// The module's records, reassembled from its pieces, as elements.
Lines ModuleLines(const winstreams::Decoding& decoding) {
    // The pieces are joined before they are read as words, because a long record spans several of
    // them.
    std::vector<uint8_t> bytes;
    for (const auto& piece : decoding.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    Lines lines;
    std::vector<int32_t> record;
    for (int32_t word : winstreams::BytesToWords(bytes)) {
        record.push_back(word);
        if (word == kLineTerminator) {
            // Drops the guard word in front and the terminator behind, leaving what the library's
            // callback is expected to deliver: 0, 3, 5, 8, -1 becomes 3, 5, 8.
            lines.emplace_back(record.begin() + 1, record.end() - 1);
            record.clear();
        }
    }
    return lines;
}

struct Outcome {
    Lines lines;
    kg4_status status = KG4_OK;
    kg4_end end{};
};

// Decodes one stream with a fresh decoder, fed `piece` bytes at a time. `piece` must not be 0, or
// the feeding loop would not advance.
Outcome LibraryLines(const winstreams::Stream& stream, size_t piece, const kg4_allocator* allocator) {
    Outcome outcome;
    kg4_decoder* d = nullptr;
    outcome.status = kg4_decoder_create(&d, uint32_t(stream.width), stream.fillOrder, 0, 0, allocator);
    if (outcome.status != KG4_OK) return outcome;
    kg4_decoder_set_callback(
        d,
        [](void* user, uint64_t, const int32_t* elements, size_t count, const uint8_t*) -> int {
            // The elements are copied into the outcome's lines, so the comparison does not depend
            // on the decoder's own array.
            static_cast<Lines*>(user)->emplace_back(elements, elements + count);
            return 0;
        },
        &outcome.lines);
    // The last cut is shortened to what remains: 200 bytes in pieces of 97 go in as 97, 97 and 6.
    // A failing feed only ends the loop; the status reported is the one from kg4_finish below.
    for (size_t at = 0; at < stream.bytes.size(); at += piece)
        if (kg4_feed(d, stream.bytes.data() + at, std::min(piece, stream.bytes.size() - at)) != KG4_OK) break;
    outcome.status = kg4_finish(d);
    outcome.end.size = sizeof outcome.end;
    kg4_decoder_end(d, &outcome.end);
    kg4_decoder_free(d);
    return outcome;
}

TEST(WindowsLibrary, RecordsOfKestraDllInEveryCut) {
    VexMainProc vexMain = KestraMain();
    ASSERT_NE(vexMain, nullptr);
    EXPECT_EQ(kg4_version(), uint32_t(KG4_VERSION));
    const std::vector<winstreams::Stream> streams = winstreams::ReadStreams(winstreams::StreamsFile());
    ASSERT_FALSE(streams.empty());
    size_t failed = 0;
    for (const winstreams::Stream& stream : streams) {
        SCOPED_TRACE(stream.name);
        // One byte more than the stream makes a single feed of it, and keeps the step above 0 even
        // for an empty stream.
        const Outcome whole = LibraryLines(stream, stream.bytes.size() + 1, nullptr);
        for (uint32_t piece : {1u, 97u, 65535u}) {
            winstreams::Decoding module = winstreams::DecodeStream(vexMain, stream, piece);
            Outcome library = LibraryLines(stream, piece, nullptr);
            EXPECT_TRUE(library.lines == ModuleLines(module)) << "pieces of " << piece;
            // Checked in one direction: a module failure must be a bad code in the library too.
            bool moduleFailed = module.lastDataResult < 0 || module.endResult < 0;
            if (moduleFailed) ++failed;
            if (moduleFailed) {
                EXPECT_EQ(library.status, KG4_ERR_DATA);
                EXPECT_EQ(library.end.kind, KG4_END_BAD_CODE);
            }
            // How the image ended, the same however it was cut.
            EXPECT_EQ(library.end.kind, whole.end.kind) << "pieces of " << piece;
            EXPECT_EQ(library.end.code_bit, whole.end.code_bit) << "pieces of " << piece;
            EXPECT_EQ(library.end.end_bit, whole.end.end_bit) << "pieces of " << piece;
            EXPECT_EQ(library.end.row, whole.end.row) << "pieces of " << piece;
            EXPECT_EQ(library.status, whole.status) << "pieces of " << piece;
        }
    }
    // Without a failing stream the checks inside the branch above would never run. The count is
    // per stream and cut, so one damaged stream can add up to three.
    EXPECT_GT(failed, 0u) << "no damaged stream";
}

TEST(WindowsLibrary, FourThreadsAtOnce) {
    VexMainProc vexMain = KestraMain();
    ASSERT_NE(vexMain, nullptr);
    const std::vector<winstreams::Stream> streams = winstreams::ReadStreams(winstreams::StreamsFile());
    // Filled before any thread starts and only read afterwards, so the threads share it without a
    // lock and never call the module themselves.
    std::vector<Lines> expected;
    for (const winstreams::Stream& stream : streams)
        expected.push_back(ModuleLines(winstreams::DecodeStream(vexMain, stream, 65535)));
    struct Count {
        std::atomic<long> live{0};
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Sized once, since atomics cannot be moved, and each thread's allocator holds a pointer to
    // its element.
    std::vector<Count> counts(4);
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while threads run; what is captured
        // by reference outlives the joins.
        threads.emplace_back([&, t] {
            kg4_allocator allocator{[](void* opaque, size_t size) -> void* {
                                        ++static_cast<Count*>(opaque)->live;
                                        return std::malloc(size);
                                    },
                                    [](void* opaque, void* block) {
                                        --static_cast<Count*>(opaque)->live;
                                        std::free(block);
                                    },
                                    &counts[size_t(t)]};
            // Thread t takes streams t, t + 4, t + 8 and so on, so no two threads share one. Their
            // cuts differ as well: 64, 77, 90 and 103 bytes.
            for (int round = 0; round < 3; ++round)
                for (size_t i = size_t(t); i < streams.size(); i += 4)
                    if (LibraryLines(streams[i], 64 + 13 * size_t(t), &allocator).lines != expected[i]) ++wrong;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each allocation adds one and each release takes one away, so anything but 0 means a block
    // was kept or went back through another thread's allocator.
    for (const Count& c : counts) EXPECT_EQ(c.live.load(), 0);
}

}  // namespace
