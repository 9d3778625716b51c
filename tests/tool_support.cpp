/*
 * Runs a program and collects its exit status, signal and output, and writes, patches and reads
 * back bilevel pictures as TIFF, PBM and PNG. RunTool and RunShell both hand temp-file descriptors
 * to Spawn, decode its wait status and then load the files with ReadFile. On the picture side
 * Bitmap is the common currency, one byte per pel with 1 for black: the readers unpack or
 * threshold into it and the writers pack its rows. ReadWithLibtiff shares a file-level complaint
 * counter with its handlers and CurrentPage. LayOutTiff builds a file byte by byte, and the
 * directory helpers find the places to patch in such a file.
 */
#include "tool_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tooltest {

fs::path ToolPath() { return KESTRA_TOOL_PATH; }
fs::path ModulePath() { return KESTRA_MODULE_PATH; }
fs::path SamplePath() { return KESTRA_SAMPLE_PATH; }
fs::path SamplePicturePath() { return KESTRA_SAMPLE_PICTURE_PATH; }

namespace {

// Runs the program at path with argv in cwd, stdin from /dev/null, stdout
// and stderr to the files given, and waits: its wait status, or an exit by
// 127 when it could not start (126 for a folder it cannot enter), as a shell
// says. posix_spawn, not fork: a fork copied the test program's page tables
// at every run, which under AddressSanitizer's shadow mapping cost more
// kernel time than many of the runs took.
int Spawn(const char* path, const std::vector<char*>& argv, char* const* envp, const fs::path& cwd, int outFd,
          int errFd) {
    // Checked up front because a failed chdir among the file actions would come back only as a
    // spawn error and be taken for 127. Shifting by 8 puts the code where WEXITSTATUS looks for
    // it, so callers decode this like a real exit.
    if (!fs::is_directory(cwd)) return 126 << 8;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added, before the program is loaded, so a relative
    // path would be resolved against cwd and not against the caller's folder.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    std::fflush(nullptr);
    pid_t pid = 0;
    int failed = posix_spawn(&pid, path, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. No child is left to wait for in this case.
    if (failed != 0) return 127 << 8;
    int status = 0;
    // A signal that arrives in the test program can interrupt the wait; the child is still running
    // then, so the wait starts again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& args, const fs::path& cwd, bool measure) {
    // The output goes to files and not to pipes, so a run with much output cannot block on a full
    // pipe while this side waits. mkstemp fills in the X's in place, which is why the names are
    // writable arrays and can be used below to read and unlink the files.
    char outName[] = "/tmp/kestra-tool-out-XXXXXX";
    char errName[] = "/tmp/kestra-tool-err-XXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
    char rssName[] = "/tmp/kestra-tool-rss-XXXXXX";
    int rssFd = mkstemp(rssName);
    if (rssFd < 0) throw std::runtime_error("mkstemp failed");
    // Only the name is needed from here on: it is passed as an argument, and the file is opened
    // again by name after the run.
    close(rssFd);
    std::string probe = KESTRA_RSS_PROBE_PATH;
    std::string tool = ToolPath().string();
    // Holds bare pointers into probe, rssName, tool and copies, so all of these must stay alive
    // and unchanged until Spawn returns. With measure the probe comes first, then the file for its
    // result, then the tool and its own arguments.
    std::vector<char*> argv;
    if (measure) {
        argv.push_back(probe.data());
        argv.push_back(rssName);
    }
    argv.push_back(tool.data());
    // The strings in args are const, while argv needs writable char pointers.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ToolRun run;
    // The first argument is also the program to start: the probe when measuring, otherwise the
    // tool.
    int status = Spawn(argv[0], argv, environ, cwd, outFd, errFd);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    if (measure) {
        // When measuring, the process waited for is the probe, so a signal that ended the tool is
        // read from an exit status of 128 plus its number. Statuses 129 to 192 map to signals 1 to
        // 64: 139 becomes signal 11 with status -1, the same result as an unmeasured run gives.
        if (run.status > 128 && run.status < 128 + 65) {
            run.signal = run.status - 128;
            run.status = -1;
        }
        // An empty file gives 0, the same as a run that was not measured.
        run.maxRssKb = std::atol(ReadFile(rssName).c_str());
    }
    unlink(rssName);
    close(outFd);
    close(errFd);
    // Read by name and not through outFd: the child shared that descriptor's file offset, which
    // now stands after whatever it wrote.
    run.out = ReadFile(outName);
    run.err = ReadFile(errName);
    unlink(outName);
    unlink(errName);
    return run;
}

ToolRun RunShell(const std::string& script, const fs::path& cwd) {
    char outName[] = "/tmp/kestra-shell-out-XXXXXX";
    char errName[] = "/tmp/kestra-shell-err-XXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
    // The environment with $K set to the tool.
    std::vector<std::string> variables = {"K=" + ToolPath().string()};
    // An inherited K is left out so that the script sees just one definition. The comparison
    // includes the equals sign, so a variable whose name merely begins with K is kept.
    for (char** v = environ; *v != nullptr; ++v)
        if (std::strncmp(*v, "K=", 2) != 0) variables.push_back(*v);
    // Filled only after variables is complete: a later push_back could move the strings and leave
    // these pointers dangling.
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string shell = "sh", dashC = "-c", text = script;
    std::vector<char*> argv = {shell.data(), dashC.data(), text.data(), nullptr};
    ToolRun run;
    int status = Spawn("/bin/sh", argv, envp.data(), cwd, outFd, errFd);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    close(outFd);
    close(errFd);
    run.out = ReadFile(outName);
    run.err = ReadFile(errName);
    unlink(outName);
    unlink(errName);
    return run;
}

TempDir::TempDir() {
    char name[] = "/tmp/kestra-tool-test-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(path_, error);
}

std::vector<std::string> TempDir::Files() const {
    std::vector<std::string> names;
    // Folders are walked through but not listed, and a file in one appears with its relative path,
    // such as sub/a.tif. The sort is needed because directory iteration has no defined order.
    for (const auto& entry : fs::recursive_directory_iterator(path_))
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), path_).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened gives an empty string and no exception, so callers cannot tell it
// from an empty file.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. A failed open also leaves the stream in a failed state, so it ends
// in the same exception as a failed write.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string Pbm(const Bitmap& bitmap) {
    std::string pbm = "P4\n" + std::to_string(bitmap.width) + " " + std::to_string(bitmap.height) + "\n";
    for (int y = 0; y < bitmap.height; ++y) {
        std::vector<uint8_t> packed = fixtures::PackRow(bitmap.row(y), bitmap.width);
        pbm.append(packed.begin(), packed.end());
    }
    return pbm;
}

