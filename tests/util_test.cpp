// The foundation on Windows: code-page conversion, case mapping, file tests, and the
// output layer both through its capture hook and as real bytes on a pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdlib.h>

#include <string>

#include "out.h"
#include "testenv.h"
#include "util.h"

namespace {

// Output written by fn while captured, with colour on or off.
template <class Fn>
std::wstring captured(int color_on, Fn fn) {
    out_capture_begin(color_on);
    fn();
    wchar_t *text = out_capture_end();
    std::wstring s = text;
    free(text);
    return s;
}

std::wstring take(wchar_t *s) {
    std::wstring r = s;
    free(s);
    return r;
}

}  // namespace

TEST(FileExists, OnlyExistingNonDirectories) {
    TempDir dir;
    ASSERT_TRUE(write_bytes(dir.file(L"empty.dll"), ""));
    ASSERT_TRUE(write_bytes(dir.file(L"full.dll"), std::string(5000, 'x')));
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"sub.dll").c_str(), nullptr));
    EXPECT_EQ(file_exists(dir.file(L"empty.dll").c_str()), 1);
    EXPECT_EQ(file_exists(dir.file(L"full.dll").c_str()), 1);
    EXPECT_EQ(file_exists(dir.file(L"sub.dll").c_str()), 0);
    EXPECT_EQ(file_exists(dir.path.c_str()), 0);
    EXPECT_EQ(file_exists(dir.file(L"missing.dll").c_str()), 0);
    EXPECT_EQ(file_exists(dir.file(L"missing\\x.dll").c_str()), 0);
    EXPECT_EQ(file_exists(L""), 0);
    // Attributes other than the directory bit do not matter.
    ASSERT_TRUE(SetFileAttributesW(dir.file(L"full.dll").c_str(),
                                   FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(file_exists(dir.file(L"full.dll").c_str()), 1);
}

TEST(CodePages, ConvertToNewWideStrings) {
    wchar_t *e1 = utf8_to_wide("");
    wchar_t *e2 = ansi_to_wide("");
    ASSERT_NE(e1, nullptr);
    ASSERT_NE(e2, nullptr);
    EXPECT_STREQ(e1, L"");
    EXPECT_STREQ(e2, L"");
    EXPECT_NE(e1, e2);  // each call allocates its own
    free(e1);
    free(e2);

    EXPECT_EQ(take(utf8_to_wide("K\xC3\xB6ln \xE2\x94\x9C\xE2\x94\x80 \xE2\x86\x92")),
              L"K\u00F6ln \u251C\u2500 \u2192");
    EXPECT_EQ(take(ansi_to_wide("KERNEL32.dll")), L"KERNEL32.dll");
    EXPECT_EQ(take(utf8_to_wide("api-ms-win-core-file-l1-2-0.dll")),
              L"api-ms-win-core-file-l1-2-0.dll");
    // Bytes that are not UTF-8 give something, never a crash or a null.
    wchar_t *bad = utf8_to_wide("\xFF\xFE\xC3");
    ASSERT_NE(bad, nullptr);
    free(bad);
}

TEST(WcsLower, LowersInPlaceOverTheWholeString) {
    wchar_t a[] = L"C:\\Windows\\SYSTEM32\\KERNEL32.DLL";
    wchar_t *before = a;
    wcs_lower(a);
    EXPECT_EQ(before, a);
    EXPECT_STREQ(a, L"c:\\windows\\system32\\kernel32.dll");
    wchar_t b[] = L"\u00C4\u00D6\u00DC-API-MS";
    wcs_lower(b);
    EXPECT_STREQ(b, L"\u00E4\u00F6\u00FC-api-ms");
    wchar_t e[] = L"";
    wcs_lower(e);
    EXPECT_STREQ(e, L"");
}

TEST(Outf, FormatsLikeWideVswprintf) {
    std::wstring s = captured(0, [] {
        outf(L"%ls|%d|%lu|%08lX|%-8ls|%5d|", L"kernel32.dll", -7, 4000000000ul, 0xC06D007Eul,
             L"ab", 42);
    });
    EXPECT_EQ(s, L"kernel32.dll|-7|4000000000|C06D007E|ab      |   42|");
    // One text per call, nothing added.
    EXPECT_EQ(captured(0, [] { outf(L""); }), L"");
    EXPECT_EQ(captured(0, [] { outf(L"a"); outf(L"b\n"); }), L"ab\n");
}

TEST(Outf, LongLinesArriveWhole) {
    // Around the stack buffer's edge and past the first heap sizes: 2047 fits the stack
    // buffer with its terminator, 2048 needs a second attempt, the others more.
    for (size_t n : {2047u, 2048u, 2049u, 8191u, 8192u, 10000u, 40000u, 200000u}) {
        std::wstring line;
        for (size_t i = 0; i < n; i++) line.push_back((wchar_t)(L'a' + i % 26));
        std::wstring s = captured(0, [&] { outf(L"%ls", line.c_str()); });
        EXPECT_EQ(s.size(), n);
        EXPECT_TRUE(s == line) << n;
        // With text around the argument, the whole format is redone, not appended.
        s = captured(0, [&] { outf(L"<%ls>\n", line.c_str()); });
        EXPECT_TRUE(s == L"<" + line + L">\n") << n;
    }
}

TEST(Outf, TextThatNeverFitsWritesNothing) {
    // Past the largest of the seven buffers (8388608 characters with the terminator).
    std::wstring huge(8388608, L'x');
    EXPECT_EQ(captured(0, [&] { outf(L"%ls", huge.c_str()); }), L"");
    std::wstring fits(8388607, L'y');
    EXPECT_EQ(captured(0, [&] { outf(L"%ls", fits.c_str()); }).size(), fits.size());
}

TEST(Col, NineSequencesAndResetAbove) {
    const wchar_t *expected[9] = {L"\x1b[0m",  L"\x1b[91m", L"\x1b[93m", L"\x1b[92m", L"\x1b[96m",
                                  L"\x1b[90m", L"\x1b[95m", L"\x1b[1m",  L"\x1b[94m"};
    EXPECT_EQ(COL_RESET, 0);
    EXPECT_EQ(COL_RED, 1);
    EXPECT_EQ(COL_YELLOW, 2);
    EXPECT_EQ(COL_GREEN, 3);
    EXPECT_EQ(COL_CYAN, 4);
    EXPECT_EQ(COL_GREY, 5);
    EXPECT_EQ(COL_MAGENTA, 6);
    EXPECT_EQ(COL_BOLD, 7);
    EXPECT_EQ(COL_BLUE, 8);
    for (int c = 0; c < 9; c++) EXPECT_EQ(captured(1, [c] { col(c); }), expected[c]) << c;
    for (int c : {9, 10, 255, 1000000}) EXPECT_EQ(captured(1, [c] { col(c); }), L"\x1b[0m") << c;
}

TEST(Col, WritesNothingWhenColourIsOff) {
    std::wstring s = captured(0, [] {
        for (int c = 0; c < 12; c++) col(c);
        col(COL_RED);
        outf(L"error: ");
        col(COL_RESET);
    });
    EXPECT_EQ(s, L"error: ");
    // The usual colouring pattern with colour on.
    s = captured(1, [] {
        col(COL_RED);
        outf(L"error: ");
        col(COL_RESET);
    });
    EXPECT_EQ(s, L"\x1b[91merror: \x1b[0m");
}

// The pure tests once more, built for the platform: wide characters are 16 bits
// here and 32 on the native host.
#include "native/util_test.cpp"

// ---- real bytes on a pipe ----

TEST(Redirected, Utf8WithoutBomOrEscapes) {
    // The probe asks for colour and prints coloured text; on a pipe that must be plain
    // UTF-8 from the first byte.
    RunResult r = run_program(test_build_path(L"fixtures/base/out_probe.exe"), {});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 0u);
    const std::string expected =
        "error: \xE2\x94\x9C\xE2\x94\x80 a.dll\n"
        "\xE2\x94\x82  \xE2\x94\x94\xE2\x94\x80 b.dll  \xE2\x86\x91\n"
        "\xE2\x86\x92 \xE2\x9C\x97 \xC2\xB7 \xE2\x80\xA6\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(Redirected, ToAFileTheSameBytes) {
    // A file is no console either: the same plain UTF-8 lands in it.
    TempDir dir;
    std::wstring out = dir.file(L"out.txt");
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::wstring exe = test_build_path(L"fixtures/base/out_probe.exe");
    std::wstring cmd = quote_arg(exe);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = h;
    si.hStdError = h;
    PROCESS_INFORMATION pi = {};
    std::string why;
    bool ok = test_create_process(exe, cmd, true, 0, L"", &si, &pi, &why);
    CloseHandle(h);
    ASSERT_TRUE(ok) << why;
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    RunResult piped = run_program(exe, {});
    h = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[4096];
    DWORD n = 0;
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    EXPECT_EQ(std::string(buf, n), piped.out);
    EXPECT_EQ(std::string(buf, n).rfind("error: ", 0), 0u);  // no byte-order mark first
}

