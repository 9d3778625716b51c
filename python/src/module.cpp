// kestra._kestra: the extension behind the kestra package. Bytes to rows on
// the Group 4 library (kestra/g4.h), files to pages on the container layer
// (kestra/containers.h). The GIL is released while data is read and
// decoded; the package's Python files turn the results into arrays, pages
// and exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "canvas.h"
#include "kestra/containers.h"
#include "kestra/g4.h"
#include "pages.h"

namespace py = pybind11;
namespace ct = kestra::containers;

namespace kestra::python {
namespace {

// A parameter outside its range: kestra.ParameterError.
class ParameterProblem : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A contiguous view of any object with the buffer protocol (bytes,
// bytearray, memoryview, mmap, NumPy arrays), held while it is in use: the
// data is read in place, never copied.
class BytesView {
public:
    explicit BytesView(const py::object& object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~BytesView() { PyBuffer_Release(&view_); }
    BytesView(const BytesView&) = delete;
    BytesView& operator=(const BytesView&) = delete;
    const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
    size_t size() const { return size_t(view_.len); }

private:
    Py_buffer view_{};
};

// Texts from files of unknown origin (libtiff's and qpdf's messages quote
// their bytes) are not always UTF-8: what is not is replaced, never a
// UnicodeDecodeError.
py::str Text(const std::string& text) {
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), py::ssize_t(text.size()), "replace");
    if (str == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(str);
}

void SetError(const py::object& type, const char* what) { PyErr_SetObject(type.ptr(), Text(what).ptr()); }

py::array ToArray(Canvas& canvas) {
    const bool packed = canvas.packed();
    const size_t rows = size_t(canvas.rows());
    const size_t stride = canvas.stride();
    const size_t width = packed ? stride : canvas.width();
    uint8_t* data = canvas.Release();
    py::capsule owner(data, [](void* block) { Canvas::Free(static_cast<uint8_t*>(block)); });
    py::dtype dtype = packed ? py::dtype::of<uint8_t>() : py::dtype::of<bool>();
    return py::array(dtype, {rows, width}, {stride, size_t(1)}, data, owner);
}

const char* StatusName(kg4_status status) {
    switch (status) {
        case KG4_OK: return "ok";
        case KG4_EXTRA_DATA: return "extra_data";
        case KG4_ROWS_SHORT: return "rows_short";
        case KG4_ERR_DATA: return "data";
        case KG4_ERR_ROWS_MISSING: return "rows_missing";
        case KG4_ERR_DATA_AFTER_END: return "data_after_end";
        case KG4_ERR_MEMORY: return "memory";
        default: return "failed";
    }
}

void CheckLayout(uint64_t width, int fillOrder) {
    if (width < 1 || width > KG4_MAX_WIDTH)
        throw ParameterProblem("width must be 1 to " + std::to_string(KG4_MAX_WIDTH) + " pels, not " +
                               std::to_string(width));
    if (fillOrder != 1 && fillOrder != 2)
        throw ParameterProblem("fill_order must be 1 or 2, not " + std::to_string(fillOrder));
}

// One Group 4 image decoded as its bytes arrive, into pels, packed rows or
// changing elements.
class LineDecoder {
public:
    enum Output { kPels = 0, kPacked = 1, kElements = 2 };

    LineDecoder(uint64_t width, uint64_t rows, int fillOrder, bool blackIs1, int output)
        : output_(Output(output)), blackIs1_(blackIs1) {
        CheckLayout(width, fillOrder);
        if (output < kPels || output > kElements) throw ParameterProblem("unknown output");
        width_ = uint32_t(width);
        if (output_ != kElements) canvas_ = std::make_unique<Canvas>(width_, output_ == kPacked, rows);
        height_ = rows;
        // The decoder is not told the rows: rows beyond them are counted here,
        // apart from undecodable data after them, which is worse.
        kg4_decoder* made = nullptr;
        kg4_status status =
            kg4_decoder_create(&made, width_, fillOrder, blackIs1 ? KG4_FLAG_BLACK_IS_1 : 0u, 0, nullptr);
        if (status == KG4_ERR_MEMORY) throw std::bad_alloc();
        if (status != KG4_OK) throw ParameterProblem(kg4_status_text(status));
        decoder_.reset(made);
        kg4_decoder_set_callback(made, Line, this);
        if (output_ == kPacked) kg4_decoder_set_packed(made, canvas_->stride());
        if (output_ == kElements) offsets_.push_back(0);
    }

    // Decodes the next bytes; the GIL is released meanwhile, and the object
    // is held locked so that two threads cannot feed it at once. No thread
    // waits for the lock while it holds the GIL: the one holding the lock may
    // need the GIL (tracemalloc's bookkeeping of a growing canvas).
    std::string Feed(const py::object& data) {
        BytesView bytes(data);
        kg4_status status;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> hold(busy_);
            if (!decoder_) throw ParameterProblem("the decoder has finished; make a new one");
            status = kg4_feed(decoder_.get(), bytes.data(), bytes.size());
        }
        return Settle(status);
    }

    std::string Finish() {
        kg4_status status;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> hold(busy_);
            if (!decoder_) throw ParameterProblem("the decoder has finished; make a new one");
            status = kg4_finish(decoder_.get());
        }
        return Settle(status);
    }