namespace {

// Lets unique_ptr close the TIFF on each way out, exceptions included. unique_ptr does not call
// its deleter for null, so a failed open never reaches TIFFClose.
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// A byte at a time: the sanitizer build checks every access, and the
// tests unpack whole pages of the real-world corpus.
void Unpack(const uint8_t* packed, int width, uint8_t* pels) {
    int x = 0;
    // Whole bytes first, the most significant bit being the leftmost pel. At width 10 this loop
    // fills pels 0 to 7 from the first byte, and the loop after it takes pels 8 and 9 from the top
    // two bits of the second; the six pad bits are ignored.
    for (; x + 8 <= width; x += 8) {
        const unsigned byte = packed[x / 8];
        for (int bit = 0; bit < 8; ++bit) pels[x + bit] = uint8_t((byte >> (7 - bit)) & 1);
    }
    for (; x < width; ++x) pels[x] = (packed[x / 8] >> (7 - x % 8)) & 1;
}

}  // namespace

// Throws when the file cannot be opened or a strip fails to decode. TIFFReadDirectory returns 0
// both at the end of the chain and on a directory it cannot read, so a broken chain just ends the
// list here; ReadWithLibtiff tells the two apart.
std::vector<Bitmap> LibtiffPages(const fs::path& path) {
    std::vector<Bitmap> pages;
    TiffPtr tif(TIFFOpen(path.c_str(), "r"));
    if (!tif) throw std::runtime_error("libtiff cannot open " + path.string());
    do {
        uint32_t width = 0, length = 0, rowsPerStrip = 0;
        // TIFFGetField leaves the variable alone when the tag is absent, so this is the value for
        // a page without it.
        uint16_t photometric = PHOTOMETRIC_MINISWHITE;
        TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &length);
        TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        // Without the tag libtiff's default is the largest 32-bit number, meaning one strip for
        // everything. Limiting it to the length keeps the row arithmetic below within the page.
        rowsPerStrip = std::min(rowsPerStrip, length);
        Bitmap page{int(width), int(length), std::string()};
        size_t rowBytes = (width + 7) / 8;
        std::vector<uint8_t> strip(size_t(TIFFStripSize(tif.get())));
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif.get()); ++s) {
            if (TIFFReadEncodedStrip(tif.get(), s, strip.data(), tmsize_t(strip.size())) < 0)
                throw std::runtime_error("libtiff cannot decode strip " + std::to_string(s) + " of " + path.string());
            uint32_t first = s * rowsPerStrip;
            // The last strip may be shorter: with 100 rows in strips of 32, strip 3 starts at row
            // 96 and has 4 rows.
            uint32_t rows = std::min(rowsPerStrip, length - first);
            for (uint32_t r = 0; r < rows; ++r) Unpack(strip.data() + r * rowBytes, int(width), page.row(int(first + r)));
        }
        // libtiff hands over the coded values; a TIFF reader shows 0 as white
        // only on a min-is-white page.
        if (photometric == PHOTOMETRIC_MINISBLACK)
            for (uint8_t& p : page.pels) p ^= 1;
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tif.get()));
    return pages;
}

