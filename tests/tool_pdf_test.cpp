// PDF input of the kestra tool against independent readers and writers:
// PDFs written by img2pdf, libtiff's tiff2pdf and Ghostscript decode to their
// source bitmaps; every combination of image kind, BlackIs1, /Decode, filters
// before CCITTFaxDecode and inline images decodes to what poppler renders;
// the real-world PDFs beside the project decode to what poppler's pdfimages
// extracts; damaged PDFs are repaired by qpdf or refused, and a page is never
// reported OK when it is wrong or missing.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "g3fixtures.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "kestra/containers.h"
#include "kestra/pages.h"
#include "tool_support.h"

namespace tooltest {
namespace {

struct Program {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs another program (the writers and poppler), its output captured.
Program RunProgram(const std::vector<std::string>& args, const TempDir& dir) {
    std::string command;
    for (const std::string& a : args) command += Quote(a) + " ";
    fs::path out = dir / ".run-out", err = dir / ".run-err";
    command += ">" + Quote(out.string()) + " 2>" + Quote(err.string()) + " </dev/null";
    int status = std::system(command.c_str());
    Program p;
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    p.out = ReadFile(out);
    p.err = ReadFile(err);
    fs::remove(out);
    fs::remove(err);
    return p;
}

bool Have(const std::string& program) {
    TempDir dir;
    return RunProgram({"sh", "-c", "command -v " + program}, dir).status == 0;
}

#define NEED(program) \
    if (!Have(program)) GTEST_SKIP() << program << " is not installed"

Bitmap Inverse(Bitmap b) {
    for (uint8_t& p : b.pels) p = !p;
    return b;
}

::testing::AssertionResult Same(const Bitmap& expected, const Bitmap& got) {
    if (expected.width != got.width || expected.height != got.height)
        return ::testing::AssertionFailure() << "size " << got.width << " x " << got.height << ", expected "
                                             << expected.width << " x " << expected.height;
    // One comparison of the whole bitmap (a memcmp, quick in the unoptimised
    // test code); the walk below only finds where they differ.
    if (expected.pels == got.pels) return ::testing::AssertionSuccess();
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            if (expected.row(y)[x] != got.row(y)[x])
                return ::testing::AssertionFailure() << "first difference at row " << y + 1 << ", pel " << x;
    return ::testing::AssertionSuccess();
}

fs::path CorpusPdfs() {
    return fs::path(KESTRA_PROJECT_DIR) / ".." / "shared" / "corpus" / "realworld" / "files" / "pdf";
}

// ---- PDFs written here, object by object, with a classic xref table.

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        if (i % 32 == 31) text += '\n';
    }
    return text + ">";
}

std::vector<uint8_t> Flate(const std::vector<uint8_t>& bytes) {
    uLongf size = compressBound(uLong(bytes.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress(out.data(), &size, bytes.data(), uLong(bytes.size())), Z_OK);
    out.resize(size);
    return out;
}

std::vector<uint8_t> RunLength(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < bytes.size(); at += 100) {  // literal runs only
        size_t n = std::min<size_t>(100, bytes.size() - at);
        out.push_back(uint8_t(n - 1));
        out.insert(out.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
    }
    out.push_back(128);
    return out;
}

// LZW as a PDF reader undoes it: literal 9-bit codes only, with a clear
// code often enough that the reader's table never needs wider codes.
std::vector<uint8_t> Lzw(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    uint32_t accumulator = 0;
    int bits = 0;
    auto put = [&](uint32_t code) {
        accumulator = accumulator << 9 | code;
        bits += 9;
        while (bits >= 8) {
            out.push_back(uint8_t(accumulator >> (bits - 8)));
            bits -= 8;
        }
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 200 == 0) put(256);
        put(bytes[i]);
    }
    put(257);
    if (bits > 0) out.push_back(uint8_t(accumulator << (8 - bits)));
    return out;
}

std::string Ascii85(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 4) {
        size_t n = std::min<size_t>(4, bytes.size() - at);
        uint32_t group = 0;
        for (size_t i = 0; i < 4; ++i) group = group << 8 | (i < n ? bytes[at + i] : 0);
        if (n == 4 && group == 0) {
            text += 'z';
            continue;
        }
        char digits[5];
        for (int i = 4; i >= 0; --i) {
            digits[i] = char('!' + group % 85);
            group /= 85;
        }
        text.append(digits, n + 1);
        if (at % 64 == 60) text += '\n';
    }
    return text + "~>";
}

std::string Stream(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Objects numbered from 1: 1 the catalog, 2 the page tree, then the rest.
std::string BuildPdf(const std::vector<std::string>& objects) { return fixtures::PdfFromObjects(objects); }

struct PdfPage {
    std::string content;                  // drawing the image at 1 pel a point
    std::vector<std::string> resources;   // extra objects, the first being the image
    int width = 0;
    int height = 0;
};

std::string BuildPages(const std::vector<PdfPage>& pages) {
    std::vector<std::string> objects(2);
    std::string kids;
    for (const PdfPage& page : pages) {
        size_t pageObject = objects.size() + 1;
        kids += std::to_string(pageObject) + " 0 R ";
        std::string xobject = page.resources.empty()
                                  ? ""
                                  : "/XObject << /Im0 " + std::to_string(pageObject + 2) + " 0 R >>";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(page.width) + " " +
                          std::to_string(page.height) + "] /Resources << " + xobject + " >> /Contents " +
                          std::to_string(pageObject + 1) + " 0 R >>");
        objects.push_back(Stream("", page.content));
        for (const std::string& r : page.resources) objects.push_back(r);
    }
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return BuildPdf(objects);
}

// One image's page, the image in `filters` (any of runlength, lzw, flate,
// hex, a85, applied in that order) before CCITTFaxDecode.
struct ImageCase {
    std::string kind = "gray";  // gray, stencil, calgray, palette-wb (0 white, 1 black), palette-bw
    bool blackIs1 = false;
    std::string decode;         // "", "[0 1]", "[1 0]"
    std::string filters;
    bool rows = true;           // /Rows given
    bool inlineImage = false;
};

std::string Describe(const ImageCase& s) {
    return s.kind + (s.blackIs1 ? " BlackIs1" : "") + (s.decode.empty() ? "" : " Decode " + s.decode) +
           (s.filters.empty() ? "" : " " + s.filters) + (s.rows ? "" : " no Rows") + (s.inlineImage ? " inline" : "");
}

PdfPage ImagePage(const ImageCase& s, const Bitmap& bitmap) {
    const std::string w = std::to_string(bitmap.width), h = std::to_string(bitmap.height);
    std::vector<uint8_t> coded = G4(s.blackIs1 ? Inverse(bitmap) : bitmap);
    std::string parms = "<< /K -1 /Columns " + w + (s.rows ? " /Rows " + h : "") + (s.blackIs1 ? " /BlackIs1 true" : "") + " >>";
    std::vector<std::string> filters, allParms;
    std::string data(coded.begin(), coded.end());
    auto bytes = [&data] { return std::vector<uint8_t>(data.begin(), data.end()); };
    // Applied innermost first: the PDF lists the filters in decoding order.
    if (s.filters.find("runlength") != std::string::npos) {
        auto r = RunLength(bytes());
        data.assign(r.begin(), r.end());
        filters.insert(filters.begin(), s.inlineImage ? "/RL" : "/RunLengthDecode");
    }
    if (s.filters.find("lzw") != std::string::npos) {
        auto l = Lzw(bytes());
        data.assign(l.begin(), l.end());
        filters.insert(filters.begin(), s.inlineImage ? "/LZW" : "/LZWDecode");
    }
    if (s.filters.find("flate") != std::string::npos) {
        auto f = Flate(bytes());
        data.assign(f.begin(), f.end());
        filters.insert(filters.begin(), s.inlineImage ? "/Fl" : "/FlateDecode");
    }
    if (s.filters.find("hex") != std::string::npos) {
        data = Hex(bytes());
        filters.insert(filters.begin(), s.inlineImage ? "/AHx" : "/ASCIIHexDecode");
    }
    if (s.filters.find("a85") != std::string::npos) {
        data = Ascii85(bytes());
        filters.insert(filters.begin(), s.inlineImage ? "/A85" : "/ASCII85Decode");
    }
    filters.push_back(s.inlineImage ? "/CCF" : "/CCITTFaxDecode");
    std::string filterList = "[", parmList = "[";
    for (size_t i = 0; i < filters.size(); ++i) {
        filterList += filters[i] + " ";
        parmList += i + 1 == filters.size() ? parms : "null ";
    }
    filterList += "]";
    parmList += "]";

    std::string space;
    if (s.kind == "gray") space = s.inlineImage ? "/G" : "/DeviceGray";
    if (s.kind == "calgray") space = "[/CalGray << /WhitePoint [0.9505 1 1.089] >>]";
    if (s.kind == "palette-wb") space = "[/Indexed /DeviceRGB 1 <ffffff000000>]";
    if (s.kind == "palette-bw") space = "[/Indexed /DeviceRGB 1 <000000ffffff>]";
    std::string common = s.kind == "stencil" ? (s.inlineImage ? "/IM true" : "/ImageMask true")
                                             : (s.inlineImage ? "/BPC 1 /CS " : "/BitsPerComponent 1 /ColorSpace ") + space;
    if (!s.decode.empty()) common += (s.inlineImage ? " /D " : " /Decode ") + s.decode;

    PdfPage page;
    page.width = bitmap.width;
    page.height = bitmap.height;
    const std::string place = "q " + w + " 0 0 " + h + " 0 0 cm ";
    if (s.inlineImage) {
        page.content = "0 g " + place + "BI /W " + w + " /H " + h + " " + common + " /F " + filterList + " /DP " + parmList +
                       " ID " + data + "\nEI Q";
    } else {
        page.content = "0 g " + place + "/Im0 Do Q";
        page.resources.push_back(Stream("/Type /XObject /Subtype /Image /Width " + w + " /Height " + h + " " + common +
                                            " /Filter " + filterList + " /DecodeParms " + parmList,
                                        data));
    }
    return page;
}

