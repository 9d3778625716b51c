// PDF files through qpdf: pages in order, each page's images in the order
// its content draws them (also inside form XObjects, inline images
// included, an image's masks after it), what each one is, and whether it is
// Group 4 data (CCITTFaxDecode, K < 0) whose earlier filters qpdf undoes, in
// a colour space that makes it black and white.
#include <qpdf/InputSource.hh>
#include <qpdf/Pl_Function.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "opening.h"

namespace kestra::containers::detail {

namespace {

// What the walk of a page finds of an image, before it becomes a CodedImage.
struct PdfImage {
    uint32_t page = 1;    // from 1
    uint32_t number = 1;  // its place among the images the page draws, from 1
    std::string kind;     // "image", "stencil mask", "mask of image 2", "soft mask of image 2"
    std::string object;   // "object 7 0", or "inline image"
    uint32_t width = 0;   // /Width, /Height
    uint32_t height = 0;
    std::vector<std::string> filters;  // full names, without the slash
    std::string colorSpace;            // as written, shortened; empty for a stencil mask
    uint64_t bytes = 0;                // stored bytes (/Length)

    // The fax parameters, when the last filter is CCITTFaxDecode.
    bool ccitt = false;
    int64_t k = 0;
    uint32_t columns = 1728;
    int64_t columnsGiven = 1728;  // as the file says, for a refusal to quote
    uint32_t rows = 0;  // /Rows, 0 when absent
    bool blackIs1 = false;
    bool byteAlign = false;
    bool endOfBlock = true;
    bool endOfLine = false;
    bool damageLimit = false;  // /DamagedRowsBeforeError given
    int64_t damagedRowsBeforeError = 0;