namespace {

// libtiff's complaints while ReadWithLibtiff runs: errors, and the warning of
// a loop in the chain.
int libtiffComplaints = 0;
void CountComplaint(const char*, const char*, va_list) { ++libtiffComplaints; }
// Looks at the format string, before its arguments are filled in. Other warnings are dropped
// without being counted, so a merely odd file does not count as damaged.
void CountLoop(const char*, const char* format, va_list) {
    if (std::strstr(format, "loop") != nullptr) ++libtiffComplaints;
}

}  // namespace

// The current directory's page, if every strip decodes without a complaint.
static std::optional<Bitmap> CurrentPage(TIFF* t) {
    uint32_t width = 0, length = 0, rowsPerStrip = 0;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::min(rowsPerStrip, length);
    Bitmap page(static_cast<int>(width), static_cast<int>(length));
    size_t rowBytes = (width + 7) / 8;
    // At least one byte, so that the buffer exists even where the directory's fields give a strip
    // size of 0.
    std::vector<uint8_t> strip(size_t(std::max<tmsize_t>(TIFFStripSize(t), 1)));
    // Starts from zero so that complaints made while the directory was read are not held against
    // its strips.
    libtiffComplaints = 0;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        // A decoder can report an error and still return data, so the counter is checked as well
        // as the result. One bad strip gives up the whole page, including rows already unpacked.
        if (TIFFReadEncodedStrip(t, s, strip.data(), tmsize_t(strip.size())) < 0 || libtiffComplaints > 0)
            return std::nullopt;
        uint32_t first = s * rowsPerStrip;
        for (uint32_t r = 0; r < std::min(rowsPerStrip, length - first); ++r)
            Unpack(strip.data() + r * rowBytes, int(width), page.row(int(first + r)));
    }
    if (photometric == PHOTOMETRIC_MINISBLACK)
        for (uint8_t& p : page.pels) p ^= 1;
    return page;
}