const std::vector<ImageCase>& PolarityCases() {
    static const std::vector<ImageCase> cases = [] {
        std::vector<ImageCase> all;
        for (const char* kind : {"gray", "stencil", "calgray", "palette-wb", "palette-bw"})
            for (bool blackIs1 : {false, true})
                for (const char* decode : {"", "[0 1]", "[1 0]"}) {
                    ImageCase s;
                    s.kind = kind;
                    s.blackIs1 = blackIs1;
                    s.decode = decode;
                    all.push_back(s);
                }
        // Filters before CCITTFaxDecode, Rows left out, inline images.
        all.push_back({"gray", false, "", "flate", true, false});
        all.push_back({"stencil", true, "", "hex", false, false});
        all.push_back({"gray", false, "[1 0]", "runlength", true, false});
        all.push_back({"palette-wb", false, "", "hex+flate", false, false});
        all.push_back({"calgray", true, "", "lzw", true, false});
        all.push_back({"stencil", false, "", "runlength+lzw+a85", true, false});
        all.push_back({"gray", false, "", "lzw+a85", false, true});
        all.push_back({"stencil", false, "", "", true, true});
        all.push_back({"stencil", false, "[1 0]", "hex", false, true});
        all.push_back({"gray", true, "", "hex+flate", true, true});
        // Decode values beyond the colour space's range, clipped to it (what
        // Ghostscript's pdfwrite writes): [255 0] is [1 0].
        all.push_back({"gray", false, "[255 0]", "", true, false});
        all.push_back({"stencil", false, "[0 255]", "", true, false});
        return all;
    }();
    return cases;
}

std::string PageName(const std::string& stem, size_t page, size_t pages, const char* extension) {
    std::string number = std::to_string(page);
    return stem + "-" + std::string(std::to_string(pages).size() - number.size(), '0') + number + extension;
}

// A rendering at four device pixels a pel, read back one pixel a pel (the
// middle of each 4 x 4 block): at one pixel a pel poppler smooths the edges,
// at four it draws each pel as a block.
Bitmap Sampled(const Bitmap& rendered, int width, int height) {
    Bitmap b(width, height);
    if (rendered.width != 4 * width || rendered.height != 4 * height) return Bitmap(rendered.width, rendered.height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) b.row(y)[x] = rendered.row(4 * y + 2)[4 * x + 2];
    return b;
}

// Each combination on a page of its own, drawn at one pel a point, so that
// pdftoppm at 288 dpi renders every pel as a block of 4 x 4.
TEST(ToolPdf, PolarityAndFiltersAsPopplerRendersThem) {
    NEED("pdftoppm");
    TempDir dir;
    const std::vector<ImageCase>& cases = PolarityCases();
    Bitmap bitmap = fixtures::TextLike(203, 61, 7);
    std::vector<PdfPage> pages;
    for (const ImageCase& s : cases) pages.push_back(ImagePage(s, bitmap));
    WriteFile(dir / "combos.pdf", BuildPages(pages));

    Program poppler = RunProgram({"pdftoppm", "-r", "288", "-mono", (dir / "combos.pdf").string(), (dir / "poppler").string()}, dir);
    ASSERT_EQ(poppler.status, 0) << poppler.err;
    // With workers, each unit's images come by their object numbers from the
    // file its worker keeps open, the inline ones from their pages again.
    const std::vector<std::pair<std::string, std::string>> runs = {{"65535", "1"}, {"1", "1"}, {"65535", "3"}};
    for (const auto& [chunk, jobs] : runs) {
        const std::string out = "chunk-" + chunk + "-j" + jobs;
        ToolRun run = RunTool({"decode", (dir / "combos.pdf").string(), "--out-dir", (dir / out).string(), "--format",
                               "pbm", "--chunk", chunk, "-j", jobs});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(Describe(cases[i]) + ", chunk " + chunk + ", -j " + jobs);
            Bitmap rendered =
                Sampled(ReadPbm(dir / PageName("poppler", i + 1, cases.size(), ".pbm")), bitmap.width, bitmap.height);
            // The renderer drew the picture itself or its inverse, pel for pel.
            ASSERT_TRUE(Same(bitmap, rendered) || Same(Inverse(bitmap), rendered));
            EXPECT_TRUE(Same(rendered, ReadPbm(dir / out / PageName("combos", i + 1, cases.size(), ".pbm"))));
        }
    }
}

// Drawn twice, decoded once; a page of two Group 4 images and a Group 3
// one names them by their place; what is neither is listed and skipped.
TEST(ToolPdf, NamesReuseAndRefusals) {
    TempDir dir;
    Bitmap a = fixtures::TextLike(120, 40, 1), b = fixtures::TextLike(64, 30, 2);
    std::vector<uint8_t> ga = G4(a), gb = G4(b);
    std::vector<uint8_t> g3b = fixtures::EncodeWithGhostscriptFilter(b, {0, false, false, true});
    auto image = [](const Bitmap& bm, const std::vector<uint8_t>& g, const std::string& parms) {
        return Stream("/Type /XObject /Subtype /Image /Width " + std::to_string(bm.width) + " /Height " +
                          std::to_string(bm.height) + " /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /CCITTFaxDecode "
                          "/DecodeParms << /K " + parms + " /Columns " + std::to_string(bm.width) + " >>",
                      std::string(g.begin(), g.end()));
    };
    // 3: page 1 (draws A, B, the Group 3 image and A again), 4: its content;
    // 5: page 2 (draws A), 6: its content; 7 A, 8 B, 9 a K 0 image, 10
    // byte-aligned Group 4, 11 a JPEG.
    std::string resources = "/Resources << /XObject << /A 7 0 R /B 8 0 R /C 9 0 R /D 10 0 R /E 11 0 R >> >>";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] " + resources + " /Contents 4 0 R >>",
        Stream("", "/A Do /B Do /C Do /D Do /A Do"),
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] " + resources + " /Contents 6 0 R >>",
        Stream("", "/A Do"),
        image(a, ga, "-1"),
        image(b, gb, "-1"),
        image(b, g3b, "0"),
        image(b, gb, "-1 /EncodedByteAlign true"),
        Stream("/Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceGray "
               "/Filter /DCTDecode", "not a JPEG"),
    };
    WriteFile(dir / "mixed.pdf", BuildPdf(objects));

    ToolRun decode = RunTool({"decode", (dir / "mixed.pdf").string(), "--out-dir", (dir / "o").string(), "--format", "pbm"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(TempDir().Files().size(), 0u);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir / "o")) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    // Image A again on page 2: decoded once, written under page 2's name too,
    // as pdfimages writes every page's images; again on page 1: written once.
    EXPECT_EQ(files, (std::vector<std::string>{"mixed-1-1.pbm", "mixed-1-2.pbm", "mixed-1-3.pbm", "mixed-2.pbm"}));
    EXPECT_TRUE(Same(a, ReadPbm(dir / "o" / "mixed-1-1.pbm")));
    EXPECT_TRUE(Same(b, ReadPbm(dir / "o" / "mixed-1-2.pbm")));
    EXPECT_TRUE(Same(b, ReadPbm(dir / "o" / "mixed-1-3.pbm")));
    EXPECT_TRUE(Same(a, ReadPbm(dir / "o" / "mixed-2.pbm")));
    EXPECT_NE(decode.err.find("page 1, image 4: warning: not decoded: its rows are byte-aligned"), std::string::npos);
    EXPECT_NE(decode.out.find("page 1 of 2, image 5: the same image as page 1, image 1"), std::string::npos) << decode.out;
    EXPECT_NE(decode.out.find("page 2 of 2, image 1: the same image as page 1, image 1 -> " + (dir / "o" / "mixed-2.pbm").string()),
              std::string::npos) << decode.out;

    // Shared among workers, which go on with the plan's opening of the file:
    // the same files, the same pictures.
    ToolRun shared = RunTool({"decode", (dir / "mixed.pdf").string(), "--out-dir", (dir / "j2").string(), "--format",
                              "pbm", "-j", "2"});
    EXPECT_EQ(shared.status, 0) << shared.err;
    for (const std::string& name : files) EXPECT_TRUE(Same(ReadPbm(dir / "o" / name), ReadPbm(dir / "j2" / name))) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "j2"), fs::directory_iterator()), ptrdiff_t(files.size()));

    // Pages read again through one container, as units read them after the
    // plan: a page is no repeat of itself, a later page's use still is one.
    auto container = kestra::containers::OpenFile((dir / "mixed.pdf").string(), {});
    const std::vector<uint32_t> order = {1, 2, 1, 2, 2};
    std::vector<kestra::containers::Page> reads;
    for (uint32_t page : order) reads.push_back(container->ReadPage(page));
    for (size_t read = 2; read < reads.size(); ++read) {
        const auto& first = reads[order[read] - 1].images;
        ASSERT_EQ(reads[read].images.size(), first.size());
        for (size_t i = 0; i < first.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(read) + ", image " + std::to_string(i + 1));
            EXPECT_EQ(reads[read].images[i].sameAsPage, first[i].sameAsPage);
            EXPECT_EQ(reads[read].images[i].sameAsImage, first[i].sameAsImage);
        }
    }
    EXPECT_EQ(reads[2].images[0].sameAsPage, 0u);
    EXPECT_EQ(reads[2].images[4].sameAsPage, 1u);
    EXPECT_EQ(reads[2].images[4].sameAsImage, 1u);
    EXPECT_EQ(reads[3].images[0].sameAsPage, 1u);

    // runs: the page's first Group 4 image, as the same data read raw.
    WriteFile(dir / "a.g4", std::string(ga.begin(), ga.end()));
    ToolRun runs = RunTool({"runs", (dir / "mixed.pdf").string(), "--page", "2"});
    ToolRun raw = RunTool({"runs", "--raw", "--width", "120", (dir / "a.g4").string()});
    EXPECT_EQ(runs.status, 0) << runs.err;
    EXPECT_EQ(runs.out, raw.out);
    EXPECT_EQ(std::count(runs.out.begin(), runs.out.end(), '\n'), a.height);

    ToolRun info = RunTool({"info", (dir / "mixed.pdf").string()});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("page 1, image 3: 64 x 30 image, object 9 0, CCITTFaxDecode, K 0"), std::string::npos) << info.out;
    // The Group 3 image counts among the file's fax images: A, B and it.
    EXPECT_NE(info.out.find("2 pages, "), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(", 3 fax images that the tool decodes"), std::string::npos) << info.out;

    // A PDF named as a TIFF is refused for what its name says, nothing written.
    fs::copy_file(dir / "mixed.pdf", dir / "mixed.tif");
    for (const char* command : {"decode", "check", "info"}) {
        ToolRun run = RunTool({command, (dir / "mixed.tif").string()}, dir.path());
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_NE((run.out + run.err).find("the file is a PDF document, though its name says TIFF"), std::string::npos)
            << command << run.out << run.err;
    }

    // Only what is not decoded: exit 1, and each image says why.
    objects[3] = Stream("", "/E Do /D Do");
    objects[5] = Stream("", "/E Do");
    WriteFile(dir / "none.pdf", BuildPdf(objects));
    for (const char* command : {"decode", "check"}) {
        ToolRun run = RunTool({command, (dir / "none.pdf").string(), "--out-dir", (dir / "n").string()});
        if (std::string(command) == "check") run = RunTool({command, (dir / "none.pdf").string()});
        EXPECT_EQ(run.status, 1) << command;
        const std::string said = run.out + run.err;
        const std::string word = command == std::string("check") ? "FAILED" : "error";
        EXPECT_NE(said.find("image 1: " + word + ": it is DCTDecode data, not Group 4"), std::string::npos) << said;
        EXPECT_NE(said.find("image 2: " + word + ": its rows are byte-aligned"), std::string::npos) << said;
        EXPECT_NE(said.find("page 2"), std::string::npos) << said;
    }
}

