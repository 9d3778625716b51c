#include "output.h"

#include <fcntl.h>
#include <png.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "rowfill.h"
#include "version.h"

namespace kestra::tool {

namespace fs = std::filesystem;

namespace {

// The one temporary file a process has open at a time, for the signal
// handler, which may only call async-signal-safe functions.
char pendingTemporary[4096];
volatile sig_atomic_t hasPendingTemporary = 0;

void SetPending(const fs::path& temporary) {
    std::string text = temporary.string();
    if (text.size() >= sizeof pendingTemporary) return;  // not cleaned on a signal; mkstemp made it short
    hasPendingTemporary = 0;
    std::memcpy(pendingTemporary, text.c_str(), text.size() + 1);
    hasPendingTemporary = 1;
}

void ClearPending() { hasPendingTemporary = 0; }

void OnSignal(int signal) {
    if (hasPendingTemporary) unlink(pendingTemporary);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Holds the cleanup signals back while a temporary file exists that the
// handler does not know of (between mkstemps and SetPending), or is known
// but already gone: a signal in that gap would leave the file behind.
class CleanupSignalsHeld {
public:
    CleanupSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : kCleanupSignals) sigaddset(&held, signal);
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~CleanupSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
    CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

mode_t CreationMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string Errno() { return std::strerror(errno); }

// ".NAME.PID." before mkstemps's six characters and ".part": NAME cut so
// that the whole stays within a file name's 255 bytes, whatever the output's.
std::string TemporaryPrefix(const std::string& filename, pid_t pid) {
    const std::string tail = "." + std::to_string(pid) + ".";
    constexpr size_t kNameMax = 255, kAfter = 6 + 5;
    return "." + filename.substr(0, kNameMax - 1 - tail.size() - kAfter) + tail;
}

}  // namespace

int RemoveTemporariesOf(int pid, const fs::path& output) {
    if (IsStandardStream(output)) return 0;
    std::string prefix = TemporaryPrefix(output.filename().string(), pid_t(pid));
    fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::string name = entry->path().filename().string();
        // The prefix, six characters of mkstemps and the suffix.
        if (name.size() == prefix.size() + 6 + 5 && name.rfind(prefix, 0) == 0 && name.ends_with(".part") &&
            fs::remove(entry->path(), error))
            ++removed;
    }
    return removed;
}

std::vector<std::string> RemoveLeftTemporaries(const fs::path& output) {
    if (IsStandardStream(output)) return {};
    // By folder: the temporary files in it, by the output name they are of
    // (as TemporaryPrefix cut it) and their process.
    struct Left {
        std::string name;  // the output name's part
        pid_t pid;
        fs::path path;
    };
    static std::map<fs::path, std::vector<Left>> folders;
    const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    auto [at, fresh] = folders.try_emplace(folder);
    if (fresh) {
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            // ".NAME.PID.XXXXXX.part"
            const std::string file = entry->path().filename().string();
            if (file.size() < 1 + 1 + 1 + 1 + 6 + 5 || file[0] != '.' || !file.ends_with(".part")) continue;
            const std::string base = file.substr(1, file.size() - 1 - 5);
            if (base[base.size() - 7] != '.') continue;
            const size_t dot = base.rfind('.', base.size() - 8);
            if (dot == std::string::npos || dot + 1 >= base.size() - 7) continue;
            const std::string digits = base.substr(dot + 1, base.size() - 7 - dot - 1);
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
            at->second.push_back({base.substr(0, dot), pid_t(std::stol(digits)), entry->path()});
        }
    }
    const std::string prefix = TemporaryPrefix(output.filename().string(), 0);
    const std::string name = prefix.substr(1, prefix.size() - 1 - 3);  // without "." and ".0."
    std::vector<std::string> removed;
    for (Left& left : at->second) {
        if (left.name != name || left.pid == getpid() || left.path.empty()) continue;
        // A process that still runs (another run, or an unrelated one that
        // took the number) keeps its files.
        if (kill(left.pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code error;
        if (fs::remove(left.path, error)) removed.push_back(left.path.string());
        left.path.clear();
    }
    return removed;
}

void RemovePendingTemporary() {
    if (hasPendingTemporary) unlink(pendingTemporary);
    hasPendingTemporary = 0;
}

void InstallCleanupHandlers() {
    for (int signal : kCleanupSignals) {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

OutputFile::OutputFile(fs::path path, bool force) : path_(std::move(path)), force_(force) {
    if (IsStandardStream(path_)) {
        standard_ = true;
        stream_ = stdout;
        return;
    }
    std::error_code error;
    fs::file_status status = fs::status(path_, error);
    if (fs::is_directory(status)) throw ToolError(path_.string() + " is a folder");
    // A link whose target is missing is a name taken all the same.
    if ((fs::exists(status) || fs::is_symlink(fs::symlink_status(path_, error))) && !force_)
        throw OutputExists(path_.string());
    fs::path folder = path_.parent_path();
    // The process id in the name lets the parent of a worker that dies
    // remove what it left.
    std::string pattern = (folder / TemporaryPrefix(path_.filename().string(), getpid())).string() + "XXXXXX.part";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    CleanupSignalsHeld held;
    int fd = mkstemps(name.data(), 5);
    if (fd < 0) throw ToolError("cannot create a file in " + (folder.empty() ? fs::path(".") : folder).string() + ": " + Errno());
    temporary_ = name.data();
    SetPending(temporary_);
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
        close(fd);
        unlink(temporary_.c_str());
        ClearPending();
        throw ToolError(WriteFailure(path_.string(), Errno()));
    }
    setvbuf(stream_, nullptr, _IOFBF, 1 << 16);
}

std::string OutputFile::name() const { return standard_ ? "standard output" : path_.string(); }

OutputFile::~OutputFile() {
    if (committed_ || standard_) return;
    if (stream_ != nullptr) fclose(stream_);
    CleanupSignalsHeld held;
    unlink(temporary_.c_str());
    ClearPending();
}

void OutputFile::Write(const void* data, size_t size) {
    if (size != 0 && fwrite(data, 1, size, stream_) != size)
        throw ToolError(WriteFailure(name(), Errno()));
}

void OutputFile::Commit() {
    if (standard_) {
        if (fflush(stdout) != 0 || ferror(stdout)) throw ToolError(WriteFailure(name(), Errno()));
        committed_ = true;
        return;
    }
    bool ok = fflush(stream_) == 0 && fchmod(fileno(stream_), CreationMode()) == 0;
    std::string failure = ok ? "" : Errno();
    ok = fclose(stream_) == 0 && ok;
    if (failure.empty() && !ok) failure = Errno();
    stream_ = nullptr;
    if (!ok) throw ToolError(WriteFailure(path_.string(), failure));
    int renamed = force_ ? rename(temporary_.c_str(), path_.c_str())
                         : renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && !force_ && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE: a hard link fails as well
        // when the name is taken.
        renamed = link(temporary_.c_str(), path_.c_str());
        if (renamed == 0) unlink(temporary_.c_str());
    }
    if (renamed != 0) {
        if (errno == EEXIST) throw OutputExists(path_.string());
        throw ToolError("cannot rename " + temporary_.string() + " to " + path_.string() + ": " + Errno());
    }
    committed_ = true;
    ClearPending();
}

const char* Extension(ImageFormat format) { return format == ImageFormat::kPng ? ".png" : ".pbm"; }

namespace {

// Netpbm's raw PBM: "P4", width, height, then the packed rows, 1 = black.
class PbmWriter : public ImageWriter {
public:
    PbmWriter(OutputFile& file, uint32_t width, uint32_t height)
        : file_(file), bytes_(PackedRowBytes(width)) {
        file_.Write("P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n");
    }
    void WriteRow(const uint8_t* packed) override { file_.Write(packed, bytes_); }
    void Finish(const std::string&) override {}

private:
    OutputFile& file_;
    size_t bytes_;
};

// The fast choice is zlib's run-length strategy, which codes a run of one
// byte as a literal and a short match: a row costs about as much as the
// bytes in it that differ from the byte before (the first byte from 0).
// Counted a word at a time.
constexpr uint64_t kHigh = 0x8080808080808080u;

inline uint64_t Load(const uint8_t* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

// How many bytes of `x` are not zero. (Their high bits summed by a multiply:
// std::popcount is a library call on the baseline x86-64 target.)
inline size_t NonZeroBytes(uint64_t x) {
    uint64_t high = (((x & ~kHigh) + ~kHigh) | x) & kHigh;
    return size_t(((high >> 7) * 0x0101010101010101u) >> 56);
}

// a - b in each byte, modulo 256: the Up filter.
inline uint64_t SubtractBytes(uint64_t a, uint64_t b) { return ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh); }

// The byte before each byte of `word`, `before` being the word before it.
inline uint64_t Preceding(uint64_t word, uint64_t before) {
    if constexpr (std::endian::native == std::endian::little) return (word << 8) | (before >> 56);
    return (word >> 8) | (before << 56);
}

// Whether `row`, filtered by Up against `above`, has clearly fewer changes
// than as it is. The margin of an eighth keeps dense pages (dither,
// noise), where both counts come close to the row's length, unfiltered
// throughout: mixing in the odd Up row there costs more than it saves.
bool UpPays(const uint8_t* row, const uint8_t* above, size_t size) {
    size_t plain = 0, up = 0, i = 0;
    uint64_t lastPlain = 0, lastUp = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t p = Load(row + i), u = SubtractBytes(p, Load(above + i));
        plain += NonZeroBytes(p ^ Preceding(p, lastPlain));
        up += NonZeroBytes(u ^ Preceding(u, lastUp));
        lastPlain = p;
        lastUp = u;
    }
    for (; i < size; ++i) {
        uint8_t p = row[i], u = uint8_t(row[i] - above[i]);
        uint8_t p0 = i ? row[i - 1] : 0, u0 = i ? uint8_t(row[i - 1] - above[i - 1]) : 0;
        plain += p != p0;
        up += u != u0;
    }
    return up + up / 8 < plain;
}

// A 1-bit greyscale PNG. libpng reports errors by longjmp, so every call into
// it sits behind a setjmp in a function that holds no C++ objects of its own.
class PngWriter : public ImageWriter {
public:
    // Into `file`, or into `memory` when it is given (file then names the
    // output in messages).
    PngWriter(OutputFile& file, uint32_t width, uint32_t height, Resolution resolution, PngLevel level,
              std::vector<uint8_t>* memory = nullptr)
        : file_(file), memory_(memory), row_(PackedRowBytes(width)), above_(row_.size()), resolution_(resolution),
          level_(level) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &PngWriter::OnError, &PngWriter::OnWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ == nullptr || info_ == nullptr) {
            png_destroy_write_struct(&png_, &info_);
            throw ToolError("libpng could not start");
        }
        if (!Start(width, height)) Fail();
    }
    ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }

    void WriteRow(const uint8_t* packed) override {
        // PNG greyscale: 0 is black. Words at a time, through locals: stores
        // into row_ could otherwise alias its own size.
        uint8_t* out = row_.data();
        size_t size = row_.size(), i = 0;
        uint64_t ink = 0;
        for (; i + 8 <= size; i += 8) {
            uint64_t word;
            std::memcpy(&word, packed + i, 8);
            ink |= word;
            word = ~word;
            std::memcpy(out + i, &word, 8);
        }
        for (; i < size; ++i) {
            ink |= packed[i];
            out[i] = uint8_t(~packed[i]);
        }
        int filter = PNG_FILTER_NONE;
        if (level_.value == PngLevel::kFast) {
            // Up goes with the first row, which makes libpng keep the row
            // above from the start; after it, each row takes the filter
            // that leaves it fewer changes. A blank row is one run as it
            // is, and so is the row after one filtered by it: neither needs
            // counting.
            bool blank = ink == 0;
            if (rowsWritten_ == 0)
                filter = PNG_FILTER_UP;
            else if (!blank && !aboveBlank_ && UpPays(out, above_.data(), size))
                filter = PNG_FILTER_UP;
            aboveBlank_ = blank;
            above_.swap(row_);  // `out` is above_ now
        }
        ++rowsWritten_;
        if (!Row(filter, out)) Fail();
    }
    void Finish(const std::string& note) override {
        note_ = note;
        if (!End()) Fail();
    }