LibtiffReading ReadWithLibtiff(const fs::path& path) {
    // libtiff's handlers are global to the process, so the previous ones are kept and put back at
    // the end. They are set before TIFFOpen because opening already reads the first directory and
    // may complain.
    TIFFErrorHandler errors = TIFFSetErrorHandler(CountComplaint);
    TIFFErrorHandler warnings = TIFFSetWarningHandler(CountLoop);
    LibtiffReading reading;
    TiffPtr tif(TIFFOpen(path.c_str(), "r"));
    reading.opened = tif != nullptr;
    if (tif) {
        TIFF* t = tif.get();
        reading.pages.push_back(CurrentPage(t));
        // TIFFOpen has made the first directory current, so its page is taken before the loop. The
        // loop ends normally when the current directory has no successor.
        while (!TIFFLastDirectory(t)) {
            libtiffComplaints = 0;
            // The index tells two failures apart. If it moved, libtiff reached the next directory
            // but could not make sense of it, and an empty page keeps its place in the list. If it
            // did not move, the chain cannot be followed further, and going on would try the same
            // step forever.
            tdir_t before = TIFFCurrentDirectory(t);
            if (TIFFReadDirectory(t) && libtiffComplaints == 0) {
                reading.pages.push_back(CurrentPage(t));
            } else if (TIFFCurrentDirectory(t) != before) {
                reading.pages.push_back(std::nullopt);  // the directory, but not its contents
            } else {
                reading.chainDamaged = true;
                break;
            }
        }
    }
    TIFFSetErrorHandler(errors);
    TIFFSetWarningHandler(warnings);
    return reading;
}

// Little-endian, built from the highest byte down: 08 00 00 00 gives 8. The cast to uint8_t keeps
// bytes from 0x80 up from being sign-extended, and at() throws when the four bytes are not all
// inside the string.
uint32_t Get32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(bytes.at(at + size_t(i)));
    return v;
}

// The counterpart of Get32: overwrites four bytes in place and never lengthens the string.
void Set32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(at + size_t(i)) = char((value >> (8 * i)) & 0xFF);
}

namespace {
uint32_t Get16(const std::string& bytes, size_t at) { return uint8_t(bytes.at(at)) | uint32_t(uint8_t(bytes.at(at + 1))) << 8; }
}  // namespace

std::vector<size_t> DirectoryOffsets(const std::string& tiff) {
    // The length is given because the signature ends in a zero byte, which a plain C string would
    // lose. BigTIFF has 43 where this has 42, the asterisk, and is refused too.
    if (tiff.substr(0, 4) != std::string("II*\0", 4)) throw std::runtime_error("not a classic little-endian TIFF");
    std::vector<size_t> offsets;
    // An offset of 0 ends the chain. The two bytes of the entry count must lie inside the file
    // before NextOffsetAt reads them.
    for (size_t at = Get32(tiff, 4); at != 0 && at + 2 <= tiff.size();) {
        if (std::find(offsets.begin(), offsets.end(), at) != offsets.end()) break;
        offsets.push_back(at);
        size_t next = NextOffsetAt(tiff, at);
        // A directory cut off before its next-directory field is still listed, but nothing can
        // follow it.
        if (next + 4 > tiff.size()) break;
        at = Get32(tiff, next);
    }
    return offsets;
}

// A directory is a 2-byte count, entries of 12 bytes and then the offset of the next one. With 10
// entries at offset 8 that offset lies at 8 + 2 + 120 = 130.
size_t NextOffsetAt(const std::string& tiff, size_t directory) { return directory + 2 + 12 * Get16(tiff, directory); }

