#include "runner.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <mutex>
#include <stdexcept>

#include "version.h"

namespace kestra::host {

namespace {

// Targets get a 32-bit handle, which cannot hold a pointer on a 64-bit host:
// the handle indexes this table of slots. The lookup runs once for every line
// record, so it takes no lock; handing slots out and back does.
constexpr uint32_t kMaxInstances = 4096;
std::atomic<Instance*> slots[kMaxInstances];  // slot 0 stays empty: handle 0 means no target
std::mutex slotMutex;

uint32_t Register(Instance* instance) {
    std::lock_guard lock(slotMutex);
    for (uint32_t handle = 1; handle < kMaxInstances; ++handle) {
        if (slots[handle].load(std::memory_order_relaxed) == nullptr) {
            slots[handle].store(instance, std::memory_order_release);
            return handle;
        }
    }
    throw std::runtime_error("more than " + std::to_string(kMaxInstances - 1) +
                             " filter instances at once");
}

void Unregister(uint32_t handle) {
    std::lock_guard lock(slotMutex);
    slots[handle].store(nullptr, std::memory_order_release);
}

Instance* Find(uint32_t handle) {
    return handle < kMaxInstances ? slots[handle].load(std::memory_order_acquire) : nullptr;
}

// The module resolves its imports from the process when it is loaded. These
// references make every program that links the runner carry a host library
// (a linker dropping libvexdfltn.so as unused would leave the module
// unloadable); a program's own exported definitions still come first.
[[gnu::used]] void* const kHostImports[] = {reinterpret_cast<void*>(&HostAlloc),
                                            reinterpret_cast<void*>(&HostFree),
                                            reinterpret_cast<void*>(&DefaultFilterProc)};

// A result that the runner's own targets give when the module breaks the
// piece protocol; it reaches the host as VexMain's result.
constexpr int32_t kRejectedPiece = -1;

// The largest private area the runner agrees to provide.
constexpr uint32_t kMaxPrivateSize = 1 << 20;

std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace

namespace {

// A failure's parts: a composed error (an ERR_ code in the high half, the
// instance's filter id in the low half) has its code and text; any other
// negative value is a target procedure's or the host library's own result.
Result Describe(int32_t value, uint16_t filterId) {
    Result result;
    result.value = value;
    result.filterId = filterId;
    if (value >= 0) return result;
    uint32_t bits = uint32_t(value);
    int16_t code = int16_t(uint16_t(bits >> 16));
    std::string filter = "filter " + Hex(filterId, 4);
    if ((bits & 0xFFFF) == filterId && (code == ERR_BAD_CODE || code == ERR_NO_MEMORY)) {
        result.code = code;
        result.text = code == ERR_BAD_CODE ? KESTRA_TEXT_BAD_CODE : "the module could not allocate memory";
        result.message = filter + ": error " + std::to_string(code) + " (" + Hex(bits >> 16, 4) + "): " + result.text;
    } else {
        result.text = "failed with result " + std::to_string(value);
        result.message = filter + ": " + result.text;
    }
    return result;
}

}  // namespace

std::string DescribeResult(int32_t value, uint16_t filterId) { return Describe(value, filterId).message; }

Module::Module(const std::string& path) {
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char* error = dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (error ? error : "unknown error"));
    }
    entry_ = reinterpret_cast<VexMainProc>(dlsym(library_, "VexMain"));
    if (entry_ == nullptr) {
        dlclose(library_);
        library_ = nullptr;
        throw std::runtime_error(path + " has no VexMain");
    }
}

Module::Module(VexMainProc entry) : entry_(entry) {
    if (entry_ == nullptr) throw std::invalid_argument("a module needs an entry point");
}

Module::~Module() {
    if (library_ != nullptr) dlclose(library_);
}