    // With `invert` the output is black where the coded colour is white
    // (BlackIs1, /Decode [1 0], a palette of white then black, each swaps once).
    bool invert = false;
    std::string polarity;  // how `invert` was decided, for info
    std::string refusal;   // why it is not decoded; empty when it is
    uint32_t sameAsPage = 0;
    uint32_t sameAsNumber = 0;
    double xdpi = 0;  // where the image covers its page upright; 0 otherwise
    double ydpi = 0;
    // An index into Document::streams, handed out as CodedImage::handle. It is meaningful only
    // until the next page is read, when that list is emptied.
    size_t id = 0;  // the stream's place in the container's list
};

using Handle = QPDFObjectHandle;

// Far beyond any scanned page, and a limit on what a malformed dictionary can
// make the tool allocate per row (as for TIFF pages).
// The widest row the Group 4 decoder takes (KG4_MAX_WIDTH): readers such as
// libtiff decode wider rows than 2^24 pels, so the bound is the decoder's own.
constexpr uint32_t kMaxWidth = 536870907;
// Form XObjects inside form XObjects: deeper than any real file goes.
constexpr int kMaxFormDepth = 16;

// The filters that may stand before CCITTFaxDecode. One added here must also be one that qpdf can
// undo at the decode level ReadPiece asks for.
const std::set<std::string> kUndoneFilters = {"FlateDecode", "LZWDecode", "ASCII85Decode", "ASCIIHexDecode",
                                              "RunLengthDecode"};

// Inline images may abbreviate their keys and some of their values.
std::string FullKey(const std::string& key) {
    // Keys keep their slash here, unlike the filter names below. A key that is not listed comes
    // back unchanged, so full keys pass through as well.
    static const std::map<std::string, std::string> names = {
        {"/BPC", "/BitsPerComponent"}, {"/CS", "/ColorSpace"}, {"/D", "/Decode"}, {"/DP", "/DecodeParms"},
        {"/F", "/Filter"},             {"/H", "/Height"},      {"/IM", "/ImageMask"}, {"/I", "/Interpolate"},
        {"/W", "/Width"},              {"/L", "/Length"}};
    auto at = names.find(key);
    return at == names.end() ? key : at->second;
}

std::string FullFilter(const std::string& name) {
    // Takes names without their slash, as Bare leaves them, and returns an unlisted name
    // unchanged.
    static const std::map<std::string, std::string> names = {
        {"AHx", "ASCIIHexDecode"}, {"A85", "ASCII85Decode"}, {"LZW", "LZWDecode"}, {"Fl", "FlateDecode"},
        {"RL", "RunLengthDecode"}, {"CCF", "CCITTFaxDecode"}, {"DCT", "DCTDecode"}};
    auto at = names.find(name);
    return at == names.end() ? name : at->second;
}

std::string FullColorSpace(const std::string& name) {
    // /I is Indexed as a colour space but Interpolate as a key, so this table cannot be merged
    // with the one in FullKey.
    static const std::map<std::string, std::string> names = {
        {"/G", "/DeviceGray"}, {"/RGB", "/DeviceRGB"}, {"/CMYK", "/DeviceCMYK"}, {"/I", "/Indexed"}};
    auto at = names.find(name);
    return at == names.end() ? name : at->second;
}

std::string Bare(const std::string& name) { return name.size() > 1 && name[0] == '/' ? name.substr(1) : name; }

bool Integer(Handle value, int64_t& out) {
    // When the value is not an integer, `out` is left alone, so a caller's default stands: without
    // /K, PdfImage::k stays 0.
    if (!value.isInteger()) return false;
    out = value.getIntValue();
    return true;
}

bool BoolKey(Handle dict, const char* key, bool fallback) {
    // Anything but a dictionary counts as one without the key, so Classify may pass null
    // parameters and still get the defaults.
    Handle value = dict.isDictionary() ? dict.getKey(key) : Handle::newNull();
    return value.isBool() ? value.getBoolValue() : fallback;
}

// Gives one entry for a single name, one for each item of an array, and none when there is no
// filter. An item that is not a name is kept as "?", so positions still match DecodeParms;
// Classify refuses an image with such an entry, wherever it stands.
std::vector<std::string> Filters(Handle filter) {
    std::vector<std::string> names;
    if (filter.isName()) names.push_back(FullFilter(Bare(filter.getName())));
    if (filter.isArray())
        for (Handle item : filter.getArrayAsVector()) names.push_back(item.isName() ? FullFilter(Bare(item.getName())) : "?");
    return names;
}

// The DecodeParms of filter `index` of `count`.
Handle FilterParms(Handle parms, size_t index, size_t count) {
    // Parameters in an array belong to the filter at the same position; an array that is too short
    // leaves the later filters without any.
    if (parms.isArray()) return int(index) < parms.getArrayNItems() ? parms.getArrayItem(int(index)) : Handle::newNull();
    // A lone dictionary is taken only when there is a single filter. With two filters it is given
    // to neither, so a CCITT image keeps K 0 and is refused.
    if (parms.isDictionary() && count == 1) return parms;
    return Handle::newNull();
}

using Matrix = std::array<double, 6>;  // a b c d e f, as cm takes them

// Points are row vectors, and the third column 0 0 1 is left out. Scaling by [2 0 0 2 0 0] and
// then moving by [1 0 0 1 10 0] gives [2 0 0 2 10 0]; in the other order the shift would be
// doubled to 20.
Matrix Multiply(const Matrix& m, const Matrix& n) {  // m then n
    return {m[0] * n[0] + m[1] * n[2],        m[0] * n[1] + m[1] * n[3],        m[2] * n[0] + m[3] * n[2],
            m[2] * n[1] + m[3] * n[3],        m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
}

bool ReadMatrix(const std::vector<Handle>& operands, Matrix& m) {
    if (operands.size() < 6) return false;
    for (size_t i = 0; i < 6; ++i) {
        // The last six operands count, being the ones next to the operator; extra ones before them
        // are ignored.
        Handle value = operands[operands.size() - 6 + i];
        if (!value.isNumber()) return false;
        m[i] = value.getNumericValue();
    }
    return true;
}

// Lightness of a palette entry, 0 (black) to 1 (white).
double Lightness(int components, const unsigned char* entry) {
    if (components == 1) return entry[0] / 255.0;
    // Weighted by how bright each primary looks. Pure red (255, 0, 0) gives 0.3, which ReadColours
    // takes as dark, and yellow (255, 255, 0) gives 0.89, which is light.
    if (components == 3) return (0.3 * entry[0] + 0.59 * entry[1] + 0.11 * entry[2]) / 255.0;
    // Four components are inks, which darken: full black ink alone gives 0, and no ink gives 1.
    // The inner bound keeps the sum of several inks from passing full darkness.
    double c = entry[0] / 255.0, m = entry[1] / 255.0, y = entry[2] / 255.0, k = entry[3] / 255.0;
    return std::max(0.0, 1.0 - std::min(1.0, 0.3 * c + 0.59 * m + 0.11 * y + k));
}

// Returns the number of components and puts the space's full name in `name`. 0 stands for a space
// it does not count, Indexed among them, which ReadColours then tells apart by the name.
int Components(Handle space, std::string& name) {
    if (space.isArray() && space.getArrayNItems() > 0 && space.getArrayItem(0).isName()) {
        name = FullColorSpace(space.getArrayItem(0).getName());
        if (name == "/ICCBased" && space.getArrayNItems() > 1 && space.getArrayItem(1).isStream()) {
            int64_t n = 0;
            // An ICC profile's stream gives its component count in /N; any count other than 1, 3
            // or 4 is treated as unknown.
            if (Integer(space.getArrayItem(1).getDict().getKey("/N"), n) && (n == 1 || n == 3 || n == 4)) return int(n);
            return 0;
        }
        if (name == "/CalGray") return 1;
        if (name == "/CalRGB") return 3;
        return 0;
    }
    if (!space.isName()) return 0;
    name = FullColorSpace(space.getName());
    if (name == "/DeviceGray") return 1;
    if (name == "/DeviceRGB") return 3;
    if (name == "/DeviceCMYK") return 4;
    return 0;
}

// Decides from the colour space which coded colour is shown black; sets
// image.invert (before /Decode and BlackIs1 are applied) or image.refusal.
void ReadColours(Handle space, PdfImage& image) {
    auto refuse = [&image](std::string why) {
        if (image.refusal.empty()) image.refusal = std::move(why);
    };
    std::string name;
    int components = Components(space, name);
    image.colorSpace = Bare(name.empty() ? space.unparse() : name);
    if (components == 1) {
        image.polarity = "gray: sample 0 is black";
        return;
    }
    if (name != "/Indexed")
        return refuse("its colour space is " + image.colorSpace +
                      "; kestra decodes gray, two-colour indexed and stencil images");
    // [/Indexed base hival lookup]: entry 0 and entry 1 must be one dark and one light.
    std::string baseName;
    int baseComponents = space.getArrayNItems() == 4 ? Components(space.getArrayItem(1), baseName) : 0;
    image.colorSpace = "Indexed " + Bare(baseName);
    Handle lookup = space.getArrayNItems() == 4 ? space.getArrayItem(3) : Handle::newNull();
    std::string table;
    try {
        if (lookup.isString()) table = lookup.getStringValue();
        else if (lookup.isStream()) {
            std::shared_ptr<Buffer> data = lookup.getStreamData(qpdf_dl_generalized);
            table.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        }
    } catch (const std::exception&) {
        table.clear();
    }
    if (baseComponents == 0 || table.size() < size_t(2 * baseComponents))
        return refuse("its indexed colour space has no two-colour palette that kestra can read");
    auto entry = reinterpret_cast<const unsigned char*>(table.data());
    double zero = Lightness(baseComponents, entry);
    double one = Lightness(baseComponents, entry + baseComponents);
    if ((zero < 0.5) == (one < 0.5))
        return refuse("its palette's two colours are both " + std::string(zero < 0.5 ? "dark" : "light") +
                      "; kestra writes black and white only");
    image.invert = zero >= 0.5;
    image.polarity = zero < 0.5 ? "palette: entry 0 is dark" : "palette: entry 0 is light";
}

// What the image is and whether kestra decodes it: sets every field but
// page, number and kind.
void Classify(Handle dict, Handle resources, PdfImage& image) {
    int64_t value = 0;
    if (Integer(dict.getKey("/Width"), value) && value > 0 && value <= UINT32_MAX) image.width = uint32_t(value);
    if (Integer(dict.getKey("/Height"), value) && value > 0 && value <= UINT32_MAX) image.height = uint32_t(value);
    if (Integer(dict.getKey("/Length"), value) && value > 0) image.bytes = uint64_t(value);
    image.filters = Filters(dict.getKey("/Filter"));
    const bool mask = BoolKey(dict, "/ImageMask", false);

    std::string last = image.filters.empty() ? "" : image.filters.back();
    image.ccitt = last == "CCITTFaxDecode";
    if (image.ccitt) {
        Handle parms = FilterParms(dict.getKey("/DecodeParms"), image.filters.size() - 1, image.filters.size());
        if (parms.isDictionary()) {
            Integer(parms.getKey("/K"), image.k);
            if (Integer(parms.getKey("/Columns"), value)) {
                image.columnsGiven = value;
                image.columns = value > 0 && value <= UINT32_MAX ? uint32_t(value) : 0;
            }
            if (Integer(parms.getKey("/Rows"), value) && value > 0 && value <= UINT32_MAX) image.rows = uint32_t(value);
        }
        image.blackIs1 = BoolKey(parms, "/BlackIs1", false);
        image.byteAlign = BoolKey(parms, "/EncodedByteAlign", false);
        image.endOfBlock = BoolKey(parms, "/EndOfBlock", true);
        image.endOfLine = BoolKey(parms, "/EndOfLine", false);
        if (parms.isDictionary() && Integer(parms.getKey("/DamagedRowsBeforeError"), value) && value >= 0) {
            image.damageLimit = true;
            image.damagedRowsBeforeError = value;
        }
    }

    auto refuse = [&image](std::string why) {
        if (image.refusal.empty()) image.refusal = std::move(why);
    };
    if (!image.ccitt) {
        refuse(last.empty() ? "it is not compressed, not Group 4 or Group 3"
                            : "it is " + last + " data, not Group 4 or Group 3");
        Handle space = dict.getKey("/ColorSpace");
        if (!mask && !space.isNull()) ReadColours(space, image);
        return;
    }
    for (size_t i = 0; i + 1 < image.filters.size(); ++i)
        if (!kUndoneFilters.count(image.filters[i]))
            refuse("its filter " + image.filters[i] + " comes before CCITTFaxDecode; kestra undoes only Flate, LZW, "
                   "ASCII85, ASCIIHex and RunLength there");
    // Group 3 (K >= 0) reads both; Group 4 neither.
    if (image.k < 0 && image.byteAlign)
        refuse("its rows are byte-aligned (EncodedByteAlign true), which the module's Group 4 decoding does not read");
    if (image.k < 0 && image.endOfLine)
        refuse("its rows begin with end-of-line codes (EndOfLine true), which end a Group 4 image for the module");
    if (image.columns == 0 || image.columns > kMaxWidth)
        refuse("its Columns is " + std::to_string(image.columnsGiven) + "; kestra decodes 1 to " + std::to_string(kMaxWidth));
    if (image.width == 0 || image.height == 0)
        refuse("it has no valid Width and Height");
    else if (image.width != image.columns)
        refuse("its Columns " + std::to_string(image.columns) + " disagrees with its Width " + std::to_string(image.width));

    // Black where the sample is 0 (gray, or paint for a stencil mask), so
    // the coded colours stand unless something swaps them.
    Handle decode = dict.getKey("/Decode");
    bool decodeSwaps = false;
    if (decode.isArray()) {
        std::vector<double> d;
        for (Handle item : decode.getArrayAsVector())
            if (item.isNumber()) d.push_back(item.getNumericValue());
        // Values beyond the colour space's range (0 to 1 for one bit a
        // sample) are clipped to it: [255 0] is [1 0].
        for (double& value : d) value = std::clamp(value, 0.0, 1.0);
        if (d.size() >= 2 && d[0] == 1 && d[1] == 0)
            decodeSwaps = true;
        else if (d.size() < 2 || d[0] != 0 || d[1] != 1)
            refuse("its Decode array " + decode.unparse() + " makes shades of gray; kestra writes black and white only");
    }
    if (mask) {
        image.polarity = "stencil: paints where the sample is 0";
    } else {
        Handle space = dict.getKey("/ColorSpace");
        if (space.isName() && !resources.isNull()) {
            Handle named = resources.getKey("/ColorSpace");
            if (named.isDictionary() && named.hasKey(space.getName())) space = named.getKey(space.getName());
        }
        if (space.isNull())
            refuse("it has no colour space");
        else
            ReadColours(space, image);
        int64_t bits = 1;
        if (Integer(dict.getKey("/BitsPerComponent"), bits) && bits != 1)
            refuse("it has " + std::to_string(bits) + " bits per component; a fax image has 1");
    }
    if (image.blackIs1) image.invert = !image.invert;
    if (decodeSwaps) image.invert = !image.invert;
    if (image.blackIs1) image.polarity += "; BlackIs1 true swaps";
    if (decodeSwaps) image.polarity += "; Decode [1 0] swaps";
}

// qpdf's view of a byte source, read in blocks.
class ReaderSource : public InputSource {
public:
    ReaderSource(std::string name, std::shared_ptr<ByteSource> bytes)
        : name_(std::move(name)), bytes_(std::move(bytes)), size_(qpdf_offset_t(bytes_->size())) {}

    qpdf_offset_t findAndSkipNextEOL() override {
        if (position_ >= size_) {
            last_offset = position_ = size_;
            return size_;
        }
        qpdf_offset_t eol = -1;
        char c = 0;
        while (position_ < size_) {
            Fetch(position_, &c);
            if (eol < 0 && (c == '\r' || c == '\n')) eol = position_;
            else if (eol >= 0 && c != '\r' && c != '\n') break;
            ++position_;
        }
        return eol < 0 ? size_ : eol;
    }
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return position_; }
    void seek(qpdf_offset_t offset, int whence) override {
        qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : size_;
        if (base + offset < 0) throw std::runtime_error(name_ + ": seek before the start of the file");
        position_ = base + offset;
    }
    void rewind() override { position_ = 0; }
    size_t read(char* buffer, size_t length) override {
        last_offset = position_;
        size_t done = 0;
        // A stream's data, read once: straight into the caller's buffer.
        if (length >= kBlock && !Cached(position_)) {
            done = bytes_->ReadAt(uint64_t(position_), reinterpret_cast<uint8_t*>(buffer),
                                  size_t(std::min<qpdf_offset_t>(qpdf_offset_t(length), size_ - position_)));
            position_ += qpdf_offset_t(done);
            return done;
        }
        while (done < length && position_ < size_) {
            if (!Cached(position_)) Load(position_);
            size_t at = size_t(position_ - blockStart_);
            size_t n = std::min(length - done, block_.size() - at);
            std::memcpy(buffer + done, block_.data() + at, n);
            done += n;
            position_ += qpdf_offset_t(n);
        }
        return done;
    }
    void unreadCh(char) override {
        if (position_ > 0) --position_;
    }

private:
    // Small: qpdf reads an object here and one there, the page's, its
    // content's, its images' dictionaries, seldom close together.
    static constexpr size_t kBlock = 8192;
    // The block may start at any offset, so both ends are checked. An empty block holds nothing,
    // which makes the first access load one.
    bool Cached(qpdf_offset_t at) const { return at >= blockStart_ && at < blockStart_ + qpdf_offset_t(block_.size()); }
    void Load(qpdf_offset_t at) {
        // The block starts at the byte asked for, not at a multiple of kBlock. In a file of 100000
        // bytes, loading at 65536 gives a block of 34464 bytes.
        blockStart_ = at;
        block_.resize(size_t(std::min<qpdf_offset_t>(kBlock, size_ - at)));
        // Cut down to what was really read. An empty block means the file shrank after size_ was
        // taken; without the exception below, the loop in read would make no progress and never
        // end.
        block_.resize(bytes_->ReadAt(uint64_t(at), block_.data(), block_.size()));
        if (block_.empty()) throw std::runtime_error(name_ + ": the file got shorter");
    }
    void Fetch(qpdf_offset_t at, char* c) {
        if (!Cached(at)) Load(at);
        *c = char(block_[size_t(at - blockStart_)]);
    }

    std::string name_;
    std::shared_ptr<ByteSource> bytes_;
    // Taken from the member bytes_, since the constructor's argument has been moved from by then;
    // it has to stay declared after bytes_.
    qpdf_offset_t size_;
    qpdf_offset_t position_ = 0;
    qpdf_offset_t blockStart_ = 0;
    std::vector<uint8_t> block_;
};

std::string QpdfReason(const std::exception& e) {
    // The detail is the bare message; what() would also put the file name and the place in front
    // of it.
    if (auto* q = dynamic_cast<const QPDFExc*>(&e)) return q->getMessageDetail();
    return e.what();
}


struct Document {
    // Replaced by a fresh reading of the same file now and then (see
    // PdfContainer::Recycle), so never held across pages by reference.
    std::unique_ptr<QPDF> qpdfOwned = std::make_unique<QPDF>();
    QPDF& qpdf() { return *qpdfOwned; }
    std::string path;
    // Each page's object: the same numbers in every reading of the file.
    std::vector<QPDFObjGen> pages;
    std::vector<Handle> streams;  // by PdfImage id
    std::map<QPDFObjGen, std::pair<uint32_t, uint32_t>> seen;
    std::vector<std::string> extraWarnings;
    std::vector<std::string> missing;

