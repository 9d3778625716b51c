// The container layer read directly, as the Python binding and the fuzz
// targets read it: a file and the same bytes in memory give the same pages,
// pieces and issues; a piece is read only from the page read last; two
// containers open at once keep their libtiff messages apart.
#include <gtest/gtest.h>

#include "kestra/containers.h"
#include "tool_support.h"

namespace tooltest {
namespace {

namespace kc = kestra::containers;

std::string Piece(kc::Container& c, const kc::CodedImage& image, uint32_t piece, kc::PieceRead* read = nullptr) {
    std::string bytes;
    kc::PieceRead r = c.ReadPiece(image, piece, [&bytes](std::span<const uint8_t> b) { bytes.append(b.begin(), b.end()); });
    if (read) *read = r;
    return bytes;
}

TEST(Containers, BytesAndFileGiveTheSamePagesAndPieces) {
    TempDir dir;
    WriteLibtiffPages(dir / "scan.tif", {{fixtures::TextLike(300, 60, 1), 1, 16}, {fixtures::Noise(77, 20, 2, 40), 2},
                                         {fixtures::TextLike(128, 64, 3), 1, 0, 0, 4, 16}});
    const std::string bytes = ReadFile(dir / "scan.tif");
    std::unique_ptr<kc::Container> file = kc::OpenFile((dir / "scan.tif").string(), {});
    kc::OpenOptions named;
    named.name = "scan.tif";
    std::unique_ptr<kc::Container> memory = kc::OpenBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, named);
    ASSERT_EQ(file->kind(), kc::Kind::kTiff);
    ASSERT_EQ(file->pageCount(), 3u);
    ASSERT_EQ(memory->pageCount(), 3u);
    // Pages in any order, the last first.
    for (uint32_t n : {3u, 1u, 2u}) {
        kc::Page a = file->ReadPage(n), b = memory->ReadPage(n);
        ASSERT_EQ(a.images.size(), 1u);
        ASSERT_EQ(b.images.size(), 1u);
        const kc::CodedImage &x = a.images[0], &y = b.images[0];
        EXPECT_EQ(x.description, y.description);
        EXPECT_EQ(x.pieces, y.pieces);
        EXPECT_EQ(x.fillOrder, n == 2 ? 2 : 1);
        EXPECT_EQ(x.tileWidth, n == 3 ? 16u : 0u);
        for (uint32_t p = 0; p < x.pieces; ++p) EXPECT_EQ(Piece(*file, x, p), Piece(*memory, y, p)) << "page " << n;
    }
    // An image of another page than the one read last is not read.
    kc::CodedImage first = file->ReadPage(1).images.at(0);
    file->ReadPage(2);
    kc::PieceRead stale;
    EXPECT_EQ(Piece(*file, first, 0, &stale), "");
    EXPECT_FALSE(stale.failure.empty());
    // A second container of the same file starts from what the first found.
    kc::OpenOptions again;
    again.memo = file->memo();
    std::unique_ptr<kc::Container> worker = kc::OpenFile((dir / "scan.tif").string(), again);
    EXPECT_EQ(worker->ReadPage(2).images.at(0).description, file->ReadPage(2).images.at(0).description);
}

TEST(Containers, KeepTheirOwnLibtiffMessages) {
    TempDir dir;
    WriteLibtiffPages(dir / "good.tif", {{fixtures::TextLike(100, 20, 1)}, {fixtures::TextLike(100, 20, 2)}});
    std::string bad = ReadFile(dir / "good.tif");
    // The second directory's next-directory offset points past the end: the chain breaks there.
    std::vector<size_t> directories = DirectoryOffsets(bad);
    ASSERT_EQ(directories.size(), 2u);
    Set32(bad, NextOffsetAt(bad, directories[0]), uint32_t(bad.size() + 1000));
    WriteFile(dir / "bad.tif", bad);
    std::unique_ptr<kc::Container> a = kc::OpenFile((dir / "bad.tif").string(), {});
    std::unique_ptr<kc::Container> b = kc::OpenFile((dir / "good.tif").string(), {});
    EXPECT_TRUE(a->ReadPage(1).issues.empty());
    EXPECT_TRUE(b->ReadPage(2).issues.empty());
    std::vector<kc::Issue> chain = a->TakeIssues();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].severity, kc::Severity::kDamaged);
    EXPECT_NE(chain[0].text.find("libtiff"), std::string::npos) << chain[0].text;
    EXPECT_TRUE(b->TakeIssues().empty());
    // Raw data is what the caller says it is; anything else is refused by kind.
    EXPECT_THROW(kc::OpenFile((dir / "missing.tif").string(), {}), kc::ContainerError);
    WriteFile(dir / "text.g4", "hello");
    EXPECT_THROW(kc::OpenFile((dir / "text.g4").string(), {}), kc::UnknownKind);
    kc::OpenOptions raw;
    raw.raw = true;
    raw.layout.width = 100;
    std::unique_ptr<kc::Container> r = kc::OpenFile((dir / "text.g4").string(), raw);
    EXPECT_EQ(r->kind(), kc::Kind::kRaw);
    EXPECT_EQ(Piece(*r, r->ReadPage(1).images.at(0), 0), "hello");
}

}  // namespace
}  // namespace tooltest