// Group 3 images (/K 0 and /K > 0) as Ghostscript's CCITTFaxEncode writes
// them, with every parameter a PDF gives them: each decodes to its bitmap,
// fed whole and a byte at a time; BlackIs1 swaps the colours; a damaged row
// past DamagedRowsBeforeError stops the image there.
TEST(ToolPdf, GroupThreeImagesWithTheirParameters) {
    TempDir dir;
    const Bitmap b = fixtures::TextLike(300, 48, 31);
    struct Case {
        const char* name;
        fixtures::FaxFilterParams params;
        const char* extra;  // more DecodeParms, as a writer adds them
    };
    const Case cases[] = {
        {"K 0", {0, false, false, true}, ""},
        {"K 0, EndOfLine", {0, false, true, true}, " /EndOfLine true"},
        {"K 0, EncodedByteAlign", {0, true, false, false}, " /EncodedByteAlign true /EndOfBlock false"},
        {"K 4", {4, false, false, true}, ""},
        {"K 4, EndOfLine", {4, false, true, false}, " /EndOfLine true /EndOfBlock false"},
        {"K 4, EncodedByteAlign, EndOfLine", {4, true, true, true}, " /EncodedByteAlign true /EndOfLine true"},
        {"K 2, BlackIs1", {2, false, false, true}, " /BlackIs1 true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = fixtures::EncodeWithGhostscriptFilter(b, c.params);
        std::vector<std::string> objects = {
            "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 48] /Resources << /XObject << /I 5 0 R >> >> /Contents 4 0 R >>",
            Stream("", "q 300 0 0 48 0 0 cm /I Do Q"),
            Stream("/Type /XObject /Subtype /Image /Width 300 /Height 48 /BitsPerComponent 1 /ColorSpace /DeviceGray "
                   "/Filter /CCITTFaxDecode /DecodeParms << /K " + std::to_string(c.params.k) + " /Columns 300" + c.extra +
                       " >>",
                   std::string(data.begin(), data.end()))};
        WriteFile(dir / "g3.pdf", BuildPdf(objects));
        for (const char* chunk : {"65535", "1"}) {
            ToolRun run = RunTool({"decode", "g3.pdf", "-o", "g3.pbm", "-f", "--chunk", chunk}, dir.path());
            ASSERT_EQ(run.status, 0) << run.err;
            Bitmap got = ReadPbm(dir / "g3.pbm");
            if (std::string(c.extra).find("BlackIs1") != std::string::npos)
                for (uint8_t& pel : got.pels) pel ^= 1;
            EXPECT_TRUE(Same(b, got)) << "--chunk " << chunk;
        }
    }
    // A bit flipped in two rows' codes, and one damaged row allowed.
    std::vector<uint8_t> data = fixtures::EncodeWithGhostscriptFilter(b, {0, false, true, true});
    for (size_t at : {data.size() / 3, 2 * data.size() / 3}) data[at] ^= 0x10;
    for (bool limit : {false, true}) {
        std::vector<std::string> objects = {
            "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 48] /Resources << /XObject << /I 5 0 R >> >> /Contents 4 0 R >>",
            Stream("", "q 300 0 0 48 0 0 cm /I Do Q"),
            Stream(std::string("/Type /XObject /Subtype /Image /Width 300 /Height 48 /BitsPerComponent 1 /ColorSpace "
                               "/DeviceGray /Filter /CCITTFaxDecode /DecodeParms << /K 0 /Columns 300 /EndOfLine true") +
                       (limit ? " /DamagedRowsBeforeError 1" : "") + " >>",
                   std::string(data.begin(), data.end()))};
        WriteFile(dir / "damaged.pdf", BuildPdf(objects));
        ToolRun run = RunTool({"decode", "damaged.pdf", "-o", "d.pbm", "-f"}, dir.path());
        EXPECT_EQ(run.status, 2) << run.err;
        if (limit) {
            EXPECT_NE(run.err.find("more damaged rows than the 1 allowed"), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find("damaged ("), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("white;"), std::string::npos) << run.err;  // no row lost to the damage
        }
    }
}

// Three independent writers, each holding Group 4 images as it writes them:
// img2pdf and tiff2pdf keep the TIFF's own Group 4 data, Ghostscript encodes
// its own. Every image decodes to its source page, whole and fed a byte at a
// time.
TEST(ToolPdf, WritersImg2pdfTiff2pdfGhostscript) {
    NEED("img2pdf");
    NEED("tiff2pdf");
    NEED("gs");
    TempDir dir;
    std::vector<Bitmap> pages = {fixtures::TextLike(1728, 300, 11), fixtures::TextLike(2550, 160, 12),
                                 fixtures::Noise(853, 97, 13, 30)};
    std::vector<LibtiffPage> tiffPages;
    for (const Bitmap& b : pages) tiffPages.push_back({b, 1, 0, 0});
    WriteLibtiffPages(dir / "source.tif", tiffPages);
    ASSERT_EQ(RunProgram({"img2pdf", (dir / "source.tif").string(), "-o", (dir / "img2pdf.pdf").string()}, dir).status, 0);
    ASSERT_EQ(RunProgram({"tiff2pdf", "-o", (dir / "tiff2pdf.pdf").string(), (dir / "source.tif").string()}, dir).status, 0);
    Program gs = RunProgram({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-dMonoImageFilter=/CCITTFaxEncode",
                      "-dAutoFilterMonoImages=false", "-dEncodeMonoImages=true", "-dDownsampleMonoImages=false",
                      "-sOutputFile=" + (dir / "ghostscript.pdf").string(), (dir / "img2pdf.pdf").string()},
                     dir);
    ASSERT_EQ(gs.status, 0) << gs.err;
    for (const char* writer : {"img2pdf", "tiff2pdf", "ghostscript"}) {
        fs::path pdf = dir / (std::string(writer) + ".pdf");
        ToolRun info = RunTool({"info", pdf.string()});
        EXPECT_NE(info.out.find("3 fax images that the tool decodes"), std::string::npos) << writer << "\n" << info.out;
        for (const char* chunk : {"65535", "1"}) {
            SCOPED_TRACE(std::string(writer) + ", chunk " + chunk);
            fs::path out = dir / (std::string(writer) + "-" + chunk);
            ToolRun run = RunTool({"decode", pdf.string(), "--out-dir", out.string(), "--format", "pbm", "--chunk", chunk});
            ASSERT_EQ(run.status, 0) << run.err;
            for (size_t p = 0; p < pages.size(); ++p)
                EXPECT_TRUE(Same(pages[p], ReadPbm(out / PageName(writer, p + 1, pages.size(), ".pbm")))) << "page " << p + 1;
        }
        ToolRun check = RunTool({"check", pdf.string()});
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_NE(check.out.find(": OK (3 pages, 3 fax images)"), std::string::npos) << check.out;
    }
    // The scanned-page case as PNG: one image a page, named by its page.
    ToolRun png = RunTool({"decode", (dir / "img2pdf.pdf").string(), "-o", (dir / "scan.png").string()});
    ASSERT_EQ(png.status, 0) << png.err;
    EXPECT_TRUE(Same(pages[1], ReadPng(dir / "scan-2.png")));
}

// --raw with the stream's own parameters.
TEST(ToolPdf, RawBlackIs1AndByteAlign) {
    TempDir dir;
    Bitmap b = fixtures::TextLike(300, 50, 3);
    std::vector<uint8_t> g = G4(b);
    WriteFile(dir / "s.g4", std::string(g.begin(), g.end()));
    ToolRun run = RunTool({"decode", "--raw", "--width", "300", "--black-is-1", (dir / "s.g4").string(), "-o",
                           (dir / "s.pbm").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Same(Inverse(b), ReadPbm(dir / "s.pbm")));
    ToolRun aligned = RunTool({"decode", "--raw", "--width", "300", "--byte-align", (dir / "s.g4").string()});
    EXPECT_EQ(aligned.status, 3);
    EXPECT_NE(aligned.err.find("EncodedByteAlign"), std::string::npos) << aligned.err;
}

// A PDF rewritten by qpdf: linearized, or encrypted with these passwords.
std::string Rewritten(const std::string& pdf, bool linearize, const char* user = nullptr, const char* owner = nullptr) {
    QPDF q;
    q.processMemoryFile("pdf", pdf.data(), pdf.size());
    QPDFWriter writer(q);
    writer.setOutputMemory();
    writer.setObjectStreamMode(qpdf_o_disable);
    if (linearize) writer.setLinearization(true);
    if (user) writer.setR6EncryptionParameters(user, owner, true, true, true, true, true, true, qpdf_r3p_full, true);
    writer.write();
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// An image inside a form XObject inside a form XObject, with its own
// resources; encrypted files open with an empty user password and are
// refused, clearly, with another.
TEST(ToolPdf, FormsAndEncryption) {
    TempDir dir;
    Bitmap a = fixtures::TextLike(150, 44, 5);
    std::vector<uint8_t> g = Flate(G4(a));
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 150 44] /Resources << /XObject << /F1 5 0 R >> >> /Contents 4 0 R >>",
        Stream("", "q /F1 Do Q"),
        Stream("/Type /XObject /Subtype /Form /BBox [0 0 150 44] /Resources << /XObject << /F2 6 0 R >> >>", "/F2 Do"),
        Stream("/Type /XObject /Subtype /Form /BBox [0 0 150 44] /Matrix [1 0 0 1 0 0] "
               "/Resources << /XObject << /Im 7 0 R >> >>",
               "q 150 0 0 44 0 0 cm /Im Do Q"),
        Stream("/Type /XObject /Subtype /Image /Width 150 /Height 44 /ImageMask true /Decode [1 0] "
               "/Filter [/FlateDecode /CCITTFaxDecode] /DecodeParms [null << /K -1 /Columns 150 /BlackIs1 true >>]",
               std::string(g.begin(), g.end())),
    };
    const std::string pdf = BuildPdf(objects);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"forms.pdf", pdf}, {"open.pdf", Rewritten(pdf, false, "", "owner")}, {"locked.pdf", Rewritten(pdf, false, "user", "owner")}};
    for (const auto& [name, bytes] : files) WriteFile(dir / name, bytes);
    for (const char* name : {"forms.pdf", "open.pdf"}) {
        SCOPED_TRACE(name);
        ToolRun run = RunTool({"decode", (dir / name).string(), "-o", (dir / (std::string(name) + ".pbm")).string()});
        ASSERT_EQ(run.status, 0) << run.err;
        // BlackIs1 and Decode [1 0] swap twice: the coded colours stand.
        EXPECT_TRUE(Same(a, ReadPbm(dir / (std::string(name) + ".pbm"))));
        ToolRun info = RunTool({"info", (dir / name).string()});
        EXPECT_NE(info.out.find("FlateDecode + CCITTFaxDecode"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("150 x 44 stencil mask"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("72 x 72 dpi"), std::string::npos) << info.out;
    }
    EXPECT_NE(RunTool({"info", (dir / "open.pdf").string()}).out.find("encrypted"), std::string::npos);
    for (const char* command : {"decode", "check", "info"}) {
        ToolRun run = RunTool({command, (dir / "locked.pdf").string(), "--out-dir", (dir / "l").string()});
        if (std::string(command) != "decode") run = RunTool({command, (dir / "locked.pdf").string()});
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_NE((run.out + run.err).find("encrypted and needs a password"), std::string::npos) << run.out << run.err;
    }
}

// Memory grows with the width, not the height: qpdf undoes the Flate filter
// a piece at a time into a temporary file, which the page decoder reads a
// piece at a time.
TEST(ToolPdf, PeakMemoryOfATallImageIsThatOfAShortOne) {
    TempDir dir;
    const char* saved = std::getenv("ASAN_OPTIONS");
    std::string options = saved ? saved : "";
    // As in the TIFF memory test: no quarantine of freed blocks under ASan.
    setenv("ASAN_OPTIONS", ((saved ? options + ":" : "") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    std::map<int, long> peak;
    for (int rows : {1000, 100000}) {
        fs::path tiff = dir / (std::to_string(rows) + ".tif");
        WriteTallTextTiff(tiff, 2550, rows);
        TIFF* tif = TIFFOpen(tiff.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint64_t* sizes = nullptr;
        ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &sizes));
        std::vector<uint8_t> strip(sizes[0]);
        ASSERT_EQ(TIFFReadRawStrip(tif, 0, strip.data(), tmsize_t(strip.size())), tmsize_t(strip.size()));
        TIFFClose(tif);
        std::vector<uint8_t> flate = Flate(strip);
        PdfPage page;
        page.width = 2550;
        page.height = rows;
        page.content = "q 2550 0 0 " + std::to_string(rows) + " 0 0 cm /Im0 Do Q";
        page.resources.push_back(Stream("/Type /XObject /Subtype /Image /Width 2550 /Height " + std::to_string(rows) +
                                            " /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter [/FlateDecode /CCITTFaxDecode] "
                                            "/DecodeParms [null << /K -1 /Columns 2550 >>]",
                                        std::string(flate.begin(), flate.end())));
        fs::path pdf = dir / (std::to_string(rows) + ".pdf");
        WriteFile(pdf, BuildPages({page}));
        if (rows == 100000) {
            ASSERT_GT(strip.size(), 4u << 20) << "the tall image's data is several MB";
        }
        ToolRun run = RunTool({"decode", pdf.string(), "-o", (dir / (std::to_string(rows) + ".pbm")).string(), "-q"},
                              dir.path(), true);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(fs::file_size(dir / (std::to_string(rows) + ".pbm")), uint64_t(rows) * 319 + 9 + std::to_string(rows).size());
        peak[rows] = run.maxRssKb;
    }
    if (saved) setenv("ASAN_OPTIONS", options.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    std::printf("peak resident memory %ld KB for 1000 rows, %ld KB for 100000 rows\n", peak[1000], peak[100000]);
    ASSERT_GT(peak[1000], 0);
    EXPECT_LT(peak[100000], peak[1000] + 3 * 1024);
}

// Memory does not grow with the page count: the page tree is walked keeping
// only each page's object number, and qpdf's objects of the pages read are
// let go as the file is read afresh now and then. (Before, 4000 pages took
// some 38 MB more than 200; now about 5 MB.) qpdf's cross-reference table still grows, by
// about 0.5 KB an object: the margin holds it with room to spare.
TEST(ToolPdf, PeakMemoryOfManyPagesIsThatOfAFew) {
    TempDir dir;
    const char* saved = std::getenv("ASAN_OPTIONS");
    std::string options = saved ? saved : "";
    setenv("ASAN_OPTIONS", ((saved ? options + ":" : "") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    Bitmap bitmap = fixtures::TextLike(96, 64, 5);
    std::vector<uint8_t> coded = G4(bitmap);
    const std::string data(coded.begin(), coded.end());
    std::map<int, long> peak;
    for (int pages : {200, 4000}) {
        // Each page its own image, and the tree two levels deep, as writers make it.
        std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
        std::string nodes;
        const int perNode = 100;
        for (int first = 0; first < pages; first += perNode) {
            size_t node = objects.size() + 1;
            nodes += std::to_string(node) + " 0 R ";
            objects.push_back("");
            std::string kids;
            for (int p = first; p < first + perNode; ++p) {
                size_t page = objects.size() + 1;
                kids += std::to_string(page) + " 0 R ";
                objects.push_back("<< /Type /Page /Parent " + std::to_string(node) +
                                  " 0 R /MediaBox [0 0 96 64] /Resources << /XObject << /Im " + std::to_string(page + 2) +
                                  " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
                objects.push_back(Stream("", "q 96 0 0 64 0 0 cm /Im Do Q"));
                objects.push_back(Stream("/Type /XObject /Subtype /Image /Width 96 /Height 64 /BitsPerComponent 1 "
                                         "/ColorSpace /DeviceGray /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 96 >>",
                                         data));
            }
            objects[node - 1] = "<< /Type /Pages /Parent 2 0 R /Kids [" + kids + "] /Count " + std::to_string(perNode) + " >>";
        }
        objects[1] = "<< /Type /Pages /Kids [" + nodes + "] /Count " + std::to_string(pages) + " >>";
        fs::path pdf = dir / (std::to_string(pages) + ".pdf");
        WriteFile(pdf, BuildPdf(objects));
        fs::path out = dir / std::to_string(pages);
        ToolRun run = RunTool({"decode", pdf.string(), "--out-dir", out.string(), "--format", "pbm", "-q"}, dir.path(), true);
        ASSERT_EQ(run.status, 0) << run.err;
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(out)) files += entry.is_regular_file();
        EXPECT_EQ(files, size_t(pages));
        std::string last = PageName(std::to_string(pages), size_t(pages), size_t(pages), ".pbm");
        EXPECT_TRUE(Same(bitmap, ReadPbm(out / last))) << last;
        peak[pages] = run.maxRssKb;
    }
    if (saved) setenv("ASAN_OPTIONS", options.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    std::printf("peak resident memory %ld KB for 200 pages, %ld KB for 4000 pages\n", peak[200], peak[4000]);
    ASSERT_GT(peak[200], 0);
#ifdef __SANITIZE_ADDRESS__
    const long margin = 36 * 1024;  // the sanitizer's allocator keeps more of what qpdf frees
#else
    const long margin = 12 * 1024;
#endif
    EXPECT_LT(peak[4000], peak[200] + margin);
    EXPECT_LT(peak[200], 96 * 1024) << "a few pages' PDF takes little memory, sanitizer or not";
}

// A PDF opened from memory (as a fuzz target or the Python binding opens it)
// gives the same document as the file opened by name: the same images, the
// same refusals, the same data.
TEST(ToolPdf, BytesGiveTheSameDocumentAsTheFile) {
    namespace kc = kestra::containers;
    TempDir dir;
    std::vector<PdfPage> pages;
    for (const ImageCase& s : PolarityCases()) pages.push_back(ImagePage(s, fixtures::TextLike(90, 20, 3)));
    std::vector<fs::path> files = {dir / "combos.pdf"};
    WriteFile(files[0], BuildPages(pages));
    if (fs::is_directory(CorpusPdfs()))
        for (const auto& entry : fs::recursive_directory_iterator(CorpusPdfs()))
            if (entry.path().extension() == ".pdf" && fs::file_size(entry.path()) < (1u << 20)) files.push_back(entry.path());
    auto data = [](kc::Container& c, const kc::CodedImage& image) {
        std::string to;
        kc::PieceRead read = c.ReadPiece(image, 0, [&to](std::span<const uint8_t> b) { to.append(b.begin(), b.end()); });
        return std::pair{to, read.failure};
    };
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::string bytes = ReadFile(file);
        std::unique_ptr<kc::Container> byName, byBytes;
        try {
            byName = kc::OpenFile(file.string(), {});
        } catch (const kc::ContainerError& e) {
            EXPECT_THROW(kc::OpenBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, {}), kc::ContainerError);
            continue;
        }
        byBytes = kc::OpenBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, {});
        ASSERT_EQ(byName->kind(), kc::Kind::kPdf);
        ASSERT_EQ(byName->pageCount(), byBytes->pageCount());
        for (uint32_t page = 1; page <= byName->pageCount(); ++page) {
            kc::Page a = byName->ReadPage(page), b = byBytes->ReadPage(page);
            ASSERT_EQ(a.images.size(), b.images.size()) << "page " << page;
            EXPECT_EQ(a.issues.size(), b.issues.size()) << "page " << page;
            for (size_t i = 0; i < a.images.size(); ++i) {
                EXPECT_EQ(a.images[i].refusal, b.images[i].refusal);
                EXPECT_EQ(a.images[i].invert, b.images[i].invert);
                EXPECT_EQ(a.images[i].description, b.images[i].description);
                if (!a.images[i].decodable()) continue;
                auto da = data(*byName, a.images[i]), db = data(*byBytes, b.images[i]);
                EXPECT_EQ(da, db) << "page " << page << ", image " << a.images[i].image;
                EXPECT_FALSE(da.first.empty());
            }
        }
    }
}

// A 500-page scanned PDF shared among workers by its images: with -j 4 every
// page is written, and written right. (How much faster -j 4 is than -j 1 is
// a benchmark figure: bench/tool_scaling.py.)
TEST(ToolPdf, FiveHundredPagesSharedAmongWorkers) {
    TempDir dir;
    Bitmap page = fixtures::TextLike(1700, 2200, 31);
    std::vector<uint8_t> coded = G4(page);
    const std::string data(coded.begin(), coded.end());
    const int pages = 500;
    // Each page its own image object, so that none is decoded once for many.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int p = 0; p < pages; ++p) {
        int first = int(objects.size()) + 1;
        kids += std::to_string(first) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im " +
                          std::to_string(first + 2) + " 0 R >> >> /Contents " + std::to_string(first + 1) + " 0 R >>");
        objects.push_back(Stream("", "q 612 0 0 792 0 0 cm /Im Do Q"));
        objects.push_back(Stream("/Type /XObject /Subtype /Image /Width 1700 /Height 2200 /BitsPerComponent 1 "
                                 "/ColorSpace /DeviceGray /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 1700 >>",
                                 data));
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    WriteFile(dir / "scan.pdf", BuildPdf(objects));
    fs::path out = dir / "j4";
    ToolRun run = RunTool({"decode", (dir / "scan.pdf").string(), "--out-dir", out.string(), "--format", "pbm", "-q",
                           "-j", "4"});
    ASSERT_EQ(run.status, 0) << run.err;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(out)) files += entry.is_regular_file();
    EXPECT_EQ(files, size_t(pages));
    for (const char* name : {"scan-001.pbm", "scan-137.pbm", "scan-250.pbm", "scan-499.pbm", "scan-500.pbm"})
        EXPECT_TRUE(Same(page, ReadPbm(out / name))) << name;
}

// Workers send what they find as data and the parent words it: a run
// says the same, byte for byte, in one process and in eight, for check,
// check --json and decode, over files sound, damaged (an undecodable
// code, a cut chain of directories) and a PDF, each shared among workers.
TEST(Workers, SayWhatOneProcessSaysByteForByte) {
    TempDir dir;
    std::vector<LibtiffPage> book;
    for (int p = 0; p < 9; ++p) book.push_back({fixtures::RandomRuns(120 + 7 * p, 40, uint32_t(p), 5), 1, 16});
    WriteLibtiffPages(dir / "book.tif", book);
    std::vector<RawTiffPage> damaged(3);
    for (size_t p = 0; p < damaged.size(); ++p) {
        Bitmap bitmap = fixtures::RandomRuns(150, 30, uint32_t(40 + p), 6);
        damaged[p].width = 150;
        damaged[p].length = 30;
        damaged[p].strips = {p == 1 ? G4WithBadCodeAtEnd(Rows(bitmap, 0, 12)) : G4(bitmap)};
    }
    WriteFile(dir / "damaged.tif", LayOutTiff(damaged).bytes);
    const std::string whole = ReadFile(dir / "book.tif");
    WriteFile(dir / "cut.tif", whole.substr(0, whole.size() * 2 / 3));
    std::vector<PdfPage> pdfPages;
    for (int p = 0; p < 5; ++p) pdfPages.push_back(ImagePage(ImageCase{}, fixtures::TextLike(200 + 10 * p, 90, 50 + p)));
    WriteFile(dir / "doc.pdf", BuildPages(pdfPages));
    const std::vector<std::string> files = {"book.tif", "damaged.tif", "cut.tif", "doc.pdf"};

    // The batch's closing line says how long it took.
    const std::regex time("[0-9]+\\.[0-9] s\n$");
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"check"}, {"check", "--json"}, {"decode", "--format", "pbm"}}) {
        std::vector<ToolRun> runs;
        for (const char* workers : {"1", "8"}) {
            fs::path folder = dir / (std::string("j") + workers);
            fs::create_directories(folder);
            std::vector<std::string> args = command;
            for (const std::string& file : files) args.push_back("../" + file);
            args.insert(args.end(), {"-j", workers});
            runs.push_back(RunTool(args, folder));
        }
        const std::string what = command[0] + (command.size() > 1 ? " " + command[1] : "");
        EXPECT_EQ(runs[0].status, runs[1].status) << what;
        EXPECT_NE(runs[0].status, 0) << what << ": the damaged files are said";
        EXPECT_EQ(std::regex_replace(runs[0].out, time, "T"), std::regex_replace(runs[1].out, time, "T")) << what;
        EXPECT_EQ(runs[0].err, runs[1].err) << what;
        EXPECT_NE((runs[1].out + runs[1].err).find("damaged.tif"), std::string::npos) << what;
        if (command[0] == "decode") {
            for (const char* name : {"book-1.pbm", "book-9.pbm", "damaged-2.pbm", "doc-5.pbm"})
                EXPECT_EQ(ReadFile(dir / "j1" / name), ReadFile(dir / "j8" / name)) << name;
        }
        for (const char* folder : {"j1", "j8"}) fs::remove_all(dir / folder);
    }
}