// Returns where the 12-byte entry starts; within it the type is at +2, the count at +4 and the
// value or its offset at +8. The search is linear, so it also works when the tags are out of
// order.
size_t EntryAt(const std::string& tiff, size_t directory, uint16_t tag) {
    for (size_t i = 0; i < Get16(tiff, directory); ++i)
        if (Get16(tiff, directory + 2 + 12 * i) == tag) return directory + 2 + 12 * i;
    throw std::runtime_error("no entry for tag " + std::to_string(tag));
}

Bitmap ReadPbm(const fs::path& path) {
    std::string bytes = ReadFile(path);
    std::istringstream in(bytes);
    std::string magic;
    int width = 0, height = 0;
    in >> magic >> width >> height;
    // Exactly one byte is skipped, since the first picture byte may itself have the value of a
    // space or a newline.
    in.get();  // the single white space after the height
    EXPECT_EQ(magic, "P4") << path;
    Bitmap bitmap(width, height);
    size_t rowBytes = (size_t(width) + 7) / 8;
    size_t start = size_t(in.tellg());
    EXPECT_EQ(bytes.size(), start + rowBytes * height) << path << ": not exactly the rows of the header";
    // The expectation above records the failure without stopping the test, so a short file must
    // not reach the loop, which would read past its end. The caller gets a bitmap of the header's
    // size with no rows filled in.
    if (bytes.size() < start + rowBytes * height) return bitmap;
    for (int y = 0; y < height; ++y)
        Unpack(reinterpret_cast<const uint8_t*>(bytes.data()) + start + y * rowBytes, width, bitmap.row(y));
    return bitmap;
}

Bitmap ReadPng(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        throw std::runtime_error("libpng cannot read " + path.string() + ": " + image.message);
    // Chosen between the two read calls: libpng then converts whatever the file holds to one grey
    // byte per pel, so the buffer has exactly one element for each pel of the bitmap.
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> grey(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr))
        throw std::runtime_error("libpng cannot decode " + path.string() + ": " + image.message);
    Bitmap bitmap(int(image.width), int(image.height));
    // Cuts at the middle of the range: 127 becomes black, 128 white.
    for (size_t i = 0; i < grey.size(); ++i) bitmap.pels[i] = grey[i] < 128;
    return bitmap;
}

// The rows lie one after another in pels, so a single copy takes them all: rows 2 to 5 at width 8
// are 24 pels starting at pel 16. Needs 0 <= from <= to <= height.
Bitmap Rows(const Bitmap& bitmap, int from, int to) {
    Bitmap part(bitmap.width, to - from, bitmap.name);
    std::copy(bitmap.row(from), bitmap.row(from) + size_t(to - from) * bitmap.width, part.pels.begin());
    return part;
}

Bitmap White(int width, int height) { return Bitmap(width, height, "white"); }

// The first part sets the width, and at(0) throws for an empty list. The pels are simply joined,
// which gives the right picture only when all widths are equal.
Bitmap Stack(const std::vector<Bitmap>& parts) {
    int height = 0;
    for (const Bitmap& p : parts) height += p.height;
    Bitmap all(parts.at(0).width, height);
    size_t at = 0;
    for (const Bitmap& p : parts) {
        std::copy(p.pels.begin(), p.pels.end(), all.pels.begin() + long(at));
        at += p.pels.size();
    }
    return all;
}

