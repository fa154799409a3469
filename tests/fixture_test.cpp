// The base fixtures read back with the PE reader, and loaded for real: other tests
// build on what these files are said to contain.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pe.h"
#include "testenv.h"

namespace {

struct Func {
    std::string name;  // empty for an import by ordinal
    int by_ordinal;
    int ordinal;       // compared only for imports by ordinal (otherwise a hint)
    bool operator==(const Func &o) const {
        return name == o.name && by_ordinal == o.by_ordinal &&
               (!by_ordinal || ordinal == o.ordinal);
    }
};

struct Module {
    std::string name;
    int is_delay;
    std::vector<Func> funcs;
    bool operator==(const Module &o) const {
        return name == o.name && is_delay == o.is_delay && funcs == o.funcs;
    }
};

void PrintTo(const Func &f, std::ostream *os) {
    if (f.by_ordinal)
        *os << "#" << f.ordinal;
    else
        *os << f.name;
}
void PrintTo(const Module &m, std::ostream *os) {
    *os << m.name << (m.is_delay ? " (delay)" : "") << " {";
    for (const Func &f : m.funcs) {
        *os << " ";
        PrintTo(f, os);
    }
    *os << " }";
}

PeImage *load_fixture(const wchar_t *rel) {
    wchar_t err[512] = L"";
    PeImage *img = pe_load(test_build_path(rel).c_str(), err, 512);
    EXPECT_NE(img, nullptr) << wide_to_utf8(rel) << ": " << wide_to_utf8(err);
    return img;
}

std::vector<Module> modules_of(const PeImage *img) {
    std::vector<Module> out;
    for (int i = 0; i < img->import_count; i++) {
        const PeImportModule &m = img->imports[i];
        Module mod{m.name, m.is_delay, {}};
        for (int j = 0; j < m.func_count; j++) {
            const PeImportFunc &f = m.funcs[j];
            mod.funcs.push_back({f.name ? f.name : "", f.by_ordinal, f.ordinal});
        }
        out.push_back(mod);
    }
    return out;
}

// By lower-cased name, for comparisons that must not depend on the linker's order.
std::vector<Module> sorted(std::vector<Module> mods) {
    std::sort(mods.begin(), mods.end(), [](const Module &a, const Module &b) {
        return _stricmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return mods;
}

const Module *find_module(const std::vector<Module> &mods, const std::string &name) {
    for (const Module &m : mods)
        if (_stricmp(m.name.c_str(), name.c_str()) == 0) return &m;
    return nullptr;
}

std::vector<Func> ordlib_funcs() {
    return {{"ord_add", 0, 0}, {"ord_mul", 0, 0}, {"", 1, 5}};
}

}  // namespace

TEST(BaseFixtures, ImportDllsHaveTheSameImportsInBothWidths) {
    PeImage *i32 = load_fixture(L"fixtures/base/imp32.dll");
    PeImage *i64 = load_fixture(L"fixtures/base/imp64.dll");
    ASSERT_TRUE(i32 && i64);
    EXPECT_EQ(i32->machine, 0x14C);
    EXPECT_EQ(i32->is64, 0);
    EXPECT_EQ(i64->machine, 0x8664);
    EXPECT_EQ(i64->is64, 1);
    EXPECT_EQ(i32->is_dll, 1);
    EXPECT_EQ(i64->is_dll, 1);

    // The linker picks the descriptor order; the functions keep source order.
    std::vector<Module> expected32 = {{"KERNEL32.dll", 0, {{"GetTickCount", 0, 0}}},
                                      {"ordlib32.dll", 0, ordlib_funcs()}};
    std::vector<Module> expected64 = {{"KERNEL32.dll", 0, {{"GetTickCount", 0, 0}}},
                                      {"ordlib64.dll", 0, ordlib_funcs()}};
    EXPECT_EQ(sorted(modules_of(i32)), expected32);
    EXPECT_EQ(sorted(modules_of(i64)), expected64);
    // The ordinal import really is one: no name, ordinal 5.
    for (PeImage *img : {i32, i64}) {
        for (int i = 0; i < img->import_count; i++) {
            const PeImportModule &m = img->imports[i];
            if (_strnicmp(m.name, "ordlib", 6) != 0) continue;
            ASSERT_EQ(m.func_count, 3);
            EXPECT_EQ(m.funcs[2].by_ordinal, 1);
            EXPECT_EQ(m.funcs[2].ordinal, 5);
            EXPECT_EQ(m.funcs[2].name, nullptr);
        }
    }
}

TEST(BaseFixtures, OrdinalLibraryExportsOrdinalFiveWithoutAName) {
    for (const wchar_t *rel : {L"fixtures/base/ordlib32.dll", L"fixtures/base/ordlib64.dll"}) {
        SCOPED_TRACE(wide_to_utf8(rel));
        PeImage *img = load_fixture(rel);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->import_count, 0);  // built without the runtime: imports nothing
        ASSERT_EQ(img->export_count, 3);
        EXPECT_EQ(img->name_count, 2);
        const PeExport *add = pe_find_export_name(img, "ord_add");
        const PeExport *mul = pe_find_export_name(img, "ord_mul");
        ASSERT_TRUE(add && mul);
        EXPECT_EQ(add->ordinal, 1u);
        EXPECT_EQ(mul->ordinal, 2u);
        const PeExport *five = pe_find_export_ord(img, 5);
        ASSERT_NE(five, nullptr);
        EXPECT_EQ(five->name, nullptr);
        EXPECT_EQ(five->forwarder, nullptr);
        EXPECT_EQ(pe_find_export_name(img, "ord_secret"), nullptr);
        // Ordinals 3 and 4 are empty slots between the exports.
        EXPECT_EQ(pe_find_export_ord(img, 3), nullptr);
        EXPECT_EQ(pe_find_export_ord(img, 4), nullptr);
    }
}

TEST(BaseFixtures, DelayDllTakesOrdlibOnlyThroughTheDelayTable) {
    PeImage *img = load_fixture(L"fixtures/base/delay64.dll");
    ASSERT_NE(img, nullptr);
    std::vector<Module> mods = modules_of(img);
    int delay_count = 0, ordlib_count = 0;
    for (const Module &m : mods) {
        delay_count += m.is_delay;
        if (_stricmp(m.name.c_str(), "ordlib64.dll") == 0) ordlib_count++;
        // Delay-load modules come after every normal one.
        if (!m.is_delay) {
            EXPECT_EQ(delay_count, 0) << m.name;
        }
    }
    EXPECT_EQ(delay_count, 1);
    EXPECT_EQ(ordlib_count, 1);
    const Module *d = find_module(mods, "ordlib64.dll");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, (Module{"ordlib64.dll", 1, ordlib_funcs()}));
    // The helper itself comes from the ordinary imports.
    const Module *k = find_module(mods, "KERNEL32.dll");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->is_delay, 0);
}