    // The images drawn by one content stream (a page's or a form's).
    class Walker : public Handle::ParserCallbacks {
    public:
        // The lists and the set of open forms are references shared by all the walkers of one
        // page, so image numbers run on through nested forms. The matrix is a copy, so nothing a
        // form does to it reaches the content that drew the form.
        Walker(Document& impl, uint32_t page, std::vector<PdfImage>& images, std::vector<size_t>& ids, Handle resources,
               Matrix ctm, std::set<QPDFObjGen>& open, int depth)
            : impl_(impl), page_(page), images_(images), ids_(ids), resources_(resources), ctm_(ctm), open_(open), depth_(depth) {}

        void handleObject(Handle object) override {
            // The data arrives as an object of its own after the ID operator, which has already
            // built inlineDict_ from the operands.
            if (object.isInlineImage()) {
                Inline(object.getInlineImageValue());
                return;
            }
            if (!object.isOperator()) {
                // In a content stream the operands come before their operator, so they are
                // collected until it appears.
                operands_.push_back(object);
                return;
            }
            std::string op = object.getOperatorValue();
            if (op == "q") {
                // Of the graphics state only the matrix is kept, as Place needs nothing else. A Q
                // without its q is ignored.
                stack_.push_back(ctm_);
            } else if (op == "Q") {
                if (!stack_.empty()) {
                    ctm_ = stack_.back();
                    stack_.pop_back();
                }
            } else if (op == "cm") {
                Matrix m;
                // The new matrix applies first and the one in force after it, hence this order of
                // the arguments.
                if (ReadMatrix(operands_, m)) ctm_ = Multiply(m, ctm_);
            } else if (op == "Do") {
                if (!operands_.empty() && operands_.back().isName()) Draw(operands_.back().getName());
            } else if (op == "ID") {
                // The operands between BI and ID are keys and values in turn; an odd one at the
                // end is skipped. BI itself matched no branch but cleared what stood before it.
                inlineDict_ = Handle::newDictionary();
                for (size_t i = 0; i + 1 < operands_.size(); i += 2)
                    if (operands_[i].isName()) inlineDict_.replaceKey(FullKey(operands_[i].getName()), operands_[i + 1]);
            }
            // Done after every operator, also those not handled here, or their operands would be
            // taken for those of the next one.
            operands_.clear();
        }
        void handleEOF() override {}

