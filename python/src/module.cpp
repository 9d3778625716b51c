// kestra._kestra: the extension behind the kestra package. Files to pages on
// the container layer (kestra/containers.h), pages and bare data to rows and
// their issues on the page decoder (kestra/pages.h), which the kestra tool
// decodes with too. The GIL is released while data is read and decoded; the
// package's Python files turn the results into arrays, pages and exceptions.
#include <algorithm>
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
#include "kestra/pages.h"
#include "rowfill.h"

namespace py = pybind11;
namespace ct = kestra::containers;

namespace kestra::python {
namespace {

// A parameter outside its range: kestra.ParameterError.
class ParameterProblem : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A call that the object's state no longer allows: kestra.StateError.
class StateProblem : public std::logic_error {
public:
    using std::logic_error::logic_error;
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

// Decoding runs with the GIL released. On the main thread, where Python
// runs signal handlers, it takes the GIL back before every chunk and lets
// them run: Ctrl-C's KeyboardInterrupt ends the decoding and reaches the
// caller. Other threads never run them, and do not take the GIL for it.
unsigned long mainThread = 0;  // Python's ident of its main thread

kestra::pages::DecodeSettings Interruptible() {
    kestra::pages::DecodeSettings settings;
    if (PyThread_get_thread_ident() == mainThread)
        settings.poll = [] {
            py::gil_scoped_acquire hold;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        };
    return settings;
}

void CheckLayout(uint64_t width, int fillOrder) {
    if (width < 1 || width > KG4_MAX_WIDTH)
        throw ParameterProblem("width must be 1 to " + std::to_string(KG4_MAX_WIDTH) + " pels, not " +
                               std::to_string(width));
    if (fillOrder != 1 && fillOrder != 2)
        throw ParameterProblem("fill_order must be 1 or 2, not " + std::to_string(fillOrder));
}

// The rows of an image into a canvas: pels or packed rows, `invert` applied
// to the decoded rows; white rows are the canvas's own white.
class CanvasRows : public kestra::pages::RowConsumer {
public:
    CanvasRows(Canvas& canvas, bool invert)
        : canvas_(canvas), invert_(invert),
          scratch_(canvas.packed() ? kestra::tool::FillRowScratchWords(canvas.width()) : 0) {}
    void Row(std::span<const int32_t> elements) override {
        uint8_t* line = canvas_.Row(next_++);
        if (line == nullptr) return;
        if (canvas_.packed())
            kestra::tool::FillRowFromDecodedElements(elements, canvas_.width(), invert_, line, scratch_.data());
        else
            canvas_.FillFromElements(line, 0, canvas_.width(), elements.data(), elements.size(), invert_);
    }
    void WhiteRow() override { canvas_.Row(next_++); }

private:
    Canvas& canvas_;
    bool invert_;
    uint64_t next_ = 0;
    std::vector<uint64_t> scratch_;
};

// The changing elements of the decoded rows, one after the other.
class ElementRows : public kestra::pages::RowConsumer {
public:
    ElementRows() { offsets_.push_back(0); }
    void Row(std::span<const int32_t> elements) override {
        elements_.insert(elements_.end(), elements.begin(), elements.end());
        offsets_.push_back(int64_t(elements_.size()));
    }
    void WhiteRow() override {}  // the rows decoded alone
    py::tuple Take() {
        py::array_t<int32_t> flat(py::ssize_t(elements_.size()));
        std::copy(elements_.begin(), elements_.end(), flat.mutable_data());
        py::array_t<int64_t> offsets(py::ssize_t(offsets_.size()));
        std::copy(offsets_.begin(), offsets_.end(), offsets.mutable_data());
        elements_.clear();
        offsets_.assign(1, 0);
        return py::make_tuple(flat, offsets);
    }

private:
    std::vector<int32_t> elements_;
    std::vector<int64_t> offsets_;
};

const char* SeverityName(ct::Severity severity);
py::list IssueList(const std::vector<ct::Issue>& issues);

// One Group 4 image of bare data decoded as its bytes arrive, into pels,
// packed rows or changing elements, judged by the page decoder.
// Where decoding stopped short, as check --json's "stop": (why, piece, row,
// byte, bytes), or None where every piece ended whole.
py::object StopTuple(const kestra::pages::Stop& stop) {
    if (stop.why == kestra::pages::Stop::Why::kNone) return py::none();
    return py::make_tuple(kestra::pages::StopName(stop.why), stop.piece, stop.row, stop.byte, stop.bytes);
}

class LineDecoder {
public:
    enum Output { kPels = 0, kPacked = 1, kElements = 2 };