// The PDF side of the run's plan: --pages, standard input and output, -n,
// the resolution of an image that covers its page, the page-size bound.
TEST(ToolPdf, PagesPipesSkipAndResolution) {
    TempDir dir;
    std::vector<Bitmap> bitmaps = {fixtures::TextLike(300, 100, 41), fixtures::TextLike(200, 80, 42),
                                   fixtures::TextLike(240, 60, 43)};
    std::vector<PdfPage> pages;
    for (const Bitmap& b : bitmaps) pages.push_back(ImagePage(ImageCase{}, b));
    // Page 1 at 300 dpi: 300 pels over 72 points.
    pages[0].width = 72;
    pages[0].height = 24;
    pages[0].content = "q 72 0 0 24 0 0 cm /Im0 Do Q";
    // Page 3's image covers part of its page: no resolution is well defined.
    pages[2].content = "q 120 0 0 30 10 10 cm /Im0 Do Q";
    const fs::path pdf = dir / "three.pdf";
    WriteFile(pdf, BuildPages(pages));

    ToolRun chosen = RunTool({"decode", pdf.string(), "--pages", "1,3", "--out-dir", (dir / "p").string()});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_TRUE(Same(bitmaps[0], ReadPng(dir / "p" / "three-1.png")));
    EXPECT_TRUE(Same(bitmaps[2], ReadPng(dir / "p" / "three-3.png")));
    EXPECT_FALSE(fs::exists(dir / "p" / "three-2.png"));
    // pHYs: 300 dpi is 11811 pels a metre, across and down, unit metre.
    std::string png = ReadFile(dir / "p" / "three-1.png");
    size_t at = png.find("pHYs");
    ASSERT_NE(at, std::string::npos);
    auto word = [&png](size_t i) {
        return uint32_t(uint8_t(png[i])) << 24 | uint32_t(uint8_t(png[i + 1])) << 16 | uint32_t(uint8_t(png[i + 2])) << 8 |
               uint8_t(png[i + 3]);
    };
    EXPECT_EQ(word(at + 4), 11811u);
    EXPECT_EQ(word(at + 8), 11811u);
    EXPECT_EQ(png[at + 12], 1);
    EXPECT_EQ(ReadFile(dir / "p" / "three-3.png").find("pHYs"), std::string::npos) << "an image that covers part of its page has no pHYs";

    // -n leaves the outputs that exist alone and writes the others.
    ToolRun skip = RunTool({"decode", pdf.string(), "-n", "--out-dir", (dir / "p").string()});
    ASSERT_EQ(skip.status, 0) << skip.err;
    EXPECT_NE(skip.out.find("page 1 of 3, image 1: skipped: "), std::string::npos) << skip.out;
    EXPECT_TRUE(Same(bitmaps[1], ReadPng(dir / "p" / "three-2.png")));

    // Standard input, and PBM pictures one after another on standard output.
    const std::string tool = Quote(ToolPath().string());
    Program piped = RunProgram({"sh", "-c", "cat " + Quote(pdf.string()) + " | " + tool + " decode - -o - --pages 2-3 > " +
                                               Quote((dir / "both.pbm").string())},
                               dir);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(ReadFile(dir / "both.pbm"), Pbm(bitmaps[1]) + Pbm(bitmaps[2]));
    Program info = RunProgram({"sh", "-c", "cat " + Quote(pdf.string()) + " | " + tool + " info -"}, dir);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("-: page 1, image 1: 300 x 100 image"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("300 x 300 dpi"), std::string::npos) << info.out;
    // A page a billionth of a point wide: a resolution beyond any int's.
    PdfPage speck = ImagePage(ImageCase{}, bitmaps[0]);
    speck.width = speck.height = 0;
    speck.content = "q 0.000000001 0 0 0.000000001 0 0 cm /Im0 Do Q";
    WriteFile(dir / "speck.pdf", BuildPages({speck}));
    ToolRun specks = RunTool({"info", (dir / "speck.pdf").string()});
    EXPECT_EQ(specks.status, 0) << specks.err;
    EXPECT_NE(specks.out.find(", 21600000000000 x 7200000000000 dpi: "), std::string::npos) << specks.out;

    // The page-size bound holds for images too; the others are decoded.
    ToolRun bound = RunTool({"decode", pdf.string(), "--max-pels", "20000", "--out-dir", (dir / "b").string()});
    EXPECT_EQ(bound.status, 1);
    EXPECT_NE(bound.err.find("page 1, image 1: error: the image is 300 x 100, 30000 pels"), std::string::npos) << bound.err;
    EXPECT_TRUE(fs::exists(dir / "b" / "three-2.png"));
    EXPECT_FALSE(fs::exists(dir / "b" / "three-1.png"));

    // Chosen pages without a Group 4 image: said, exit 1.
    ToolRun none = RunTool({"check", pdf.string(), "--pages", "4"});
    EXPECT_EQ(none.status, 1);
}