    private:
        void Draw(const std::string& name) {
            Handle xobjects = resources_.isDictionary() ? resources_.getKey("/XObject") : Handle::newNull();
            Handle xobject = xobjects.isDictionary() ? xobjects.getKey(name) : Handle::newNull();
            if (!xobject.isStream()) {
                // What it drew is lost: say so rather than show a page without it.
                impl_.missing.push_back("it draws " + name + ", which the file does not hold" +
                                        (xobject.isNull() ? "" : " as a stream"));
                return;
            }
            Handle dict = xobject.getDict();
            Handle subtype = dict.getKey("/Subtype");
            if (subtype.isNameAndEquals("/Image")) {
                size_t index = Add(xobject, BoolKey(dict, "/ImageMask", false) ? "stencil mask" : "image", true);
                // If the image is number 2, its soft mask is added next and becomes number 3, with
                // the role "soft mask of image 2".
                uint32_t number = images_[index].number;
                // Masks follow their image, as they are drawn with it.
                for (const char* key : {"/SMask", "/Mask"}) {
                    Handle m = dict.getKey(key);
                    // /Mask may also be an array of colour keys, which is no image and is passed
                    // over. A mask is added as not placed, so it gets no resolution.
                    if (m.isStream())
                        Add(m, std::string(key[1] == 'S' ? "soft mask" : "mask") + " of image " + std::to_string(number), false);
                }
            } else if (subtype.isNameAndEquals("/Form") && depth_ < kMaxFormDepth && !open_.count(xobject.getObjGen())) {
                Handle formResources = dict.getKey("/Resources");
                // The identity stands when the form has no /Matrix array.
                Matrix m = {1, 0, 0, 1, 0, 0};
                ReadMatrix(dict.getKey("/Matrix").isArray() ? dict.getKey("/Matrix").getArrayAsVector() : std::vector<Handle>{},
                           m);
                // Marks the form as being drawn. A form that draws itself, directly or through
                // others, is then found in the set and skipped, where it would otherwise nest down
                // to the depth limit.
                open_.insert(xobject.getObjGen());
                // A form without resources of its own uses those of the content that draws it. Its
                // own matrix applies before the matrix in force.
                Walker inner(impl_, page_, images_, ids_, formResources.isDictionary() ? formResources : resources_,
                             Multiply(m, ctm_), open_, depth_ + 1);
                try {
                    xobject.parseAsContents(&inner);
                } catch (const std::exception& e) {
                    // The images found before the error stay in the shared list, and the outer
                    // content is read on.
                    impl_.extraWarnings.push_back("a form XObject's content cannot be read: " + QpdfReason(e));
                }
                // Outside the try block, so it also runs after an error. Only nesting is barred:
                // the same form may be drawn again later on the page.
                open_.erase(xobject.getObjGen());
            }
        }