TEST(Redirected, LongLineIsOneWholeUtf8Text) {
    // 9000 UTF-16 units and 21000 bytes: past every stack buffer on the way out.
    RunResult r = run_program(test_build_path(L"fixtures/base/out_probe.exe"), {L"long"});
    ASSERT_TRUE(r.started) << r.error;
    std::string expected;
    for (int i = 0; i < 3000; i++) expected += "a\xE2\x94\x80\xE2\x86\x92";
    expected += "\n";
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);
}

TEST(OutOfMemory, EveryAllocationPathStopsWithCode3) {
    for (const wchar_t *what : {L"xmalloc", L"xcalloc", L"xrealloc", L"vec"}) {
        SCOPED_TRACE(wide_to_utf8(what));
        RunResult r = run_program(test_build_path(L"fixtures/base/oom_probe.exe"), {what});
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.err, "out of memory\n");
        EXPECT_EQ(r.out, "");  // stopped inside the call: "survived" never printed
        EXPECT_EQ(r.exit_code, 3u);
    }
}

TEST(OutOfMemory, StopsWithCode3WithoutStandardHandles) {
    // Like a windowed program started from the shell: no console and no standard
    // handles at all. The stop must still be the plain exit code 3, not a crash in
    // the runtime over a missing standard-error stream.
    std::wstring exe = test_build_path(L"fixtures/base/oom_probe.exe");
    std::wstring cmd = quote_arg(exe) + L" xmalloc";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi = {};
    std::string why;
    ASSERT_TRUE(test_create_process(exe, cmd, false, DETACHED_PROCESS, L"", &si, &pi, &why)) << why;
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 3u);
}
