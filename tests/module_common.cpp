/*
 * Loads the module under test, captures what it sends out and checks the decoded records against
 * source bitmaps. Output can be observed at two points: a record sink gathers whole records, while
 * a tap replaces the instance's data-out target, sees the raw pieces and passes them on. Gathered
 * records go to RecordsMatch, which renders each one to pels and then compares its elements. The
 * taps share one unlocked handle table, so they must be created, called and destroyed without
 * overlap between threads.
 */
#include "module_common.h"

#include <unistd.h>

#include <atomic>

namespace moduletest {

std::string VariantName(const testing::TestParamInfo<Variant>& info) {
    return info.param == Variant::kUnits ? "Units" : "Shared";
}

void PrintTo(Variant variant, std::ostream* out) { *out << (variant == Variant::kUnits ? "units" : "libkestra.so"); }

std::string ModulePath() { return KESTRA_MODULE_PATH; }

host::Module LoadModule(Variant variant) {
    if (variant == Variant::kUnits) return host::Module(&VexMain);
    return host::Module(ModulePath());
}

// The process id and a serial number keep the directories of parallel test processes, and of
// several instances in one process, apart. The copy must exist before the module is loaded from
// it.
FreshModule::FreshModule() {
    static std::atomic<int> serial{0};
    directory_ = std::filesystem::temp_directory_path() /
                 ("kestra-fresh-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(directory_);
    std::filesystem::path copy = directory_ / "libkestra-fresh.so";
    std::filesystem::copy_file(ModulePath(), copy);
    module_.emplace(copy.string());
}

FreshModule::~FreshModule() {
    // The module goes before the file it was loaded from. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    module_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void Collect(host::Instance& instance, std::vector<Record>& into) {
    // The sink holds a reference, so the vector must outlive every record the instance still
    // delivers.
    instance.SetRecordSink([&into](std::span<const int32_t> record) {
        into.emplace_back(record.begin(), record.end());
    });
}

namespace {
// Proc is a static function that receives only a 32-bit handle; this table leads from the handle
// back to the tap object.
std::map<uint32_t, DataOutTap*>& Taps() {
    static std::map<uint32_t, DataOutTap*> taps;
    return taps;
}
uint32_t nextTapHandle = 0x7A000000;
}  // namespace

// The initialisers save the old target before the body overwrites it. The tap is entered in the
// table first, so its handle can be resolved as soon as the instance holds it.
DataOutTap::DataOutTap(host::Instance& instance)
    : instance_(instance),
      forwardProc_(instance.record().dataOutProc),
      forwardHandle_(instance.record().dataOutHandle),
      handle_(++nextTapHandle) {
    Taps()[handle_] = this;
    instance.record().dataOutProc = &DataOutTap::Proc;
    instance.record().dataOutHandle = handle_;
}

// Puts back the target saved at construction, so the instance must still exist, and taps stacked
// on one instance must go in reverse order.
DataOutTap::~DataOutTap() {
    instance_.record().dataOutProc = forwardProc_;
    instance_.record().dataOutHandle = forwardHandle_;
    Taps().erase(handle_);
}

int32_t VEXAPI DataOutTap::Proc(uint32_t handle, uint32_t message, uintptr_t param1, uintptr_t param2) {
    auto it = Taps().find(handle);
    if (it == Taps().end()) {
        ADD_FAILURE() << "data-out called with unknown handle " << handle;
        return -1;
    }
    DataOutTap& tap = *it->second;
    EXPECT_EQ(message, MSG_DATA);
    tap.pieces_.push_back(param1);
    bool first = !tap.inRecord_;
    if (first) ++tap.records_;
    const int32_t* words = reinterpret_cast<const int32_t*>(param2);
    // A record ends with the piece whose last word is the terminator: for 12 bytes that is
    // words[2]. A piece under 4 bytes holds no whole word and leaves the record open.
    tap.inRecord_ = !(param1 >= 4 && words[param1 / 4 - 1] == kLineTerminator);
    // records_ is at least 1 here, so the initial failRecord_ of 0 matches nothing. The failing
    // piece is logged but not forwarded.
    if (first && tap.records_ == tap.failRecord_) {
        tap.inRecord_ = false;  // the module sends no more of this record
        return tap.failResult_;
    }
    return tap.forwardProc_(tap.forwardHandle_, message, param1, param2);
}

// Reads bits from the high end of each byte and skips the zero padding back to the last 1. If that
// is bit 35, last is 36 and the block starts at bit 12; two bytes remain, the second masked with
// 0xF0.
std::vector<uint8_t> WithoutEofb(const std::vector<uint8_t>& strip) {
    auto bit = [&](size_t i) { return (strip[i / 8] >> (7 - i % 8)) & 1; };
    size_t last = strip.size() * 8;
    while (last > 0 && !bit(last - 1)) --last;
    // The two end-of-line codes 000000000001 000000000001 end at bit last - 1.
    EXPECT_GE(last, 24u);
    if (last < 24) return strip;
    size_t start = last - 24;
    for (size_t i = start; i < last; ++i)
        EXPECT_EQ(bit(i), (i - start) % 12 == 11 ? 1 : 0) << "no end-of-facsimile block at bit " << start;
    std::vector<uint8_t> out(strip.begin(), strip.begin() + (start + 7) / 8);
    if (start % 8) out.back() &= uint8_t(0xFF << (8 - start % 8));
    return out;
}

// Elements are the positions where the colour changes, starting from white. With width 8, the
// record 0, 3, 5, 8, -1 gives three white pels, two black and three white. Two equal elements make
// an empty run that only flips the colour, which is how a row can begin with black.
testing::AssertionResult RenderRecord(const Record& record, int width, std::vector<uint8_t>& row) {
    if (record.size() < 3) return testing::AssertionFailure() << "record of " << record.size() << " words";
    if (record.front() != 0) return testing::AssertionFailure() << "guard word " << record.front();
    if (record.back() != kLineTerminator) return testing::AssertionFailure() << "no terminator";
    if (record[record.size() - 2] != width)
        return testing::AssertionFailure() << "closing word " << record[record.size() - 2] << ", width " << width;
    row.assign(size_t(width), 0);
    int32_t previous = 0;
    uint8_t colour = 0;
    for (size_t i = 1; i + 1 < record.size(); ++i) {
        int32_t element = record[i];
        if (element < previous || element > width)
            return testing::AssertionFailure() << "element " << i << " is " << element << " after " << previous;
        std::fill(row.begin() + previous, row.begin() + element, colour);
        colour ^= 1;
        previous = element;
    }
    return testing::AssertionSuccess();
}

Record WithoutRepeatedWidth(Record record) {
    size_t n = record.size();
    // 0, 3, 8, 8, -1 becomes 0, 3, 8, -1. With fewer than four words the comparison would reach
    // the guard word.
    if (n >= 4 && record[n - 2] == record[n - 3]) record.erase(record.end() - 3);
    return record;
}

testing::AssertionResult RecordsMatch(const std::vector<Record>& records, const fixtures::Bitmap& bitmap,
                                      int firstRow) {
    // firstRow must not exceed the height, or the unsigned row count would wrap. Record 0 belongs
    // to row firstRow.
    size_t rows = size_t(bitmap.height - firstRow);
    if (records.size() != rows)
        return testing::AssertionFailure() << bitmap.name << ": " << records.size() << " records for " << rows << " rows";
    std::vector<uint8_t> row;
    for (size_t y = 0; y < rows; ++y) {
        const uint8_t* source = bitmap.row(firstRow + int(y));
        if (auto ok = RenderRecord(records[y], bitmap.width, row); !ok)
            return ok << " (" << bitmap.name << " row " << firstRow + y << ")";
        if (!std::equal(row.begin(), row.end(), source))
            return testing::AssertionFailure() << bitmap.name << " row " << firstRow + y << " differs";
        if (WithoutRepeatedWidth(records[y]) != fixtures::ExpectedRecord(source, bitmap.width))
            return testing::AssertionFailure() << bitmap.name << " row " << firstRow + y << ": unexpected elements";
    }
    return testing::AssertionSuccess();
}

void ModuleTest::SetUp() {
    testhost::Reset();
    module_.emplace(LoadModule(GetParam()));
}

void ModuleTest::ClearText() { module().Call(nullptr, MSG_CLEAR_TEXT); }

void ModuleTest::TearDown() {
    // Text copies have to be released before the count, or they would show up as live blocks. The
    // module itself is still loaded at this point.
    ClearText();
    EXPECT_EQ(testhost::LiveBlocks(), 0u) << "blocks from HostAlloc never freed";
    EXPECT_EQ(testhost::BadFrees(), 0) << "HostFree of blocks HostAlloc did not hand out";
}

}  // namespace moduletest