    // `coding`: 0 Group 4, 1 and 2 Group 3 one- and two-dimensional, 3 and 4
    // CCITT RLE on bytes and words; `k`, `endOfLine`, `byteAlign` and
    // `endOfBlock` as a PDF stream's parameters.
    LineDecoder(uint64_t width, uint64_t rows, int fillOrder, bool blackIs1, int output, int coding = 0, int64_t k = 0,
                bool endOfLine = false, bool byteAlign = false, bool endOfBlock = true)
        : output_(Output(output)) {
        CheckLayout(width, fillOrder);
        if (output < kPels || output > kElements) throw ParameterProblem("unknown output");
        if (rows > UINT32_MAX) throw ParameterProblem("height must be at most " + std::to_string(UINT32_MAX));
        kestra::pages::RowConsumer* consumer = &elements_;
        if (output_ != kElements) {
            canvas_ = std::make_unique<Canvas>(uint32_t(width), output_ == kPacked, rows);
            rows_ = std::make_unique<CanvasRows>(*canvas_, blackIs1);
            consumer = rows_.get();
        }
        ct::CodedImage image = kestra::pages::BareImage(uint32_t(width), uint32_t(rows), fillOrder, blackIs1, "the height");
        image.page = 0;  // bare data is no page of a file
        if (coding < 0 || coding > 4) throw ParameterProblem("unknown coding");
        using Coding = ct::CodedImage::Coding;
        image.coding = coding == 1 ? Coding::kGroup3OneD : coding == 2 ? Coding::kGroup3TwoD : coding == 3 ? Coding::kRle
                     : coding == 4 ? Coding::kRleWords : Coding::kGroup4;
        image.k = int32_t(std::clamp<int64_t>(k, 0, INT32_MAX));
        image.endOfLine = endOfLine;
        image.encodedByteAlign = byteAlign;
        image.endOfBlock = endOfBlock;
        decoder_ = std::make_unique<kestra::pages::StreamDecoder>(image, *consumer, Interruptible());
    }

    // Decodes the next bytes; the GIL is released meanwhile, and the object
    // is held locked so that two threads cannot feed it at once. No thread
    // waits for the lock while it holds the GIL: the one holding the lock may
    // need the GIL (tracemalloc's bookkeeping of a growing canvas).
    void Feed(const py::object& data) {
        BytesView bytes(data);
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(busy_);
        if (!decoder_) throw StateProblem("the decoder has finished and takes no more data; make a new one");
        decoder_->Feed(std::span<const uint8_t>(bytes.data(), bytes.size()));
    }

    void Finish() {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(busy_);
        if (!decoder_) throw StateProblem("the decoder has already finished; make a new one");
        outcome_ = decoder_->Finish();
        decoder_.reset();
    }

    uint64_t rows() const { return decoder_ ? decoder_->rows() : outcome_.rowsDecoded; }
    py::list issues() const { return IssueList(outcome_.issues); }
    uint64_t firstLost() const { return outcome_.firstLost; }
    // Once finished: where decoding stopped short, as Decode gives it.
    py::object stop() const { return decoder_ ? py::object(py::none()) : StopTuple(outcome_.stop); }
    std::string status() const {
        if (decoder_) return decoder_->failed() ? "damaged" : "ok";
        return SeverityName(outcome_.severity());
    }

