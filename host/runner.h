// The host runner: loads a KESTRA filter module and drives it through VexMain
// as the host toolkit does. Shared by the command-line tool, the tests and the
// benchmarks.
//
//   kestra::host::Module module("build/src/libkestra.so");
//   kestra::host::Instance filter(module, 0x1234);
//   filter.SetRecordSink([](std::span<const int32_t> record) { ... });
//   kestra::host::Result r = filter.Decode({.width = 1728, .fillOrder = 1}, strip, 4096);
//   if (!r) std::cerr << r.message << '\n';
//
// Streaming, for strips that arrive in pieces:
//   filter.Begin(attributes); filter.Feed(chunk) ...; filter.End();
//
// The host library. The module imports HostAlloc, HostFree and
// DefaultFilterProc from the process. kestra_runner links the stand-in
// libvexdfltn.so, so a program that links kestra_runner can load the module;
// a program that defines these three functions itself and exports them
// (CMake ENABLE_EXPORTS) is searched first and replaces them.
//
// Errors of the runner itself (a module that cannot be loaded, a chunk of more
// than kMaxChunkBytes) are thrown as exceptions; results of the module are
// returned as Result. Neither Module nor Instance is safe to use from two
// threads at once, and calls into one loaded module must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "filterapi.h"

namespace kestra::host {

// Where the runner places the module's private area in its instance record.
constexpr int32_t kPrivateOffset = 0x80;

// The outcome of a message, or of a whole image.
struct Result {
    int32_t value = 0;      // what VexMain returned; negative is a failure
    int16_t code = 0;       // of a failure composed by the module: its ERR_ code; otherwise 0
    uint16_t filterId = 0;  // the instance's filter id
    std::string text;       // what went wrong, without filter id or code ("Invalid compression code; ...")
    std::string message;    // empty on success, otherwise all of it (DescribeResult)
    bool ok() const { return value >= 0; }
    explicit operator bool() const { return ok(); }
};

// A readable description of a negative module result. A composed error (an
// ERR_ code in the high half, the instance's filter id in the low half) names
// the filter id and the code, and for ERR_BAD_CODE the module's own text:
//   "filter 0x1234: error -4456 (0xEE98): Invalid compression code; make sure input is good."
// Any other negative value is a target procedure's or the host library's own
// result: "filter 0x1234: failed with result -7".
std::string DescribeResult(int32_t value, uint16_t filterId);

// A loaded filter module. Move-only; it must outlive the Instances made from
// it. The library is unloaded when the last Module for its path is destroyed.
class Module {
public:
    // dlopen (RTLD_NOW | RTLD_LOCAL) and look up VexMain; throws
    // std::runtime_error with the loader's message on failure.
    explicit Module(const std::string& path);
    // A module linked into the program (the tests' static units).
    explicit Module(VexMainProc entry);
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    VexMainProc entry() const { return entry_; }
    int32_t Call(FilterInstance* instance, uint32_t message, uintptr_t param1 = 0,
                 uintptr_t param2 = 0) const {
        return entry_(instance, message, param1, param2);
    }
    uint32_t PrivateSize() const;  // MSG_GET_PRIVATE_SIZE, asked with a null instance
    uintptr_t Handle() const;      // MSG_GET_MODULE, asked with a null instance

private:
    void* library_ = nullptr;  // dlopen handle, null for a linked-in module
    VexMainProc entry_ = nullptr;
};

// The attribute values sent before every image. The fill order is always
// sent: the module reverses the bits of every byte when none arrived, so a
// TIFF without the tag must still send its default, 1.
struct ImageAttributes {
    int32_t width = 0;
    int32_t fillOrder = 1;
    int32_t compression = kCompressionGroup4;
};

// Receives every complete line record, its pieces reassembled: the guard word
// 0, the changing elements, the width and the terminator -1. The span is valid
// only during the call. The sink may throw: the exception is carried out of
// the module (the data-out target fails the send) and rethrown by the Feed,
// End or Decode that caused it, after the module has returned.
using RecordSink = std::function<void(std::span<const int32_t> record)>;

// What a record holds between its guard word and its terminator: the changing
// elements and the closing width. A record from untrusted data may lack the
// terminator or more; what is there is taken.
inline std::span<const int32_t> RecordElements(std::span<const int32_t> record) {
    size_t end = record.size();
    if (end > 0 && record[end - 1] == kLineTerminator) --end;
    return end > 1 ? record.subspan(1, end - 1) : std::span<const int32_t>();
}

// A message that the module sent to one of the instance's targets.
struct TargetMessage {
    uint32_t message;
    uintptr_t param1;
    uintptr_t param2;
    bool operator==(const TargetMessage&) const = default;
};

// One filter instance: a host-owned, zero-filled record with the module's
// private area (of the size the module asks for) at kPrivateOffset, the
// downstream, notify and data-out targets set to the runner's procedures, and
// the filter id. Not movable: the targets find it by a handle. The destructor
// ends an image that is still open, so the module releases its buffers.
class Instance {
public:
    explicit Instance(const Module& module, uint16_t filterId = 0);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    void SetRecordSink(RecordSink sink) { sink_ = std::move(sink); }