// A worker that dies takes only the image it was on, its temporary file
// removed; the images after it in its share are decoded all the same.
TEST(ToolPdf, ADeadWorkerLosesOnlyItsImage) {
    TempDir dir;
    Bitmap page = fixtures::TextLike(2550, 4000, 51);
    std::vector<uint8_t> coded = G4(page);
    const std::string data(coded.begin(), coded.end());
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    const int pages = 12;
    for (int p = 0; p < pages; ++p) {
        int first = int(objects.size()) + 1;
        kids += std::to_string(first) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 960] /Resources << /XObject << /Im " +
                          std::to_string(first + 2) + " 0 R >> >> /Contents " + std::to_string(first + 1) + " 0 R >>");
        objects.push_back(Stream("", "q 612 0 0 960 0 0 cm /Im Do Q"));
        objects.push_back(Stream("/Type /XObject /Subtype /Image /Width 2550 /Height 4000 /BitsPerComponent 1 "
                                 "/ColorSpace /DeviceGray /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 2550 >>",
                                 data));
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    WriteFile(dir / "book.pdf", BuildPdf(objects));
    // The tool in the background; the first worker seen writing an output is killed.
    Program run = RunProgram(
        {"sh", "-c",
         "cd " + Quote(dir.path().string()) + " && { " + Quote(ToolPath().string()) +
             " decode book.pdf --out-dir out -j 2 2>err.txt & }; tool=$!; "
         "while kill -0 $tool 2>/dev/null; do for w in $(cat /proc/$tool/task/$tool/children 2>/dev/null); do "
         "if ls out/.*.$w.*.part >/dev/null 2>&1; then kill -9 $w; break 2; fi; done; sleep 0.005; done; "
         "wait $tool; echo $? > status.txt"},
        dir);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(ReadFile(dir / "status.txt"), "1\n") << "the tool ended before a worker was seen writing";
    std::string err = ReadFile(dir / "err.txt");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(err, found, std::regex("book.pdf: error: the worker decoding page ([0-9]+) was killed by signal 9; "
                                                         "its unfinished output is removed")))
        << err;
    int lost = std::stoi(found[1]);
    std::vector<std::string> expected, files;
    for (int p = 1; p <= pages; ++p)
        if (p != lost) expected.push_back(PageName("book", size_t(p), pages, ".png"));
    for (const auto& entry : fs::directory_iterator(dir / "out")) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, expected) << err;
    EXPECT_TRUE(Same(page, ReadPng(dir / "out" / expected.back())));
}

