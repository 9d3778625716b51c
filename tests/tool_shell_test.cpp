// The tool in a shell: pipelines in and out, page selection, the plan of a
// whole run's output names, lists of inputs, skipping what is done, writes
// to a full standard output, workers that share one file's pages or die,
// orientation and resolution, the messages of wrong usage, the progress
// bar's width, and the manual page and completion against the options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tool_support.h"
#include "version.h"
#include "workers.h"

namespace tooltest {
namespace {

// A plain search, not a pattern, so expected messages can hold parentheses, dots and dashes
// unescaped. An empty part is found in any text.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The callers rely on these exact pages: three of them, sized 300 x 60, 77 x 20 and 128 x 33,
// which come back as text in the lines the tests expect. A change of size or count here has to be
// carried into those strings.
std::vector<LibtiffPage> ThreePages() {
    return {{fixtures::TextLike(300, 60, 1)}, {fixtures::Noise(77, 20, 2, 40), 2, 7}, {fixtures::TextLike(128, 33, 3), 1, 10}};
}

// -o - and - as input give, byte for byte, what the file paths give; the
// PBM on standard output feeds netpbm; a pipe named /dev/stdin is no
// different, and nothing reads the pipe's first bytes before the copy.
TEST(Pipelines, MatchTheFilePathOutputBitForBit) {
    TempDir dir;
    // The same bitmaps are written to the TIFF and later compared with what comes out, so the
    // reference never passes through the tool.
    std::vector<LibtiffPage> pages = ThreePages();
    WriteLibtiffPages(dir / "scan.tif", pages);
    // This run by file name is the baseline for what follows: it leaves one PBM a page, scan-1 to
    // scan-3, and the piped outputs are compared with those bytes. ASSERT stops the test here,
    // since without them every later comparison would fail for the wrong reason.
    ASSERT_EQ(RunTool({"decode", "scan.tif", "--out-dir", "byname", "--format", "pbm", "-q"}, dir.path()).status, 0);
    ASSERT_EQ(RunTool({"decode", "scan.tif", "--pages", "2", "-o", "page2.png", "-q"}, dir.path()).status, 0);

    // The && keeps a failure of the first command from being hidden by the second. The second
    // sends all three pictures down the pipe, of which pnmtopng converts the first, hence the
    // comparison with pages[0] below.
    ToolRun run = RunShell("\"$K\" decode scan.tif --pages 2 -o - > piped.pbm && "
                           "\"$K\" decode scan.tif -o - | pnmtopng > first.png",
                           dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir / "piped.pbm"), ReadFile(dir / "byname/scan-2.pbm"));
    EXPECT_EQ(ReadPng(dir / "first.png").pels, pages[0].bitmap.pels) << "netpbm reads the first picture of the stream";
    run = RunShell("\"$K\" decode scan.tif -o - > all.pbm", dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // Raw PBM pictures may follow one another in one stream, so the output for all pages must be
    // the three files end to end, in page order and with nothing between them.
    EXPECT_EQ(ReadFile(dir / "all.pbm"), ReadFile(dir / "byname/scan-1.pbm") + ReadFile(dir / "byname/scan-2.pbm") +
                                             ReadFile(dir / "byname/scan-3.pbm"));
    EXPECT_EQ(run.err, "") << "nothing but the pictures, and no summary lines among them";

    // Both spellings of standard input must end in the same two files. The first round leaves
    // from-pipe.png behind, so the second needs -f to replace it; without that the existing output
    // would be refused.
    for (const char* input : {"-", "/dev/stdin"}) {
        run = RunShell(std::string("cat scan.tif | \"$K\" decode ") + input + " --pages 2 -o from-pipe.png -f -q",
                       dir.path());
        ASSERT_EQ(run.status, 0) << input << run.err;
        EXPECT_EQ(ReadFile(dir / "from-pipe.png"), ReadFile(dir / "page2.png")) << input;
        run = RunShell(std::string("cat scan.tif | \"$K\" decode ") + input + " --pages 2 --format png -o - > out.png",
                       dir.path());
        ASSERT_EQ(run.status, 0) << input << run.err;
        EXPECT_EQ(ReadFile(dir / "out.png"), ReadFile(dir / "page2.png")) << input;
    }
    run = RunShell("cat scan.tif | \"$K\" check -", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // In messages the input keeps the name it was given on the command line, here a dash.
    EXPECT_TRUE(Has(run.out, "-: page 3 of 3: OK, 128 x 33\n-: OK (3 pages)\n")) << run.out;
    run = RunShell("\"$K\" info - < scan.tif", dir.path());  // a file as standard input is read in place
    EXPECT_EQ(run.status, 0) << run.err;
    // The byte count comes from the file system, so this also shows that info gives the size of
    // the whole file behind a redirected standard input.
    EXPECT_TRUE(Has(run.out, "-: 3 pages, " + std::to_string(fs::file_size(dir / "scan.tif")) + " bytes\n")) << run.out;

    // Raw data through a pipe, and the stream of one PNG refused for three pages.
    Bitmap raw = fixtures::TextLike(500, 90, 8);
    // Bare Group 4 data has no header. The command below gives only the width, so the 90 rows that
    // Pbm(raw) expects have to come from the data itself.
    std::vector<uint8_t> stream = G4(raw);
    WriteFile(dir / "page.g4", std::string(stream.begin(), stream.end()));
    run = RunShell("cat page.g4 | \"$K\" decode --raw --width 500 - -o -", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, Pbm(raw));
    // Unlike PBM, a PNG stream holds one picture. The same command with --pages 2 passes above, so
    // it is the number of pages that is refused here, not PNG on standard output.
    run = RunShell("\"$K\" decode scan.tif --format png -o - > /dev/null", dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "scan.tif: error: standard output takes one PNG")) << run.err;
}

// Bounds on what an input can make the tool do: a stream kept for reading
// out of order up to --max-stream (/dev/zero never ends), refused beyond it
// saying what to do; out of memory said with the page and the bound that
// admitted it, not as std::bad_alloc.
TEST(Bounds, StreamsAndMemory) {
    TempDir dir;
    // The common tail of both refusals. What stands before it differs: "the stream" for an input
    // named by its path, "standard input" for a dash.
    const std::string refused = "goes on beyond 1000000 bytes, the most of a stream that is kept (in a temporary file) "
                                "to be read: save it to a file and read that";
    // This input has no end, so the command returns at all only because the bound stops the
    // reading.
    ToolRun zero = RunTool({"check", "--max-stream", "1000000", "/dev/zero"}, dir.path());
    EXPECT_EQ(zero.status, 1);
    // Both streams are joined before the search, so the test fixes the wording of the verdict but
    // not which of the two streams carries it.
    EXPECT_TRUE(Has(zero.out + zero.err, "/dev/zero: FAILED: the stream " + refused)) << zero.out << zero.err;
    // Three times the bound, but finite: a pipe that would end by itself is refused just the same
    // once it passes 1000000 bytes.
    ToolRun piped = RunShell("head -c 3000000 /dev/zero | \"$K\" check --max-stream 1000000 -", dir.path());
    EXPECT_EQ(piped.status, 1);
    EXPECT_TRUE(Has(piped.out + piped.err, "-: FAILED: standard input " + refused)) << piped.out << piped.err;
    WriteFile(dir / "page.tif", LayOutTiff({RawTiffPage{.width = 64, .length = 8, .rowsPerStrip = 8u,
                                                        .strips = {G4(fixtures::TextLike(64, 8, 2))}}}).bytes);
    // The counterpart to the two refusals: under the same bound a small page through a pipe is
    // kept, read and judged whole.
    ToolRun within = RunShell("cat page.tif | \"$K\" check --max-stream 1000000 -", dir.path());
    EXPECT_EQ(within.status, 0) << within.out << within.err;
#ifdef __SANITIZE_ADDRESS__
    std::cout << "out of memory: skipped, AddressSanitizer's shadow memory does not fit an address-space limit\n";
#else
    // A row of 400 million pels: line buffers of 3.2 GB, beyond a 1 GB limit.
    WriteFile(dir / "wide.tif", LayOutTiff({RawTiffPage{.width = 400000000, .length = 10, .rowsPerStrip = 10u,
                                                        .strips = {fixtures::Bits("1111111111" "000000000001000000000001")}}})
                                    .bytes);
    // ulimit -v counts in units of 1024 bytes, so this allows about 1 GB of address space, and &&
    // keeps the tool from running if the limit could not be set. The limit holds for the shell
    // started here and its children, not for the test program. In the strip, each of the ten ones
    // is the code for a row equal to the one above, which makes ten white rows, and the 24 bits
    // after them end the block.
    ToolRun wide = RunShell("ulimit -v 1000000 && \"$K\" check wide.tif", dir.path());
    EXPECT_EQ(wide.status, 1) << wide.out << wide.err;
    // The page has 400000000 x 10 = 4000000000 pels, just under the default bound of 4294967296.
    // It therefore passes the check on its size and fails only when the buffers are allocated,
    // which is the case where the message has to name both the page and the bound.
    EXPECT_TRUE(Has(wide.out + wide.err, "wide.tif: FAILED: out of memory decoding page 1 (400000000 x 10 pels); pages "
                                         "of up to 4294967296 pels are decoded (--max-pels refuses larger ones)"))
        << wide.out << wide.err;
#endif
}

TEST(Pages, AreChosenForDecodeAndCheck) {
    TempDir dir;
    std::vector<LibtiffPage> pages = ThreePages();
    WriteLibtiffPages(dir / "scan.tif", pages);
    // The pages are asked for out of order. Each output is numbered by the page's place in the
    // file, not in the list, so the names are scan-1 and scan-3.
    ToolRun run = RunTool({"decode", "scan.tif", "--pages", "3,1", "--out-dir", "o", "--format", "pbm", "-q"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // The whole listing is compared, so a scan-2.pbm or a leftover temporary file would fail this
    // as well as a missing page.
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"o/scan-1.pbm", "o/scan-3.pbm", "scan.tif"}));
    EXPECT_EQ(ReadFile(dir / "o/scan-3.pbm"), Pbm(pages[2].bitmap));

