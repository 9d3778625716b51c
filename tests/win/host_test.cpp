// The Windows test host: loads kestra.dll (with the stand-in vexdfltn.dll
// beside it) the way the host toolkit does, and checks what the toolkit
// relies on: the export and its calling convention, the module handle, the
// string table, the version resource, and decoding. Run under Wine by the
// Linux build's tests, with the data folder as working directory.
#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kestra.h"
#include "streams.h"
#include "version.h"

namespace {

// Gives the folder of the running program with its trailing separator, so that a file name can be
// appended directly. Were there no separator in the path, find_last_of would return npos, npos + 1
// wraps to 0, and the folder comes out empty.
std::string HostFolder() {
    char path[MAX_PATH];
    // A null module means the program itself. The returned length leaves out the terminator, so
    // the string is built from the length.
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

// Full path from which a module was loaded, or an empty string when the call fails, since it then
// returns length 0.
std::string ModulePath(HMODULE module) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    return std::string(path, length);
}

// Last part of a path; with no separator in it npos + 1 is 0 and the path comes back whole.
std::string FileName(const std::string& path) {
    return path.substr(path.find_last_of("\\/") + 1);
}

// The module as the tests share it, loaded once from the host's folder.
HMODULE Kestra() {
    // Loaded on the first call and never freed here, so the handle stays valid for all tests. A
    // failed load is kept too: every later call then returns null, which is why tests assert on
    // the handle or on the export first.
    static HMODULE module = LoadLibraryA((HostFolder() + "kestra.dll").c_str());
    return module;
}

VexMainProc KestraMain() {
    // Null when the module did not load or has no such export, so callers assert before calling
    // through it. The step through void* keeps the compiler from warning about a cast between
    // unlike function types.
    return reinterpret_cast<VexMainProc>(reinterpret_cast<void*>(GetProcAddress(Kestra(), "VexMain")));
}

}  // namespace

// Calls proc(a, b, c, d) and returns how many bytes of the arguments the
// callee left on the stack: 0 for a stdcall procedure, 16 for a cdecl one.
extern "C" int32_t MeasureStackLeft(VexMainProc proc, FilterInstance* instance, uint32_t message,
                                    uintptr_t param1, uintptr_t param2, int32_t* result);
// 32-bit x86 only. After the prologue the procedure is at 8(%ebp), its four arguments at 12 to 24
// and the result pointer at 28. EBX, which a callee must preserve, keeps ESP as it was before the
// four pushes: afterwards EBX - ESP is 0 if the callee popped them and 16 if it left them. ESP is
// then reset from EBX, so that the saved registers are popped correctly under either convention.
asm(R"(
    .text
    .globl _MeasureStackLeft
    .def _MeasureStackLeft; .scl 2; .type 32; .endef
_MeasureStackLeft:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    movl %esp, %ebx
    pushl 24(%ebp)
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    movl 28(%ebp), %ecx
    movl %eax, (%ecx)
    movl %ebx, %eax
    subl %esp, %eax
    movl %ebx, %esp
    popl %ebx
    popl %ebp
    ret
)");

// ---------------------------------------------------------------------------
// Loading and the export

TEST(ModuleLoad, LoadsBesideTheHostLibraryAndExportsVexMain) {
    const std::string path = HostFolder() + "kestra.dll";
    // Takes a reference of its own, balanced by FreeLibrary at the end. Kestra() holds a separate
    // one, so the module stays loaded for the other tests even when this test runs first.
    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr) << path << ": error " << GetLastError();
    EXPECT_EQ(module, Kestra());

    // The host library was resolved from the same folder.
    HMODULE host = GetModuleHandleA("vexdfltn.dll");
    // GetModuleHandleA loads nothing, so a handle here means that the library is already in the
    // process. The path check below then rules out a copy found elsewhere on the search path.
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(ModulePath(host), HostFolder() + "vexdfltn.dll");

    EXPECT_NE(GetProcAddress(module, "VexMain"), nullptr);
    // Undecorated only: the stdcall symbol names are not exported.
    for (const char* decorated : {"VexMain@16", "_VexMain@16", "_VexMain"})
        EXPECT_EQ(GetProcAddress(module, decorated), nullptr) << decorated;
    // What the module imports is not passed through.
    for (const char* name : {"HostAlloc", "HostFree", "DefaultFilterProc", "DllMain"})
        EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;
    FreeLibrary(module);
}