// ---- Damaged files.

struct Damage {
    std::string name;
    std::string bytes;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Whatever the damage, `check` says OK of an image only when `decode` writes
// it exactly, exits 0 only when every page is there and exact, and nothing
// crashes.
TEST(ToolPdf, DamagedFilesAreRepairedOrRefusedNeverWrongAndOk) {
    TempDir dir;
    std::vector<Bitmap> bitmaps = {fixtures::TextLike(400, 90, 21), fixtures::TextLike(333, 70, 22),
                                   fixtures::TextLike(512, 60, 23)};
    std::vector<PdfPage> pages;
    for (size_t i = 0; i < bitmaps.size(); ++i) {
        ImageCase s;
        s.filters = i == 1 ? "flate" : "";
        pages.push_back(ImagePage(s, bitmaps[i]));
    }
    const std::string good = BuildPages(pages);
    std::vector<Damage> damages;
    for (size_t cut = 40; cut < good.size(); cut += good.size() / 37) damages.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
    // Linearized by qpdf, the file begins with its first page's xref and
    // trailer, so that qpdf can recover a cut file.
    const std::string linear = Rewritten(good, true);
    for (size_t cut = 300; cut < linear.size(); cut += linear.size() / 53)
        damages.push_back({"linearized, cut at " + std::to_string(cut), linear.substr(0, cut)});
    // The first image's Length, shorter and longer than its data.
    size_t image = good.find("/Subtype /Image");
    size_t length = good.find("/Length ", image);
    size_t end = good.find(' ', length + 8);
    int64_t value = std::stoll(good.substr(length + 8, end - length - 8));
    for (int64_t delta : {-25, -1, 7, 4000}) {
        std::string bytes = good;
        bytes.replace(length + 8, end - length - 8, std::to_string(value + delta));
        damages.push_back({"Length " + std::to_string(delta), bytes});
    }
    damages.push_back({"object 5 missing", Replace(good, "\n5 0 obj\n", "\n5 0 xyz\n")});
    damages.push_back({"object 8 missing", Replace(good, "\n8 0 obj\n", "\n8 0 xyz\n")});
    // xref entries that point nowhere: beyond the end, and into the middle of
    // a stream.
    size_t xref = good.rfind("\nxref\n") + 1;
    std::string entry5 = good.substr(good.find('\n', xref + 5) + 1 + 20 * 5, 10);
    damages.push_back({"xref beyond the end", Replace(good, entry5 + " 00000 n", "0099999999 00000 n")});
    damages.push_back({"xref into a stream", Replace(good, entry5 + " 00000 n", "0000000300 00000 n")});
    damages.push_back({"startxref nowhere", Replace(good, "startxref\n" + std::to_string(xref), "startxref\n77777")});
    damages.push_back({"no trailer", good.substr(0, xref)});
    damages.push_back({"garbage in the first stream",
                       good.substr(0, good.find("stream\n", image) + 40) + std::string(30, '\xff') +
                           good.substr(good.find("stream\n", image) + 70)});

    std::map<std::string, int> outcomes;  // check and decode status, pages exact or not
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        fs::path file = dir / "d.pdf";
        WriteFile(file, d.bytes);
        fs::remove_all(dir / "o");
        ToolRun check = RunTool({"check", file.string()});
        ToolRun decode = RunTool({"decode", file.string(), "--out-dir", (dir / "o").string(), "--format", "pbm"});
        ASSERT_GE(check.status, 0);
        ASSERT_LE(check.status, 2) << check.out << check.err;
        ASSERT_GE(decode.status, 0);
        ASSERT_LE(decode.status, 2) << decode.err;
        std::vector<bool> exact(bitmaps.size(), false);
        for (size_t p = 0; p < bitmaps.size(); ++p) {
            fs::path out = dir / "o" / PageName("d", p + 1, bitmaps.size(), ".pbm");
            exact[p] = fs::exists(out) && Same(bitmaps[p], ReadPbm(out));
        }
        std::regex ok(R"(page (\d+) of (\d+), image 1: OK)");
        for (auto it = std::sregex_iterator(check.out.begin(), check.out.end(), ok); it != std::sregex_iterator(); ++it) {
            size_t page = std::stoul((*it)[1]);
            // qpdf may lose pages; the pages found are counted from 1.
                if (std::stoul((*it)[2]) == bitmaps.size()) {
                EXPECT_TRUE(exact[page - 1]) << "check says page " << page << " is OK\n" << check.out;
            }
        }
        bool all = std::all_of(exact.begin(), exact.end(), [](bool e) { return e; });
        outcomes[std::to_string(check.status) + std::to_string(decode.status) + (all ? " exact" : " lost")]++;
        if (check.status == 0) {
            EXPECT_TRUE(all) << check.out;
        }
        if (decode.status == 0) {
            EXPECT_TRUE(all) << "decode exit 0 with a page missing or wrong\n" << decode.err;
        }
        if (!all) {
            EXPECT_NE(check.status, 0) << check.out;
        }
        // Pages read again through one container, as the units read them
        // after the plan, say what they said the first time: qpdf repairs
        // an object once, and the second reading must not lose its warning.
        try {
            auto container = kestra::containers::OpenFile(file.string(), {});
            std::vector<kestra::containers::Page> first;
            for (uint32_t p = 1; p <= container->pageCount(); ++p) first.push_back(container->ReadPage(p));
            for (uint32_t p = 1; p <= container->pageCount(); ++p) {
                kestra::containers::Page again = container->ReadPage(p);
                ASSERT_EQ(again.issues.size(), first[p - 1].issues.size()) << "page " << p;
                for (size_t i = 0; i < again.issues.size(); ++i) EXPECT_EQ(again.issues[i].text, first[p - 1].issues[i].text);
                ASSERT_EQ(again.images.size(), first[p - 1].images.size()) << "page " << p;
            }
        } catch (const kestra::containers::ContainerError&) {
            // Refused at its opening, as the tool refuses it.
        }
        // One file, one verdict, whichever command gives it.
        EXPECT_EQ(check.status, decode.status) << check.out << decode.err;
        if (check.status == 0 && check.out.find("WARNING") != std::string::npos) outcomes["repaired"]++;
    }
    // The table holds refusals, repairs and lost pages, not one of them alone.
    EXPECT_GT(outcomes["11 lost"], 0);
    EXPECT_GT(outcomes["22 lost"], 0);
    EXPECT_GT(outcomes["repaired"], 0);
    for (const auto& [what, count] : outcomes) std::printf("check and decode exit %s: %d\n", what.c_str(), count);
}

// ---- The real-world PDFs beside the project.

// Poppler's own listing: page and type of each image drawn, in order.
struct PopplerImage {
    int page;
    std::string type;  // image, stencil, mask, smask
    std::string encoding;
    int number;        // the file's pdfimages writes
};

std::vector<PopplerImage> PopplerList(const fs::path& pdf, const TempDir& dir) {
    std::vector<PopplerImage> images;
    std::istringstream lines(RunProgram({"pdfimages", "-list", pdf.string()}, dir).out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        PopplerImage i;
        std::string skip;
        if (!(fields >> i.page >> i.number >> i.type >> skip >> skip >> skip >> skip >> skip >> i.encoding)) continue;
        images.push_back(i);
    }
    return images;
}

// An image's Group 4 data as qpdf hands it over, decoded by libtiff, shown
// with the image's polarity.
Bitmap LibtiffDecoding(const fs::path& pdf, uint32_t page, uint32_t number, const TempDir& dir) {
    std::unique_ptr<kestra::containers::Container> document = kestra::containers::OpenFile(pdf.string(), {});
    std::vector<kestra::containers::CodedImage> images = document->ReadPage(page).images;
    EXPECT_GE(images.size(), number);
    if (images.size() < number) return Bitmap();
    const kestra::containers::CodedImage& image = images[number - 1];
    std::string data;
    EXPECT_EQ(document->ReadPiece(image, 0, [&data](std::span<const uint8_t> d) { data.append(d.begin(), d.end()); }).failure, "");
    fs::path tiff = dir / "wrapped.tif";
    TIFF* tif = TIFFOpen(tiff.c_str(), "w");
    fixtures::SetG4Tags(tif, Bitmap(int(image.width), int(image.rows)), 1, image.rows);
    TIFFWriteRawStrip(tif, 0, data.data(), tmsize_t(data.size()));
    TIFFClose(tif);
    Bitmap decoded = LibtiffPages(tiff).at(0);
    return image.invert ? Inverse(decoded) : decoded;
}