    Result Negotiate();                                    // MSG_NEGOTIATE
    Result SetAttribute(uint16_t tag, int32_t value);      // MSG_ATTR_VALUE
    // Negotiates first if this instance has not yet, sends width, fill order
    // and compression, then MSG_BEGIN_DATA.
    Result Begin(const ImageAttributes& attributes);
    // One MSG_DATA; throws std::invalid_argument above kMaxChunkBytes.
    Result Feed(std::span<const uint8_t> chunk);
    Result End();  // MSG_END_DATA
    // A whole image: Begin, the data in chunks of chunkSize bytes (1 to
    // kMaxChunkBytes, else std::invalid_argument), End. Feeding stops at the first
    // failed chunk, End is still sent, and the first failure is the result.
    Result Decode(const ImageAttributes& attributes, std::span<const uint8_t> data,
                  size_t chunkSize);

    // Complete records received since the instance was made.
    uint64_t recordCount() const { return recordCount_; }
    // What the module sent to the downstream and notify targets, in order,
    // since the instance was made or, once an image has begun, since Begin.
    const std::vector<TargetMessage>& downstreamMessages() const { return downstream_; }
    const std::vector<TargetMessage>& notifyMessages() const { return notify_; }
    // The instance record and the private area, for tests that look inside.
    FilterInstance& record() { return *record_; }
    uint8_t* privateArea() { return storage_.get() + kPrivateOffset; }
    uint16_t filterId() const { return record_->filterId; }

private:
    static int32_t VEXAPI DownstreamProc(uint32_t handle, uint32_t message, uintptr_t param1,
                                         uintptr_t param2);
    static int32_t VEXAPI NotifyProc(uint32_t handle, uint32_t message, uintptr_t param1,
                                     uintptr_t param2);
    static int32_t VEXAPI DataOutProc(uint32_t handle, uint32_t message, uintptr_t param1,
                                      uintptr_t param2);
    int32_t ReceivePiece(uint32_t message, uintptr_t bytes, uintptr_t address);
    int32_t ReassemblePiece(uint32_t message, uintptr_t bytes, uintptr_t address);
    Result Finish(int32_t value);

    VexMainProc entry_;
    uint32_t handle_ = 0;
    std::unique_ptr<uint8_t[]> storage_;
    FilterInstance* record_ = nullptr;
    bool negotiated_ = false;
    bool imageOpen_ = false;
    RecordSink sink_;
    std::vector<int32_t> pending_;  // words of the record being reassembled
    uint64_t recordCount_ = 0;
    std::vector<TargetMessage> downstream_;
    std::vector<TargetMessage> notify_;
    std::string pieceError_;          // a malformed piece, described
    std::exception_ptr sinkError_;    // what the sink threw
};

}  // namespace kestra::host
