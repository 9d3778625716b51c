// The runner with nothing but the stand-in host library: the module's imports
// come from libvexdfltn.so, and a whole image decodes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "g4fixtures.h"
#include "runner.h"

namespace {

namespace host = kestra::host;

TEST(StandInHost, ModuleImportsResolveToLibvexdfltn) {
    host::Module module(KESTRA_MODULE_PATH);
    for (const char* name : {"HostAlloc", "HostFree", "DefaultFilterProc"}) {
        // RTLD_DEFAULT takes the first definition in the global search order, so a copy linked
        // into the test program would win here. dladdr then names the file holding the address,
        // which tells that case from the library.
        void* symbol = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(symbol, nullptr) << name;
        Dl_info info{};
        ASSERT_NE(dladdr(symbol, &info), 0);
        EXPECT_NE(std::strstr(info.dli_fname, "libvexdfltn.so"), nullptr) << name << " in " << info.dli_fname;
    }
}

TEST(StandInHost, DecodesAnImage) {
    host::Module module(KESTRA_MODULE_PATH);
    host::Instance filter(module, 0x0101);
    fixtures::Bitmap b = fixtures::TextLike(640, 80, 3);
    std::vector<std::vector<int32_t>> records;
    filter.SetRecordSink([&](std::span<const int32_t> r) { records.emplace_back(r.begin(), r.end()); });
    for (int fillOrder : {1, 2}) {
        // The sink appends in both passes, so rows of the first fill order would otherwise be
        // counted with the second's.
        records.clear();
        std::vector<uint8_t> strip = fixtures::EncodeG4(b, {.fillOrder = fillOrder}).at(0);
        host::Result r = filter.Decode({.width = b.width, .fillOrder = fillOrder}, strip, 100);
        ASSERT_TRUE(r) << r.message;
        EXPECT_EQ(r.value, 0);  // DefaultFilterProc completes every message with 0
        ASSERT_EQ(records.size(), size_t(b.height));
        for (int y = 0; y < b.height; ++y) {
            std::vector<int32_t> record = records[y];
            size_t n = record.size();
            // The width may close a record twice: 0, 600, 640, 640, -1 loses index 2 and becomes
            // 0, 600, 640, -1. With n >= 4 the leading 0 is never one of the two words compared.
            if (n >= 4 && record[n - 2] == record[n - 3]) record.erase(record.end() - 3);
            EXPECT_EQ(record, fixtures::ExpectedRecord(b.row(y), b.width)) << "row " << y;
        }
    }
}

}  // namespace