    uint64_t rows() const { return kept_; }
    uint64_t extra() const { return extra_; }
    py::str message() const { return Text(decoder_ ? kg4_decoder_message(decoder_.get()) : messageAtEnd_); }
    std::string status() const { return decoder_ ? StatusName(kg4_decoder_status(decoder_.get())) : statusAtEnd_; }

    // The rows so far, copied: the decoder goes on.
    py::array Snapshot() {
        auto hold = Hold();
        if (!canvas_) throw ParameterProblem("no rows: the decoder gives elements, or its rows were taken");
        const bool packed = canvas_->packed();
        py::array out(packed ? py::dtype::of<uint8_t>() : py::dtype::of<bool>(),
                      {size_t(rows()), packed ? canvas_->stride() : size_t(width_)});
        std::memcpy(out.mutable_data(), canvas_->data(), size_t(rows()) * canvas_->stride());
        return out;
    }

    // The rows, handed over without a copy; ends the decoder.
    py::array TakeRows() {
        auto hold = Hold();
        if (!canvas_) throw ParameterProblem("no rows: the decoder gives elements, or its rows were taken");
        End();
        py::array rows = ToArray(*canvas_);
        canvas_.reset();
        return rows;
    }

    py::tuple TakeElements() {
        auto hold = Hold();
        if (output_ != kElements) throw ParameterProblem("the decoder gives rows, not elements");
        End();
        py::array_t<int32_t> flat(py::ssize_t(elements_.size()));
        std::copy(elements_.begin(), elements_.end(), flat.mutable_data());
        py::array_t<int64_t> offsets(py::ssize_t(offsets_.size()));
        std::copy(offsets_.begin(), offsets_.end(), offsets.mutable_data());
        elements_.clear();
        offsets_.assign(1, 0);
        return py::make_tuple(flat, offsets);
    }

private:
    // The lock, waited for with the GIL released.
    std::unique_lock<std::mutex> Hold() {
        std::unique_lock<std::mutex> lock(busy_, std::defer_lock);
        if (!lock.try_lock()) {
            py::gil_scoped_release release;
            lock.lock();
        }
        return lock;
    }

    struct Free {
        void operator()(kg4_decoder* decoder) const { kg4_decoder_free(decoder); }
    };