TEST(BaseFixtures, ManifestProgramCarriesManifestResourceOne) {
    std::wstring path = test_build_path(L"fixtures/base/manifest_app.exe");
    PeImage *img = load_fixture(L"fixtures/base/manifest_app.exe");
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->is_dll, 0);
    EXPECT_EQ(img->machine, 0x8664);
    EXPECT_EQ(img->subsystem, 3);  // console

    HMODULE h = LoadLibraryExW(path.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(h, nullptr);
    HRSRC res = FindResourceW(h, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(res, nullptr);
    std::string text((const char *)LockResource(LoadResource(h, res)), SizeofResource(h, res));
    FreeLibrary(h);
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos) << text;
    // The plain import DLLs have none.
    h = LoadLibraryExW(test_build_path(L"fixtures/base/imp64.dll").c_str(), nullptr,
                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(FindResourceW(h, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24)), nullptr);
    EXPECT_EQ(FindResourceW(h, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)), nullptr);
    FreeLibrary(h);
}

TEST(BaseFixtures, LoaderBindsTheImportsAsDeclared) {
    // Loaded for real, the tables must work: the delay-loaded DLL stays out until the
    // first call, and ordinal 5 binds to the function that returns 5.
    typedef int(__cdecl * Call)(int);
    std::wstring base = test_build_path(L"fixtures/base");
    ASSERT_EQ(GetModuleHandleW(L"ordlib64.dll"), nullptr);

    HMODULE d = LoadLibraryExW((base + L"\\delay64.dll").c_str(), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(d, nullptr) << GetLastError();
    EXPECT_EQ(GetModuleHandleW(L"ordlib64.dll"), nullptr);
    Call delay_call = (Call)(void *)GetProcAddress(d, "delay_call");
    ASSERT_NE(delay_call, nullptr);
    // The delay helper searches like LoadLibrary: let it see the fixture directory.
    ASSERT_TRUE(SetDllDirectoryW(base.c_str()));
    EXPECT_EQ(delay_call(10), 11 + 30 + 5);
    SetDllDirectoryW(nullptr);
    EXPECT_NE(GetModuleHandleW(L"ordlib64.dll"), nullptr);

    HMODULE i = LoadLibraryExW((base + L"\\imp64.dll").c_str(), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(i, nullptr) << GetLastError();
    Call imp_call = (Call)(void *)GetProcAddress(i, "imp_call");
    ASSERT_NE(imp_call, nullptr);
    EXPECT_EQ(imp_call(10), 3 * 10 + 6);
    FreeLibrary(i);
    FreeLibrary(d);
}