    run = RunTool({"check", "scan.tif", "--pages", "2-3"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // The full text is compared to show that page 1 is not mentioned at all, that the chosen pages
    // keep their numbers "of 3", and that the last line says how many of the file's pages were
    // judged.
    EXPECT_EQ(run.out, "scan.tif: page 2 of 3: OK, 77 x 20\nscan.tif: page 3 of 3: OK, 128 x 33\nscan.tif: OK (2 of 3 pages)\n");
    // Pages the file lacks: said, the others done all the same.
    run = RunTool({"decode", "scan.tif", "--pages", "2,4-6", "--out-dir", "p", "-q"}, dir.path());
    // The status is 1, not the 3 of a wrong command line: the list is well formed, and only the
    // file shows that pages 4 to 6 do not exist. The three absent pages are reported as one range.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "scan.tif: error: there is no page 4 to 6: the file has 3 pages")) << run.err;
    EXPECT_TRUE(fs::exists(dir / "p/scan-2.png"));
    // An open range runs to the last page.
    run = RunTool({"check", "scan.tif", "--pages", "2-"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "scan.tif: OK (2 of 3 pages)\n")) << run.out;
    // Each of these is wrong whatever the file holds: a page below 1, a range running backwards,
    // an empty item, a word, a range without a start, and a bare dash. So the status is 3, and the
    // message must name the option.
    for (const char* wrong : {"0", "2-1", "1,,2", "x", "-3", "-"}) {
        run = RunTool({"check", "scan.tif", "--pages", wrong}, dir.path());
        EXPECT_EQ(run.status, 3) << wrong;
        EXPECT_TRUE(Has(run.err, "--pages")) << wrong << ": " << run.err;
    }
}

// Every output of the run is named before any is written: two pages that
// would write one file are refused whatever made the names, and so is an
// output that exists, before anything is written.
TEST(OutputPlan, RefusesTwoPagesOfOneNameBeforeWritingAny) {
    TempDir dir;
    WriteLibtiffPages(dir / "a.tif", ThreePages());
    // A file of one page gives an output without a page number, so a-1.tif becomes a-1.png, which
    // is also the name of page 1 of the three-page a.tif. The copy in x shares its stem with a.tif
    // and collides on every page.
    WriteLibtiffPages(dir / "a-1.tif", {{fixtures::Noise(20, 5, 9, 50)}});
    fs::create_directory(dir / "x");
    WriteLibtiffPages(dir / "x/a.tif", ThreePages());
    // Each entry is a command line and the message expected after "kestra: error: ". The inputs
    // are named in the order given, so swapping them swaps the message. -f does not lift the
    // refusal, since it is about two pages of one run and not about a file already there; neither
    // does -j, and one file given twice collides with itself.
    const std::vector<std::pair<std::vector<std::string>, std::string>> clashes{
        {{"decode", "a.tif", "a-1.tif", "--out-dir", "o", "-f"}, "a.tif page 1 and a-1.tif would both be written to o/a-1.png"},
        {{"decode", "a-1.tif", "a.tif", "--out-dir", "o"}, "a-1.tif and a.tif page 1 would both be written to o/a-1.png"},
        {{"decode", "a.tif", "x/a.tif", "--out-dir", "o", "-j", "2"}, "a.tif page 1 and x/a.tif page 1 would both be written"},
        {{"decode", "a.tif", "a.tif"}, "a.tif page 1 and a.tif page 1 would both be written to a-1.png"},
    };
    for (const auto& [args, message] : clashes) {
        ToolRun run = RunTool(args, dir.path());
        EXPECT_EQ(run.status, 3) << args[2];
        EXPECT_TRUE(Has(run.err, "kestra: error: " + message)) << run.err;
        // The folder o may be absent or empty, either will do. The test for existence comes first
        // because fs::is_empty throws on a path that does not exist.
        EXPECT_FALSE(fs::exists(dir / "o") && !fs::is_empty(dir / "o")) << "nothing written";
        // The last entry has no --out-dir, so its outputs would land in the working folder itself.
        EXPECT_FALSE(fs::exists(dir / "a-1.png"));
    }
    // Apart, each is decoded.
    ToolRun run = RunTool({"decode", "a-1.tif", "--out-dir", "o", "-q"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadPng(dir / "o/a-1.png").pels, fixtures::Noise(20, 5, 9, 50).pels);
    // Now the name collides with a file that the run before left on disk. That is a failure of
    // this input, with status 1 and a message naming the input, where a clash inside one run gives
    // status 3. -q does not silence it.
    run = RunTool({"decode", "a.tif", "--out-dir", "o", "-q"}, dir.path());
    EXPECT_EQ(run.status, 1) << "a-1.png is there now";
    EXPECT_TRUE(Has(run.err, "a.tif: error: o/a-1.png exists (--force replaces it, -n leaves it and skips the page)")) << run.err;

    // A folder stands where the output should go. It is refused with and without -f, and the
    // expected text ends right after "folder", so the advice to use --force that an existing file
    // gets is not given here.
    fs::create_directory(dir / "d.png");
    for (bool force : {false, true}) {
        std::vector<std::string> args{"decode", "a-1.tif", "-o", "d.png"};
        if (force) args.push_back("-f");
        run = RunTool(args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Has(run.err, "a-1.tif: error: d.png is a folder\n")) << run.err;
    }
}

TEST(OutputPlan, SkipExistingResumesABatch) {
    TempDir dir;
    WriteLibtiffPages(dir / "a.tif", ThreePages());
    WriteLibtiffPages(dir / "b.tif", {{fixtures::Noise(20, 5, 9, 50)}});
    // Leaves o/a-2.png, as a batch that was interrupted might. The page keeps its number from the
    // file although it is the only one written.
    ASSERT_EQ(RunTool({"decode", "a.tif", "--pages", "2", "--out-dir", "o", "-q"}, dir.path()).status, 0);
    // Not a PNG at all: the skip goes by the name being there, not by what the file holds, and the
    // contents must still be the same after the run.
    WriteFile(dir / "o/b.png", "keep me");
    ToolRun run = RunTool({"decode", "a.tif", "b.tif", "--out-dir", "o", "-n"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "a.tif: page 2 of 3: skipped: o/a-2.png exists\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "b.tif: page 1 of 1: skipped: o/b.png exists\n")) << run.out;
    // The two files have four pages: a-2 and b are skipped, and the count of 2 pages is the other
    // two, with the skipped ones given apart. Only the time varies, so only that is matched by a
    // pattern, and the anchor at the end makes this the last line of the output.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("kestra: 2 files \\(0 failed\\), 2 pages \\(0 damaged, 0 failed, "
                                                      "2 skipped\\), [0-9.]+ s\n$")))
        << run.out;
    EXPECT_EQ(ReadFile(dir / "o/b.png"), "keep me");
    EXPECT_TRUE(fs::exists(dir / "o/a-3.png"));
    // Leaving existing files and replacing them contradict each other, so the command line is
    // refused.
    EXPECT_EQ(RunTool({"decode", "b.tif", "-n", "-f"}, dir.path()).status, 3);
}

TEST(InputLists, NameTheFilesByLineOrByNul) {
    TempDir dir;
    std::vector<std::string> names{"one.tif", "with space.tif", "three.tif"};
    // The loop index is the seed, so the three files hold different noise.
    for (size_t i = 0; i < names.size(); ++i) WriteLibtiffPages(dir / names[i], {{fixtures::Noise(30, 6, uint32_t(i), 50)}});
    // The empty line between the names must be passed over, not taken for a file without a name.
    WriteFile(dir / "list.txt", "one.tif\nwith space.tif\n\nthree.tif\n");
    // The length has to be given, because a string built from the bare literal would stop at its
    // first NUL. It counts each name with its NUL: 8 + 15 + 10 = 33. A changed name needs a new
    // sum.
    WriteFile(dir / "list.nul", std::string("one.tif\0with space.tif\0three.tif\0", 33));
    // The last script gives three.tif both as an argument and in the list. Unlike decode, check
    // has no outputs that could collide, so a file met twice is accepted. There the names also go
    // through two workers.
    const std::vector<std::string> scripts{
        "\"$K\" check --files-from list.txt",
        "\"$K\" check --files-from list.nul -0",
        "\"$K\" check --files-from - < list.txt",
        "\"$K\" check three.tif --files-from list.txt -j 2",
    };
    for (const std::string& script : scripts) {
        ToolRun run = RunShell(script, dir.path());
        EXPECT_EQ(run.status, 0) << script << run.err;
        for (const std::string& name : names) EXPECT_TRUE(Has(run.out, name + ": OK (1 page)\n")) << script << run.out;
    }
    // The list and the picture would both have to come from the one standard input, so the command
    // line is refused before either is read as the other.
    ToolRun run = RunShell("\"$K\" check - --files-from - < list.txt", dir.path());
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(Has(run.err, "standard input can be read once")) << run.err;
}

// A failed write to standard output is an error, for every command that
// writes there.
TEST(StandardOutput, ThatCannotBeWrittenFailsTheRun) {
    TempDir dir;
    WriteLibtiffPages(dir / "scan.tif", ThreePages());
    // Writes to /dev/full fail with ENOSPC. Short output may sit in a buffer until the end of the
    // run, so the tool has to notice a failed flush too, not only a failed write. The commands
    // share one folder: the decode with -j 3 meets the files of the decode before it, hence -f.
    for (const char* command : {"check scan.tif", "check scan.tif -j 2", "info scan.tif", "decode scan.tif -f",
                                "decode scan.tif -f -j 3", "runs scan.tif", "decode scan.tif --pages 1 -o -"}) {
        ToolRun run = RunShell(std::string("\"$K\" ") + command + " > /dev/full", dir.path());
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_TRUE(Has(run.err, "standard output")) << command << ": " << run.err;
        EXPECT_TRUE(Has(run.err, "No space left on device")) << command << ": " << run.err;
    }
}

// -j shares the pages of one file among the workers: the same outputs and
// lines as one process, every page once.
TEST(Workers, ShareThePagesOfOneFile) {
    TempDir dir;
    std::vector<LibtiffPage> pages;
    // Widths run from 200 to 266 and each page has its own seed, so a page written under another
    // page's name would differ in size as well as in pels.
    for (int p = 0; p < 23; ++p) pages.push_back({fixtures::RandomRuns(200 + 3 * p, 50, uint32_t(p), 5)});
    WriteLibtiffPages(dir / "book.tif", pages);
    ToolRun one = RunTool({"decode", "book.tif", "--out-dir", "one", "--format", "pbm"}, dir.path());
    ToolRun many = RunTool({"decode", "book.tif", "--out-dir", "many", "--format", "pbm", "-j", "4"}, dir.path());
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    // Workers finish in any order, so lines are compared without their order. A multiset, unlike a
    // set, still counts repeats, so a page reported twice would fail. The folder names are removed
    // first because they are the one intended difference between the two runs.
    std::multiset<std::string> oneLines, manyLines;
    std::istringstream a(one.out), b(many.out);
    for (std::string line; std::getline(a, line);) oneLines.insert(std::regex_replace(line, std::regex("one/"), ""));
    for (std::string line; std::getline(b, line);) manyLines.insert(std::regex_replace(line, std::regex("many/"), ""));
    EXPECT_EQ(oneLines, manyLines);
    for (int p = 1; p <= 23; ++p) {
        // With 23 pages the numbers are padded to two digits, so page 3 is book-03.pbm; a file of
        // three pages, as above, has no padding.
        std::string name = "book-" + std::string(p < 10 ? "0" : "") + std::to_string(p) + ".pbm";
        EXPECT_EQ(ReadFile(dir / "many" / name), Pbm(pages[size_t(p - 1)].bitmap)) << name;
    }
    ToolRun check = RunTool({"check", "book.tif", "-j", "4"}, dir.path());
    EXPECT_EQ(check.status, 0);
    // The verdict on the file must be the last line even with four workers, so it can be printed
    // only after every page has been reported.
    EXPECT_TRUE(check.out.ends_with("book.tif: OK (23 pages)\n")) << check.out;
}

// A temporary output file in `folder`, or "".
std::string TemporaryFileLeft(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".part") return entry.path().filename().string();
    return "";
}

// Shared among workers, a damaged file is judged as one process judges it:
// the same lines (in another order) and status, the chain's damage said once.
TEST(Workers, JudgeADamagedFileAsOneProcessDoes) {
    TempDir dir;
    std::string sample = SamplePath().string();
    ASSERT_EQ(RunShell("tiffcp " + sample + " " + sample + " " + sample + " nine.tif", dir.path()).status, 0);
    std::string whole = ReadFile(dir / "nine.tif");
    // Lines in an order that does not depend on the workers, with repeats kept, so that a line
    // said twice by one run and once by the other makes the two differ.
    auto sorted = [](const std::string& text) {
        std::multiset<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.insert(line);
        return lines;
    };
    int damagedChains = 0;
    // The first cut leaves just the 8 bytes of a TIFF header, the next 2007 bytes, then 4006, and
    // so on. The odd step makes the cuts land at even and odd offsets in turn, in picture data as
    // well as in directories.
    for (size_t cut = 8; cut < whole.size(); cut += 1999) {
        WriteFile(dir / "cut.tif", whole.substr(0, cut));
        ToolRun one = RunTool({"check", "cut.tif"}, dir.path());
        ToolRun many = RunTool({"check", "cut.tif", "-j", "4"}, dir.path());
        EXPECT_EQ(one.status, many.status) << cut;
        EXPECT_EQ(sorted(one.out), sorted(many.out)) << cut << "\n" << one.out << many.out;
        // The dot does not match a line break, so each match lies within one line and the count
        // below is the number of lines that report a broken chain. Every worker may run into the
        // same break, but it may be told only once.
        std::regex chain("cannot be read: .*; the pages from there on are lost");
        auto said = std::distance(std::sregex_iterator(many.out.begin(), many.out.end(), chain), std::sregex_iterator());
        EXPECT_LE(said, 1) << many.out;
        damagedChains += int(said);
    }
    // Without this the limit of one message per cut would also hold if no cut ever broke the
    // chain, and the loop would prove nothing about it.
    EXPECT_GT(damagedChains, 0) << "some cuts fall in the chain";
}

// The worker's process, a child of the tool, once it writes a temporary file:
// that of `output` where one is named (another worker may be writing another
// output meanwhile).
pid_t WorkerWriting(pid_t tool, const fs::path& folder, const std::string& output = {}) {
    // Polls every 5 ms, for at least 20 seconds in all, then gives up with -1. The list of
    // children is opened afresh in each round, because workers appear only after the tool has
    // started. /proc lists the children of one thread, here the tool's main thread, whose id
    // equals the process id.
    for (int i = 0; i < 4000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream children("/proc/" + std::to_string(tool) + "/task/" + std::to_string(tool) + "/children");
        for (pid_t child; children >> child;) {
            // The tool creates its output folder during the run, and directory_iterator throws on
            // a folder that does not exist yet. The loop below expects temporary names such as
            // .tall.png.123.x.part; the dots around the process id keep 123 from matching 1234.
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.path().extension() == ".part" &&
                    (output.empty() || entry.path().filename().string().starts_with("." + output + ".")) &&
                    Has(entry.path().filename().string(), "." + std::to_string(child) + "."))
                    return child;
        }
    }
    return -1;
}

TEST(Workers, ADeadWorkersTemporaryFileIsRemovedByTheParent) {
    TempDir dir;
    // The tall page takes long enough to write that its worker can be found and killed in the
    // middle of it. The small file goes with it to show that another input still gets finished.
    WriteTallTextTiff(dir / "tall.tif", 2550, 30000);
    WriteLibtiffPages(dir / "small.tif", {{fixtures::TextLike(300, 60, 1)}});
    // Started by hand and not through RunTool, because the test needs the process id while the
    // tool is still running. The child leaves only through exec or _exit, so it never runs the
    // destructors of the test, such as the one of dir.
    pid_t tool = fork();
    if (tool == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(ToolPath().c_str(), "kestra", "decode", "tall.tif", "small.tif", "--out-dir", "out", "-j", "2",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // The worker on small.tif may have a temporary file at the same moment, so the output is named
    // to be sure of killing the one on tall.tif.
    pid_t worker = WorkerWriting(tool, dir / "out", "tall.png");
    // This must stay an ASSERT and stand before the kill. WorkerWriting returns -1 when it finds
    // nothing, and kill(-1, SIGKILL) signals every process the user is allowed to signal.
    ASSERT_GT(worker, 0);
    kill(worker, SIGKILL);
    int status = 0;
    waitpid(tool, &status, 0);
    // The tool itself must end normally with status 1, not be taken down by the signal that killed
    // its worker.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The listing includes names that start with a dot, so finding small.png alone shows both that
    // the temporary file is gone and that no partial tall.png was put in place.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "out")) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left == std::vector<std::string>{"small.png"}) << left.size() << " " << (left.empty() ? "" : left[0]);

    // The message, from a run whose worker dies of itself.
    fs::remove_all(dir / "out");
    // The tool runs in the background, the loop waits for the temporary file of tall.png, and then
    // every child still listed is killed. The final wait makes the status of the script that of
    // the tool.
    ToolRun run = RunShell("\"$K\" decode tall.tif small.tif --out-dir out -j 2 & "
                           "until ls out/.tall.png.*.part >/dev/null 2>&1; do sleep 0.005; done; "
                           "for p in $(cat /proc/$!/task/$!/children); do kill -9 $p; done; wait $!",
                           dir.path());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(std::regex_search(run.err, std::regex("tall.tif: error: the worker decoding it was killed by signal 9; its unfinished output is removed")))
        << run.err;
}

// A worker that dies takes only the page it was on: the pages after it in
// its share are handed out again.
TEST(Workers, ADeadWorkerLosesOnlyItsPage) {
    TempDir dir;
    WriteTallTextTiff(dir / "page.tif", 2550, 6000);
    // tiffcp joins twelve copies of one page into book.tif, so the two workers have a share of
    // several pages each and one of them can die with pages still ahead of it.
    std::string pages;
    for (int p = 0; p < 12; ++p) pages += " page.tif";
    ASSERT_EQ(RunShell("tiffcp" + pages + " book.tif", dir.path()).status, 0);
    pid_t tool = fork();
    if (tool == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        // Opened after chdir, so err.txt lands in the test folder. Standard error is kept this
        // time, because only the message tells which page was lost.
        int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(err, 2);
        execl(ToolPath().c_str(), "kestra", "decode", "book.tif", "--out-dir", "out", "-j", "2",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // No output is named: whichever worker is found first is killed, and the page it was on is
    // read from the message further down.
    pid_t worker = WorkerWriting(tool, dir / "out");
    ASSERT_GT(worker, 0);
    kill(worker, SIGKILL);
    int status = 0;
    waitpid(tool, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string err = ReadFile(dir / "err.txt");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(err, found, std::regex("book.tif: error: the worker decoding page ([0-9]+) was killed by signal 9")))
        << err;
    int lost = std::stoi(found[1]);
    // Eleven names, all but the lost page. The numbers are padded to two digits, so page order is
    // also the sorted order in which the folder is listed.
    std::vector<std::string> expected;
    for (int p = 1; p <= 12; ++p)
        if (p != lost) expected.push_back("out/book-" + std::string(p < 10 ? "0" : "") + std::to_string(p) + ".png");
    std::vector<std::string> files = dir.Files();
    // Drops the inputs and err.txt, which lie in the same folder, so that only what the tool wrote
    // is compared.
    files.erase(std::remove_if(files.begin(), files.end(), [](const std::string& f) { return !f.starts_with("out/"); }),
                files.end());
    EXPECT_EQ(files, expected) << err;
    EXPECT_EQ(TemporaryFileLeft(dir / "out"), "");
}

// --orient shows the page as its tag says; netpbm's pamflip turns the page
// as stored for the reference. Without it, one warning a page.
TEST(Orientation, IsAppliedOnRequestAndSaidOtherwise) {
    // Neither square nor a multiple of 8 wide. Orientations 5 to 8 swap the sides to 37 x 61, so a
    // turn that forgot to swap them, or that moved the pad bits into the picture, would show.
    Bitmap page = fixtures::TextLike(61, 37, 4);
    TempDir dir;
    // Indexed by the value of the tag, 1 to 8. Entry 0 is never used, and entry 1 is empty because
    // that page is stored as it is shown. The entry undoes what the tag describes: for 6 the
    // stored page is turned a quarter anticlockwise, so the reference is turned clockwise.
    const char* flips[] = {"", "", "pamflip -lr", "pamflip -r180", "pamflip -tb", "pamflip -xy", "pamflip -cw",
                           "pamflip -xy | pamflip -r180", "pamflip -ccw"};
    WriteFile(dir / "stored.pbm", Pbm(page));
    for (int orientation = 1; orientation <= 8; ++orientation) {
        std::string name = "o" + std::to_string(orientation);
        LibtiffPage tagged{page};
        tagged.orientation = orientation;
        // Two pages with the same tag, so that the warnings can be counted as one a page and not
        // one a file.
        WriteLibtiffPages(dir / (name + ".tif"), {tagged, tagged});
        ToolRun run = RunTool({"decode", name + ".tif", "--orient", "--format", "pbm", "-q"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        // Orientation 1 has no command, and a pipe into nothing would be a syntax error in the
        // shell, so its reference is the stored file itself.
        std::string reference = orientation == 1 ? ReadFile(dir / "stored.pbm")
                                                 : RunShell(std::string("cat stored.pbm | ") + flips[orientation], dir.path()).out;
        EXPECT_EQ(ReadFile(dir / (name + "-2.pbm")), reference) << "orientation " << orientation;

        // -f because the run with --orient has just written the same names.
        run = RunTool({"decode", name + ".tif", "--format", "pbm", "-f"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(ReadFile(dir / (name + "-2.pbm")), Pbm(page)) << "as stored";
        std::regex warning("Orientation " + std::to_string(orientation) + "\\); written as stored, --orient turns it\n");
        auto count = std::distance(std::sregex_iterator(run.err.begin(), run.err.end(), warning), std::sregex_iterator());
        // None for orientation 1, where stored and shown are the same, and otherwise one for each
        // of the two pages.
        EXPECT_EQ(count, orientation == 1 ? 0 : 2) << run.err;
    }
    // With the picture on standard output, the warning is still said.
    ToolRun run = RunShell("\"$K\" decode o6.tif --pages 2 -o - > /dev/null", dir.path());
    EXPECT_EQ(run.status, 0);
    // The text is compared whole, so page 1, which carries the same tag but was not chosen, must
    // not be mentioned.
    EXPECT_EQ(run.err, "o6.tif: page 2: warning: the page is tagged as turned a quarter anticlockwise (Orientation 6); "
                       "written as stored, --orient turns it\n");
}

// PNG keeps the resolution, in pels per metre (pHYs), with the sides of a
// page turned by --orient.
TEST(Resolution, IsKeptInThePng) {
    TempDir dir;
    LibtiffPage inch{fixtures::TextLike(64, 40, 1)};
    // The two values differ, so a page that is turned without its resolution being turned with it
    // would show.
    inch.xResolution = 300, inch.yResolution = 150;
    LibtiffPage cm = inch;
    // 3 is the TIFF value for centimetres.
    cm.xResolution = 80, cm.yResolution = 80, cm.resolutionUnit = 3;
    LibtiffPage turned = inch;
    turned.orientation = 6;
    LibtiffPage none{fixtures::TextLike(64, 40, 1)};
    WriteLibtiffPages(dir / "res.tif", {inch, cm, turned, none});
    ASSERT_EQ(RunTool({"decode", "res.tif", "--orient", "-q"}, dir.path()).status, 0);
    // Gives "x y unit" from the pHYs chunk, or "none" if there is no such chunk. png_read_info
    // stops before the image data, which is enough because pHYs has to come ahead of it.
    auto phys = [&](const std::string& name) {
        png_image image{};
        FILE* file = std::fopen((dir / name).c_str(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, file);
        png_read_info(png, info);
        png_uint_32 x = 0, y = 0;
        int unit = -1;
        bool has = png_get_pHYs(png, info, &x, &y, &unit) != 0;
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        (void)image;
        return has ? std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(unit) : std::string("none");
    };
    // 300 / 0.0254 = 11811.02 and 150 / 0.0254 = 5905.5, rounded to whole pels per metre; the last
    // 1 is the PNG unit for metres. Page 2 has 80 per centimetre, which is 8000 per metre, and
    // page 3 has the values of page 1 exchanged.
    EXPECT_EQ(phys("res-1.png"), "11811 5906 1");  // 300 and 150 per inch
    EXPECT_EQ(phys("res-2.png"), "8000 8000 1");
    EXPECT_EQ(phys("res-3.png"), "5906 11811 1");
    EXPECT_EQ(phys("res-4.png"), "none");
}

TEST(Usage, MessagesNameWhatIsWrong) {
    TempDir dir;
    WriteLibtiffPages(dir / "in.tif", {{fixtures::Noise(20, 5, 1, 50)}});
    // Each entry is a command line without the program name and a part of the message it must
    // give. All of them are wrong in themselves, so the status is 3 whether or not in.tif could be
    // read.
    const std::vector<std::pair<std::vector<std::string>, std::string>> wrong{
        {{"decod", "in.tif"}, "kestra: unknown command 'decod' (did you mean decode?); the commands are decode, check, "
                              "runs, info and help"},
        {{"frob"}, "kestra: unknown command 'frob'; the commands are"},
        {{"-V"}, "kestra: unknown option -V before the command; the commands are"},
        {{"help", "frob"}, "kestra: help: unknown command 'frob'"},
        {{}, "kestra: a command is needed; the commands are"},
        {{"runs", "in.tif", "--page", "0"}, "--page: pages count from 1; '0' is not a page number\n"},
        {{"check", "in.tif", "--max-pels", "0"}, "--max-pels: '0' is not a whole number from 1\n"},
    };
    for (const auto& [args, message] : wrong) {
        ToolRun run = RunTool(args, dir.path());
        EXPECT_EQ(run.status, 3) << message;
        EXPECT_TRUE(Has(run.err, message)) << run.err;
        // Fails a message that drags a long help text along with it, in which the line naming the
        // fault would be lost.
        EXPECT_LT(run.err.size(), 1500u) << run.err;
    }
    ToolRun run = RunTool({"help"}, dir.path());
    EXPECT_EQ(run.status, 0);
    for (const char* command : {"decode", "check", "runs", "info"}) EXPECT_TRUE(Has(run.out, command)) << run.out;
    run = RunTool({"help", "decode"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Has(run.out, "Usage: kestra decode")) << run.out;
    EXPECT_TRUE(Has(run.out, "--skip-existing")) << run.out;
    EXPECT_FALSE(Has(run.out, fs::path(ModulePath()).parent_path().string())) << "no path of the build as a default";
    // The command line is in order and only the input is wrong, so the status is 1 and not 3.
    run = RunTool({"info", "."}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, ".: error: it is a folder, not a file")) << run.err;
}

TEST(ProgressBar, FitsTheTerminalOrStaysAway) {
    using kestra::tool::kMinColumns;
    using kestra::tool::ProgressLine;
    // 0.37 and 65 seconds must end the line as 37% and 1:05 at every width. The line stays shorter
    // than the terminal is wide, so at least one column is left free. kMinColumns is the narrowest
    // width that gets a line, and one column less gives an empty string.
    for (int columns : {kMinColumns, 30, 40, 80, 200}) {
        std::string line = ProgressLine(columns, 0.37, 65);
        EXPECT_LT(int(line.size()), columns) << columns;
        EXPECT_TRUE(line.ends_with("]  37%  1:05")) << line;
    }
    EXPECT_EQ(ProgressLine(kMinColumns - 1, 0.5, 1), "");
    EXPECT_EQ(ProgressLine(10, 0.5, 1), "");
    EXPECT_EQ(ProgressLine(80, 1.0, 0).find('.'), std::string::npos) << "full at the end";
}

// The options of `kestra help COMMAND`, as the parser knows them.
std::set<std::string> LongOptions(const std::string& command) {
    std::set<std::string> options;
    std::string help = RunTool({"help", command}).out;
    // Takes the names from the help text, wherever they stand in it. The set makes a name that is
    // mentioned several times count once.
    std::regex option("--[a-z][a-z0-9-]*");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        options.insert(it->str());
    // Left out of the comparison, so the manual and the completion are not required to name it for
    // each command.
    options.erase("--help");
    return options;
}

// The manual page and the bash completion name every option of every
// command, so that neither falls behind the tool.
TEST(Documentation, NamesEveryOption) {
    fs::path tools = fs::path(KESTRA_TOOLS_SOURCE_DIR);
    std::string manual = ReadFile(KESTRA_MANUAL_PATH);
    std::string completion = ReadFile(tools / "kestra.bash-completion");
    for (const char* command : {"decode", "check", "runs", "info"}) {
        std::set<std::string> options = LongOptions(command);
        // If the help command failed or its layout changed, the set would be empty and the loop
        // below would pass without having checked anything.
        EXPECT_GT(options.size(), 1u) << command;
        for (const std::string& option : options) {
            // The manual page is roff source, where the hyphens of an option are written with a
            // backslash, so --out-dir is searched for as \-\-out\-dir. The completion script has
            // the plain name.
            std::string escaped = std::regex_replace(option, std::regex("-"), "\\-");
            EXPECT_TRUE(Has(manual, escaped)) << option << " (" << command << ") is not in kestra.1";
            EXPECT_TRUE(Has(completion, option)) << option << " (" << command << ") is not in the completion";
        }
    }
    EXPECT_TRUE(Has(manual, "kestra " KESTRA_VERSION_TEXT)) << "the version from version.h";
    // The completion at work: commands, then a command's options.
    auto complete = [&](const std::string& line) {
        // Does by hand what bash does when Tab is pressed: puts the words of the line in
        // COMP_WORDS, points COMP_CWORD at the last one, calls the function and prints the
        // candidates with spaces between them. The single quotes leave the expansions to this
        // inner bash, so a line passed in must not contain a single quote.
        return RunShell("bash -c 'source " + (tools / "kestra.bash-completion").string() + "; COMP_WORDS=(" + line +
                        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestra; echo \"${COMPREPLY[*]}\"'")
            .out;
    };
    EXPECT_EQ(complete("kestra de"), "decode\n");
    EXPECT_EQ(complete("kestra decode a.tif --sk"), "--skip-existing\n");
    // The quoted empty word stands for a cursor after a space, with nothing typed yet, so every
    // value of --format is offered.
    EXPECT_EQ(complete("kestra decode --format \"\""), "png pbm\n");
    // The order of the redirections matters: standard error first goes to where standard output
    // was, and only then is standard output dropped. So run.out holds the warnings and nothing of
    // the page.
    ToolRun run = RunShell(std::string("MANWIDTH=80 man --warnings -l ") + KESTRA_MANUAL_PATH + " 2>&1 >/dev/null");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "") << "man's warnings";
}

// docs/batch.md's GNU parallel recipe over a flat folder, on this machine
// (its form for archive trees, with --parents, is python.tree's).
TEST(ManyMachines, GnuParallelRunsTheTool) {
    // A machine without GNU parallel skips the test and does not fail it.
    if (RunShell("command -v parallel").status != 0) GTEST_SKIP() << "GNU parallel is not installed";
    TempDir dir;
    std::vector<Bitmap> pages;
    for (int i = 0; i < 4; ++i) {
        pages.push_back(fixtures::TextLike(100 + 10 * i, 30, uint32_t(i)));
        WriteLibtiffPages(dir / ("s" + std::to_string(i) + ".tif"), {{pages.back()}});
    }
    // {} stands for one file name from ls, so each file gets a tool process of its own, two at a
    // time, all writing into the folder png. --halt soon,fail=1 starts no more jobs after a
    // failure and makes parallel's own status show it, so status 0 means that all four succeeded.
    ToolRun run = RunShell("ls s*.tif | parallel --will-cite -j 2 --halt soon,fail=1 \"$K\" decode {} --out-dir png -q -n",
                           dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ReadPng(dir / ("png/s" + std::to_string(i) + ".png")).pels, pages[size_t(i)].pels) << i;
}

}  // namespace
}  // namespace tooltest

namespace tooltest {
namespace {

// What a new user met, each as one command line run in a folder that holds
// scan.tif (three pages), a.pdf (its img2pdf conversion, an image a page),
// rep.pdf (page 1 of a.pdf three times: one image object on every page),
// cut.pdf (a.pdf cut in half) and blank.pdf (a page without any image).
struct UserCase {
    const char* what;
    std::string script;
    // The status of the whole script, which is that of its last command when several are joined by
    // semicolons.
    int status;
    std::vector<std::string> said;     // in standard output and error
    std::vector<std::string> written;  // files that exist afterwards
    std::vector<std::string> absent;   // files that do not
};

// Runs each case in dir and checks its status, what it said and what it left.
void ExpectUserCases(const std::vector<UserCase>& cases, const TempDir& dir) {
    // The cases run in the order given, in one folder, and see what the earlier ones left. A case
    // that is moved or removed can change the outcome of a later one.
    for (const UserCase& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun run = RunShell(c.script, dir.path());
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        // Output and error are joined, so a case fixes what is said but not on which of the two
        // streams.
        for (const std::string& text : c.said) EXPECT_TRUE(Has(run.out + run.err, text)) << text << "\n" << run.out << run.err;
        for (const std::string& file : c.written) EXPECT_TRUE(fs::exists(dir / file)) << file;
        for (const std::string& file : c.absent) EXPECT_FALSE(fs::exists(dir / file)) << file;
    }
}

bool HaveProgram(const std::string& name) { return RunShell("command -v " + name + " > /dev/null").status == 0; }

TEST(NewUser, FaultsAndFrictions) {
    if (!HaveProgram("img2pdf") || !HaveProgram("qpdf") || !HaveProgram("gs"))
        GTEST_SKIP() << "img2pdf, qpdf or Ghostscript is not installed";
    TempDir dir;
    WriteLibtiffPages(dir / "scan.tif", ThreePages());
    // Everything the cases need is made in one chain, which stops at the first step that fails. In
    // "scan.tif,0" tiffcp counts directories from 0, so one.tif is the first page, 300 x 60.
    ASSERT_EQ(RunShell("img2pdf scan.tif -o a.pdf && qpdf --empty --pages a.pdf 1,1,1 -- rep.pdf && "
                       "head -c $(( $(stat -c %s a.pdf) / 2 )) a.pdf > cut.pdf && "
                       "tiffcp -c g4 scan.tif,0 one.tif && gs -q -sDEVICE=pdfwrite -o blank.pdf -c showpage",
                       dir.path()).status,
              0);
    // Some cases build on others: the first leaves rep-2.png and rep-3.png, and the -n case
    // deletes the latter to see it made again while the former is skipped. In the batch line the 6
    // pages are three of a.pdf and three of rep.pdf, so an image that is repeated counts for each
    // page that draws it.
    const std::vector<UserCase> cases = {
        {"an image on pages that --pages chose, first drawn on one it did not",
         "\"$K\" decode rep.pdf --pages 2,3 --out-dir r", 0, {}, {"r/rep-2.png", "r/rep-3.png"}, {"r/rep-1.png"}},
        {"check of such a page", "\"$K\" check rep.pdf --pages 2", 0, {"rep.pdf: OK (1 of 3 pages, 1 fax image)"}, {}, {}},
        {"-n goes on with such a run", "rm r/rep-3.png && \"$K\" decode rep.pdf --pages 2,3 --out-dir r -n", 0,
         {"skipped: r/rep-2.png exists"}, {"r/rep-3.png"}, {}},
        {"-o for one chosen page of a PDF is that name", "\"$K\" decode a.pdf --pages 2 -o x.png", 0, {}, {"x.png"},
         {"x-2.png", "x-02.png"}},
        {"-o for one chosen page of a TIFF", "\"$K\" decode scan.tif --pages 2 -o y.png", 0, {}, {"y.png"}, {}},
        {"a PDF cut in half says what qpdf found", "\"$K\" check cut.pdf", 1, {"cut.pdf: FAILED: ", "qpdf"}, {}, {}},
        {"a PDF that draws no image at all", "\"$K\" decode blank.pdf --out-dir b", 1,
         {"blank.pdf: error: the file's pages draw no image"}, {}, {"b"}},
        {"help on a full standard output", "\"$K\" help > /dev/full", 1, {"cannot write standard output"}, {}, {}},
        {"--version on a full standard output", "\"$K\" --version > /dev/full", 1, {"cannot write standard output"}, {}, {}},
        {"help help", "\"$K\" help help", 0, {"Usage: kestra help"}, {}, {}},
        {"an output named as tiffcp takes it", "\"$K\" decode scan.tif out.png", 3, {"-o out.png"}, {},
         {"scan-1.png", "out.png"}},
        {"an --out-dir for a run that writes nothing", "\"$K\" decode missing.tif --out-dir empty", 1, {}, {}, {"empty"}},
        {"an open range", "\"$K\" check scan.tif --pages 2-", 0, {"scan.tif: OK (2 of 3 pages)"}, {}, {}},
        {"--first and --last", "\"$K\" check scan.tif --first 2 --last 2", 0, {"scan.tif: OK (1 of 3 pages)"}, {}, {}},
        {"runs --pages as decode and check say it", "\"$K\" runs scan.tif --pages 3 > runs.txt", 0, {}, {"runs.txt"}, {}},
        {"-o DIR/", "\"$K\" decode scan.tif -o d/", 3, {"--out-dir d/"}, {}, {"d"}},
        {"a raw file without --raw", "head -c 100 /dev/urandom > data.g4; \"$K\" check data.g4", 1,
         {"data.g4: FAILED: not a TIFF or PDF file; bare Group 4 data is read with --raw --width N"}, {}, {}},
        {"-j 0", "\"$K\" check scan.tif -j 0", 0, {"scan.tif: OK (3 pages)"}, {}, {}},
        {"a missing --files-from list", "\"$K\" check --files-from list.txt", 1,
         {"list.txt: error: cannot open the --files-from list"}, {}, {}},
        {"an existing output names -n too", "touch z.png; \"$K\" decode one.tif -o z.png", 1, {"-n leaves it"}, {}, {}},
        {"signal statuses documented", "\"$K\" help", 0, {"130", "143"}, {}, {}},
        {"the batch line counts a PDF's pages as pages", "\"$K\" check a.pdf rep.pdf", 0,
         {"kestra: 2 files (0 failed), 6 pages (0 damaged, 0 failed)"}, {}, {}},
        {"a full disk is said one way", "\"$K\" decode one.tif -o - > /dev/full; \"$K\" runs one.tif > /dev/full", 1,
         {"cannot write standard output: No space left on device"}, {}, {}},
    };
    ExpectUserCases(cases, dir);
    // The repeated image is decoded once and written for each page, as
    // pdfimages writes it: the same pels under both names.
    EXPECT_EQ(ReadFile(dir / "r/rep-2.png"), ReadFile(dir / "r/rep-3.png"));
    // Cut by a byte, or its ImageLength halved or doubled: one verdict from
    // decode and check.
    for (const char* change : {"truncate -s -1 t.tif", "tiffset -s 257 30 t.tif", "tiffset -s 257 120 t.tif"}) {
        // Tag 257 is ImageLength. The page has 60 rows, so 30 is half and 120 is double.
        SCOPED_TRACE(change);
        // one.tif is copied afresh in each round, so the changes do not add up. t.pbm may remain
        // from the round before, hence -f.
        ToolRun decode = RunShell(std::string("cp one.tif t.tif && ") + change + " && \"$K\" decode t.tif -o t.pbm -f",
                                  dir.path());
        ToolRun check = RunShell("\"$K\" check t.tif", dir.path());
        // Only the agreement of the two commands is tested, not which verdict they reach.
        EXPECT_EQ(decode.status, check.status) << decode.err << check.out;
    }
}

// A TIFF run loads no PDF support: qpdf and the libraries it needs are
// loaded when the first PDF is met.
TEST(NewUser, StartupLoadsWhatTheRunNeeds) {
    if (!HaveProgram("img2pdf")) GTEST_SKIP() << "img2pdf is not installed";
    TempDir dir;
    WriteLibtiffPages(dir / "scan.tif", ThreePages());
    ASSERT_EQ(RunShell("img2pdf scan.tif -o a.pdf", dir.path()).status, 0);
    // LD_DEBUG=files makes the dynamic loader report on standard error every library it loads, and
    // 2>&1 brings that into run.out, where it can be searched.
    ToolRun tiff = RunShell("LD_DEBUG=files \"$K\" check scan.tif 2>&1", dir.path());
    EXPECT_EQ(tiff.status, 0) << tiff.out;
    EXPECT_FALSE(Has(tiff.out, "libqpdf")) << tiff.out;
    ToolRun version = RunShell("LD_DEBUG=files \"$K\" --version 2>&1", dir.path());
    EXPECT_FALSE(Has(version.out, "libqpdf"));
    // The counterpart to the two runs above: here both names must appear, which shows that the
    // loader's report would have contained libqpdf if the TIFF run had loaded it.
    ToolRun pdf = RunShell("LD_DEBUG=files \"$K\" check a.pdf 2>&1", dir.path());
    EXPECT_EQ(pdf.status, 0) << pdf.out;
    EXPECT_TRUE(Has(pdf.out, "libkestra-pdf")) << pdf.out;
    EXPECT_TRUE(Has(pdf.out, "libqpdf")) << pdf.out;
}

// More of what a new user met: each a command line in a folder that holds
// scan.tif, a.pdf (its img2pdf conversion), two.pdf (page 1 of a.pdf with
// page 2 laid over it: two Group 4 images on one page), enc.pdf (a.pdf
// under a user password), page1.g4 (the bundled sample's page 1 as bare
// data) and a folder.
TEST(NewUser, WhatElseTheTrialMet) {
    if (!HaveProgram("img2pdf") || !HaveProgram("qpdf")) GTEST_SKIP() << "img2pdf or qpdf is not installed";
    TempDir dir;
    WriteLibtiffPages(dir / "scan.tif", ThreePages());
    fs::copy_file(SamplePath().parent_path() / "sample-page-1.g4", dir / "page1.g4");
    // qpdf takes the user password, the owner password and the key length in that order, so
    // "secret" is what opens enc.pdf. echo ends password.txt with a line break, which must not be
    // taken as part of the password.
    ASSERT_EQ(RunShell("img2pdf scan.tif -o a.pdf && qpdf a.pdf --pages a.pdf 1 -- one.pdf && "
                       "qpdf one.pdf --overlay a.pdf --from=2 -- two.pdf && "
                       "qpdf --encrypt secret owner 256 -- a.pdf enc.pdf && echo secret > password.txt && mkdir folder",
                       dir.path()).status,
              0);
    // The two images of two.pdf come from pages 1 and 2 of a.pdf, so the runs of its image 2 must
    // equal those of a.pdf's page 2. For /dev/null, no file called "null" may appear in the
    // folder. The last two files are bare 8-byte headers: zero.tif is little-endian with a
    // directory offset of 0, and past.tif is big-endian with the offset bytes 0 0 1 0, which is
    // 256 and far beyond its end.
    const std::vector<UserCase> cases = {
        {"info of raw data", "\"$K\" info --raw --width 1700 page1.g4", 0,
         {"page1.g4: raw Group 4 data, 1700 pels wide, as many rows as the data holds", "9710 bytes"}, {}, {}},
        {"runs of a PDF page's second image: that image's stream",
         "\"$K\" runs two.pdf --image 2 > two-2.txt && \"$K\" runs a.pdf --page 2 > a-2.txt && cmp two-2.txt a-2.txt", 0,
         {}, {}, {}},
        {"runs of the first says how to choose the other", "\"$K\" runs two.pdf > /dev/null", 0, {"--image N"}, {}, {}},
        {"an image the page lacks", "\"$K\" runs two.pdf --image 3", 1, {"page 1 has no image 3: it draws 2 images"}, {}, {}},
        {"--image of a TIFF", "\"$K\" runs scan.tif --image 1", 1, {"--image chooses an image of a PDF page"}, {}, {}},
        {"an encrypted PDF without its password", "\"$K\" check enc.pdf", 1, {"needs a password, and none was given"}, {}, {}},
        {"with a wrong one", "\"$K\" check enc.pdf --password wrong", 1, {"the password given does not open it"}, {}, {}},
        {"with its password", "\"$K\" decode enc.pdf --password secret --out-dir e -q", 0, {}, {"e/enc-3.png"}, {}},
        {"with its password from a file", "\"$K\" info enc.pdf --password-file password.txt", 0,
         {"encrypted (opened with the password given)"}, {}, {}},
        {"-o /dev/null", "\"$K\" decode scan.tif -o /dev/null", 0, {}, {}, {"scan-1.png", "null"}},
        {"-o /dev/stdout", "\"$K\" decode scan.tif --pages 1 -o /dev/stdout | head -c 2", 0, {"P4"}, {}, {"scan-1.png"}},
        {"runs -o /dev/null", "\"$K\" runs scan.tif -o /dev/null", 0, {}, {}, {}},
        {"-o ''", "\"$K\" decode scan.tif -o ''", 3, {"-o needs a name"}, {}, {"scan-1.png"}},
        {"a PDF part named that is not there", "KESTRA_PDF_PART=$PWD/missing.so \"$K\" check a.pdf", 1,
         {"cannot be loaded from KESTRA_PDF_PART=", "missing.so"}, {}, {}},
        {"a PDF part named that is not the part", "KESTRA_PDF_PART=/bin/true \"$K\" check a.pdf", 1,
         {"from KESTRA_PDF_PART=/bin/true"}, {}, {}},
        {"a folder as --files-from", "\"$K\" check --files-from folder", 1,
         {"folder: error: cannot read the --files-from list: Is a directory"}, {}, {}},
        {"a TIFF whose first directory's offset is 0", "printf 'II*\\0\\0\\0\\0\\0' > zero.tif && \"$K\" check zero.tif",
         1, {"its first directory's offset is 0"}, {}, {}},
        {"a TIFF whose first directory is past its end", "printf 'MM\\0*\\0\\0\\1\\0' > past.tif && \"$K\" check past.tif",
         1, {"past.tif: FAILED: cannot read the TIFF header or its first directory ("}, {}, {}},
    };
    ExpectUserCases(cases, dir);
}

}  // namespace
}  // namespace tooltest