    static int Line(void* user, uint64_t row, const int32_t* elements, size_t count, const uint8_t* packed) {
        auto& self = *static_cast<LineDecoder*>(user);
        if (self.height_ != 0 && row >= self.height_) {
            ++self.extra_;
            return 0;
        }
        self.kept_ = row + 1;
        try {  // nothing may be thrown through the library
            if (self.output_ == kElements) {
                self.elements_.insert(self.elements_.end(), elements, elements + count);
                self.offsets_.push_back(int64_t(self.elements_.size()));
                return 0;
            }
            uint8_t* line = self.canvas_->Row(row);
            if (line == nullptr) return 0;
            if (packed != nullptr)
                self.canvas_->PutPacked(line, 0, self.width_, packed);
            else
                self.canvas_->FillFromElements(line, 0, self.width_, elements, count, self.blackIs1_);
            return 0;
        } catch (const std::bad_alloc&) {
            self.outOfMemory_ = true;
            return 1;
        }
    }

    std::string Settle(kg4_status status) {
        if (outOfMemory_ || status == KG4_ERR_MEMORY) throw std::bad_alloc();
        if (status == KG4_ERR_STATE) throw ParameterProblem(kg4_decoder_message(decoder_.get()));
        return StatusName(status);
    }

    // Keeps what the decoder's end says, and frees it.
    void End() {
        if (!decoder_) return;
        messageAtEnd_ = kg4_decoder_message(decoder_.get());
        statusAtEnd_ = StatusName(kg4_decoder_status(decoder_.get()));
        decoder_.reset();
    }

    Output output_;
    bool blackIs1_;
    uint32_t width_ = 0;
    std::unique_ptr<kg4_decoder, Free> decoder_;
    std::unique_ptr<Canvas> canvas_;
    std::vector<int32_t> elements_;
    std::vector<int64_t> offsets_;
    bool outOfMemory_ = false;
    uint64_t height_ = 0;  // 0: as many rows as the data holds
    uint64_t kept_ = 0;
    uint64_t extra_ = 0;
    std::string messageAtEnd_, statusAtEnd_ = "ok";
    std::mutex busy_;
};

const char* SeverityName(ct::Severity severity) {
    switch (severity) {
        case ct::Severity::kOk: return "ok";
        case ct::Severity::kNotice: return "notice";
        case ct::Severity::kRepaired: return "repaired";
        case ct::Severity::kDamaged: return "damaged";
        case ct::Severity::kFailed: return "failed";
    }
    return "failed";
}

py::tuple IssueTuple(const ct::Issue& issue) {
    return py::make_tuple(SeverityName(issue.severity), issue.page, issue.image, issue.strip, issue.row, Text(issue.text));
}

py::list IssueList(const std::vector<ct::Issue>& issues) {
    py::list list;
    for (const ct::Issue& issue : issues) list.append(IssueTuple(issue));
    return list;
}

// A coded image of the file, as the first reading of it found it.
struct Entry {
    uint32_t page = 0;
    ct::CodedImage image;  // image.image 0 and a refusal: a page that could not be read
};

// A file's pages on the container layer. A container reads one page at a
// time, so each thread that decodes takes one of its own from a pool (opened
// again when all are busy: cheap for a TIFF, whose directory chain is walked
// once and remembered); the bytes are read with pread, shared by all.
class DocumentCore {
public:
    DocumentCore(std::shared_ptr<ct::ByteSource> bytes, ct::OpenOptions options, std::unique_ptr<BytesView> view)
        : view_(std::move(view)), bytes_(std::move(bytes)), options_(std::move(options)) {
        py::gil_scoped_release release;
        std::unique_ptr<ct::Container> first = ct::Open(bytes_, options_);
        kind_ = first->kind();
        description_ = first->description();
        pageCount_ = first->pageCount();
        options_.memo = first->memo();
        Take(first->TakeIssues());
        for (uint32_t n = 1; n <= pageCount_; ++n) {
            ct::Page page = first->ReadPage(n);
            for (const ct::Issue& issue : page.issues) issues_.push_back(issue);
            Take(first->TakeIssues());
            if (page.images.empty() && kind_ != ct::Kind::kPdf) {
                // A TIFF page that cannot be read at all is listed with the
                // reason (a PDF page may simply draw no image).
                Entry entry{n, {}};
                entry.image.page = n;
                entry.image.refusal = "the page cannot be read";
                for (const ct::Issue& issue : page.issues)
                    if (issue.severity == ct::Severity::kFailed) entry.image.refusal = issue.text;
                entries_.push_back(std::move(entry));
                continue;
            }
            for (ct::CodedImage& image : page.images) entries_.push_back({n, std::move(image)});
        }
        idle_.push_back(std::move(first));
    }

