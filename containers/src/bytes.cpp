// Byte sources: a file read with pread (never the descriptor's offset, which
// a forked worker shares), a stream copied once into an unnamed temporary
// file, or memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kestra/containers.h"

namespace kestra::containers {

namespace {

// Gives the rest of the library one way to read bytes by absolute offset, whatever they come from.
// FileBytes settles everything at construction: a regular file is read in place, while a pipe or
// other stream is first copied to a temporary file, after which both are served by the same
// ReadAt. MemoryBytes either views the caller's bytes or takes over a vector. ReadAt keeps no
// position between calls and returns fewer bytes than asked only where the data ends. Failures of
// the system calls surface as ContainerError with the errno text.
std::string Why() { return std::strerror(errno); }

class FileSource : public ByteSource {
public:
    FileSource(const std::string& path, uint64_t maxStreamBytes) {
        const bool standard = path == "-";
        int fd = standard ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw ContainerError("cannot open: " + Why());
        struct stat info {};
        if (fstat(fd, &info) != 0) {
            // Taken before close, which may itself change errno.
            std::string why = Why();
            if (!standard) close(fd);
            throw ContainerError("cannot open: " + why);
        }
        if (S_ISDIR(info.st_mode)) {
            if (!standard) close(fd);
            throw ContainerError("it is a folder, not a file");
        }
        if (S_ISREG(info.st_mode)) {
            // Standard input is duplicated so that the destructor closes the copy and leaves
            // descriptor 0 open; a file opened here is simply taken over.
            fd_ = standard ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
            if (fd_ < 0) throw ContainerError("cannot open: " + Why());
            size_ = uint64_t(info.st_size);
            // Device, inode, size and modification time, so a file replaced or rewritten normally
            // gets another identity. A spooled stream leaves it empty.
            identity_ = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) +
                        ":" + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
            return;
        }
        // TIFF is read out of order: a pipe is kept whole, and nothing is
        // read from it before, so no check consumes a byte of the stream.
        try {
            Spool(fd, standard ? "standard input" : "the stream", maxStreamBytes);
        } catch (...) {
            if (!standard) close(fd);
            throw;
        }
        if (!standard) close(fd);
    }
    ~FileSource() override {
        if (fd_ >= 0) close(fd_);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    uint64_t size() const override { return size_; }
    std::string identity() const override { return identity_; }
    // Repeats pread until the request is filled, since one call may return less. For 10 bytes at
    // offset 95 of a 100-byte file, the first call gives 5, the next 0, and the result is 5.
    size_t ReadAt(uint64_t offset, uint8_t* data, size_t size) const override {
        size_t done = 0;
        while (done < size) {
            ssize_t got = pread(fd_, data + done, size - done, off_t(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw ContainerError("cannot read: " + Why());
            if (got == 0) break;
            done += size_t(got);
        }
        return done;
    }

private:
    // Copies `from` to its end into fd_, counting in size_ what has been stored.
    void Spool(int from, const char* what, uint64_t most) {
        const char* folder = std::getenv("TMPDIR");
        if (folder == nullptr || *folder == '\0') folder = "/tmp";
        fd_ = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            // A file system without O_TMPFILE: a named file, removed at once.
            std::string pattern = std::string(folder) + "/kestra-input-XXXXXX";
            // mkostemp writes the chosen name into the pattern, which is then the name to unlink;
            // the data lasts as long as the descriptor is open.
            fd_ = mkostemp(pattern.data(), O_CLOEXEC);
            if (fd_ >= 0) unlink(pattern.c_str());
        }
        if (fd_ < 0) throw ContainerError("cannot make a temporary file in " + std::string(folder) + ": " + Why());
        std::vector<char> buffer(1 << 16);
        for (;;) {
            ssize_t got = read(from, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw ContainerError("cannot read: " + Why());
            if (got == 0) break;
            // size_ never exceeds `most`, so the subtraction cannot wrap, as adding could. With
            // most 100 and 90 stored, 10 more bytes pass and 11 are refused before being written.
            if (uint64_t(got) > most - size_) {
                // A constructor that throws gets no destructor call, so the descriptor is closed
                // by hand.
                close(fd_);
                fd_ = -1;
                throw ContainerError(std::string(what) + " goes on beyond " + std::to_string(most) +
                                     " bytes, the most of a stream that is kept (in a temporary file) to be read: "
                                     "save it to a file and read that");
            }
            // pwrite may take only part of the block; size_ moves on once all of it is stored.
            for (ssize_t put = 0; put < got;) {
                ssize_t n = pwrite(fd_, buffer.data() + put, size_t(got - put), off_t(size_ + uint64_t(put)));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw ContainerError("cannot keep the input in a temporary file: " + Why());
                put += n;
            }
            size_ += uint64_t(got);
        }
    }

    int fd_ = -1;
    uint64_t size_ = 0;
    std::string identity_;
};

class MemorySource : public ByteSource {
public:
    // Borrows: the caller's bytes must outlive this source.
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    explicit MemorySource(std::vector<uint8_t> owned) : owned_(std::move(owned)), bytes_(owned_) {}
    uint64_t size() const override { return bytes_.size(); }
    size_t ReadAt(uint64_t offset, uint8_t* data, size_t size) const override {
        // Also keeps the subtraction below from wrapping. Of 10 bytes, a request for 5 at offset 8
        // gets 2.
        if (offset >= bytes_.size()) return 0;
        size_t n = size_t(std::min<uint64_t>(size, bytes_.size() - offset));
        std::memcpy(data, bytes_.data() + offset, n);
        return n;
    }

private:
    // Must stay declared before bytes_, which is initialised from it.
    std::vector<uint8_t> owned_;
    std::span<const uint8_t> bytes_;
};

}  // namespace

std::shared_ptr<ByteSource> FileBytes(const std::string& path, uint64_t maxStreamBytes) {
    return std::make_shared<FileSource>(path, maxStreamBytes);
}
std::shared_ptr<ByteSource> MemoryBytes(std::span<const uint8_t> bytes) { return std::make_shared<MemorySource>(bytes); }
std::shared_ptr<ByteSource> MemoryBytes(std::vector<uint8_t> bytes) {
    return std::make_shared<MemorySource>(std::move(bytes));
}

// The marker may start anywhere that leaves it whole within the first 1024 bytes, so at offset
// 1019 at the latest; a shorter source is searched only as far as it was read.
bool LooksLikePdf(const ByteSource& bytes) {
    uint8_t head[1024];
    size_t got = bytes.ReadAt(0, head, sizeof head);
    return std::string_view(reinterpret_cast<const char*>(head), got).find("%PDF-") != std::string_view::npos;
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kTiff: return "TIFF";
        case Kind::kPdf: return "PDF";
        case Kind::kRaw: return "raw";
    }
    return "?";
}

}  // namespace kestra::containers