        void Inline(const std::string& data) {
            if (!inlineDict_.isDictionary()) return;
            Handle stream = Handle::newStream(&impl_.qpdf(), data);
            Handle dict = inlineDict_;
            // An abbreviated filter or colour space is written in full, so
            // that qpdf's pipelines and the checks read it.
            Handle filter = dict.getKey("/Filter");
            std::vector<std::string> filters = Filters(filter);
            if (!filters.empty()) {
                std::vector<Handle> names;
                for (const std::string& f : filters) names.push_back(Handle::newName("/" + f));
                dict.replaceKey("/Filter", Handle::newArray(names));
                Handle parms = dict.getKey("/DecodeParms");
                if (parms.isDictionary() && filters.size() == 1) dict.replaceKey("/DecodeParms", Handle::newArray({parms}));
            }
            Handle space = dict.getKey("/ColorSpace");
            if (space.isName()) dict.replaceKey("/ColorSpace", Handle::newName(FullColorSpace(space.getName())));
            dict.replaceKey("/Length", Handle::newInteger(int64_t(data.size())));
            stream.replaceDict(dict);
            Add(stream, BoolKey(dict, "/ImageMask", false) ? "stencil mask" : "image", true, true);
            inlineDict_ = Handle::newNull();
        }

        size_t Add(Handle stream, std::string kind, bool placed, bool inlineImage = false) {
            PdfImage image;
            image.page = page_;
            image.number = uint32_t(images_.size() + 1);
            image.kind = std::move(kind);
            image.object = inlineImage ? "inline image" : "object " + stream.getObjGen().unparse(' ');
            Classify(stream.getDict(), resources_, image);
            if (inlineImage) image.bytes = stream.getDict().getKey("/Length").getIntValue();
            if (placed) Place(image);
            if (!inlineImage) {
                auto [at, fresh] = impl_.seen.emplace(stream.getObjGen(), std::make_pair(image.page, image.number));
                // A page read again (a unit of work after the plan) is no
                // repeat of itself.
                if (!fresh && at->second != std::make_pair(image.page, image.number)) {
                    image.sameAsPage = at->second.first;
                    image.sameAsNumber = at->second.second;
                }
            }
            images_.push_back(image);
            ids_.push_back(impl_.streams.size());
            impl_.streams.push_back(stream);
            return images_.size() - 1;
        }

        // The image's resolution where it is well defined: drawn upright
        // (no rotation or skew) over the whole page.
        void Place(PdfImage& image) {
            const Matrix& m = ctm_;
            if (m[1] != 0 || m[2] != 0 || m[0] <= 0 || m[3] == 0 || image.width == 0 || image.height == 0) return;
            double x0 = m[4], x1 = m[4] + m[0], y0 = std::min(m[5], m[5] + m[3]), y1 = std::max(m[5], m[5] + m[3]);
            Handle box = QPDFPageObjectHelper(impl_.qpdf().getObject(impl_.pages[page_ - 1])).getMediaBox(false);
            if (!box.isRectangle()) return;
            Handle::Rectangle r = box.getArrayAsRectangle();
            const double slack = 1.0;  // points
            if (std::abs(x0 - r.llx) > slack || std::abs(x1 - r.urx) > slack || std::abs(y0 - r.lly) > slack ||
                std::abs(y1 - r.ury) > slack)
                return;
            image.xdpi = image.width * 72.0 / m[0];
            image.ydpi = image.height * 72.0 / std::abs(m[3]);
        }