    ~DocumentCore() {
        // The containers read the borrowed bytes: they go first.
        idle_.clear();
    }

    size_t size() const { return entries_.size(); }
    std::string kind() const { return ct::KindName(kind_); }
    py::str description() const { return Text(description_); }
    uint32_t pageCount() const { return pageCount_; }
    py::list issues() const { return IssueList(issues_); }

    py::dict Describe(size_t index) const {
        const ct::CodedImage& image = At(index).image;
        py::dict d;
        d["page"] = At(index).page;
        d["image"] = image.image;
        d["source"] = ct::KindName(image.source);
        d["origin"] = Text(image.origin);
        d["role"] = Text(image.role);
        d["width"] = image.width;
        d["height"] = image.rows;
        d["rows_from"] = Text(image.rowsFrom);
        d["fill_order"] = image.fillOrder;
        d["invert"] = image.invert;
        d["polarity"] = Text(image.polarity);
        d["xdpi"] = image.xdpi;
        d["ydpi"] = image.ydpi;
        d["orientation"] = image.orientation;
        d["pieces"] = image.pieces;
        d["piece_rows"] = image.pieceRows;
        d["tile_width"] = image.tileWidth;
        d["coded_bytes"] = image.codedBytes;
        d["refusal"] = Text(image.refusal);
        d["refusal_severity"] = SeverityName(image.refusalSeverity);
        d["same_as"] = image.sameAsPage != 0 ? py::object(py::make_tuple(image.sameAsPage, image.sameAsImage))
                                             : py::object(py::none());
        d["description"] = Text(image.description);
        d["notices"] = IssueList(image.notices);
        return d;
    }

    // Decodes entry `index`: (rows, issues, first row lost or 0).
    py::tuple Decode(size_t index, bool packed) {
        const struct Entry& entry = At(index);
        if (!entry.image.refusal.empty()) throw ParameterProblem("the image is not decoded: " + entry.image.refusal);
        std::unique_ptr<Canvas> canvas;
        ImageOutcome outcome;
        {
            py::gil_scoped_release release;
            Lease lease(*this);
            ct::Page page = lease->ReadPage(entry.page);
            lease->TakeIssues();  // said when the file was first read
            const ct::CodedImage* image = nullptr;
            for (const ct::CodedImage& candidate : page.images)
                if (candidate.image == entry.image.image) image = &candidate;
            if (image == nullptr) throw std::runtime_error("the page no longer holds the image");
            canvas = std::make_unique<Canvas>(image->width, packed, image->rows);
            outcome = DecodeImage(*lease, *image, *canvas);
        }
        return py::make_tuple(ToArray(*canvas), IssueList(outcome.issues), outcome.stoppedAt);
    }

private:
    const struct Entry& At(size_t index) const {
        if (index >= entries_.size()) throw py::index_error("no image " + std::to_string(index));
        return entries_[index];
    }

    void Take(std::vector<ct::Issue> issues) {
        for (ct::Issue& issue : issues) issues_.push_back(std::move(issue));
    }

    class Lease {
    public:
        explicit Lease(DocumentCore& core) : core_(core) {
            {
                std::lock_guard<std::mutex> hold(core_.mutex_);
                if (!core_.idle_.empty()) {
                    container_ = std::move(core_.idle_.back());
                    core_.idle_.pop_back();
                }
            }
            if (!container_) container_ = ct::Open(core_.bytes_, core_.options_);
        }
        ~Lease() {
            std::lock_guard<std::mutex> hold(core_.mutex_);
            core_.idle_.push_back(std::move(container_));
        }
        ct::Container* operator->() { return container_.get(); }
        ct::Container& operator*() { return *container_; }