void WriteLibtiffPages(const fs::path& path, const std::vector<LibtiffPage>& pages, bool bigTiff) {
    // Mode w8 makes libtiff write a BigTIFF file.
    TiffPtr tif(TIFFOpen(path.c_str(), bigTiff ? "w8" : "w"));
    if (!tif) throw std::runtime_error("cannot create " + path.string());
    // TIFFWriteDirectory at the end of each pass closes the page and starts an empty directory, so
    // every tag has to be set again for every page.
    for (size_t i = 0; i < pages.size(); ++i) {
        const LibtiffPage& page = pages[i];
        const Bitmap& b = page.bitmap;
        TIFF* t = tif.get();
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(b.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(b.height));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, page.compression);
        // Set after Compression because libtiff knows this tag only once the Group 3 codec has
        // been chosen.
        if (page.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, page.t4Options);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, page.photometric);
        TIFFSetField(t, TIFFTAG_FILLORDER, page.fillOrder == 2 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        if (page.orientation > 0) TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(page.orientation));
        // xResolution alone decides whether all three tags are written; yResolution is then stored
        // as it stands.
        if (page.xResolution > 0) {
            TIFFSetField(t, TIFFTAG_XRESOLUTION, page.xResolution);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, page.yResolution);
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, uint16_t(page.resolutionUnit));
        }
        if (pages.size() > 1) {
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(pages.size()));
        }
        // The coded values: a min-is-black page stores the shown colours swapped.
        auto coded = [&](int y) {
            // Works on a copy, so the caller's bitmap keeps its colours.
            std::vector<uint8_t> row(b.row(y), b.row(y) + b.width);
            if (page.photometric == PHOTOMETRIC_MINISBLACK)
                for (uint8_t& p : row) p ^= 1;
            return fixtures::PackRow(row.data(), b.width);
        };
        if (page.tileSize > 0) {
            int tile = page.tileSize;
            TIFFSetField(t, TIFFTAG_TILEWIDTH, uint32_t(tile));
            TIFFSetField(t, TIFFTAG_TILELENGTH, uint32_t(tile));
            std::vector<uint8_t> pels(size_t(tile) * tile);
            // Tiles are always full size. A bitmap 40 pels wide with tiles of 16 has tiles
            // starting at 0, 16 and 32, and the last holds 8 columns of picture and 8 of zeros;
            // the bottom edge is filled up in the same way.
            for (int ty = 0; ty < b.height; ty += tile)
                for (int tx = 0; tx < b.width; tx += tile) {
                    std::vector<uint8_t> packed;
                    for (int y = 0; y < tile; ++y) {
                        std::vector<uint8_t> row(size_t(tile), 0);
                        for (int x = 0; x < tile; ++x)
                            if (ty + y < b.height && tx + x < b.width) row[size_t(x)] = b.row(ty + y)[tx + x];
                        std::vector<uint8_t> p = fixtures::PackRow(row.data(), tile);
                        packed.insert(packed.end(), p.begin(), p.end());
                    }
                    if (TIFFWriteEncodedTile(t, TIFFComputeTile(t, uint32_t(tx), uint32_t(ty), 0, 0), packed.data(),
                                             tmsize_t(packed.size())) < 0)
                        throw std::runtime_error("TIFFWriteEncodedTile failed");
                }
        } else {
            // One strip takes the whole page by default, with at least 1 so that an empty bitmap
            // does not yield a RowsPerStrip of 0.
            int rows = page.rowsPerStrip > 0 ? page.rowsPerStrip : std::max(b.height, 1);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(rows));
            for (int y = 0; y < b.height; ++y) {
                std::vector<uint8_t> packed = coded(y);
                if (TIFFWriteScanline(t, packed.data(), uint32_t(y), 0) < 0)
                    throw std::runtime_error("TIFFWriteScanline failed");
            }
        }
        if (!TIFFWriteDirectory(t)) throw std::runtime_error("TIFFWriteDirectory failed");
    }
}