        Document& impl_;
        uint32_t page_;
        std::vector<PdfImage>& images_;
        std::vector<size_t>& ids_;
        Handle resources_;
        Matrix ctm_;
        std::vector<Matrix> stack_;
        std::set<QPDFObjGen>& open_;
        int depth_;
        std::vector<Handle> operands_;
        Handle inlineDict_;
    };
};


std::string Describe(const PdfImage& image) {
    std::string text = std::to_string(image.width) + " x " + std::to_string(image.height) + " " + image.kind + ", " +
                       image.object;
    std::string chain;
    for (const std::string& f : image.filters) chain += (chain.empty() ? "" : " + ") + f;
    text += ", " + (chain.empty() ? std::string("no filter") : chain);
    if (image.ccitt) {
        text += ", K " + std::to_string(image.k) + ", Columns " + std::to_string(image.columns) + ", Rows " +
                (image.rows ? std::to_string(image.rows) : std::string("absent")) + ", BlackIs1 " +
                (image.blackIs1 ? "true" : "false") + ", EncodedByteAlign " + (image.byteAlign ? "true" : "false") +
                ", EndOfBlock " + (image.endOfBlock ? "true" : "false");
        if (image.k >= 0) {
            text += std::string(", EndOfLine ") + (image.endOfLine ? "true" : "false");
            if (image.damageLimit) text += ", DamagedRowsBeforeError " + std::to_string(image.damagedRowsBeforeError);
        }
    }
    if (!image.colorSpace.empty()) text += ", " + image.colorSpace;
    char size[32];
    if (image.bytes < 1024)
        std::snprintf(size, sizeof size, "%llu bytes", static_cast<unsigned long long>(image.bytes));
    else if (image.bytes < 1024 * 1024)
        std::snprintf(size, sizeof size, "%.1f KB", double(image.bytes) / 1024);
    else
        std::snprintf(size, sizeof size, "%.1f MB", double(image.bytes) / (1024 * 1024));
    return text + ", " + size;
}

std::string JoinWarnings(Document& document) {
    std::string said;
    for (const QPDFExc& w : document.qpdf().getWarnings()) {
        std::string text = w.getMessageDetail();
        if (!w.getObject().empty()) text = w.getObject() + ": " + text;
        said += (said.empty() ? "" : "; ") + text;
    }
    return said;
}

// The pages of a page tree that needs no repair, in order: every kid an
// indirect object, a node (/Type /Pages with /Kids) or a page (/Type /Page
// without), none met twice, at most kMaxTreeDepth nodes deep. Unlike qpdf's
// own list of pages it builds no object for each page and changes nothing;
// false for any other tree, which qpdf's reading then repairs as it can.
// `recycle` may replace the reading of the file every so many pages (it
// says whether it did): the walk holds object numbers, which stay.
bool PlainPageTree(Document& document, std::vector<QPDFObjGen>& pages, const std::function<bool()>& recycle) {
    constexpr size_t kMaxTreeDepth = 64;
    pages.clear();
    Handle root = document.qpdf().getRoot().getKey("/Pages");
    // About 16 readings for the walk, however long (/Count only guides it).
    int64_t count = 0;
    Integer(root.isDictionary() ? root.getKey("/Count") : Handle::newNull(), count);
    const size_t pagesPerReading = size_t(std::clamp<int64_t>(count / 16, 64, 1 << 20));
    auto node = [](Handle h) {
        return h.isDictionary() && h.getKey("/Type").isNameAndEquals("/Pages") && h.getKey("/Kids").isArray();
    };
    if (!root.isIndirect() || !node(root)) return false;
    std::set<QPDFObjGen> nodes = {root.getObjGen()};  // a node met again would loop or repeat pages
    struct Level {
        QPDFObjGen node;
        Handle kids;
        int next;
    };
    std::vector<Level> path = {{root.getObjGen(), root.getKey("/Kids"), 0}};
    while (!path.empty()) {
        if (!pages.empty() && pages.size() % pagesPerReading == 0 && path.back().next > 0 && recycle())
            for (Level& level : path) level.kids = document.qpdf().getObject(level.node).getKey("/Kids");
        Level& level = path.back();
        if (level.next >= level.kids.getArrayNItems()) {
            path.pop_back();
            continue;
        }
        Handle kid = level.kids.getArrayItem(level.next++);
        if (!kid.isIndirect() || !kid.isDictionary()) return false;
        if (node(kid)) {
            if (!nodes.insert(kid.getObjGen()).second || path.size() >= kMaxTreeDepth) return false;
            path.push_back({kid.getObjGen(), kid.getKey("/Kids"), 0});
        } else if (kid.getKey("/Type").isNameAndEquals("/Page") && !kid.hasKey("/Kids")) {
            pages.push_back(kid.getObjGen());
        } else {
            return false;
        }
    }
    std::vector<QPDFObjGen> sorted = pages;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i] == sorted[i - 1] || nodes.count(sorted[i])) return false;
    return !pages.empty();
}