Module::Module(Module&& other) noexcept : library_(other.library_), entry_(other.entry_) {
    other.library_ = nullptr;
}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        if (library_ != nullptr) dlclose(library_);
        library_ = other.library_;
        entry_ = other.entry_;
        other.library_ = nullptr;
    }
    return *this;
}

uint32_t Module::PrivateSize() const {
    return uint32_t(Call(nullptr, MSG_GET_PRIVATE_SIZE));
}

uintptr_t Module::Handle() const {
    uintptr_t handle = 0;
    Call(nullptr, MSG_GET_MODULE, 0, reinterpret_cast<uintptr_t>(&handle));
    return handle;
}

Instance::Instance(const Module& module, uint16_t filterId) : entry_(module.entry()) {
    uint32_t privateSize = module.PrivateSize();
    if (privateSize > kMaxPrivateSize)
        throw std::runtime_error("the module asks for a private area of " +
                                 std::to_string(privateSize) + " bytes");
    static_assert(sizeof(FilterInstance) <= size_t(kPrivateOffset));
    // Zero-filled, as the module requires; exactly as large as asked, so that
    // a sanitizer sees any write beyond it.
    storage_.reset(new uint8_t[size_t(kPrivateOffset) + privateSize]());
    record_ = new (storage_.get()) FilterInstance{};
    handle_ = Register(this);
    record_->downstreamProc = &Instance::DownstreamProc;
    record_->downstreamHandle = handle_;
    record_->privateOffset = kPrivateOffset;
    record_->filterId = filterId;
    record_->notifyProc = &Instance::NotifyProc;
    record_->notifyHandle = handle_;
    record_->dataOutProc = &Instance::DataOutProc;
    record_->dataOutHandle = handle_;
}

Instance::~Instance() {
    if (imageOpen_) entry_(record_, MSG_END_DATA, 0, 0);
    Unregister(handle_);
}

int32_t VEXAPI Instance::DownstreamProc(uint32_t handle, uint32_t message, uintptr_t param1,
                                        uintptr_t param2) {
    if (Instance* instance = Find(handle)) instance->downstream_.push_back({message, param1, param2});
    return 0;
}

int32_t VEXAPI Instance::NotifyProc(uint32_t handle, uint32_t message, uintptr_t param1,
                                    uintptr_t param2) {
    if (Instance* instance = Find(handle)) instance->notify_.push_back({message, param1, param2});
    return 0;
}

int32_t VEXAPI Instance::DataOutProc(uint32_t handle, uint32_t message, uintptr_t param1,
                                     uintptr_t param2) {
    Instance* instance = Find(handle);
    return instance ? instance->ReceivePiece(message, param1, param2) : kRejectedPiece;
}

// A record arrives as one or more pieces of whole words and ends with its
// terminator; no changing element is negative, so the first -1 at the end of
// a piece closes the record. Nearly every record is one piece: that case is
// taken here, once a line, and the rest (reassembly, malformed pieces) apart.
int32_t Instance::ReceivePiece(uint32_t message, uintptr_t bytes, uintptr_t address) {
    const int32_t* words = reinterpret_cast<const int32_t*>(address);
    const bool wholeWords = bytes - 1 < kMaxPieceBytes && bytes % sizeof(int32_t) == 0;  // 1 to the piece limit
    if (!((message & 0xFFFF) == MSG_DATA && wholeWords && pending_.empty() &&
          words[bytes / sizeof(int32_t) - 1] == kLineTerminator))
        return ReassemblePiece(message, bytes, address);
    ++recordCount_;
    if (sink_) {
        try {
            sink_(std::span<const int32_t>(words, bytes / sizeof(int32_t)));
        } catch (...) {
            sinkError_ = std::current_exception();
            return kRejectedPiece;
        }
    }
    return 0;
}

