// Compares what kestra.dll sent under Wine with what libkestra.so sent for the
// same streams and the same chunks, and with the rows of the bitmaps that
// libtiff coded. Runs in the data folder after kestra_win_streams and the
// Windows test host have written their files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_driver.h"
#include "streams.h"

namespace {

class RecordsAcrossBuilds : public testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        streams_ = winstreams::ReadStreams(winstreams::StreamsFile());
        linux_ = winstreams::ReadDecodings(winstreams::DecodingsFile("linux", GetParam()));
        windows_ = winstreams::ReadDecodings(winstreams::DecodingsFile("windows", GetParam()));
    }
    std::vector<winstreams::Stream> streams_;
    winstreams::DecodingSet linux_, windows_;
};

TEST_P(RecordsAcrossBuilds, WindowsRecordsAreByteIdenticalToLinux) {
    ASSERT_EQ(linux_.chunkSize, GetParam());
    ASSERT_EQ(windows_.chunkSize, GetParam());
    ASSERT_EQ(linux_.decodings.size(), streams_.size());
    ASSERT_EQ(windows_.decodings.size(), streams_.size());
    for (size_t i = 0; i < streams_.size(); ++i) {
        const winstreams::Decoding& l = linux_.decodings[i];
        const winstreams::Decoding& w = windows_.decodings[i];
        SCOPED_TRACE(streams_[i].name);
        ASSERT_EQ(w.name, l.name);
        EXPECT_EQ(w.beginResult, l.beginResult);
        EXPECT_EQ(w.dataMessages, l.dataMessages);
        EXPECT_EQ(w.lastDataResult, l.lastDataResult);
        EXPECT_EQ(w.endResult, l.endResult);
        ASSERT_EQ(w.pieces.size(), l.pieces.size());
        for (size_t p = 0; p < w.pieces.size(); ++p) {
            const auto& a = w.pieces[p];
            const auto& b = l.pieces[p];
            if (a == b) continue;
            size_t at = 0;
            while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
            FAIL() << "piece " << p << " of " << w.pieces.size() << ": " << a.size() << " bytes against "
                   << b.size() << ", first difference at byte " << at;
        }
    }
}

// The builds could agree and both be wrong: the Windows records against the
// bitmaps themselves, for every stream that is intact.
TEST_P(RecordsAcrossBuilds, WindowsRecordsMatchTheBitmaps) {
    ASSERT_EQ(windows_.decodings.size(), streams_.size());
    size_t intact = 0, damaged = 0, failed = 0;
    for (size_t i = 0; i < streams_.size(); ++i) {
        const winstreams::Stream& stream = streams_[i];
        const winstreams::Decoding& w = windows_.decodings[i];
        if (stream.expected.empty()) {
            ++damaged;
            failed += w.lastDataResult < 0 || w.endResult < 0;
            continue;
        }
        ++intact;
        SCOPED_TRACE(stream.name);
        EXPECT_GE(w.beginResult, 0);
        EXPECT_GE(w.lastDataResult, 0);
        EXPECT_GE(w.endResult, 0);
        std::vector<uint8_t> bytes;
        for (const auto& piece : w.pieces) {
            EXPECT_LE(piece.size(), 32000u);
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
        ASSERT_EQ(bytes.size() % 4, 0u);
        // Record by record, each up to its terminator, in the plain form.
        std::vector<int32_t> records, record;
        for (int32_t word : winstreams::BytesToWords(bytes)) {
            record.push_back(word);
            if (word == kLineTerminator) {
                for (int32_t v : fixtures::WithoutRepeatedWidth(record)) records.push_back(v);
                record.clear();
            }
        }
        EXPECT_TRUE(record.empty()) << "unterminated record";
        EXPECT_TRUE(records == stream.expected);
    }
    EXPECT_GE(intact, 48u);
    EXPECT_GT(damaged, 0u);
    EXPECT_GT(failed, 0u) << "no damaged stream made the module fail";
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, RecordsAcrossBuilds, testing::Values(1u, 65535u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return "Chunk" + std::to_string(info.param);
                         });

}  // namespace