    // The rows so far, copied: the decoder goes on.
    py::array Snapshot() {
        auto hold = Hold();
        if (!canvas_) throw ParameterProblem("no rows: the decoder gives elements, or its rows were taken");
        const bool packed = canvas_->packed();
        const size_t made = size_t(std::min<uint64_t>(rows(), canvas_->rows()));
        py::array out(packed ? py::dtype::of<uint8_t>() : py::dtype::of<bool>(),
                      {made, packed ? canvas_->stride() : size_t(canvas_->width())});
        std::memcpy(out.mutable_data(), canvas_->data(), made * canvas_->stride());
        return out;
    }

    // The rows, handed over without a copy, once the data has ended.
    py::array TakeRows() {
        auto hold = Hold();
        if (!canvas_) throw ParameterProblem("no rows: the decoder gives elements, or its rows were taken");
        py::array rows = ToArray(*canvas_);
        canvas_.reset();
        return rows;
    }

    py::tuple TakeElements() {
        auto hold = Hold();
        if (output_ != kElements) throw ParameterProblem("the decoder gives rows, not elements");
        return elements_.Take();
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

    Output output_;
    std::unique_ptr<Canvas> canvas_;
    std::unique_ptr<CanvasRows> rows_;
    ElementRows elements_;
    std::unique_ptr<kestra::pages::StreamDecoder> decoder_;
    kestra::pages::PageOutcome outcome_;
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
            for (ct::CodedImage& image : page.images) {
                // Skipped beside the page's decoded images, as the tool says: a notice.
                if (kestra::pages::SkippedBeside(image, page.images)) image.refusalSeverity = ct::Severity::kNotice;
                entries_.push_back({n, image});
            }
        }
        if (kind_ == ct::Kind::kPdf && entries_.empty())
            issues_.push_back({ct::Severity::kFailed, 0, 0, 0, 0, kestra::pages::NothingDrawn(true)});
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

    // Decodes entry `index`: (rows, issues, first row lost or 0, rows
    // decoded from the data, where decoding stopped: (why, piece, row,
    // byte, bytes) as check --json's "stop", or None).
    py::tuple Decode(size_t index, bool packed) {
        const struct Entry& entry = At(index);
        if (!entry.image.refusal.empty()) throw ParameterProblem("the image is not decoded: " + entry.image.refusal);
        std::unique_ptr<Canvas> canvas;
        kestra::pages::PageOutcome outcome;
        const kestra::pages::DecodeSettings settings = Interruptible();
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
            CanvasRows rows(*canvas, image->invert);
            outcome = kestra::pages::DecodeImage(*lease, *image, settings, rows);
        }
        return py::make_tuple(ToArray(*canvas), IssueList(outcome.issues), outcome.firstLost, outcome.rowsDecoded,
                              StopTuple(outcome.stop));
    }