class PdfContainer : public Container {
public:
    PdfContainer(std::shared_ptr<ByteSource> bytes, const OpenOptions& options)
        : bytes_(std::move(bytes)), options_(options) {
        // Read through the byte source (pread), never a descriptor's offset,
        // so that a forked worker reads the same file safely.
        std::string name = options.name == "-" ? std::string("standard input") : options.name;
        auto source = std::make_shared<ReaderSource>(name, bytes_);
        document_.qpdf().setSuppressWarnings(true);
        try {
            document_.qpdf().processInputSource(source, options.password.c_str());
            // A plain page tree is walked here, keeping only each page's
            // object; qpdf's own reading repairs an odd one, and its page
            // objects (copies it makes among them) live only in this reading.
            // Read afresh only while nothing needed repair: its warnings
            // would go with the reading.
            recyclable_ = !document_.qpdf().anyWarnings();
            auto recycle = [this] {
                if (document_.qpdf().anyWarnings()) recyclable_ = false;
                if (!recyclable_) return false;
                Recycle();
                return true;
            };
            // (A reading that failed again leaves qpdf's, which fails too.)
            bool plain = recyclable_ && PlainPageTree(document_, document_.pages, recycle) && recyclable_ &&
                         !document_.qpdf().anyWarnings();
            if (!plain) {
                recyclable_ = false;
                document_.pages.clear();
                for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(document_.qpdf()).getAllPages())
                    document_.pages.push_back(page.getObjectHandle().getObjGen());
            }
        } catch (const QPDFExc& e) {
            if (e.getErrorCode() == qpdf_e_password)
                throw ContainerError(options.password.empty()
                                         ? "the file is encrypted and needs a password, and none was given"
                                         : "the file is encrypted, and the password given does not open it");
            throw ContainerError("qpdf cannot read the file: " + e.getMessageDetail() + Repairs(" (", ")"));
        } catch (const std::exception& e) {
            throw ContainerError(std::string("qpdf cannot read the file: ") + e.what() + Repairs(" (", ")"));
        }
        std::vector<std::string> repairs = Warnings();
        for (const std::string& text : repairs)
            fileIssues_.push_back({Severity::kRepaired, 0, 0, 0, 0, "qpdf repaired the file: " + text});
        // A file cut short loses its page tree with its end: say what qpdf found.
        if (document_.pages.empty()) throw ContainerError("the file has no pages" + Said(repairs));
        // The walk of a long page tree leaves each page's dictionary in
        // qpdf's keeping: a fresh reading starts without them.
        recycleEvery_ = std::max<uint32_t>(kRecycleMin, pageCount() / kRecycles);
        if (pageCount() > kRecycleMin) Recycle();
    }

    Kind kind() const override { return Kind::kPdf; }
    uint32_t pageCount() const override { return uint32_t(document_.pages.size()); }
    const ByteSource& bytes() const override { return *bytes_; }
    std::string description() const override {
        return "PDF " + const_cast<Document&>(document_).qpdf().getPDFVersion() +
               (!const_cast<Document&>(document_).qpdf().isEncrypted() ? ""
                : options_.password.empty()                        ? ", encrypted (empty user password)"
                                                                   : ", encrypted (opened with the password given)");
    }
    std::vector<Issue> TakeIssues() override { return std::move(fileIssues_); }

    Page ReadPage(uint32_t number) override {
        Page page;
        page.number = number;
        if (number < 1 || number > pageCount()) {
            page.issues.push_back({Severity::kFailed, number, 0, 0, 0, "there is no page " + std::to_string(number)});
            return page;
        }
        // Only the page read last is readable.
        document_.streams.clear();
        if (++readSinceFresh_ > recycleEvery_) Recycle();
        current_ = number;
        std::vector<PdfImage> images;
        std::vector<size_t> ids;
        std::set<QPDFObjGen> open;
        try {
            QPDFPageObjectHelper helper(document_.qpdf().getObject(document_.pages[number - 1]));
            Handle resources = helper.getAttribute("/Resources", false);
            Document::Walker walker(document_, number, images, ids, resources, {1, 0, 0, 1, 0, 0}, open, 0);
            helper.parseContents(&walker);
        } catch (const std::exception& e) {
            document_.extraWarnings.push_back("the page's content cannot be read in full: " + QpdfReason(e));
        }
        for (size_t i = 0; i < images.size(); ++i) images[i].id = ids[i];
        // qpdf repairs an object once and warns of it once: a page read again
        // (a unit of work after the plan) says the first reading's warnings
        // again, and any new ones.
        std::vector<std::string> fresh = Warnings();
        if (!fresh.empty() || pageWarnings_.count(number)) {  // no entry for each sound page
            std::vector<std::string>& said = pageWarnings_[number];
            for (std::string& text : fresh)
                if (std::find(said.begin(), said.end(), text) == said.end()) said.push_back(std::move(text));
            for (const std::string& text : said)
                page.issues.push_back({Severity::kRepaired, number, 0, 0, 0, "qpdf: " + text});
        }
        for (const std::string& text : document_.missing)
            page.issues.push_back({Severity::kDamaged, number, 0, 0, 0, text + "; that part of the page is lost"});
        document_.missing.clear();
        for (const PdfImage& image : images) page.images.push_back(Image(image));
        return page;
    }

    PieceRead ReadPiece(const CodedImage& image, uint32_t piece, const ByteSink& sink) override {
        PieceRead read;
        if (piece != 0 || image.page != current_ || image.handle >= document_.streams.size()) {
            read.failure = "the image is not of the page read last";
            return read;
        }
        Handle stream = document_.streams[image.handle];
        Handle dict = stream.getDict();
        Handle filter = dict.getKey("/Filter");
        Handle parms = dict.getKey("/DecodeParms");
        // The stream without its last filter, CCITTFaxDecode, which the module
        // decodes; qpdf undoes the rest. The dictionary is put back afterwards.
        std::vector<Handle> before;
        if (filter.isArray()) before = filter.getArrayAsVector();
        if (!before.empty()) before.pop_back();
        std::vector<Handle> beforeParms;
        if (parms.isArray())
            for (size_t i = 0; i < before.size() && int(i) < parms.getArrayNItems(); ++i)
                beforeParms.push_back(parms.getArrayItem(int(i)));
        if (before.empty()) {
            dict.removeKey("/Filter");
            dict.removeKey("/DecodeParms");
        } else {
            dict.replaceKey("/Filter", Handle::newArray(before));
            if (beforeParms.empty()) dict.removeKey("/DecodeParms");
            else dict.replaceKey("/DecodeParms", Handle::newArray(beforeParms));
        }
        // What the sink throws (it has what it needs, or must stop) also
        // stops qpdf undoing the filters: a chain of them can make gigabytes.
        struct SinkStopped : std::runtime_error {
            SinkStopped() : std::runtime_error("the reader stopped") {}
        };
        std::exception_ptr sinkError;
        Pl_Function pipe("kestra", nullptr, [&](unsigned char const* data, size_t size) {
            if (sinkError) throw SinkStopped();
            try {
                sink(std::span<const uint8_t>(data, size));
                read.delivered += size;
            } catch (...) {
                sinkError = std::current_exception();
                throw SinkStopped();
            }
        });
        std::string failure;
        try {
            bool attempted = false;
            bool ok = stream.pipeStreamData(&pipe, &attempted, 0, qpdf_dl_specialized, false, false);
            if (!before.empty() && !attempted) failure = "qpdf cannot undo its filters";
            else if (!ok) failure = "qpdf cannot undo its filters in full";
        } catch (const std::exception& e) {
            failure = "qpdf cannot read its data: " + QpdfReason(e);
        }
        if (filter.isNull()) dict.removeKey("/Filter");
        else dict.replaceKey("/Filter", filter);
        if (parms.isNull()) dict.removeKey("/DecodeParms");
        else dict.replaceKey("/DecodeParms", parms);
        if (sinkError) {
            (void)document_.qpdf().getWarnings();  // qpdf's word for the stop is not the file's
            std::rethrow_exception(sinkError);
        }
        read.declared = read.delivered;
        std::string said = JoinWarnings(document_);
        if (!failure.empty())
            read.failure = "the stream's data is damaged: " + failure + (said.empty() ? "" : " (" + said + ")");
        else if (!said.empty())
            read.issues.push_back({Severity::kRepaired, image.page, image.image, 0, 0, "qpdf repaired its stream: " + said});
        return read;
    }