TEST(ModuleLoad, VexMainRemovesItsFourArgumentsFromTheStack) {
    VexMainProc vexMain = KestraMain();
    ASSERT_NE(vexMain, nullptr);
    int32_t result = 0;
    // The size query is made with a null instance, so the module has to answer it without one. A
    // cdecl build would give 16 here, four arguments of 4 bytes each.
    EXPECT_EQ(MeasureStackLeft(vexMain, nullptr, MSG_GET_PRIVATE_SIZE, 0, 0, &result), 0);
    EXPECT_EQ(result, 100);
}

TEST(ModuleLoad, GetModuleWritesTheLoadHandleForEveryInstance) {
    VexMainProc vexMain = KestraMain();
    ASSERT_NE(vexMain, nullptr);
    const uintptr_t loaded = reinterpret_cast<uintptr_t>(Kestra());

    // An instance with its private area right behind it. The area has 16 * 8 = 128 bytes, enough
    // for the 100 that the module reports as its private size, and its element type aligns it to 8
    // bytes.
    struct HostInstance {
        FilterInstance instance{};
        uint64_t area[16] = {};
    };
    HostInstance first, second;
    // The offset counts from the start of the instance, which is also the start of the struct.
    first.instance.privateOffset = second.instance.privateOffset = int32_t(offsetof(HostInstance, area));
    first.instance.filterId = 0x1234;
    second.instance.filterId = 0x0042;

    struct Case {
        FilterInstance* instance;
        uint32_t message;
    };
    const Case cases[] = {
        {&first.instance, MSG_GET_MODULE},
        {&second.instance, MSG_GET_MODULE},
        {&first.instance, 0x00010000 | MSG_GET_MODULE},  // high half plays no part
        {nullptr, MSG_GET_MODULE},
    };
    for (const Case& c : cases) {
        // Refilled for each case, so that a call that writes nothing cannot pass on the handle
        // left by the case before.
        uint32_t cell = 0xDEADBEEF;
        EXPECT_EQ(vexMain(c.instance, c.message, 0, reinterpret_cast<uintptr_t>(&cell)), 0);
        EXPECT_EQ(cell, loaded) << "message 0x" << std::hex << c.message;
    }
}

// ---------------------------------------------------------------------------
// The string table

namespace {

struct StringCase {
    UINT id;
    const char* text;
};
// Serves both as the list of strings to load and as the complete content expected of the table, so
// a string added to the module must be added here as well.
const StringCase kStrings[] = {
    {128, "KESTRA Version 58.5.0.1038"},
    {129, "|Group IV to Run Filter"},
    {130, KESTRA_TEXT_COPYRIGHT},
    {4600, "Invalid compression code; make sure input is good."},
};

// Anything outside ASCII becomes '?', which makes the comparisons independent of the code page of
// the machine.
std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(c < 0x80 ? char(c) : '?');
    return narrow;
}

// Resource names are either small integers or pointers to text; just the integers are collected,
// since string blocks are numbered. The vector travels through the LONG_PTR parameter, and TRUE
// keeps the enumeration going.
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
    if (IS_INTRESOURCE(name))
        reinterpret_cast<std::vector<WORD>*>(names)->push_back(WORD(uintptr_t(name)));
    return TRUE;
}

// Returning TRUE lets the enumeration reach further languages, so a block stored in a second one
// shows up in the list.
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR languages) {
    reinterpret_cast<std::vector<WORD>*>(languages)->push_back(language);
    return TRUE;
}

}  // namespace

