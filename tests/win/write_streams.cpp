// Writes the streams that both builds decode, and the Linux build's records:
//   kestra_win_streams <libkestra.so> <data folder>
// The strips are written by libtiff from the shared fixture bitmaps, in both
// fill orders; a few are damaged on purpose so that the two builds must also
// agree on failures. The Windows test host reads the same streams file.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "g4fixtures.h"
#include "runner.h"
#include "streams.h"

namespace {

std::vector<int32_t> ExpectedRecords(const fixtures::Bitmap& bitmap, int firstRow, int rows) {
    std::vector<int32_t> words;
    for (int y = firstRow; y < firstRow + rows && y < bitmap.height; ++y)
        for (int32_t w : fixtures::ExpectedRecord(bitmap.row(y), bitmap.width)) words.push_back(w);
    return words;
}

// Every strip of the bitmap, coded with the given fill order and strip height.
void AddStrips(std::vector<winstreams::Stream>& streams, const fixtures::Bitmap& bitmap,
               int fillOrder, int rowsPerStrip) {
    fixtures::G4Options options;
    options.fillOrder = fillOrder;
    options.rowsPerStrip = rowsPerStrip;
    const std::vector<std::vector<uint8_t>> strips = fixtures::EncodeG4(bitmap, options);
    const int rows = rowsPerStrip > 0 ? rowsPerStrip : bitmap.height;
    for (size_t i = 0; i < strips.size(); ++i) {
        winstreams::Stream s;
        s.name = bitmap.name + " " + std::to_string(bitmap.width) + "x" + std::to_string(bitmap.height) +
                 " fill " + std::to_string(fillOrder) + " strip " + std::to_string(i);
        s.width = bitmap.width;
        s.fillOrder = fillOrder;
        s.bytes = strips[i];
        s.expected = ExpectedRecords(bitmap, int(i) * rows, rows);
        streams.push_back(std::move(s));
    }
}

std::vector<winstreams::Stream> MakeStreams() {
    std::vector<winstreams::Stream> streams;
    std::vector<size_t> text, wide;  // where those strips are
    for (int fillOrder : {1, 2}) {
        for (const fixtures::Bitmap& bitmap : fixtures::SmallCorpus()) AddStrips(streams, bitmap, fillOrder, 0);
        // Several strips of one image, each decoded on its own.
        text.push_back(streams.size());
        AddStrips(streams, fixtures::TextLike(640, 80, 31), fillOrder, 16);
        // More than 65535 bytes (several full chunks), and records of more
        // than 32000 bytes (several pieces each).
        wide.push_back(streams.size());
        AddStrips(streams, fixtures::Noise(20000, 24, 32, 50), fillOrder, 0);
    }
    // A real encoder's line start: H(white 0, black 0) leaves the elements 0,
    // 0 in the reference line, and the next line's V0 V0 V0 is black on pels 0
    // to 4, as libtiff reads it.
    winstreams::Stream zeroRuns;
    zeroRuns.name = "zero-length runs at the line start";
    zeroRuns.width = 8;
    zeroRuns.bytes = {0x26, 0xa1, 0xb9, 0x8f, 0xc0, 0x04, 0x00, 0x40};
    zeroRuns.expected = {0, 0, 0, 3, 5, 8, -1, 0, 0, 5, 8, -1};
    streams.push_back(std::move(zeroRuns));
    // Damaged copies: where the bytes stop making sense, both builds must
    // stop the same way.
    for (size_t i : {text[0] + 1, wide[1]}) {
        winstreams::Stream damaged = streams[i];
        damaged.name += " damaged";
        damaged.expected.clear();
        for (size_t b = damaged.bytes.size() / 2; b < damaged.bytes.size(); ++b) damaged.bytes[b] ^= 0xA5;
        streams.push_back(std::move(damaged));
    }
    for (size_t i : {text[1] + 2, wide[0]}) {
        winstreams::Stream truncated = streams[i];
        truncated.name += " truncated";
        truncated.expected.clear();
        truncated.bytes.resize(truncated.bytes.size() / 2);
        streams.push_back(std::move(truncated));
    }
    return streams;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <libkestra.so> <data folder>\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[2];
        std::filesystem::create_directories(folder);
        const std::vector<winstreams::Stream> streams = MakeStreams();
        winstreams::WriteStreams((folder / winstreams::StreamsFile()).string(), streams);

        kestra::host::Module module(argv[1]);
        for (uint32_t chunkSize : {1u, 65535u}) {
            winstreams::DecodingSet set;
            set.chunkSize = chunkSize;
            for (const winstreams::Stream& stream : streams)
                set.decodings.push_back(winstreams::DecodeStream(module.entry(), stream, chunkSize));
            winstreams::WriteDecodings((folder / winstreams::DecodingsFile("linux", chunkSize)).string(), set);
        }
        std::printf("%zu streams written to %s\n", streams.size(), folder.string().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