private:
    // qpdf keeps every object it has read (each page's dictionaries, its
    // content's, its images') for as long as the QPDF lives, and offers no
    // way to let them go: several KB a page read. So a file whose reading
    // needed no repair is read afresh, between pages, every recycleEvery_
    // pages; object numbers stay, and the pages list is of numbers. A
    // reading costs about the cross-reference table's, so a long file is
    // read afresh at most about kRecycles times, a short one every
    // kRecycleMin pages.
    static constexpr uint32_t kRecycleMin = 32;
    static constexpr uint32_t kRecycles = 16;
    void Recycle() {
        readSinceFresh_ = 0;
        if (!recyclable_) return;
        // The old reading goes first: both at once would double the peak.
        document_.qpdfOwned.reset();
        document_.qpdfOwned = std::make_unique<QPDF>();
        document_.qpdf().setSuppressWarnings(true);
        try {
            std::string name = options_.name == "-" ? std::string("standard input") : options_.name;
            document_.qpdf().processInputSource(std::make_shared<ReaderSource>(name, bytes_), options_.password.c_str());
        } catch (const std::exception& e) {
            // The same bytes read before: only a file changed underneath
            // gets here, and the pages after say so.
            document_.extraWarnings.push_back("the file cannot be read again: " + QpdfReason(e));
            recyclable_ = false;
        }
        // The first reading had no warnings; one now says the file changed.
        if (document_.qpdf().anyWarnings()) recyclable_ = false;
    }

    std::vector<std::string> Warnings() {
        std::vector<std::string> texts = std::move(document_.extraWarnings);
        document_.extraWarnings.clear();
        for (const QPDFExc& w : document_.qpdf().getWarnings()) {
            std::string text = w.getMessageDetail();
            if (!w.getObject().empty()) text = w.getObject() + ": " + text;
            texts.push_back(text);
        }
        return texts;
    }

    // qpdf's warnings so far, as an aside: a file it cannot read at all says
    // what it found wrong on the way.
    std::string Repairs(const char* open, const char* close) {
        // Used while an exception's message is being put together, when the container is given up
        // and no issue could carry these warnings.
        std::string said = JoinWarnings(document_);
        return said.empty() ? "" : open + ("qpdf: " + said) + close;
    }
    static std::string Said(const std::vector<std::string>& warnings) {
        std::string text;
        for (const std::string& warning : warnings) text += (text.empty() ? "" : "; ") + warning;
        return text.empty() ? "" : " (qpdf: " + text + ")";
    }

    CodedImage Image(const PdfImage& found) const {
        CodedImage image;
        image.source = Kind::kPdf;
        image.page = found.page;
        image.image = found.number;
        image.origin = found.object;
        image.role = found.kind;
        image.width = found.columns;
        image.rows = found.height;
        image.rowsFrom = "its Height";
        image.rowsCoded = found.rows > found.height ? found.rows : 0;
        image.fillOrder = 1;  // what CCITTFaxDecode data always is
        image.invert = found.invert;
        image.polarity = found.polarity;
        image.endOfBlock = found.endOfBlock;
        if (found.k >= 0) {
            // Group 3: K 0 one-dimensional, K > 0 two-dimensional with every
            // K-th row one-dimensional where no end-of-line code says.
            image.coding = found.k == 0 ? CodedImage::Coding::kGroup3OneD : CodedImage::Coding::kGroup3TwoD;
            image.k = int32_t(std::min<int64_t>(found.k, INT32_MAX));
            image.endOfLine = found.endOfLine;
            image.encodedByteAlign = found.byteAlign;
            image.damageLimit = found.damageLimit;
            image.damagedRowsBeforeError = uint64_t(found.damagedRowsBeforeError);
        }
        image.xdpi = found.xdpi;
        image.ydpi = found.ydpi;
        image.pieces = 1;
        image.pieceRows = found.height;
        image.codedBytes = found.bytes;
        image.refusal = found.refusal;
        image.refusedKind = !found.refusal.empty();
        image.sameAsPage = found.sameAsPage;
        image.sameAsImage = found.sameAsNumber;
        image.description = Describe(found);
        image.handle = found.id;
        if (image.refusal.empty() && found.rows != 0 && found.rows != found.height)
            image.notices.push_back({Severity::kNotice, found.page, found.number, 0, 0,
                                     "its Rows " + std::to_string(found.rows) + " disagrees with its Height " +
                                         std::to_string(found.height) + "; read as " + std::to_string(found.height) +
                                         " rows"});
        if (image.refusal.empty()) {
            // The data's size bounds the rows only when nothing before
            // CCITTFaxDecode changes it (Flate can shrink white rows a
            // hundredfold).
            bool damage = false;
            image.refusal = OverBound("image", found.width, found.height,
                                      found.filters.size() == 1 ? found.bytes : UINT64_MAX / 16, options_, "its Height",
                                      damage);
            if (damage) image.refusalSeverity = Severity::kDamaged;
        }
        return image;
    }

    std::shared_ptr<ByteSource> bytes_;
    OpenOptions options_;
    Document document_;
    std::vector<Issue> fileIssues_;
    std::map<uint32_t, std::vector<std::string>> pageWarnings_;  // qpdf's, by page, as first said
    uint32_t current_ = 0;  // the page read last, whose images' streams are kept
    bool recyclable_ = false;  // read without repairs: a fresh reading gives the same objects
    uint32_t recycleEvery_ = kRecycleMin;
    uint32_t readSinceFresh_ = 0;
};

}  // namespace

std::unique_ptr<Container> OpenPdf(std::shared_ptr<ByteSource> bytes, const OpenOptions& options) {
    return std::make_unique<PdfContainer>(std::move(bytes), options);
}

}  // namespace kestra::containers::detail

#ifdef KESTRA_PDF_MODULE
// The PDF part's one export, found by the loader (pdfpart.cpp).
extern "C" __attribute__((visibility("default"))) kestra::containers::detail::PdfOpener kestra_pdf_part_v1() {
    // Hands out the address of the maker. C linkage keeps the symbol's name plain but carries no
    // types, so PdfOpener has to mean the same on both sides.
    return &kestra::containers::detail::OpenPdf;
}
#endif