TEST(ModuleResources, LoadStringReturnsTheFourStrings) {
    ASSERT_NE(Kestra(), nullptr);
    for (const StringCase& c : kStrings) {
        char buffer[256] = {};
        int length = LoadStringA(Kestra(), c.id, buffer, sizeof buffer);
        // A missing string gives length 0 and so an empty text, which differs from the expected
        // one.
        EXPECT_EQ(std::string(buffer, length > 0 ? length : 0), c.text) << "string " << c.id;
    }
    EXPECT_FALSE(std::string(KESTRA_TEXT_COPYRIGHT).empty());
}

// Walks the string table as stored: blocks of sixteen counted strings, block
// n holding the strings 16 (n - 1) to 16 n - 1.
TEST(ModuleResources, StringTableHoldsOnlyTheFourStringsInEnglishUS) {
    ASSERT_NE(Kestra(), nullptr);
    std::vector<WORD> blocks;
    // The type is given by number because the RT_STRING macro has the narrow pointer type unless
    // UNICODE is defined, which the wide functions do not accept.
    EnumResourceNamesW(Kestra(), MAKEINTRESOURCEW(6) /* RT_STRING */, CollectName,
                       reinterpret_cast<LONG_PTR>(&blocks));
    std::map<UINT, std::string> found;
    for (WORD block : blocks) {
        std::vector<WORD> languages;
        EnumResourceLanguagesW(Kestra(), MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(block), CollectLanguage,
                               reinterpret_cast<LONG_PTR>(&languages));
        EXPECT_EQ(languages, std::vector<WORD>{KESTRA_LANGUAGE_ID}) << "block " << block;
        HRSRC resource = FindResourceExW(Kestra(), MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(block),
                                         KESTRA_LANGUAGE_ID);
        ASSERT_NE(resource, nullptr);
        const auto* words = static_cast<const WORD*>(LockResource(LoadResource(Kestra(), resource)));
        // Counted in 16-bit words, the unit of both the length prefixes and the characters.
        const size_t size = SizeofResource(Kestra(), resource) / 2;
        size_t at = 0;
        // A block has sixteen entries, an unused one being a lone zero length. Both bounds are
        // asserted before the words are read. String 4600 is entry 8 of block 288: (288 - 1) * 16
        // + 8.
        for (UINT i = 0; i < 16; ++i) {
            ASSERT_LT(at, size);
            const WORD length = words[at++];
            ASSERT_LE(at + length, size);
            if (length > 0)
                found[(block - 1u) * 16 + i] =
                    Narrow(std::wstring(reinterpret_cast<const wchar_t*>(words + at), length));
            at += length;
        }
    }
    std::map<UINT, std::string> expected;
    for (const StringCase& c : kStrings) expected[c.id] = c.text;
    // Comparing whole maps catches extra strings as well as missing or changed ones.
    EXPECT_EQ(found, expected);
}

// ---------------------------------------------------------------------------
// The version resource