TEST(ToolPdf, RealWorldFilesAsPopplerExtractsThem) {
    NEED("pdfimages");
    if (!fs::is_directory(CorpusPdfs())) GTEST_SKIP() << "no real-world corpus at " << CorpusPdfs();
    // Poppler reports a bad code in this inline image, which the module reads
    // through to its last row: there libtiff's decoding of the same bytes is
    // the reference.
    const std::set<std::string> popplerFails = {"images_1bit_grayscale.pdf page 1 image 5"};
    int compared = 0, skipped = 0, damaged = 0;
    for (const auto& entry : fs::recursive_directory_iterator(CorpusPdfs())) {
        if (entry.path().extension() != ".pdf") continue;
        const fs::path pdf = entry.path();
        const std::string name = pdf.filename().string();
        SCOPED_TRACE(name);
        TempDir dir;
        ToolRun decode = RunTool({"decode", pdf.string(), "--out-dir", (dir / "k").string(), "--format", "pbm"});
        ToolRun info = RunTool({"info", pdf.string()});
        ASSERT_LE(decode.status, 2) << decode.err;
        ASSERT_EQ(info.status == 0 || info.status == 2, true) << info.err;
        std::vector<PopplerImage> listed = PopplerList(pdf, dir);
        // pdfimages's own format, a PBM for each 1-bit image: the same pels
        // as its PNGs, written in a third of the time.
        RunProgram({"pdfimages", pdf.string(), (dir / "p").string()}, dir);

        // Every image poppler lists is in `info`'s list at the same place:
        // decoded when it is Group 4, else not decoded with a reason.
        std::map<int, int> place;
        std::regex listedImage(R"(: page (\d+), image (\d+): .*: (decoded \(([^)]*)\)|not decoded: .*|the same image as .*)$)");
        std::map<std::pair<int, int>, std::string> status;
        std::istringstream lines(info.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (std::regex_search(line, m, listedImage)) status[{std::stoi(m[1]), std::stoi(m[2])}] = m[3];
        }
        std::map<std::pair<int, int>, fs::path> written;
        std::map<std::pair<int, int>, int> damagedFrom;
        std::regex writtenImage(R"(page (\d+) of \d+, image (\d+): .* -> (\S+)( \(DAMAGED: (\d+) of)?)");
        std::istringstream outs(decode.out);
        while (std::getline(outs, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, writtenImage)) continue;
            written[{std::stoi(m[1]), std::stoi(m[2])}] = fs::path(std::string(m[3]));
            if (m[5].matched) damagedFrom[{std::stoi(m[1]), std::stoi(m[2])}] = std::stoi(m[5]);
        }
        for (const PopplerImage& p : listed) {
            int number = ++place[p.page];
            auto at = status.find({p.page, number});
            ASSERT_NE(at, status.end()) << "page " << p.page << ", image " << number << " (" << p.type << ", " << p.encoding
                                        << ") is not listed by info\n" << info.out;
            const std::string& said = at->second;
            if (p.encoding != "ccitt") {
                EXPECT_EQ(said.rfind("decoded", 0), std::string::npos) << said;
                ++skipped;
                continue;
            }
            if (said.rfind("decoded", 0) != 0) {
                // Group 3, byte-aligned and the like: refused by name.
                if (said.rfind("not decoded", 0) == 0) ++skipped;
                continue;
            }
            auto out = written.find({p.page, number});
            ASSERT_NE(out, written.end()) << "page " << p.page << ", image " << number << " was not written\n" << decode.out;
            if (popplerFails.count(name + " page " + std::to_string(p.page) + " image " + std::to_string(number))) {
                Bitmap libtiff = LibtiffDecoding(pdf, uint32_t(p.page), uint32_t(number), dir);
                EXPECT_TRUE(Same(libtiff, ReadPbm(out->second))) << "page " << p.page << ", image " << number;
                ++compared;
                continue;
            }
            char pbm[32];
            std::snprintf(pbm, sizeof pbm, "p-%03d.pbm", p.number);
            ASSERT_TRUE(fs::exists(dir / pbm)) << pbm;
            Bitmap poppler = ReadPbm(dir / pbm);
            // pdfimages writes a stencil mask's samples as they are coded, 1
            // black, without its Decode array; the tool writes where the mask
            // paints black.
            bool stencil = p.type == "stencil" || p.type == "mask";
            bool swapped = stencil && said.find("Decode [1 0] swaps") == std::string::npos;
            Bitmap expected = swapped ? Inverse(poppler) : poppler, got = ReadPbm(out->second);
            // Damaged data, where poppler too complains: the rows before the
            // damage are compared, but for the last two, which either reader
            // may have made from the damaged codes.
            if (auto d = damagedFrom.find({p.page, number}); d != damagedFrom.end()) {
                expected = Rows(expected, 0, std::max(0, d->second - 2));
                got = Rows(got, 0, std::max(0, d->second - 2));
                ++damaged;
            }
            EXPECT_TRUE(Same(expected, got))
                << "page " << p.page << ", image " << number << " (" << p.type << ", " << said << ")";
            ++compared;
        }
    }
    EXPECT_GE(compared, 40);
    EXPECT_GE(skipped, 20);
    EXPECT_LE(damaged, 1);
    std::printf("%d Group 4 images identical to poppler's (%d up to its damage, %zu to libtiff's), %d other images "
                "listed and skipped\n",
                compared, damaged, popplerFails.size(), skipped);
}


// Data that holds more rows than the image's Height: up to its Rows they are
// what the writer says it coded (a warning); beyond both, data after the
// image's end read as rows (damage). The picture is Height rows either way.
TEST(ToolPdf, RowsBeyondTheHeight) {
    TempDir dir;
    Bitmap coded = fixtures::TextLike(120, 40, 9);
    std::vector<uint8_t> g4 = G4(coded);
    struct Case {
        int rowsParm;
        int status;
    };
    for (Case c : {Case{40, 0}, Case{30, 2}}) {
        SCOPED_TRACE(c.rowsParm);
        PdfPage page;
        page.width = 120;
        page.height = 30;
        page.content = "q 120 0 0 30 0 0 cm /Im0 Do Q";
        page.resources.push_back(Stream("/Type /XObject /Subtype /Image /Width 120 /Height 30 /BitsPerComponent 1 "
                                        "/ColorSpace /DeviceGray /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 120 "
                                        "/Rows " + std::to_string(c.rowsParm) + " >>",
                                        std::string(g4.begin(), g4.end())));
        WriteFile(dir / "rows.pdf", BuildPages({page}));
        ToolRun decode = RunTool({"decode", (dir / "rows.pdf").string(), "-o", (dir / "rows.pbm").string(), "-f"});
        EXPECT_EQ(decode.status, c.status) << decode.err;
        EXPECT_EQ(RunTool({"check", (dir / "rows.pdf").string()}).status, c.status);
        EXPECT_TRUE(Same(Rows(coded, 0, 30), ReadPbm(dir / "rows.pbm")));
    }
}

// An image that later pages draw again: written again for each, also to
// standard output (which cannot be read back to copy it), and decoded anew
// under -n where the first page's output stands (whatever file that is, it
// is not this run's to copy); an output that appeared after planning, a link
// left dangling, skipped under -n; the part of an output that a run stopped
// by force left, removed and said; an image drawn thirty times on one page
// said once; a Columns out of range said as it is.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ToolPdf, ImagesDrawnAgainAndTheirOutputs) {
    TempDir dir;
    const Bitmap a = fixtures::TextLike(120, 40, 1);
    const std::vector<uint8_t> ga = G4(a);
    auto pdf = [&](const std::string& firstContent, const std::string& columns) {
        std::string resources = "/Resources << /XObject << /A 6 0 R >> >>";
        return BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] " + resources + " /Contents 4 0 R >>",
                         Stream("", firstContent),
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] " + resources + " /Contents 7 0 R >>",
                         Stream("/Type /XObject /Subtype /Image /Width 120 /Height 40 /BitsPerComponent 1 /ColorSpace "
                                "/DeviceGray /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns " + columns + " >>",
                                std::string(ga.begin(), ga.end())),
                         Stream("", "/A Do")});
    };
    WriteFile(dir / "again.pdf", pdf("/A Do", "120"));
    const std::string picture = "P4\n120 40\n";
    ToolRun stream = RunShell("\"$K\" decode again.pdf -o - --format pbm > both.pbm", dir.path());
    EXPECT_EQ(stream.status, 0) << stream.err;
    const std::string both = ReadFile(dir / "both.pbm");
    ASSERT_EQ(both.size(), 2 * (picture.size() + 15 * 40)) << stream.err;
    EXPECT_EQ(both.substr(0, both.size() / 2), both.substr(both.size() / 2));
    WriteFile(dir / "first.pbm", both.substr(0, both.size() / 2));
    EXPECT_TRUE(Same(a, ReadPbm(dir / "first.pbm")));

    struct Stands {
        const char* what;
        std::function<void(const fs::path&)> make;  // what stands at page 1's output before the run
    };
    for (const Stands& s : {Stands{"another file", [](const fs::path& p) { WriteFile(p, "not a picture"); }},
                            Stands{"a dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/x", p); }}}) {
        SCOPED_TRACE(s.what);
        fs::remove_all(dir / "o");
        fs::create_directory(dir / "o");
        s.make(dir / "o" / "again-1.pbm");
        ToolRun run = RunTool({"decode", "again.pdf", "--out-dir", "o", "--format", "pbm", "-n"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "page 1 of 2, image 1: skipped: o/again-1.pbm exists")) << run.out;
        EXPECT_TRUE(Same(a, ReadPbm(dir / "o" / "again-2.pbm")));
    }

    // A part that a process no longer running left: removed and said.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    fs::remove_all(dir / "o");
    fs::create_directory(dir / "o");
    const std::string part = ".again-1.pbm." + std::to_string(gone) + ".abcdef.part";
    WriteFile(dir / "o" / part, "half a picture");
    ToolRun rerun = RunTool({"decode", "again.pdf", "--out-dir", "o", "--format", "pbm", "-n"}, dir.path());
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_FALSE(fs::exists(dir / "o" / part));
    EXPECT_TRUE(Has(rerun.err, "removed o/" + part + ", the part of its output that a run stopped by force left"))
        << rerun.err;

    // Thirty times on one page: one line for the twenty-nine after the first.
    WriteFile(dir / "thirty.pdf", pdf("/A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do "
                                      "/A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do /A Do "
                                      "/A Do /A Do",
                                      "120"));
    ToolRun thirty = RunTool({"decode", "thirty.pdf", "--out-dir", "t", "--format", "pbm"}, dir.path());
    EXPECT_EQ(thirty.status, 0) << thirty.err;
    EXPECT_TRUE(Has(thirty.out, "thirty.pdf: page 1 of 2, images 2 to 30: the same image as page 1, image 1 (29 times), "
                                "written once\n"))
        << thirty.out;
    EXPECT_FALSE(Has(thirty.out, "image 3:")) << thirty.out;

    // Columns that no row can have, said as the file says them.
    for (const char* columns : {"-5", "4294967296", "1000000000000"}) {
        WriteFile(dir / "columns.pdf", pdf("/A Do", columns));
        ToolRun check = RunTool({"check", "columns.pdf"}, dir.path());
        EXPECT_TRUE(Has(check.out, std::string("its Columns is ") + columns + "; kestra decodes 1 to")) << check.out;
    }
}

