/*
 * Plays the host to a module's VexMain, records what comes back, and stores streams and recordings
 * in binary files. DecodeStream builds an instance in zeroed memory and sends its messages in a
 * fixed order, while CollectPiece copies the module's output into the Decoding that a global
 * pointer names; decodings therefore have to run one after another. Writer and Reader share one
 * format of little-endian words and length-prefixed byte runs behind a magic and a version. A
 * Write function and its Read twin must go through the same fields in the same order.
 */
#include "streams.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>

namespace winstreams {

namespace {

// The data-out target of the instance being decoded. Handles are 32 bits, so
// the target cannot carry a pointer; the runs never overlap.
Decoding* collecting = nullptr;

int32_t VEXAPI IgnoreMessage(uint32_t, uint32_t, uintptr_t, uintptr_t) {
    return 0;
}

// For MSG_DATA, param1 is the byte count and param2 the address. The bytes are copied at once, so
// nothing here depends on the module's buffer after the call.
int32_t VEXAPI CollectPiece(uint32_t, uint32_t message, uintptr_t param1, uintptr_t param2) {
    if (message == MSG_DATA && collecting != nullptr) {
        const auto* piece = reinterpret_cast<const uint8_t*>(param2);
        collecting->pieces.emplace_back(piece, piece + param1);
    }
    return 0;
}

constexpr uint32_t kStreamsMagic = 0x5254534B;    // "KSTR"
constexpr uint32_t kDecodingsMagic = 0x4345524B;  // "KREC"
// Shared by both kinds of file. Reader accepts this exact value alone, so a change to either
// layout needs a new number and freshly written files.
constexpr uint32_t kFormatVersion = 1;

// Stream errors stay set once they occur, so a failed write in the middle shows up in Close. A
// caller that leaves out Close would not learn of it.
class Writer {
public:
    explicit Writer(const std::string& path) : path_(path), out_(path, std::ios::binary) {
        if (!out_) throw std::runtime_error("cannot write " + path);
    }
    void Word(uint32_t value) {
        // Split by shifts, so the file does not depend on the machine's byte order: 258 is stored
        // as 02 01 00 00.
        const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                  uint8_t(value >> 24)};
        out_.write(reinterpret_cast<const char*>(bytes), 4);
    }
    void Signed(int32_t value) { Word(static_cast<uint32_t>(value)); }
    void Bytes(const std::vector<uint8_t>& bytes) {
        Word(uint32_t(bytes.size()));
        out_.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    void Text(const std::string& text) { Bytes(std::vector<uint8_t>(text.begin(), text.end())); }
    void Close() {
        out_.close();
        if (!out_) throw std::runtime_error("cannot write " + path_);
    }

private:
    std::string path_;
    std::ofstream out_;
};

// Loads the whole file at construction and walks it with at_, which stays at or below the data's
// size because each read passes Need first.
class Reader {
public:
    explicit Reader(const std::string& path) : path_(path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    uint32_t Word() {
        Need(4);
        const uint8_t* p = data_.data() + at_;
        at_ += 4;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    int32_t Signed() { return static_cast<int32_t>(Word()); }
    std::vector<uint8_t> Bytes() {
        uint32_t size = Word();
        // Checked before the copy, so a length that runs past the end throws instead of reading
        // beyond the data.
        Need(size);
        std::vector<uint8_t> bytes(data_.begin() + at_, data_.begin() + at_ + size);
        at_ += size;
        return bytes;
    }
    std::string Text() {
        std::vector<uint8_t> bytes = Bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    void Expect(uint32_t magic) {
        if (Word() != magic || Word() != kFormatVersion)
            throw std::runtime_error(path_ + ": not a file of this kind or version");
    }
    void ExpectEnd() const {
        if (at_ != data_.size()) throw std::runtime_error(path_ + ": trailing bytes");
    }

private:
    void Need(size_t count) const {
        // Written as a subtraction because at_ + count could wrap where size_t has 32 bits; at_
        // does not exceed the size, so the difference cannot.
        if (data_.size() - at_ < count) throw std::runtime_error(path_ + ": truncated");
    }
    std::string path_;
    std::vector<uint8_t> data_;
    size_t at_ = 0;
};

// The inverse of BytesToWords. The cast to unsigned makes the shifts well defined for negative
// words: -1 becomes four bytes of 0xFF.
std::vector<uint8_t> WordsToBytes(const std::vector<int32_t>& words) {
    std::vector<uint8_t> bytes;
    for (int32_t w : words)
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(uint32_t(w) >> shift));
    return bytes;
}

}  // namespace

std::vector<int32_t> BytesToWords(const std::vector<uint8_t>& bytes) {
    // Rounds down, so one to three bytes left over at the end are dropped: 10 bytes give 2 words.
    std::vector<int32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = int32_t(uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
                           uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24);
    return words;
}

Decoding DecodeStream(VexMainProc vexMain, const Stream& stream, uint32_t chunkSize) {
    Decoding decoding;
    decoding.name = stream.name;

    // The host's side of an instance: the record, then the zero-filled
    // private area of the size that the module asks for.
    const uint32_t areaSize = uint32_t(vexMain(nullptr, MSG_GET_PRIVATE_SIZE, 0, 0));
    // Counted in 64-bit units for their alignment and rounded up: 101 bytes need (101 + 7) / 8 =
    // 13 units, or 104 bytes.
    std::vector<uint64_t> storage((sizeof(FilterInstance) + areaSize + 7) / 8, 0);
    // Constructed inside storage, which owns the memory; the instance is valid as long as that
    // vector and must not be deleted.
    auto* instance = new (storage.data()) FilterInstance{};
    instance->privateOffset = int32_t(sizeof(FilterInstance));
    instance->filterId = 0x4B37;
    instance->downstreamProc = IgnoreMessage;
    instance->downstreamHandle = 1;
    instance->notifyProc = IgnoreMessage;
    instance->notifyHandle = 1;
    instance->dataOutProc = CollectPiece;
    instance->dataOutHandle = 1;

    // Set before the first message and cleared before the return, so that CollectPiece finds a
    // target throughout and no pointer to this local object remains.
    collecting = &decoding;
    vexMain(instance, MSG_NEGOTIATE, 0, 0);
    vexMain(instance, MSG_ATTR_VALUE, kTagImageWidth, uint32_t(stream.width));
    vexMain(instance, MSG_ATTR_VALUE, kTagFillOrder, uint32_t(stream.fillOrder));
    vexMain(instance, MSG_ATTR_VALUE, kTagCompression, 4);  // TIFF: CCITT T.6
    decoding.beginResult = vexMain(instance, MSG_BEGIN_DATA, 0, 0);
    if (decoding.beginResult >= 0) {
        const size_t total = stream.bytes.size();
        // The offset moves after a successful call: 70000 bytes in chunks of 65535 go as 65535 and
        // 4465. chunkSize must be above zero, or the loop would not advance.
        for (size_t offset = 0; offset < total;) {
            const size_t count = std::min<size_t>(chunkSize, total - offset);
            // Counted before the call, so the message that fails is included.
            ++decoding.dataMessages;
            decoding.lastDataResult = vexMain(instance, MSG_DATA, uint32_t(count),
                                              reinterpret_cast<uintptr_t>(stream.bytes.data() + offset));
            if (decoding.lastDataResult < 0) break;
            offset += count;
        }
    }
    // Sent after a failed beginning or a failed chunk as well, so each decoding has an end result
    // to compare.
    decoding.endResult = vexMain(instance, MSG_END_DATA, 0, 0);
    collecting = nullptr;
    return decoding;
}

void WriteStreams(const std::string& path, const std::vector<Stream>& streams) {
    Writer out(path);
    out.Word(kStreamsMagic);
    out.Word(kFormatVersion);
    out.Word(uint32_t(streams.size()));
    for (const Stream& s : streams) {
        out.Text(s.name);
        out.Signed(s.width);
        out.Signed(s.fillOrder);
        out.Bytes(s.bytes);
        out.Bytes(WordsToBytes(s.expected));
    }
    out.Close();
}

std::vector<Stream> ReadStreams(const std::string& path) {
    Reader in(path);
    in.Expect(kStreamsMagic);
    std::vector<Stream> streams(in.Word());
    for (Stream& s : streams) {
        s.name = in.Text();
        s.width = in.Signed();
        s.fillOrder = in.Signed();
        s.bytes = in.Bytes();
        s.expected = BytesToWords(in.Bytes());
    }
    in.ExpectEnd();
    return streams;
}

void WriteDecodings(const std::string& path, const DecodingSet& set) {
    Writer out(path);
    out.Word(kDecodingsMagic);
    out.Word(kFormatVersion);
    out.Word(set.chunkSize);
    out.Word(uint32_t(set.decodings.size()));
    for (const Decoding& d : set.decodings) {
        out.Text(d.name);
        out.Signed(d.beginResult);
        out.Word(d.dataMessages);
        out.Signed(d.lastDataResult);
        out.Signed(d.endResult);
        // The pieces are stored one by one, not joined, so a comparison also sees where the module
        // cut its output.
        out.Word(uint32_t(d.pieces.size()));
        for (const auto& piece : d.pieces) out.Bytes(piece);
    }
    out.Close();
}

DecodingSet ReadDecodings(const std::string& path) {
    Reader in(path);
    in.Expect(kDecodingsMagic);
    DecodingSet set;
    set.chunkSize = in.Word();
    set.decodings.resize(in.Word());
    for (Decoding& d : set.decodings) {
        d.name = in.Text();
        d.beginResult = in.Signed();
        d.dataMessages = in.Word();
        d.lastDataResult = in.Signed();
        d.endResult = in.Signed();
        d.pieces.resize(in.Word());
        for (auto& piece : d.pieces) piece = in.Bytes();
    }
    in.ExpectEnd();
    return set;
}

std::string StreamsFile() {
    return "streams.bin";
}

std::string DecodingsFile(const std::string& build, uint32_t chunkSize) {
    return "records-" + build + "-" + std::to_string(chunkSize) + ".bin";
}

}  // namespace winstreams