private:
    static void OnError(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
        if (self->error_.empty()) self->error_ = message;
        png_longjmp(png, 1);
    }
    static void OnWarning(png_structp, png_const_charp) {}
    static void OnWrite(png_structp png, png_bytep data, size_t size) {
        auto* self = static_cast<PngWriter*>(png_get_io_ptr(png));
        bool written = true;
        try {
            if (self->memory_ != nullptr)
                self->memory_->insert(self->memory_->end(), data, data + size);
            else
                self->file_.Write(data, size);
        } catch (const ToolError& e) {
            self->writeError_ = e.what();
            written = false;
        } catch (const std::bad_alloc&) {
            self->writeError_ = WriteFailure(self->file_.name(), "out of memory");
            written = false;
        }
        if (!written) png_error(png, "write failed");  // not from inside the handler: it jumps
    }
    static void OnFlush(png_structp) {}

    bool Start(uint32_t width, uint32_t height) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_write_fn(png_, this, &PngWriter::OnWrite, &PngWriter::OnFlush);
        png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // the default stops at 10^6
        png_set_IHDR(png_, info_, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        Compression();
        if (resolution_.x != 0 && resolution_.y != 0)
            png_set_pHYs(png_, info_, resolution_.x, resolution_.y, PNG_RESOLUTION_METER);
        static char software[] = "kestra " KESTRA_VERSION_TEXT;
        static char softwareKey[] = "Software";
        png_text text{};
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = softwareKey;
        text.text = software;
        png_set_text(png_, info_, &text, 1);
        png_write_info(png_, info_);
        return true;
    }
    // Inside Start's setjmp.
    void Compression() {
        if (level_.value == PngLevel::kFast) {
            // Up turns a row that repeats the one above into zeros, which
            // the run-length strategy codes as one run.
            png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
            png_set_compression_strategy(png_, Z_RLE);
        } else if (level_.value == PngLevel::kSmall) {
            // One of SmallestPngWriter's ways.
            png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
            png_set_compression_level(png_, Z_BEST_COMPRESSION);
            png_set_compression_strategy(png_, Z_FILTERED);
        } else {
            png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
            png_set_compression_level(png_, level_.value);
            png_set_compression_strategy(png_, Z_DEFAULT_STRATEGY);
        }
        png_set_compression_buffer_size(png_, 1 << 16);  // fewer, larger writes
    }
    bool Row(int filter, const uint8_t* row) {
        if (setjmp(png_jmpbuf(png_))) return false;
        if (level_.value == PngLevel::kFast && filter != filter_) {
            png_set_filter(png_, PNG_FILTER_TYPE_BASE, filter);
            filter_ = filter;
        }
        png_write_row(png_, row);
        return true;
    }
    bool End() {
        if (setjmp(png_jmpbuf(png_))) return false;
        static char warningKey[] = "Warning";
        if (!note_.empty()) {
            png_text text{};
            text.compression = PNG_TEXT_COMPRESSION_NONE;
            text.key = warningKey;
            text.text = note_.data();
            png_set_text(png_, info_, &text, 1);
        }
        png_write_end(png_, info_);
        return true;
    }
    [[noreturn]] void Fail() {
        if (!writeError_.empty()) throw ToolError(writeError_);
        throw ToolError(WriteFailure(file_.name(), "libpng: " + error_));
    }

    OutputFile& file_;
    std::vector<uint8_t>* memory_;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> above_;  // kFast: the row before, as written
    Resolution resolution_;
    PngLevel level_;
    int filter_ = PNG_FILTER_UP;  // kFast: the filter set now
    bool aboveBlank_ = false;
    uint64_t rowsWritten_ = 0;
    std::string note_;
    std::string error_;       // libpng's message
    std::string writeError_;  // the output file's
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// --png-level small: the page coded three ways at once, each into memory,
// and the smallest written. The default's way is one of them, so the output
// is never larger than the default's; the others are zlib's best level with
// libpng choosing each row's filter, which pays on text, and with no filter,
// which pays on dithered pages, where filters only add to the noise.
class SmallestPngWriter : public ImageWriter {
public:
    SmallestPngWriter(OutputFile& file, uint32_t width, uint32_t height, Resolution resolution) : file_(file) {
        const PngLevel ways[kWays] = {PngLevel{PngLevel::kFast}, PngLevel{PngLevel::kSmall}, PngLevel{9}};
        for (size_t i = 0; i < kWays; ++i)
            writers_[i] = std::make_unique<PngWriter>(file, width, height, resolution, ways[i], &coded_[i]);
    }