// A stream of chained Flate filters that undo to far more than the image's
// rows (here 64 MB; a few KB of PDF can make gigabytes): reading it stops at
// the bound beyond what the image needs, and says so. White rows beyond the
// Height are counted up to the bound on rows, zero bytes after the rows read
// up to the bound on bytes. The bound is on the work, asserted by what the
// report says was read.
TEST(ToolPdf, ChainedFlateFiltersStopAtTheBound) {
    TempDir dir;
    for (uint8_t fill : {uint8_t(0xFF), uint8_t(0)}) {
        SCOPED_TRACE(int(fill));
        // 8 white rows of 64 pels (a 1 bit, V0, each), then 64 MB of `fill`.
        z_stream z{};
        ASSERT_EQ(deflateInit(&z, 9), Z_OK);
        std::vector<uint8_t> inner, block(1 << 20, fill), out(1 << 16);
        auto pump = [&](const uint8_t* data, size_t size, int flush) {
            z.next_in = const_cast<Bytef*>(data);
            z.avail_in = uInt(size);
            do {
                z.next_out = out.data();
                z.avail_out = uInt(out.size());
                deflate(&z, flush);
                inner.insert(inner.end(), out.data(), out.data() + (out.size() - z.avail_out));
            } while (z.avail_out == 0);
        };
        const uint8_t rows = 0xFF;
        pump(&rows, 1, Z_NO_FLUSH);
        for (int i = 0; i < 64; ++i) pump(block.data(), block.size(), Z_NO_FLUSH);
        pump(nullptr, 0, Z_FINISH);
        deflateEnd(&z);
        const std::vector<uint8_t> flate = Flate(Flate(inner));
        ASSERT_LT(flate.size(), 20000u);
        PdfPage page;
        page.width = 64;
        page.height = 8;
        page.content = "q 64 0 0 8 0 0 cm /Im0 Do Q";
        page.resources.push_back(Stream("/Type /XObject /Subtype /Image /Width 64 /Height 8 /BitsPerComponent 1 "
                                        "/ColorSpace /DeviceGray /Filter [/FlateDecode /FlateDecode /FlateDecode "
                                        "/CCITTFaxDecode] /DecodeParms [null null null << /K -1 /Columns 64 /Rows 8 >>]",
                                        std::string(flate.begin(), flate.end())));
        WriteFile(dir / "bomb.pdf", BuildPages({page}));
        ToolRun check = RunTool({"check", (dir / "bomb.pdf").string()});
        std::smatch m;
        if (fill == 0xFF) {
            EXPECT_EQ(check.status, 2) << check.out;
            ASSERT_TRUE(std::regex_search(check.out, m, std::regex(R"(the data holds at least (\d+) more rows \(counting stops there: the rest of the data, after its first (\d+) bytes, is not read\))")))
                << check.out;
            EXPECT_GT(std::stoull(m[1]), uint64_t(kestra::pages::kRowsBeyond));
            EXPECT_LT(std::stoull(m[1]), 8 * uint64_t(kestra::pages::kRowsBeyond) + 8 * 65536);
        } else {
            EXPECT_EQ(check.status, 0) << check.out;
            ASSERT_TRUE(std::regex_search(check.out, m, std::regex(R"(the image's data goes on after its rows for more than (\d+) bytes; the rest is not read)")))
                << check.out;
        }
        EXPECT_LT(std::stoull(m[2].matched ? m[2] : m[1]), kestra::pages::kReadBeyondBytes + 2 * 65536);
        ToolRun decode = RunTool({"decode", (dir / "bomb.pdf").string(), "-o", (dir / "bomb.pbm").string(), "-f"});
        EXPECT_EQ(decode.status, check.status) << decode.err;
        EXPECT_TRUE(Same(fixtures::Solid(64, 8, false), ReadPbm(dir / "bomb.pbm")));
    }
}

// What the run says of one input, with the container's own naming taken
// out: each page's verdict from check ("page 2: DAMAGED, 304 x 20"), the exit
// status of check and of decode, and the pictures decode wrote.
struct Verdict {
    std::vector<std::string> pages;
    int check = 0;
    int decode = 0;
    std::vector<Bitmap> pictures;
};

// The worse of two exit statuses: 1 (failed) over 2 (damaged) over 0.
int Worse(int a, int b) { return a == 1 || b == 1 ? 1 : std::max(a, b); }

void Judge(const std::string& input, const std::vector<std::string>& options, const TempDir& dir, Verdict& v) {
    std::vector<std::string> check = {"check"}, decode = {"decode", "--out-dir", (dir / "out").string(), "--format", "pbm"};
    for (auto* args : {&check, &decode}) {
        args->insert(args->end(), options.begin(), options.end());
        args->push_back(input);
    }
    fs::remove_all(dir / "out");
    ToolRun c = RunTool(check), d = RunTool(decode);
    v.check = Worse(v.check, c.status);
    v.decode = Worse(v.decode, d.status);
    // "x.pdf: page 2 of 3, image 1: OK, 304 x 20", "scan.tif: page 2 of 3: OK, ..." and "p2.g4: OK, 304 x 20".
    std::regex line(R"(^.*?: (?:page (\d+) of \d+(?:, image 1)?: )?(OK|WARNING|DAMAGED|FAILED)(.*)$)");
    std::istringstream lines(c.out);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        // Not the file's closing line, "x.pdf: OK (3 pages, 3 fax images)" or "p2.g4: OK".
        if (!std::regex_match(text, m, line) || m[3].str().empty() || m[3].str()[0] == ' ') continue;
        std::string page = m[1].matched ? m[1].str() : std::to_string(v.pages.size() + 1);
        std::string rest = m[3].str();
        v.pages.push_back("page " + page + ": " + m[2].str() + rest.substr(0, rest.find(':')));
    }
    std::vector<fs::path> files;
    if (fs::is_directory(dir / "out"))
        for (const auto& e : fs::directory_iterator(dir / "out")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) v.pictures.push_back(ReadPbm(f));
}

// The same three pages in a TIFF, in PDFs of it made by img2pdf and by
// tiff2pdf, and as raw strips (a file a page, each a run of its own): the
// same verdicts, page by page, the same exit statuses and the same pictures,
// sound or not.
TEST(ToolPdf, ContainersAgreeOnTheSamePages) {
    NEED("img2pdf");
    NEED("tiff2pdf");
    TempDir dir;
    const std::vector<Bitmap> bitmaps = {fixtures::TextLike(304, 60, 1), fixtures::TextLike(200, 20, 2),
                                         fixtures::TextLike(96, 33, 3)};
    struct Case {
        const char* name;
        std::vector<std::string> options;
        double cut;  // page 3's data cut to this fraction of it (the strip's byte count too); 1: whole
        bool refused;  // page 2 is 8-bit gray, not Group 4, in every container (no raw strip for it)
        std::vector<std::string> pages;
        int status;
    };
    const std::vector<Case> cases = {
        {"sound", {}, 1, false, {"page 1: OK, 304 x 60", "page 2: OK, 200 x 20", "page 3: OK, 96 x 33"}, 0},
        {"over --max-pels", {"--max-pels", "10000"}, 1, false,
         {"page 1: FAILED", "page 2: OK, 200 x 20", "page 3: OK, 96 x 33"}, 1},
        {"cut in a strip", {}, 0.5, false,
         {"page 1: OK, 304 x 60", "page 2: OK, 200 x 20", "page 3: DAMAGED, 96 x 33, "}, 2},
        {"refused kind", {}, 1, true, {"page 1: OK, 304 x 60", "page 2: FAILED", "page 3: OK, 96 x 33"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> coded;
        for (const Bitmap& b : bitmaps) coded.push_back(G4(b));
        coded[2].resize(size_t(double(coded[2].size()) * c.cut));
        std::vector<RawTiffPage> pages;
        for (size_t i = 0; i < bitmaps.size(); ++i) {
            RawTiffPage page;
            page.width = uint32_t(bitmaps[i].width);
            page.length = uint32_t(bitmaps[i].height);
            page.strips = {coded[i]};
            pages.push_back(page);
        }
        WriteFile(dir / "scan.tif", LayOutTiff(pages).bytes);
        if (c.refused) {
            // The PDF writers would code a bilevel page as Group 4: a gray one
            // stays what it is (Flate).
            TIFF* gray = TIFFOpen((dir / "gray.tif").c_str(), "w");
            TIFFSetField(gray, TIFFTAG_IMAGEWIDTH, 200);
            TIFFSetField(gray, TIFFTAG_IMAGELENGTH, 20);
            TIFFSetField(gray, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(gray, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(gray, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(gray, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
            TIFFSetField(gray, TIFFTAG_ROWSPERSTRIP, 20);
            std::vector<uint8_t> row(200);
            for (uint32_t y = 0; y < 20; ++y) {
                for (size_t x = 0; x < row.size(); ++x) row[x] = uint8_t(x + 7 * y);
                TIFFWriteScanline(gray, row.data(), y, 0);
            }
            TIFFClose(gray);
            Program mixed = RunProgram({"sh", "-c", "cd " + Quote(dir.path().string()) +
                                                        " && tiffcp scan.tif,0 gray.tif scan.tif,2 mixed.tif && mv mixed.tif scan.tif"},
                                       dir);
            ASSERT_EQ(mixed.status, 0) << mixed.err;
        }
        Program made = RunProgram({"img2pdf", (dir / "scan.tif").string(), "-o", (dir / "a.pdf").string()}, dir);
        ASSERT_EQ(made.status, 0) << made.err;
        made = RunProgram({"tiff2pdf", "-o", (dir / "b.pdf").string(), (dir / "scan.tif").string()}, dir);
        ASSERT_EQ(made.status, 0) << made.err;
        std::vector<std::pair<std::string, std::vector<std::string>>> raw;
        for (size_t i = 0; i < coded.size(); ++i) {
            if (c.refused && i == 1) continue;
            fs::path file = dir / ("p" + std::to_string(i + 1) + ".g4");
            WriteFile(file, std::string(coded[i].begin(), coded[i].end()));
            raw.push_back({file.string(), {"--raw", "--width", std::to_string(bitmaps[i].width), "--rows",
                                           std::to_string(bitmaps[i].height)}});
        }
        const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::vector<std::string>>>>> kinds = {
            {"TIFF", {{(dir / "scan.tif").string(), {}}}},
            {"img2pdf", {{(dir / "a.pdf").string(), {}}}},
            {"tiff2pdf", {{(dir / "b.pdf").string(), {}}}},
            {"raw strips", raw},
        };
        for (const auto& [kind, inputs] : kinds) {
            SCOPED_TRACE(kind);
            Verdict v;
            for (const auto& [input, options] : inputs) {
                std::vector<std::string> all = options;
                all.insert(all.end(), c.options.begin(), c.options.end());
                Verdict one;
                Judge(input, all, dir, one);
                // A raw strip is a file of one page: it is page N of the set.
                for (std::string& page : one.pages)
                    if (!options.empty()) page.replace(5, 1, std::string(1, input[input.size() - 4]));
                v.pages.insert(v.pages.end(), one.pages.begin(), one.pages.end());
                v.pictures.insert(v.pictures.end(), one.pictures.begin(), one.pictures.end());
                v.check = Worse(v.check, one.check);
                v.decode = Worse(v.decode, one.decode);
            }
            std::vector<std::string> expected = c.pages;
            if (std::string(kind) == "raw strips" && c.refused) expected.erase(expected.begin() + 1);
            for (std::string& text : v.pages)
                if (text.find("DAMAGED") != std::string::npos) text = text.substr(0, text.find(", ", text.find(" x ")) + 2);
            EXPECT_EQ(v.pages, expected);
            EXPECT_EQ(v.check, std::string(kind) == "raw strips" && c.refused ? 0 : c.status);
            EXPECT_EQ(v.decode, v.check);
            // The sound pages are written, pel for pel; a refused one is not.
            std::vector<Bitmap> sound;
            for (size_t i = 0; i < bitmaps.size(); ++i)
                if (c.pages[i].find(": OK") != std::string::npos) sound.push_back(bitmaps[i]);
            size_t matched = 0;
            for (const Bitmap& b : sound)
                for (const Bitmap& p : v.pictures) matched += Same(b, p) ? 1 : 0;
            EXPECT_EQ(matched, sound.size());
        }
    }
}

}  // namespace
}  // namespace tooltest
