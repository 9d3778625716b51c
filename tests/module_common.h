// Helpers shared by the module's tests: the two ways of reaching VexMain
// (the module units linked into the test program, and libkestra.so loaded by
// the runner), a look into the private area, a tap on the data-out target,
// and small stream and record tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "g4fixtures.h"
#include "kestra.h"
#include "module_testhost.h"
#include "runner.h"

namespace moduletest {

namespace host = kestra::host;
using Record = std::vector<int32_t>;

enum class Variant { kUnits, kShared };
std::string VariantName(const testing::TestParamInfo<Variant>& info);
void PrintTo(Variant variant, std::ostream* out);
#define MODULE_VARIANTS ::testing::Values(::moduletest::Variant::kUnits, ::moduletest::Variant::kShared)

// The path of the libkestra.so under test.
std::string ModulePath();
host::Module LoadModule(Variant variant);

// libkestra.so copied under a new name and loaded from there: a module whose
// module-wide state starts zeroed, whatever other tests did before.
class FreshModule {
public:
    FreshModule();
    ~FreshModule();
    host::Module& module() { return *module_; }

private:
    std::filesystem::path directory_;
    std::optional<host::Module> module_;
};

inline const FilterPrivate& Area(host::Instance& instance) {
    return *reinterpret_cast<const FilterPrivate*>(instance.privateArea());
}

// Collects every reassembled record of an instance.
void Collect(host::Instance& instance, std::vector<Record>& into);

// Sits between the module and the runner's data-out target: logs every
// piece, can fail the first piece of a chosen record, and forwards the rest.
class DataOutTap {
public:
    explicit DataOutTap(host::Instance& instance);
    ~DataOutTap();
    DataOutTap(const DataOutTap&) = delete;
    DataOutTap& operator=(const DataOutTap&) = delete;

    // Record number n (1-based, counted from now) fails with this result.
    void FailRecord(int n, int32_t result) { failRecord_ = records_ + n; failResult_ = result; }
    const std::vector<uintptr_t>& pieces() const { return pieces_; }  // bytes of each piece
    int calls() const { return int(pieces_.size()); }

private:
    static int32_t VEXAPI Proc(uint32_t handle, uint32_t message, uintptr_t param1, uintptr_t param2);
    host::Instance& instance_;
    TargetProc forwardProc_;
    uint32_t forwardHandle_;
    uint32_t handle_;
    int records_ = 0;      // records begun
    bool inRecord_ = false;
    int failRecord_ = 0;
    int32_t failResult_ = 0;
    std::vector<uintptr_t> pieces_;
};

using fixtures::Bits;
using fixtures::Reversed;
// The strip without its end-of-facsimile block: the bits before it, padded
// with zeros to a whole byte. Fails the test if the strip does not end with one.
std::vector<uint8_t> WithoutEofb(const std::vector<uint8_t>& strip);

// The record's row as pels (1 = black), checking the record's form on the way:
// guard word 0, elements not decreasing and within the width, the closing
// width, the terminator -1.
testing::AssertionResult RenderRecord(const Record& record, int width, std::vector<uint8_t>& row);
// The record in the plain form of fixtures::ExpectedRecord: a closing width
// repeated by an empty last run is dropped.
Record WithoutRepeatedWidth(Record record);

// Checks every record against the bitmap's rows, pel for pel and element for
// element.
testing::AssertionResult RecordsMatch(const std::vector<Record>& records, const fixtures::Bitmap& bitmap,
                                      int firstRow = 0);

// The test fixture of the module's tests: the test host reset, a module of
// the parameter's kind, and a check at the end that every block was freed.
class ModuleTest : public testing::TestWithParam<Variant> {
protected:
    void SetUp() override;
    void TearDown() override;
    host::Module& module() { return *module_; }
    // Sends MSG_CLEAR_TEXT, so that no text copy outlives the test.
    void ClearText();

    std::optional<host::Module> module_;
};

}  // namespace moduletest