namespace {

struct Entry {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG
    std::vector<uint32_t> values;
    // Decides where the values go: up to 4 bytes fit into the entry itself, such as two SHORTs,
    // while two LONGs take 8 and must be stored elsewhere.
    size_t bytes() const { return values.size() * (type == 3 ? 2 : 4); }
};

// Writes without a bounds check or growth, as Put32 does, so LayOutTiff gives the string its final
// size first.
void Put16(std::string& out, size_t at, uint32_t v) {
    out[at] = char(v & 0xFF);
    out[at + 1] = char((v >> 8) & 0xFF);
}
void Put32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Called twice for each page, first with zero offsets to learn the sizes and then with the real
// ones. Both calls give the same layout because the size depends on the number of strips and not
// on the offsets. Tags are listed in ascending order, as TIFF requires, so a new one belongs at
// its place in that order.
std::vector<Entry> Entries(const RawTiffPage& page, const std::vector<uint32_t>& offsets) {
    std::vector<uint32_t> counts;
    for (const auto& s : page.strips) counts.push_back(uint32_t(s.size()));
    std::vector<Entry> entries{{256, 4, {page.width}},      {257, 4, {page.length}},
                               {258, 3, {1}},               {259, 3, {page.compression}},
                               {262, 3, {page.photometric}}, {266, 3, {page.fillOrder}},
                               {273, 4, offsets},           {277, 3, {1}}};
    if (page.rowsPerStrip) entries.push_back({278, 4, {*page.rowsPerStrip}});
    entries.push_back({279, 4, counts});
    return entries;
}

}  // namespace

RawTiff LayOutTiff(const std::vector<RawTiffPage>& pages) {
    // Sizes first: each directory with its out-of-line values right after it.
    std::vector<size_t> ifdAt;
    size_t at = 8;
    for (const RawTiffPage& page : pages) {
        ifdAt.push_back(at);
        std::vector<Entry> entries = Entries(page, std::vector<uint32_t>(page.strips.size(), 0));
        // With RowsPerStrip and one strip there are 10 entries, so the directory takes 2 + 120 + 4
        // = 126 bytes and the next starts at 134. With three strips the offsets and the counts add
        // 12 bytes each, which moves it to 158.
        at += 2 + 12 * entries.size() + 4;
        for (const Entry& e : entries)
            if (e.bytes() > 4) at += e.bytes();
    }
    RawTiff tiff;
    // The strips start where the last directory ends, which is known only after the first pass
    // over all pages.
    size_t data = at;
    for (const RawTiffPage& page : pages) {
        std::vector<uint64_t> offsets;
        for (const auto& s : page.strips) {
            offsets.push_back(data);
            data += s.size();
        }
        tiff.stripOffsets.push_back(offsets);
    }
    std::string& out = tiff.bytes;
    // Zero-filled at full size, so unused bytes of a value field, such as those after a single
    // SHORT, need no writing.
    out.assign(data, '\0');
    out[0] = 'I';
    out[1] = 'I';
    Put16(out, 2, 42);
    // Without pages the first offset is 0, an empty chain.
    Put32(out, 4, uint32_t(ifdAt.empty() ? 0 : ifdAt[0]));
    for (size_t p = 0; p < pages.size(); ++p) {
        std::vector<uint32_t> offsets(tiff.stripOffsets[p].begin(), tiff.stripOffsets[p].end());
        std::vector<Entry> entries = Entries(pages[p], offsets);
        size_t ifd = ifdAt[p];
        // Moves through the space reserved behind this directory's next-offset field. It must
        // advance by the same amounts as in the sizing pass, or values would run into the next
        // directory.
        size_t extra = ifd + 2 + 12 * entries.size() + 4;
        Put16(out, ifd, uint32_t(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            size_t slot = ifd + 2 + 12 * i;
            Put16(out, slot, e.tag);
            Put16(out, slot + 2, e.type);
            Put32(out, slot + 4, uint32_t(e.values.size()));
            size_t valueAt = slot + 8;
            if (e.bytes() > 4) {
                Put32(out, slot + 8, uint32_t(extra));
                valueAt = extra;
                extra += e.bytes();
            }
            for (size_t v = 0; v < e.values.size(); ++v) {
                if (e.type == 3)
                    Put16(out, valueAt + 2 * v, e.values[v]);
                else
                    Put32(out, valueAt + 4 * v, e.values[v]);
            }
        }
        // Links to the next page's directory; 0 on the last page ends the chain.
        Put32(out, ifd + 2 + 12 * entries.size(), p + 1 < pages.size() ? uint32_t(ifdAt[p + 1]) : 0);
        for (size_t s = 0; s < pages[p].strips.size(); ++s)
            std::copy(pages[p].strips[s].begin(), pages[p].strips[s].end(), out.begin() + long(tiff.stripOffsets[p][s]));
    }
    return tiff;
}

std::vector<uint8_t> G4(const Bitmap& bitmap) { return fixtures::EncodeG4(bitmap).at(0); }

std::vector<uint8_t> G4WithBadCodeAtEnd(const Bitmap& bitmap) {
    std::vector<uint8_t> stream = G4(bitmap);
    auto bit = [&](size_t i) { return (stream[i / 8] >> (7 - i % 8)) & 1; };
    // libtiff ends a strip with the end-of-facsimile block, two end-of-line
    // codes 000000000001, and zeros up to the byte's end.
    const size_t total = stream.size() * 8;
    // Ends up one past the last set bit. The block itself ends in a 1, so this is its end whatever
    // the number of zeros after it.
    size_t last = total;
    while (last > 0 && bit(last - 1) == 0) --last;
    if (last < 24) throw std::runtime_error("no end-of-facsimile block at the end of the stream");
    size_t eofb = last - 24;
    // The ones of the two codes are bits 11 and 23 of the block. Anything else means the stream
    // ends differently and cutting here would damage rows.
    for (size_t i = 0; i < 24; ++i)
        if (bit(eofb + i) != (i == 11 || i == 23)) throw std::runtime_error("the stream does not end with its end-of-facsimile block");
    // The block need not start on a byte boundary, so whole bytes are copied and the rest is
    // rebuilt from bits. For a block at bit 21, two bytes are kept, bits 16 to 20 are followed by
    // the 7 bits of the bad code, and 4 ones fill up the second new byte.
    std::vector<uint8_t> bad(stream.begin(), stream.begin() + long(eofb / 8));
    std::vector<int> bits;
    for (size_t i = eofb / 8 * 8; i < eofb; ++i) bits.push_back(bit(i));
    for (int b : {0, 0, 0, 0, 0, 0, 1}) bits.push_back(b);
    while (bits.size() % 8 != 0) bits.push_back(1);
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t j = 0; j < 8; ++j) byte = uint8_t(byte << 1 | bits[i + j]);
        bad.push_back(byte);
    }
    bad.insert(bad.end(), 4, 0xFF);
    return bad;
}