    private:
        DocumentCore& core_;
        std::unique_ptr<ct::Container> container_;
    };

    std::unique_ptr<BytesView> view_;  // the caller's bytes, when read from memory
    std::shared_ptr<ct::ByteSource> bytes_;
    ct::OpenOptions options_;
    ct::Kind kind_ = ct::Kind::kTiff;
    std::string description_;
    uint32_t pageCount_ = 0;
    std::vector<struct Entry> entries_;
    std::vector<ct::Issue> issues_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ct::Container>> idle_;
};

std::unique_ptr<DocumentCore> OpenPath(const std::string& path, const std::string& name, uint64_t maxPels) {
    ct::OpenOptions options;
    options.name = name.empty() ? path : name;
    options.maxPels = maxPels;
    std::shared_ptr<ct::ByteSource> bytes;
    {
        py::gil_scoped_release release;
        bytes = ct::FileBytes(path);
    }
    return std::make_unique<DocumentCore>(std::move(bytes), std::move(options), nullptr);
}

std::unique_ptr<DocumentCore> OpenMemory(const py::object& data, const std::string& name, uint64_t maxPels) {
    auto view = std::make_unique<BytesView>(data);
    ct::OpenOptions options;
    options.name = name;
    options.maxPels = maxPels;
    auto bytes = ct::MemoryBytes(std::span<const uint8_t>(view->data(), view->size()));
    return std::make_unique<DocumentCore>(std::move(bytes), std::move(options), std::move(view));
}

}  // namespace
}  // namespace kestra::python

PYBIND11_MODULE(_kestra, m) {
    using namespace kestra::python;
    m.doc() = "The extension behind the kestra package; use the package's own names.";

    py::module_ errors = py::module_::import("kestra._errors");
    static py::object parameterError = errors.attr("ParameterError");
    static py::object refusedError = errors.attr("RefusedError");
    static py::object baseError = errors.attr("Error");
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const ParameterProblem& e) {
            SetError(parameterError, e.what());
        } catch (const ct::ContainerError& e) {
            SetError(refusedError, e.what());
        } catch (const DecodeFailure& e) {
            SetError(baseError, e.what());
        } catch (const py::builtin_exception&) {
            throw;  // IndexError and the like, as pybind11 gives them
        } catch (const std::runtime_error& e) {  // a file that changed under a reader, ...
            SetError(baseError, e.what());
        }
    });

    m.attr("library_version") = kg4_version_string();
    m.attr("max_width") = KG4_MAX_WIDTH;

    py::class_<LineDecoder>(m, "LineDecoder")
        .def(py::init<uint64_t, uint64_t, int, bool, int>(), py::arg("width"), py::arg("rows"), py::arg("fill_order"),
             py::arg("black_is_1"), py::arg("output"))
        .def("feed", &LineDecoder::Feed)
        .def("finish", &LineDecoder::Finish)
        .def("snapshot", &LineDecoder::Snapshot)
        .def("take_rows", &LineDecoder::TakeRows)
        .def("take_elements", &LineDecoder::TakeElements)
        .def_property_readonly("rows", &LineDecoder::rows)
        .def_property_readonly("extra", &LineDecoder::extra)
        .def_property_readonly("status", &LineDecoder::status)
        .def_property_readonly("message", &LineDecoder::message);

    py::class_<DocumentCore>(m, "DocumentCore")
        .def_static("open_path", &OpenPath)
        .def_static("open_memory", &OpenMemory)
        .def("__len__", &DocumentCore::size)
        .def_property_readonly("kind", &DocumentCore::kind)
        .def_property_readonly("description", &DocumentCore::description)
        .def_property_readonly("page_count", &DocumentCore::pageCount)
        .def_property_readonly("issues", &DocumentCore::issues)
        .def("entry", &DocumentCore::Describe)
        .def("decode", &DocumentCore::Decode, py::arg("index"), py::arg("packed"));
}