    // Entry index: the name kestra decode writes it under (in its output
    // folder), by the page decoder's rule; refused entries are not written.
    // `keepFolders`: the name's folders kept (the tool's --parents).
    py::dict OutputNames(const std::string& name, const std::string& extension, bool keepFolders) const {
        std::vector<kestra::pages::NamedImage> named;
        std::vector<size_t> indexes;
        for (size_t i = 0; i < entries_.size(); ++i) {
            const ct::CodedImage& image = entries_[i].image;
            if (!image.refusal.empty()) continue;
            named.push_back({entries_[i].page, image.image, image.sameAsPage});
            indexes.push_back(i);
        }
        std::string base = kestra::pages::OutputStem(name);
        if (keepFolders) {
            std::string folders;
            try {
                folders = kestra::pages::KeptFolders(name);
            } catch (const std::invalid_argument& e) {
                throw ParameterProblem(e.what());
            }
            if (!folders.empty()) base = folders + "/" + base;
        }
        std::vector<std::string> names = kestra::pages::OutputNames(base, extension, pageCount_, named);
        py::dict result;
        for (size_t i = 0; i < names.size(); ++i)
            if (!names[i].empty()) result[py::int_(indexes[i])] = Text(names[i]);
        return result;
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

std::unique_ptr<DocumentCore> OpenPath(const std::string& path, const std::string& name, uint64_t maxPels,
                                       const std::string& password) {
    ct::OpenOptions options;
    options.name = name.empty() ? path : name;
    options.maxPels = maxPels;
    options.password = password;
    std::shared_ptr<ct::ByteSource> bytes;
    {
        py::gil_scoped_release release;
        bytes = ct::FileBytes(path);
    }
    return std::make_unique<DocumentCore>(std::move(bytes), std::move(options), nullptr);
}

std::unique_ptr<DocumentCore> OpenMemory(const py::object& data, const std::string& name, uint64_t maxPels,
                                         const std::string& password) {
    auto view = std::make_unique<BytesView>(data);
    ct::OpenOptions options;
    options.name = name;
    options.maxPels = maxPels;
    options.password = password;
    auto bytes = ct::MemoryBytes(std::span<const uint8_t>(view->data(), view->size()));
    return std::make_unique<DocumentCore>(std::move(bytes), std::move(options), std::move(view));
}

}  // namespace
}  // namespace kestra::python

PYBIND11_MODULE(_kestra, m) {
    kestra::python::mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    using namespace kestra::python;
    m.doc() = "The extension behind the kestra package; use the package's own names.";

    py::module_ errors = py::module_::import("kestra._errors");
    static py::object parameterError = errors.attr("ParameterError");
    static py::object stateError = errors.attr("StateError");
    static py::object refusedError = errors.attr("RefusedError");
    static py::object baseError = errors.attr("Error");
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const ParameterProblem& e) {
            SetError(parameterError, e.what());
        } catch (const StateProblem& e) {
            SetError(stateError, e.what());
        } catch (const ct::ContainerError& e) {
            SetError(refusedError, e.what());
        } catch (const kestra::pages::DecodeError& e) {
            SetError(baseError, e.what());
        } catch (const py::builtin_exception&) {
            throw;  // IndexError and the like, as pybind11 gives them
        } catch (const std::runtime_error& e) {  // a file that changed under a reader, ...
            SetError(baseError, e.what());
        }
    });

    m.def("name_sakes", &kestra::pages::NameSakes, py::arg("path"),
          "The files beside PATH whose outputs would share its outputs' names when kept by their folders.");
    m.attr("library_version") = kg4_version_string();
    m.attr("max_width") = KG4_MAX_WIDTH;

    py::class_<LineDecoder>(m, "LineDecoder")
        .def(py::init<uint64_t, uint64_t, int, bool, int, int, int64_t, bool, bool, bool>(), py::arg("width"),
             py::arg("rows"), py::arg("fill_order"), py::arg("black_is_1"), py::arg("output"), py::arg("coding") = 0,
             py::arg("k") = 0, py::arg("end_of_line") = false, py::arg("byte_align") = false,
             py::arg("end_of_block") = true)
        .def("feed", &LineDecoder::Feed)
        .def("finish", &LineDecoder::Finish)
        .def_property_readonly("issues", &LineDecoder::issues)
        .def_property_readonly("first_lost", &LineDecoder::firstLost)
        .def_property_readonly("stop", &LineDecoder::stop)
        .def("snapshot", &LineDecoder::Snapshot)
        .def("take_rows", &LineDecoder::TakeRows)
        .def("take_elements", &LineDecoder::TakeElements)
        .def_property_readonly("rows", &LineDecoder::rows)
        .def_property_readonly("status", &LineDecoder::status);

    py::class_<DocumentCore>(m, "DocumentCore")
        .def_static("open_path", &OpenPath)
        .def_static("open_memory", &OpenMemory)
        .def("__len__", &DocumentCore::size)
        .def_property_readonly("kind", &DocumentCore::kind)
        .def_property_readonly("description", &DocumentCore::description)
        .def_property_readonly("page_count", &DocumentCore::pageCount)
        .def_property_readonly("issues", &DocumentCore::issues)
        .def("entry", &DocumentCore::Describe)
        .def("decode", &DocumentCore::Decode, py::arg("index"), py::arg("packed"))
        .def("output_names", &DocumentCore::OutputNames, py::arg("name"), py::arg("extension"), py::arg("keep_folders"));
}