// Bit i moves to 7 - i, so 0x16 becomes 0x68. The argument is taken by value, so the caller's
// bytes stay as they are, and reversing twice restores them.
std::vector<uint8_t> BitReversed(std::vector<uint8_t> bytes) {
    for (uint8_t& b : bytes) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i) r = uint8_t(r | ((b >> i) & 1) << (7 - i));
        b = r;
    }
    return bytes;
}

void WriteTallTextTiff(const fs::path& path, int width, int rows, int rowsPerStrip) {
    Bitmap text = fixtures::TextLike(width, 1000, 42);
    TiffPtr tif(TIFFOpen(path.c_str(), "w"));
    if (!tif) throw std::runtime_error("cannot create " + path.string());
    TIFF* t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(rows));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(rowsPerStrip > 0 ? rowsPerStrip : rows));
    // Only the text page and one packed row are held at a time. Row 2500 repeats row 500 of the
    // 1000-row text, and libtiff starts a new strip itself whenever rowsPerStrip rows are full.
    for (int y = 0; y < rows; ++y) {
        std::vector<uint8_t> packed = fixtures::PackRow(text.row(y % text.height), width);
        if (TIFFWriteScanline(t, packed.data(), uint32_t(y), 0) < 0) throw std::runtime_error("TIFFWriteScanline failed");
    }
}

}  // namespace tooltest