namespace {

struct KeyCase {
    const char* key;
    const char* value;
};
// The order matters: the layout test compares these with the stored keys by position, while the
// query test looks each one up by name.
const KeyCase kVersionKeys[] = {
    {"CompanyName", KESTRA_TEXT_COMPANY},
    {"FileDescription", "Group IV to Run Filter"},
    {"FileVersion", "58.5.0.1038"},
    {"InternalName", "KESTRA"},
    {"LegalCopyright", KESTRA_TEXT_COPYRIGHT},
    {"LegalTrademarks", KESTRA_TEXT_TRADEMARKS},
    {"OriginalFilename", "KESTRA.DLL"},
    {"ProductName", "KESTRA"},
    {"ProductVersion", "58.5.0.1038"},
};

// Reads the resource through the version API from the very file that was loaded. An empty vector
// stands for failure at either step, and callers assert on it before querying.
std::vector<uint8_t> VersionInfo() {
    const std::string path = ModulePath(Kestra());
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    std::vector<uint8_t> info(size);
    if (size == 0 || !GetFileVersionInfoA(path.c_str(), 0, size, info.data())) info.clear();
    return info;
}

// One node of a version resource as stored: length, value length, type
// (1: text), key, value, children, each part aligned to 4 bytes.
struct VersionNode {
    std::wstring key;
    uint16_t type = 0;
    // Raw bytes; for a text node these are UTF-16 units, normally with the terminator.
    std::vector<uint8_t> value;
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of 4: 30 becomes 32, and 32 stays.
size_t Align4(size_t offset) {
    return (offset + 3) & ~size_t(3);
}

uint16_t Word16(const uint8_t* data, size_t at) {
    return uint16_t(data[at] | data[at + 1] << 8);
}

// Parses the node at `at` and, recursively, its children; false means that a length does not fit,
// and `node` may then be partly filled. Offsets count from the start of the resource at every
// depth, because the padding is relative to it. Each child gets its parent's end as limit and so
// cannot reach beyond it.
bool ParseVersionNode(const uint8_t* data, size_t limit, size_t at, VersionNode& node) {
    if (at + 6 > limit) return false;
    const size_t length = Word16(data, at), valueLength = Word16(data, at + 2);
    node.type = Word16(data, at + 4);
    const size_t end = at + length;
    if (length < 6 || end > limit) return false;
    size_t p = at + 6;
    for (; p + 2 <= end && Word16(data, p) != 0; p += 2) node.key.push_back(wchar_t(Word16(data, p)));
    // Skips the key's terminator, then the padding. For "Translation" at offset 0 the key takes
    // bytes 6 to 27 and the terminator 28 and 29, so the value starts at 32.
    p = Align4(p + 2);
    // The value length counts characters for text and bytes for binary data.
    const size_t valueBytes = node.type == 1 ? valueLength * 2 : valueLength;
    if (p + valueBytes > end) return false;
    node.value.assign(data + p, data + p + valueBytes);
    // A stored length leaves out the padding after the node, hence the rounding before the next
    // sibling. The step always moves forward, as a child shorter than its 6-byte header has
    // already been refused.
    for (p = Align4(p + valueBytes); p < end; p = Align4(p + Word16(data, p))) {
        node.children.emplace_back();
        if (!ParseVersionNode(data, end, p, node.children.back())) return false;
    }
    return true;
}

// Stops at the first zero unit or at the end of the value, so a value without terminator is read
// no further than its bytes.
std::string TextValue(const VersionNode& node) {
    std::wstring text;
    for (size_t i = 0; i + 1 < node.value.size() && Word16(node.value.data(), i) != 0; i += 2)
        text.push_back(wchar_t(Word16(node.value.data(), i)));
    return Narrow(text);
}

// First child with exactly this key, or null. The pointer leads into `node` and is valid only
// while that node lives unchanged.
const VersionNode* Child(const VersionNode& node, const std::wstring& key) {
    for (const VersionNode& child : node.children)
        if (child.key == key) return &child;
    return nullptr;
}

}  // namespace

TEST(ModuleResources, VersionFixedPartCarriesTheVersion) {
    ASSERT_NE(Kestra(), nullptr);
    std::vector<uint8_t> info = VersionInfo();
    ASSERT_FALSE(info.empty()) << "no version resource, error " << GetLastError();
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    // The pointer returned leads into `info`, which must therefore outlive its use.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &size));
    ASSERT_EQ(size, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Two 16-bit halves per word: 0x003A and 0x0005 are 58 and 5, and 0x0000 and 0x040E below are
    // 0 and 1038, together 58.5.0.1038.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x003A0005u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x0000040Eu);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x003A0005u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x0000040Eu);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, DWORD(VOS__WINDOWS32));
    EXPECT_EQ(fixed->dwFileOS, 4u);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));
    EXPECT_EQ(fixed->dwFileType, 2u);
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    EXPECT_EQ(fixed->dwFileDateMS, 0u);
    EXPECT_EQ(fixed->dwFileDateLS, 0u);
}

