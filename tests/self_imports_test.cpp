// The programs must run on a bare system: every DLL they import is one the system
// ships (a file in the system directory, or an API set), and no compiler runtime DLL.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "pe.h"
#include "testenv.h"
#include "util.h"

namespace {

std::string lower(std::string s) {
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

bool is_api_set(const std::string &name) {
    std::string n = lower(name);
    return n.rfind("api-", 0) == 0 || n.rfind("ext-", 0) == 0;
}

std::wstring system_dir() {
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return std::wstring(buf, n);
}

void check_imports(const std::wstring &exe) {
    wchar_t err[512] = L"";
    PeImage *img = pe_load(exe.c_str(), err, 512);
    ASSERT_NE(img, nullptr) << wide_to_utf8(exe) << ": " << wide_to_utf8(err);
    EXPECT_EQ(img->machine, 0x8664);
    EXPECT_EQ(img->is_dll, 0);
    ASSERT_GT(img->import_count, 0);
    for (int i = 0; i < img->import_count; i++) {
        std::string name = img->imports[i].name;
        SCOPED_TRACE(name);
        std::string n = lower(name);
        for (const char *runtime : {"libstdc++", "libgcc", "libwinpthread", "libc++", "libunwind",
                                    "vcruntime", "msvcp"})
            EXPECT_EQ(n.find(runtime), std::string::npos);
        if (is_api_set(name)) continue;
        std::wstring path = system_dir() + L"\\" + utf8_to_wstring(name);
        EXPECT_TRUE(file_exists(path.c_str())) << "not a system DLL: " << name;
    }
}

}  // namespace

TEST(SelfImports, ConsoleProgramImportsOnlySystemDlls) {
    check_imports(test_build_path(L"linkmole.exe"));
}

TEST(SelfImports, WindowedProgramImportsOnlySystemDlls) {
    std::wstring gui = test_build_path(L"linkmole-gui.exe");
    if (!file_exists(gui.c_str())) GTEST_SKIP() << "linkmole-gui.exe is not part of this build";
    check_imports(gui);
}