    void WriteRow(const uint8_t* packed) override {
        for (auto& writer : writers_) writer->WriteRow(packed);
    }
    void Finish(const std::string& note) override {
        size_t best = 0;
        for (size_t i = 0; i < kWays; ++i) {
            writers_[i]->Finish(note);
            if (coded_[i].size() < coded_[best].size()) best = i;
        }
        file_.Write(coded_[best].data(), coded_[best].size());
    }

private:
    static constexpr size_t kWays = 3;
    OutputFile& file_;
    std::vector<uint8_t> coded_[kWays];
    std::unique_ptr<PngWriter> writers_[kWays];
};

}  // namespace

std::optional<PngLevel> ParsePngLevel(const std::string& text) {
    if (text == "fast") return PngLevel{PngLevel::kFast};
    if (text == "small") return PngLevel{PngLevel::kSmall};
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return PngLevel{text[0] - '0'};
    return std::nullopt;
}

std::unique_ptr<ImageWriter> MakeImageWriter(ImageFormat format, OutputFile& file, uint32_t width,
                                             uint32_t height, Resolution resolution, PngLevel pngLevel) {
    if (format == ImageFormat::kPng && pngLevel.value == PngLevel::kSmall)
        return std::make_unique<SmallestPngWriter>(file, width, height, resolution);
    if (format == ImageFormat::kPng)
        return std::make_unique<PngWriter>(file, width, height, resolution, pngLevel);
    return std::make_unique<PbmWriter>(file, width, height);
}

}  // namespace kestra::tool