TEST(ModuleResources, VersionStringBlockAnswersEveryKey) {
    ASSERT_NE(Kestra(), nullptr);
    std::vector<uint8_t> info = VersionInfo();
    ASSERT_FALSE(info.empty());
    for (const KeyCase& c : kVersionKeys) {
        // The block name is the language 0x0409 followed by the code page 0x04E4, which is 1252,
        // in hexadecimal; the translation checked below must name the same pair.
        const std::string query = std::string("\\StringFileInfo\\040904E4\\") + c.key;
        char* value = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << c.key;
        EXPECT_EQ(std::string(value), c.value) << c.key;
    }
    // The name under which the module was loaded, Windows names ignoring case.
    EXPECT_EQ(lstrcmpiA(FileName(ModulePath(Kestra())).c_str(), "KESTRA.DLL"), 0);

    WORD* translation = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &size));
    // One language and code page pair takes 4 bytes, so a second translation would fail here.
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1252);
}

// The resource as stored, walked node by node: one string block, its nine
// keys in their order, and the one translation.
TEST(ModuleResources, VersionResourceLayout) {
    ASSERT_NE(Kestra(), nullptr);
    HRSRC resource = FindResourceExW(Kestra(), MAKEINTRESOURCEW(16) /* RT_VERSION */, MAKEINTRESOURCEW(1),
                                     KESTRA_LANGUAGE_ID);
    ASSERT_NE(resource, nullptr);
    const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(Kestra(), resource)));
    VersionNode root;
    ASSERT_TRUE(ParseVersionNode(data, SizeofResource(Kestra(), resource), 0, root));
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");
    ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));

    const VersionNode* strings = Child(root, L"StringFileInfo");
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->children.size(), 1u);
    const VersionNode& block = strings->children[0];
    EXPECT_EQ(block.key, L"040904E4");
    // Has to stop the test on a mismatch, since the loop indexes the expected keys by the number
    // of stored ones.
    ASSERT_EQ(block.children.size(), std::size(kVersionKeys));
    for (size_t i = 0; i < block.children.size(); ++i) {
        EXPECT_EQ(Narrow(block.children[i].key), kVersionKeys[i].key) << "key " << i;
        EXPECT_EQ(block.children[i].type, 1) << kVersionKeys[i].key;
        EXPECT_EQ(TextValue(block.children[i]), kVersionKeys[i].value) << kVersionKeys[i].key;
    }

    const VersionNode* variables = Child(root, L"VarFileInfo");
    ASSERT_NE(variables, nullptr);
    ASSERT_EQ(variables->children.size(), 1u);
    EXPECT_EQ(variables->children[0].key, L"Translation");
    // The same pair as two little-endian words, 0x0409 and 0x04E4.
    EXPECT_EQ(variables->children[0].value, (std::vector<uint8_t>{0x09, 0x04, 0xE4, 0x04}));
    // Nothing besides the two blocks found above.
    EXPECT_EQ(root.children.size(), 2u);
}

// ---------------------------------------------------------------------------
// Decoding: the records go to files that the Linux build compares with its own.

class WindowsDecoding : public testing::TestWithParam<uint32_t> {};

// Only records what the module sends, results included, without judging it; the comparison does
// that later. The streams file must exist before this runs.
TEST_P(WindowsDecoding, WritesTheRecordsOfEveryStream) {
    VexMainProc vexMain = KestraMain();
    ASSERT_NE(vexMain, nullptr);
    const std::vector<winstreams::Stream> streams = winstreams::ReadStreams(winstreams::StreamsFile());
    ASSERT_FALSE(streams.empty());
    winstreams::DecodingSet set;
    set.chunkSize = GetParam();
    // Stream order is kept, because the comparison pairs decodings with streams by index.
    for (const winstreams::Stream& stream : streams)
        set.decodings.push_back(winstreams::DecodeStream(vexMain, stream, GetParam()));
    winstreams::WriteDecodings(winstreams::DecodingsFile("windows", GetParam()), set);
}

// The smallest chunk splits the input at every byte. The comparison test is instantiated with the
// same sizes and reads one file for each, so the two lists must change together.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, WindowsDecoding, testing::Values(1u, 65535u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return "Chunk" + std::to_string(info.param);
                         });