[[gnu::noinline]] int32_t Instance::ReassemblePiece(uint32_t message, uintptr_t bytes, uintptr_t address) {
    if ((message & 0xFFFF) != MSG_DATA) return 0;
    if (bytes == 0 || bytes > kMaxPieceBytes || bytes % sizeof(int32_t) != 0) {
        pieceError_ = "the module sent a piece of " + std::to_string(bytes) + " bytes";
        return kRejectedPiece;
    }
    const int32_t* words = reinterpret_cast<const int32_t*>(address);
    size_t count = bytes / sizeof(int32_t);
    bool complete = words[count - 1] == kLineTerminator;
    try {
        pending_.insert(pending_.end(), words, words + count);
        if (complete) {
            ++recordCount_;
            std::vector<int32_t> record;
            record.swap(pending_);
            if (sink_) sink_(record);
        }
    } catch (...) {
        sinkError_ = std::current_exception();
        return kRejectedPiece;
    }
    return 0;
}

Result Instance::Finish(int32_t value) {
    if (sinkError_) {
        std::exception_ptr error = sinkError_;
        sinkError_ = nullptr;
        std::rethrow_exception(error);
    }
    Result result = Describe(value, record_->filterId);
    if (value < 0 && !pieceError_.empty()) {
        result.text += " (" + pieceError_ + ")";
        result.message += " (" + pieceError_ + ")";
    }
    pieceError_.clear();
    return result;
}

Result Instance::Negotiate() {
    negotiated_ = true;
    return Finish(entry_(record_, MSG_NEGOTIATE, 0, 0));
}

Result Instance::SetAttribute(uint16_t tag, int32_t value) {
    return Finish(entry_(record_, MSG_ATTR_VALUE, tag, uintptr_t(uint32_t(value))));
}

Result Instance::Begin(const ImageAttributes& attributes) {
    // The message logs cover the current image only, so that a long-lived
    // instance decoding many images does not grow them without end.
    downstream_.clear();
    notify_.clear();
    if (!negotiated_) {
        if (Result r = Negotiate(); !r) return r;
    }
    pending_.clear();
    for (auto [tag, value] : {std::pair{kTagImageWidth, attributes.width},
                              std::pair{kTagFillOrder, attributes.fillOrder},
                              std::pair{kTagCompression, attributes.compression}}) {
        if (Result r = SetAttribute(tag, value); !r) return r;
    }
    Result result = Finish(entry_(record_, MSG_BEGIN_DATA, 0, 0));
    imageOpen_ = result.ok();
    return result;
}

Result Instance::Feed(std::span<const uint8_t> chunk) {
    if (chunk.size() > kMaxChunkBytes)
        throw std::invalid_argument("a chunk holds at most " + std::to_string(kMaxChunkBytes) + " bytes, not " +
                                    std::to_string(chunk.size()));
    return Finish(entry_(record_, MSG_DATA, chunk.size(), reinterpret_cast<uintptr_t>(chunk.data())));
}

Result Instance::End() {
    imageOpen_ = false;
    return Finish(entry_(record_, MSG_END_DATA, 0, 0));
}

Result Instance::Decode(const ImageAttributes& attributes, std::span<const uint8_t> data,
                        size_t chunkSize) {
    if (chunkSize < 1 || chunkSize > kMaxChunkBytes)
        throw std::invalid_argument("chunk size " + std::to_string(chunkSize) +
                                    " is not between 1 and " + std::to_string(kMaxChunkBytes));
    if (Result r = Begin(attributes); !r) return r;
    Result failure;
    try {
        for (size_t offset = 0; offset < data.size() && failure.ok(); offset += chunkSize) {
            size_t size = std::min(chunkSize, data.size() - offset);
            Result r = Feed(data.subspan(offset, size));
            if (!r) failure = std::move(r);
        }
    } catch (...) {
        // The module releases its buffers before the sink's error goes on.
        imageOpen_ = false;
        entry_(record_, MSG_END_DATA, 0, 0);
        sinkError_ = nullptr;
        throw;
    }
    Result end = End();
    return failure.ok() ? end : failure;
}

}  // namespace kestra::host
