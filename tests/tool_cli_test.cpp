// The tool's commands and options: outputs never overwritten unless asked and
// never left half-written, output names, raw input, runs, check, info, worker
// processes, and wrong usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "tiffio.h"
#include "tool_support.h"
#include "version.h"

namespace tooltest {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Starts the tool in `dir` and returns at once, for tests that stop it.
pid_t StartTool(std::vector<std::string> args, const fs::path& dir) {
    // The program's path becomes argv[0], and execv takes it from there as the file to run.
    args.insert(args.begin(), ToolPath().string());
    pid_t pid = fork();
    // The child leaves only through execv or _exit, so that it neither flushes stdio buffers
    // copied from the test process nor runs on into the test's code. 126 means the folder could
    // not be entered, 127 that execv failed.
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The caller has to wait for the process; a failed fork comes back as -1, which the tests
    // catch with ASSERT_GE.
    return pid;
}

// A temporary output file still in `folder` ("" for none) after a stopped
// tool's workers, which get their SIGTERM from the tool as it ends and clean
// up on their own, have had some seconds to do so.
std::string TemporaryFileLeft(const fs::path& folder) {
    // Any non-empty start value gets the loop going. It looks at most 2000 times with pauses of 5
    // ms, about 10 seconds, and ends at the first look that finds no .part file.
    std::string left = "?";
    for (int i = 0; i < 2000 && !left.empty(); ++i) {
        left.clear();
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".part") left = entry.path().filename().string();
        if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return left;
}

// Runs the same decode twice over an existing output: refused with status 1 at first, then allowed
// by --force.
TEST(Outputs, AreNotReplacedWithoutForce) {
    Bitmap page = fixtures::TextLike(300, 80, 1);
    TempDir dir;
    WriteLibtiffPages(dir / "in.tif", {{page}});
    WriteFile(dir / "out.pbm", "keep me");
    ToolRun run = RunTool({"decode", "in.tif", "-o", "out.pbm"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "in.tif: error: out.pbm exists (--force replaces it, -n leaves it and skips the page)")) << run.err;
    EXPECT_EQ(ReadFile(dir / "out.pbm"), "keep me");
    // The exact listing also shows that the refused run left no temporary file.
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.tif", "out.pbm"}));

    run = RunTool({"decode", "in.tif", "-o", "out.pbm", "--force"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir / "out.pbm"), Pbm(page));
}

// Only the second page's name is taken. That out-1.pbm is missing afterwards shows that the names
// of all pages are checked before the first is written.
TEST(Outputs, OneExistingPageStopsTheWholeFileBeforeAnythingIsWritten) {
    TempDir dir;
    WriteLibtiffPages(dir / "in.tif", {{fixtures::Noise(40, 10, 1, 50)}, {fixtures::Noise(40, 10, 2, 50)}});
    WriteFile(dir / "out-2.pbm", "keep me");
    ToolRun run = RunTool({"decode", "in.tif", "-o", "out.pbm"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.tif", "out-2.pbm"}));
}

TEST(Outputs, AreNamedAfterTheInputAndNumberedByPage) {
    TempDir dir;
    std::vector<LibtiffPage> twelve;
    // Every page has a width of its own, 16 to 27, so pages written under each other's numbers
    // would not compare equal.
    for (int p = 0; p < 12; ++p) twelve.push_back({fixtures::Noise(16 + p, 4, uint32_t(p), 50)});
    WriteLibtiffPages(dir / "twelve.tif", twelve);
    WriteLibtiffPages(dir / "one.tif", {{fixtures::Noise(9, 3, 99, 50)}});

    ToolRun run = RunTool({"decode", "twelve.tif", "one.tif", "--out-dir", "pictures", "-q"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // The expected names are built in sorted order, since the listing is compared element by
    // element. The zero in twelve-02 keeps page order and name order the same; without it
    // twelve-10 would come before twelve-2.
    std::vector<std::string> expected{"one.tif", "pictures/one.png"};
    for (int p = 1; p <= 12; ++p) expected.push_back("pictures/twelve-" + std::string(p < 10 ? "0" : "") + std::to_string(p) + ".png");
    expected.push_back("twelve.tif");
    EXPECT_EQ(dir.Files(), expected);
    // `p` counts from 0 and the names from 1: index 8 is twelve-09.png, index 9 is twelve-10.png.
    for (int p = 0; p < 12; ++p) {
        std::string name = "pictures/twelve-" + std::string(p + 1 < 10 ? "0" : "") + std::to_string(p + 1) + ".png";
        EXPECT_TRUE(ReadPng(dir / name).pels == twelve[size_t(p)].bitmap.pels) << name;
    }

    // Without -o or --out-dir: the current folder; --format pbm.
    run = RunTool({"decode", "one.tif", "--format", "pbm", "-q"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(dir / "one.pbm"));
    // -o names one page exactly and the pages of a longer file by number.
    run = RunTool({"decode", "twelve.tif", "-o", "sub/t.PBM", "-q"}, dir.path());
    // Unlike the folder of --out-dir, which the first run above created, the folder in -o has to
    // exist already. The same command succeeds once `sub` is there.
    EXPECT_EQ(run.status, 1) << "the folder of -o is not made";
    fs::create_directory(dir / "sub");
    run = RunTool({"decode", "twelve.tif", "-o", "sub/t.PBM", "-q"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // One page stands for the twelve: its number goes before the extension, which keeps its upper
    // case.
    EXPECT_TRUE(fs::exists(dir / "sub/t-07.PBM"));
}

// Stops the tool in the middle of a page, once as a single process and once with two workers, and
// expects the output folder to end up empty.
TEST(Outputs, NoTemporaryFileIsLeftByAnInterruptedDecode) {
    TempDir dir;
    // 40000 rows keep the tool busy long enough for the signal to arrive before the page is
    // complete.
    WriteTallTextTiff(dir / "tall.tif", 2550, 40000);
    for (bool workers : {false, true}) {
        std::vector<std::string> args{"decode", "tall.tif", "--out-dir", "out"};
        if (workers) {
            // A second input gives the second worker something to do.
            fs::copy_file(dir / "tall.tif", dir / "tall2.tif", fs::copy_options::overwrite_existing);
            args.insert(args.end(), {"tall2.tif", "-j", "2"});
        }
        pid_t pid = StartTool(args, dir.path());
        ASSERT_GE(pid, 0);
        // Wait until a page is being written, then stop the tool.
        bool writing = false;
        // Polls for up to 6000 pauses of 5 ms, about 30 seconds. The folder is made by the tool,
        // so its existence is tested first: directory_iterator throws on a missing one.
        for (int i = 0; i < 6000 && !writing; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (fs::exists(dir / "out"))
                for (const auto& entry : fs::directory_iterator(dir / "out"))
                    writing = writing || entry.path().extension() == ".part";
        }
        ASSERT_TRUE(writing);
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // The tool has to die of the signal itself and not turn it into an exit code, so that
        // whoever started it can see why it ended.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        // waitpid covers the parent alone; workers may still be cleaning up, hence the helper that
        // looks repeatedly.
        EXPECT_EQ(TemporaryFileLeft(dir / "out"), "") << (workers ? "-j 2" : "");
        // Both rounds use the same folder. Finding it empty here also means that a .part file seen
        // in the second round belongs to that round.
        EXPECT_TRUE(fs::is_empty(dir / "out")) << "no page of the tall file can be complete";
    }
}

// Each page's output file is created and registered for removal in one step
// that no signal can split: stopping a tool that makes many small outputs at
// many moments leaves no temporary file behind.
TEST(Outputs, NoTemporaryFileIsLeftWhenStoppedAtAnyMoment) {
    TempDir dir;
    std::vector<LibtiffPage> pages;
    // Pages of 8 x 2 pels take next to no decoding, so much of the run goes into creating and
    // finishing files, the moments this test wants to hit.
    for (int p = 0; p < 1500; ++p) pages.push_back({fixtures::Noise(8, 2, uint32_t(p), 50)});
    WriteLibtiffPages(dir / "many.tif", pages);
    fs::copy_file(dir / "many.tif", dir / "more.tif");
    // The fixed seed repeats the same delays in every run of the test; only the scheduling
    // differs.
    std::mt19937 random(7);
    int stoppedWhileWriting = 0;
    // A folder for each attempt: a worker may still be ending when the next
    // attempt starts.
    auto folder = [](int attempt) { return "out" + std::to_string(attempt); };
    for (int attempt = 0; attempt < 40; ++attempt) {
        // Even attempts run without -j. Odd ones add a second file and alternate: attempts 1, 5, 9
        // use -j 2 and attempts 3, 7, 11 use -j 4.
        bool workers = attempt % 2 == 1;
        std::vector<std::string> args{"decode", "many.tif", "--out-dir", folder(attempt), "--format", "pbm", "-q"};
        if (workers) args.insert(args.end(), {"more.tif", "-j", attempt % 4 == 1 ? "2" : "4"});
        pid_t pid = StartTool(args, dir.path());
        ASSERT_GE(pid, 0);
        bool started = false;
        // Waits for the first entry in the attempt's own folder, with at most 20000 pauses of 100
        // microseconds, so at least 2 seconds before it gives up.
        for (int i = 0; i < 20000 && !started; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            started = fs::exists(dir / folder(attempt)) && !fs::is_empty(dir / folder(attempt));
        }
        // Up to 20 ms more, so that the signal falls at a different point of the work in each
        // attempt. Every third attempt then gets SIGINT, the others SIGTERM.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        // The parent alone, as Ctrl-C or a service manager sends it: it
        // stops its workers and waits for their temporary files to go.
        kill(pid, attempt % 3 == 0 ? SIGINT : SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFSIGNALED(status)) continue;  // finished before the signal
        ++stoppedWhileWriting;
        ASSERT_EQ(TemporaryFileLeft(dir / folder(attempt)), "") << "attempt " << attempt << (workers ? " (-j 2)" : "");
    }
    // Without this the test could pass with nothing shown, if the tool kept finishing before the
    // signal. More than half of the 40 attempts must really have been stopped.
    EXPECT_GT(stoppedWhileWriting, 20);
    // A second look at all folders after the last attempt. It includes the attempts skipped above
    // because the tool had finished, and would find files that appeared after the first look.
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (fs::exists(dir / folder(attempt))) {
            EXPECT_EQ(TemporaryFileLeft(dir / folder(attempt)), "") << attempt;
        }
    }
}

// Bare data has no tags, so width, fill order and row count come from options. One 120-row page is
// decoded as it is, bit-reversed, cut short and padded.
TEST(RawInput, DecodesBareGroup4Data) {
    Bitmap page = fixtures::TextLike(500, 120, 3);
    TempDir dir;
    std::vector<uint8_t> stream = G4(page);
    WriteFile(dir / "page.g4", std::string(stream.begin(), stream.end()));
    std::vector<uint8_t> reversed = BitReversed(stream);
    WriteFile(dir / "reversed.g4", std::string(reversed.begin(), reversed.end()));

    ToolRun run = RunTool({"decode", "--raw", "--width", "500", "page.g4", "-o", "a.pbm"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // Complete data without --rows gives no warning, so standard error stays empty.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(dir / "a.pbm"), Pbm(page));
    run = RunTool({"decode", "--raw", "--width", "500", "--fill-order", "2", "reversed.g4", "-o", "b.pbm"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir / "b.pbm"), Pbm(page));

    run = RunTool({"decode", "--raw", "--width", "500", "--rows", "100", "page.g4", "-o", "c.pbm"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.err, "page.g4: warning: --rows is 100, but the data holds 20 more rows; they are dropped")) << run.err;
    // 120 coded rows against --rows 100: the first 100 are kept and 20 are dropped, with status 0
    // because this is only a warning.
    EXPECT_EQ(ReadFile(dir / "c.pbm"), Pbm(Rows(page, 0, 100)));
    // Whole data (it ends in its end-of-facsimile block) short of --rows: padded.
    run = RunTool({"decode", "--raw", "--width", "500", "--rows", "130", "page.g4", "-o", "d.pbm"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.err, "page.g4: warning: --rows is 130, but the data ends after 120 rows; rows 121 to 130 are white"))
        << run.err;
    // 130 - 120 = 10 white rows are added below the page.
    EXPECT_EQ(ReadFile(dir / "d.pbm"), Pbm(Stack({page, White(500, 10)})));

    run = RunTool({"check", "--raw", "--width", "500", "page.g4"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // One line for the page, without a page number as there is just one, and one for the file.
    EXPECT_EQ(run.out, "page.g4: OK, 500 x 120\npage.g4: OK\n");

    // Wrong usage rather than bad data: --raw without --width, --width without --raw, and a fill
    // order other than 1 or 2.
    EXPECT_EQ(RunTool({"decode", "--raw", "page.g4"}, dir.path()).status, 3);
    EXPECT_EQ(RunTool({"decode", "--width", "500", "page.g4"}, dir.path()).status, 3);
    EXPECT_EQ(RunTool({"decode", "--raw", "--width", "500", "--fill-order", "3", "page.g4"}, dir.path()).status, 3);
}

// Words of each line of `runs`, with the width that libtiff's coding repeats
// after a row that ends black taken off: what remains is the row's changing
// elements and its width.
std::vector<std::vector<int32_t>> ParseRuns(const std::string& text, int width) {
    std::vector<std::vector<int32_t>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<int32_t> row;
        for (int32_t w; words >> w;) row.push_back(w);
        // For width 97, the line `5 97 97` becomes `5 97`. An all-white row is the width alone and
        // stays as it is, which is why two words are required.
        if (row.size() >= 2 && row[row.size() - 1] == width && row[row.size() - 2] == width) row.pop_back();
        rows.push_back(row);
    }
    return rows;
}

TEST(Runs, PrintOneLinePerRowWithTheChangingElementsAndTheWidth) {
    Bitmap first = fixtures::TextLike(200, 30, 4), second = fixtures::BlackRightEdge(97, 25, 5);
    TempDir dir;
    // The first page has fill order 2 and strips of 7 rows, so its 30 rows span five strips and
    // the lines must continue across strip borders. The second has rows that end black, the case
    // in which ParseRuns drops a repeated width.
    WriteLibtiffPages(dir / "in.tif", {{first, 2, 7}, {second, 1, 0}});
    for (auto [page, bitmap] : {std::pair{"1", &first}, std::pair{"2", &second}}) {
        ToolRun run = RunTool({"runs", "in.tif", "--page", page}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::vector<int32_t>> rows = ParseRuns(run.out, bitmap->width);
        ASSERT_EQ(rows.size(), size_t(bitmap->height));
        for (int y = 0; y < bitmap->height; ++y) {
            std::vector<int32_t> expected = fixtures::ExpectedRecord(bitmap->row(y), bitmap->width);
            // ExpectedRecord has a leading 0 and a closing -1 that the tool does not print; with
            // both removed, the elements and the width remain.
            expected.erase(expected.begin());
            expected.pop_back();
            EXPECT_EQ(rows[size_t(y)], expected) << "page " << page << " row " << y;
        }
    }
    ToolRun run = RunTool({"runs", "in.tif", "-o", "runs.txt"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    // Without --page the first page alone is written: 30 lines, not the 55 of both pages together.
    EXPECT_EQ(ParseRuns(ReadFile(dir / "runs.txt"), 200).size(), 30u);
    run = RunTool({"runs", "in.tif", "--page", "3"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "in.tif: error: there is no page 3: the file has 2 pages")) << run.err;
}

// The default output has a line for each page and a closing one for the file; with -q a good file
// prints nothing and the status alone tells the outcome.
TEST(Check, ReportsEveryPageAndFile) {
    TempDir dir;
    WriteLibtiffPages(dir / "good.tif", {{fixtures::TextLike(640, 100, 1)}, {fixtures::Noise(33, 12, 2, 50), 2, 5}});
    ToolRun run = RunTool({"check", "good.tif"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "good.tif: page 1 of 2: OK, 640 x 100\ngood.tif: page 2 of 2: OK, 33 x 12\ngood.tif: OK (2 pages)\n");
    run = RunTool({"check", "good.tif", "-q"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
}

TEST(Info, ShowsEachPagesLayout) {
    TempDir dir;
    // Fill order 2, 16 rows per strip and min-is-black: 120 rows make 7 full strips and one of 8
    // rows, the 8 strips expected below.
    LibtiffPage black{fixtures::TextLike(640, 120, 4), 2, 16, 1};
    LibtiffPage lzw{fixtures::Noise(64, 64, 5, 50)};
    // Compression 5 is LZW in TIFF: info has to describe pages that are not Group 4 as well.
    lzw.compression = 5;
    LibtiffPage tiled{fixtures::Noise(64, 64, 6, 50)};
    // 64 x 64 pels in tiles of 32 x 32 give 2 x 2 = 4 tiles.
    tiled.tileSize = 32;
    WriteLibtiffPages(dir / "in.tif", {black, lzw, tiled});
    // The expected size is added up from libtiff's strip byte counts, so it does not depend on how
    // well this libtiff compresses.
    uint64_t compressed = 0;
    {
        // A newly opened file is at its first directory, so these are the strips of page 1 only.
        TIFF* tif = TIFFOpen((dir / "in.tif").c_str(), "r");
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) compressed += TIFFGetStrileByteCount(tif, s);
        TIFFClose(tif);
    }
    ToolRun run = RunTool({"info", "in.tif"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "in.tif: 3 pages, " + std::to_string(fs::file_size(dir / "in.tif")) + " bytes\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "in.tif: page 1 of 3: 640 x 120, Group 4, 8 strips, 16 rows per strip, fill order 2, "
                             "min-is-black, " + std::to_string(compressed) + " bytes compressed\n"))
        << run.out;
    // This page was written with the default layout, a single strip that holds all 64 rows.
    EXPECT_TRUE(Has(run.out, "in.tif: page 2 of 3: 64 x 64, LZW, 1 strip, 64 rows per strip, fill order 1, min-is-white"));
    EXPECT_TRUE(Has(run.out, "in.tif: page 3 of 3: 64 x 64, Group 4, 4 tiles of 32 x 32, fill order 1, min-is-white"));
}

// Decodes seven files, one of them damaged, with three workers and then with one, and compares the
// outputs file by file.
TEST(Workers, DecodeTheSameAsOneProcessAndReportEveryFile) {
    TempDir dir;
    std::vector<std::string> files;
    std::vector<Bitmap> pages;
    for (int i = 0; i < 7; ++i) {
        pages.push_back(fixtures::RandomRuns(100 + 37 * i, 40, uint32_t(i), 6));
        std::string name = "f" + std::to_string(i) + ".tif";
        // File 4 has ten good rows and then a bad code, while its tags promise 40 rows. The error
        // is therefore reported at row 11.
        if (i == 4) {
            RawTiffPage bad;
            bad.width = uint32_t(pages[4].width);
            bad.length = 40;
            bad.strips = {G4WithBadCodeAtEnd(Rows(pages[4], 0, 10))};
            WriteFile(dir / name, LayOutTiff({bad}).bytes);
        } else {
            WriteLibtiffPages(dir / name, {{pages.back(), 1, 8}});
        }
        files.push_back(name);
    }
    std::vector<std::string> args{"decode", "--out-dir", "many", "--format", "pbm", "-j", "3"};
    args.insert(args.end(), files.begin(), files.end());
    ToolRun run = RunTool(args, dir.path());
    // Status 2 stands for damaged data; the six good files do not hide it.
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Has(run.err, "f4.tif: page 1, strip 1, row 11: error: undecodable data")) << run.err;
    EXPECT_FALSE(Has(run.err, "\r")) << "a progress bar on a standard error that is not a terminal";
    int lines = 0;
    for (char c : run.out) lines += c == '\n';
    EXPECT_EQ(lines, 8) << run.out;  // a line a page, and the batch's
    // The damaged page is counted apart from failures: its file was still processed, so `0 failed`
    // stands next to `1 damaged`.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nkestra: 7 files \\(0 failed\\), 7 pages \\(1 damaged, 0 failed\\), "
                                                      "[0-9.]+ s\n$")))
        << run.out;

    // Index 2 is the folder after --out-dir and index 6 the number after -j; adding arguments
    // before them would shift both.
    args[2] = "one";
    args[6] = "1";
    ToolRun single = RunTool(args, dir.path());
    EXPECT_EQ(single.status, 2);
    for (int i = 0; i < 7; ++i) {
        std::string name = "f" + std::to_string(i) + ".pbm";
        // The damaged file is compared here too: what is written for it must not depend on the
        // number of workers.
        EXPECT_EQ(ReadFile(dir / "many" / name), ReadFile(dir / "one" / name)) << name;
        // File 4 holds only the first ten rows of its bitmap, so it cannot equal the whole page.
        if (i != 4) {
            EXPECT_EQ(ReadFile(dir / "many" / name), Pbm(pages[size_t(i)])) << name;
        }
    }
}

// Each command line in the table must end with status 3, set apart from 1 and 2, which other tests
// expect for failed and for damaged files.
TEST(Usage, WrongOptionsExitWithStatus3) {
    TempDir dir;
    WriteLibtiffPages(dir / "in.tif", {{fixtures::Noise(20, 5, 1, 50)}});
    WriteLibtiffPages(dir / "b.tif", {{fixtures::Noise(20, 5, 1, 50)}});
    fs::create_directory(dir / "x");
    // Shares its base name with in.tif, so under one --out-dir both inputs would claim the same
    // output name.
    WriteLibtiffPages(dir / "x/in.tif", {{fixtures::Noise(20, 5, 1, 50)}});
    const std::vector<std::vector<std::string>> wrong{
        {"decode", "in.tif", "--chunk", "0"},
        {"decode", "in.tif", "--chunk", "65536"},
        {"check", "in.tif", "-j", "257"},
        {"decode", "in.tif", "-o", "out.jpg"},
        {"decode", "in.tif", "b.tif", "-o", "out.png"},
        {"decode", "in.tif", "-o", "out.png", "--out-dir", "d"},
        {"decode", "in.tif", "x/in.tif", "--out-dir", "d"},
        {"decode", "in.tif", "-o", "out.png", "--format", "pbm"},
        {"decode", "in.tif", "--png-level", "10"},
        {"decode", "in.tif", "--png-level", "fastest"},
        {"decode", "in.tif", "--png-level", ""},
        {"decode", "in.tif", "--png-level", "1", "--format", "pbm"},
        {"decode", "in.tif", "--png-level", "1", "-o", "out.pbm"},
        {"runs", "in.tif", "--page", "0"},
        {"runs", "in.tif", "b.tif"},
        {"decode"},
        {"frobnicate", "in.tif"},
        {},
    };
    // The arguments are joined into `line` so that a failure names the command it came from.
    for (const auto& args : wrong) {
        ToolRun run = RunTool(args, dir.path());
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(run.status, 3) << line << run.err;
    }
    // 65535 is the largest chunk size accepted; the table above has 65536, one more, refused.
    EXPECT_EQ(RunTool({"decode", "in.tif", "--chunk", "65535", "-o", "ok.png"}, dir.path()).status, 0);
    // Said in the tool's words, not CLI11's ("FILE: At Most 1 required but received 2").
    ToolRun two = RunTool({"runs", "in.tif", "b.tif"}, dir.path());
    EXPECT_TRUE(Has(two.err, "runs writes the line records of one page of one file; 2 files are given: run it once "
                             "for each"))
        << two.err;
    ToolRun version = RunTool({"--version"}, dir.path());
    EXPECT_EQ(version.status, 0);
    // The two literals are joined at compile time, so KESTRA_VERSION_TEXT has to be a string
    // literal macro.
    EXPECT_TRUE(Has(version.out, "kestra " KESTRA_VERSION_TEXT)) << version.out;
}

// A file renamed over (or rewritten) after the plan opened it is not read
// as the planned one when a unit opens it again by name: said, and failed.
// The plan keeps 16 files open; the 17th is opened again by its unit. A FIFO
// after it holds the plan until the 17th has been renamed over.
TEST(Workers, AFileRenamedOverAfterPlanningIsNotReadAsIt) {
    TempDir dir;
    std::vector<std::string> args{"check"};
    // 17 files, one more than the plan keeps open; numbering from 1 makes 17.tif the one that is
    // opened again.
    for (int i = 1; i <= 17; ++i) {
        const std::string name = std::to_string(i) + ".tif";
        WriteLibtiffPages(dir / name, {{fixtures::Noise(20, 5, uint32_t(i), 50)}});
        args.push_back(name);
    }
    // The replacement has two pages where 17.tif had one, so a line about its page 2 would show
    // that the new file was read.
    WriteLibtiffPages(dir / "other.tif", {{fixtures::Noise(30, 7, 99, 50)}, {fixtures::Noise(30, 7, 98, 50)}});
    ASSERT_EQ(mkfifo((dir / "last.fifo").c_str(), 0600), 0);
    args.push_back("last.fifo");
    args.insert(args.begin(), ToolPath().string());
    const fs::path said = dir / "said.txt";
    // StartTool does not redirect output, and this test needs what the tool says while it acts on
    // the running process, so it forks here itself.
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || chdir(dir.path().c_str()) != 0) _exit(126);
        // Both streams share one open file and so one write position; neither overwrites what the
        // other wrote.
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GE(pid, 0);
    // The plan reaches the FIFO after opening the 17th file.
    int fifo = open((dir / "last.fifo").c_str(), O_WRONLY);
    // Opening a FIFO for writing blocks until a reader opens it. Once the call has returned, the
    // tool has got as far as last.fifo.
    ASSERT_GE(fifo, 0);
    // The name now leads to a different file. This has to happen before the write below, because
    // the tool waits for the FIFO's data and goes on when it arrives.
    fs::rename(dir / "other.tif", dir / "17.tif");
    const std::string tiff = ReadFile(dir / "1.tif");
    // The FIFO delivers a valid TIFF, so last.fifo itself adds no failure to the run.
    ASSERT_EQ(write(fifo, tiff.data(), tiff.size()), ssize_t(tiff.size()));
    // Closing the only write end gives the tool its end of file; without it the tool would go on
    // waiting for data.
    close(fifo);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = ReadFile(said);
    EXPECT_TRUE(Has(text, "17.tif: FAILED: the file changed after the run began (renamed over or rewritten); its pages "
                          "are not read as another file's"))
        << text;
    EXPECT_FALSE(Has(text, "17.tif: page 2")) << text;
    // 16.tif is among the files kept open, and the fault of the next one must not spread to it.
    EXPECT_TRUE(Has(text, "16.tif: OK")) << text;
}

// Small faults of the run, a row each: what the tool did, and what it says.
TEST(Run, SmallFaults) {
    TempDir dir;
    WriteLibtiffPages(dir / "three.tif", {{fixtures::Noise(20, 5, 1, 50)}, {fixtures::Noise(20, 5, 2, 50)},
                                          {fixtures::Noise(20, 5, 3, 50)}});
    // A page whose strip codes fewer rows than the tags say, ended whole: a warning.
    Bitmap short_ = fixtures::TextLike(64, 6, 4);
    // The strip holds 6 rows and the tags say 10; the data ends with its end-of-facsimile block,
    // so nothing in it is undecodable.
    WriteFile(dir / "warned.tif", LayOutTiff({RawTiffPage{.width = 64, .length = 10, .rowsPerStrip = 10u,
                                                          .strips = {G4(short_)}}}).bytes);
    // A damaged page whose first strip is only warned of.
    WriteFile(dir / "mixed.tif", LayOutTiff({RawTiffPage{.width = 64, .length = 20, .rowsPerStrip = 10u,
                                                         .strips = {G4(short_), G4WithBadCodeAtEnd(fixtures::TextLike(64, 4, 5))}}})
                                     .bytes);
    // Checked below without --fill-order, so the tool reads it MSB first and meets bad codes; its
    // hint must then mention the fill order.
    const std::vector<uint8_t> reversed = BitReversed(G4(fixtures::TextLike(500, 40, 3)));
    WriteFile(dir / "reversed.g4", std::string(reversed.begin(), reversed.end()));
    // 251 + 4 = 255 bytes, the usual limit for a file name. A temporary name made by adding to it
    // would be too long to create.
    const std::string longName = std::string(251, 'n') + ".png";
    // One run of the tool and what to expect of it. An empty `said` or `notSaid` means that
    // nothing is checked.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string said;     // in standard output or error
        std::string notSaid;  // in neither
    };
    // 4294967295 is UINT32_MAX. Given as a last page it must be treated as a number, so the
    // message names pages 4 to 4294967295, whereas `2-` simply ends at page 3.
    const std::vector<Case> cases = {
        {"a last page beyond UINT32_MAX - 1 is a page, not an open end",
         {"check", "three.tif", "--pages", "1-4294967295"}, 1,
         "there is no page 4 to 4294967295: the file has 3 pages", ""},
        {"an open end is every page after", {"check", "three.tif", "--pages", "2-"}, 0, "page 3 of 3: OK", "no page"},
        {"-q: no warnings from check", {"check", "-q", "warned.tif"}, 0, "", "WARNING"},
        {"without -q the warning is said", {"check", "warned.tif"}, 0, "WARNING", ""},
        {"-q: a damaged page's warnings are not said either", {"check", "-q", "mixed.tif"}, 2, "strip 2", "strip 1"},
        {"without -q they are", {"check", "mixed.tif"}, 2, "strip 1", ""},
        {"an output name of 255 bytes", {"decode", "three.tif", "--pages", "1", "-o", longName}, 0, "-> " + longName, ""},
        {"raw data in the other fill order: the hint names it",
         {"check", "--raw", "--width", "500", "--rows", "40", "reversed.g4"}, 2, "the width (500) or the fill order (1) may be wrong", ""},
    };
    for (const Case& c : cases) {
        // Adds the row's description to each failure below, as all rows share the same assertions.
        SCOPED_TRACE(c.what);
        ToolRun run = RunTool(c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        if (!c.said.empty()) {
            EXPECT_TRUE(Has(run.out + run.err, c.said)) << run.out << run.err;
        }
        // The empty string is found in every text, so without this test a row with no `notSaid`
        // would always fail.
        if (!c.notSaid.empty()) {
            EXPECT_FALSE(Has(run.out + run.err, c.notSaid)) << run.out << run.err;
        }
    }
    // The file has to exist under its full name, not a shortened one.
    EXPECT_TRUE(fs::exists(dir / longName));
}

}  // namespace
}  // namespace tooltest
