// The runtime monitor's pure half: loader lines, debug-string assembly, the
// delay-load record layouts and the report texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "rt_parse.h"

namespace {

// Feeds the strings one after another into one line buffer, as successive debug
// strings of one process arrive; returns the completed lines and leaves the rest.
struct Assembler {
    wchar_t line[RT_LINE_CAP];
    size_t len = 0;
    std::vector<std::wstring> lines;
    void feed(const std::wstring &text) {
        size_t pos = 0;
        while (rt_line_take(line, &len, text.c_str(), &pos)) {
            lines.push_back(line);
            len = 0;
        }
    }
    std::wstring partial() const { return std::wstring(line, len); }
};

std::wstring trimmed(std::wstring s) {
    std::vector<wchar_t> b(s.begin(), s.end());
    b.push_back(0);
    size_t n = rt_line_trim(b.data());
    EXPECT_EQ(n, wcslen(b.data()));
    return b.data();
}

}  // namespace

TEST(RtLoaderLine, MarkersOfTheLoaderOutput) {
    struct Case {
        const wchar_t *line;
        int loader;
    } cases[] = {
        {L"1a2c:1b3c @ 01234567 - LdrpLoadDllInternal - ERROR: x", 1},
        {L"0f00:0f04 @ 00000010 - RtlpQueryProcessDebug - INFO: y", 1},
        {L"0f00:0f04 @ 00000010 - SxsLookup - x", 1},
        {L"LDR: something", 1},
        {L"xLDR: no", 0},
        {L"ldr: lower case is not it", 0},
        {L"- Ldr without the leading space", 0},
        {L"plain program output", 0},
        {L"", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(rt_is_loader_line(c.line) != 0, c.loader != 0) << c.line;
}

TEST(RtLineAssembly, LinesSplitAtLineFeedsAcrossStrings) {
    Assembler a;
    a.feed(L"a\r\nb\n");
    ASSERT_EQ(a.lines.size(), 2u);
    EXPECT_EQ(a.lines[0], L"a\r\n");
    EXPECT_EQ(a.lines[1], L"b\n");
    EXPECT_EQ(trimmed(a.lines[0]), L"a");
    EXPECT_EQ(trimmed(a.lines[1]), L"b");
    // A line split over two strings is one line; text without a line break waits.
    a.feed(L"first half, ");
    EXPECT_EQ(a.lines.size(), 2u);
    a.feed(L"second half\nand a tail");
    ASSERT_EQ(a.lines.size(), 3u);
    EXPECT_EQ(a.lines[2], L"first half, second half\n");
    EXPECT_EQ(a.partial(), L"and a tail");
    // Empty lines come through as lines; trimming leaves nothing of them.
    a.len = 0;
    a.feed(L"\n\r\n");
    ASSERT_EQ(a.lines.size(), 5u);
    EXPECT_EQ(trimmed(a.lines[3]), L"");
    EXPECT_EQ(trimmed(a.lines[4]), L"");
    EXPECT_EQ(trimmed(L"x\n\r\n\r"), L"x");
    EXPECT_EQ(trimmed(L"in\rside"), L"in\rside");
}

TEST(RtLineAssembly, LongLinesKeep4095CharactersAndTheirEnd) {
    Assembler a;
    std::wstring long_line(5000, L'x');
    long_line[4094] = L'y';
    long_line[4095] = L'z';
    a.feed(long_line + L"\nnext\n");
    ASSERT_EQ(a.lines.size(), 2u);
    // The cut keeps the first 4095 characters; the line feed beyond it still ends the
    // line, so the next line is not swallowed.
    EXPECT_EQ(a.lines[0].size(), 4095u);
    EXPECT_EQ(a.lines[0].back(), L'y');
    EXPECT_EQ(a.lines[1], L"next\n");
    // Exactly 4094 characters and the line feed fit.
    a.feed(std::wstring(4094, L'q') + L"\n");
    ASSERT_EQ(a.lines.size(), 3u);
    EXPECT_EQ(a.lines[2], std::wstring(4094, L'q') + L"\n");
    // A long line over many pieces is cut the same way.
    for (int i = 0; i < 10; i++) a.feed(std::wstring(1000, L'p'));
    a.feed(L"\n");
    ASSERT_EQ(a.lines.size(), 4u);
    EXPECT_EQ(a.lines[3], std::wstring(4095, L'p'));
}

TEST(RtSnapError, BothPatternsAndTheRest) {
    RtSnapError e;
    rt_parse_snap_error(L"1a2c:1b3c @ 01234567 - LdrpLoadDllInternal - ERROR: Unable to load "
                        L"DLL: \"nowhere.dll\", Parent Module: \"(null)\", Status: 0xc0000135",
                        &e);
    EXPECT_EQ(e.kind, SNAPERR_LOAD);
    EXPECT_STREQ(e.name, L"nowhere.dll");
    EXPECT_STREQ(e.path, L"(null)");
    EXPECT_EQ(e.status, 0xC0000135u);

    rt_parse_snap_error(L"0e10:0e14 @ 00001234 - LdrpNameToOrdinal - ERROR: Locating export "
                        L"\"GetTickCount\" for DLL \"C:\\app dir\\app.exe\" failed with status: "
                        L"0xc0000139.",
                        &e);
    EXPECT_EQ(e.kind, SNAPERR_EXPORT);
    EXPECT_STREQ(e.name, L"GetTickCount");
    EXPECT_STREQ(e.path, L"C:\\app dir\\app.exe");
    EXPECT_EQ(e.status, 0xC0000139u);

    struct Other {
        const wchar_t *line;
        const wchar_t *rest;
    } others[] = {
        {L"x - LdrpFoo - ERROR: something else happened", L"something else happened"},
        {L"x - LdrpFoo - ERROR:", L""},
        {L"x - LdrpFoo - ERROR:X", L""},
        {L"x - LdrpFoo - ERROR:  two spaces", L" two spaces"},
        // A pattern start without all three fields is not that pattern.
        {L"x - Ldr - ERROR: Unable to load DLL: \"a.dll\", Parent Module: \"p\"",
         L"Unable to load DLL: \"a.dll\", Parent Module: \"p\""},
        {L"x - Ldr - ERROR: Unable to load DLL: \"\", Parent Module: \"p\", Status: 0x1",
         L"Unable to load DLL: \"\", Parent Module: \"p\", Status: 0x1"},
        {L"x - Ldr - ERROR: Locating export \"f\" for DLL \"m\" failed with status: zz",
         L"Locating export \"f\" for DLL \"m\" failed with status: zz"},
    };
    for (const Other &o : others) {
        rt_parse_snap_error(o.line, &e);
        EXPECT_EQ(e.kind, SNAPERR_OTHER) << o.line;
        EXPECT_STREQ(e.rest, o.rest);
    }
    rt_parse_snap_error(L"x - LdrpLoadDll - INFO: Unable to load DLL: \"a\"", &e);
    EXPECT_EQ(e.kind, SNAPERR_NONE);
}

TEST(RtSnapError, FieldsTakeWhatTheLineKeeps) {
    // A module's path past MAX_PATH is a field like any other; a field longer than a
    // line can be breaks the pattern instead of overrunning the buffer.
    RtSnapError e;
    std::wstring name(259, L'n'), path = L"C:\\" + std::wstring(1500, L'p') + L"\\app.exe";
    std::wstring line = L"x - Ldr - ERROR: Unable to load DLL: \"" + name + L"\", Parent Module: \"" +
                        path + L"\", Status: 0xc0000135";
    rt_parse_snap_error(line.c_str(), &e);
    EXPECT_EQ(e.kind, SNAPERR_LOAD);
    EXPECT_EQ(std::wstring(e.name), name);
    EXPECT_EQ(std::wstring(e.path), path);
    line = L"x - Ldr - ERROR: Locating export \"" + name + L"\" for DLL \"" + path +
           L"\" failed with status: 0xc0000139";
    rt_parse_snap_error(line.c_str(), &e);
    EXPECT_EQ(e.kind, SNAPERR_EXPORT);
    EXPECT_EQ(std::wstring(e.path), path);
    std::wstring huge(RT_FIELD_CAP, L'n');
    line = L"x - Ldr - ERROR: Unable to load DLL: \"" + huge +
           L"\", Parent Module: \"(null)\", Status: 0xc0000135";
    rt_parse_snap_error(line.c_str(), &e);
    EXPECT_EQ(e.kind, SNAPERR_OTHER);
}

TEST(RtMessages, LoadAndExportFailures) {
    wchar_t m[RT_MSG_CAP];
    const wchar_t *st = L"STATUS_DLL_NOT_FOUND - a required DLL was not found";
    rt_load_failure_message(m, RT_MSG_CAP, L"nowhere.dll", L"(null)", 0xC0000135, st, nullptr);
    EXPECT_STREQ(m, L"LoadLibrary(\"nowhere.dll\") failed: 0xC0000135 STATUS_DLL_NOT_FOUND - a "
                    L"required DLL was not found");
    rt_load_failure_message(m, RT_MSG_CAP, L"dep.dll", L"C:\\x\\plugin.dll", 0xC0000135, st,
                            nullptr);
    EXPECT_STREQ(m, L"dep.dll (needed by plugin.dll) failed to load: 0xC0000135 "
                    L"STATUS_DLL_NOT_FOUND - a required DLL was not found");
    rt_load_failure_message(m, RT_MSG_CAP, L"lazy.dll", L"C:\\x\\app.exe", 0x1234, nullptr,
                            L"app.exe");
    EXPECT_STREQ(m, L"delay-load of \"lazy.dll\" by app.exe failed: 0x00001234");
    rt_export_failure_message(m, RT_MSG_CAP, L"C:\\x\\app.exe", L"KERNEL32.dll", L"Nope",
                              0xC0000139);
    EXPECT_STREQ(m, L"app.exe imports KERNEL32.dll!Nope, which does not exist: 0xC0000139 "
                    L"STATUS_ENTRYPOINT_NOT_FOUND");

    wchar_t t[RT_TEXT_MAX];
    rt_failure_event_text(t, RT_TEXT_MAX, L"msg", L"app.exe!f+0x1", L"");
    EXPECT_STREQ(t, L"msg  \u2190 app.exe!f+0x1");
    rt_failure_event_text(t, RT_TEXT_MAX, L"msg", L"ole32.dll+0x10", L"app.exe!g+0x2");
    EXPECT_STREQ(t, L"msg  \u2190 ole32.dll+0x10 \u2190 app.exe!g+0x2");
    rt_failure_event_text(t, RT_TEXT_MAX, L"msg", L"", L"");
    EXPECT_STREQ(t, L"msg");
    rt_failure_problem_text(t, RT_TEXT_MAX, L"msg", L"ole32.dll+0x10", 4242);
    EXPECT_STREQ(t, L"msg \u2190 ole32.dll+0x10 (pid 4242)");
    rt_failure_problem_text(t, RT_TEXT_MAX, L"msg", L"", 7);
    EXPECT_STREQ(t, L"msg (pid 7)");
}

TEST(RtMessages, OverlongTextIsCutAndTerminated) {
    std::wstring huge(5000, L'h');
    wchar_t t[64];
    wmemset(t, L'#', 64);
    rt_failure_problem_text(t, 64, huge.c_str(), L"f", 1);
    EXPECT_EQ(wcslen(t), 63u);
    EXPECT_EQ(std::wstring(t), std::wstring(63, L'h'));
}

TEST(RtFuncImporter, FirstModuleImportingTheNameExactly) {
    PeImportFunc k32[] = {{(char *)"GetTickCount", 0, 0}, {nullptr, 5, 1}};
    PeImportFunc other[] = {{(char *)"gettickcount", 0, 0}, {(char *)"Shared", 0, 0}};
    PeImportFunc delayed[] = {{(char *)"Shared", 0, 0}, {(char *)"Late", 0, 0}};
    PeImportModule mods[] = {
        {(char *)"other.dll", 0, other, 2},
        {(char *)"KERNEL32.dll", 0, k32, 2},
        {(char *)"nothunks.dll", 0, nullptr, 3},
        {(char *)"late.dll", 1, delayed, 2},
    };
    PeImage img = {};
    img.imports = mods;
    img.import_count = 4;
    EXPECT_EQ(rt_find_func_importer(&img, "GetTickCount"), &mods[1]);
    EXPECT_EQ(rt_find_func_importer(&img, "Shared"), &mods[0]);
    EXPECT_EQ(rt_find_func_importer(&img, "Late"), &mods[3]);
    EXPECT_EQ(rt_find_func_importer(&img, "Missing"), nullptr);
    EXPECT_EQ(rt_find_func_importer(nullptr, "Shared"), nullptr);
}

TEST(RtDelayRecord, SixtyFourAndThirtyTwoBitLayouts) {
    uint8_t r64[RT_DELAY_REC64] = {};
    r64[0] = 72;                                              // cb
    for (int i = 0; i < 8; i++) r64[24 + i] = (uint8_t)(0x11 * (i + 1));  // szDll
    r64[32] = 1;                                              // by name
    for (int i = 0; i < 8; i++) r64[40 + i] = (uint8_t)(0xA0 + i);        // szProcName
    RtDelayInfo d;
    ASSERT_EQ(rt_delay_decode(r64, sizeof r64, 0, &d), 1);
    EXPECT_EQ(d.dll_name, 0x8877665544332211ull);
    EXPECT_EQ(d.by_name, 1);
    EXPECT_EQ(d.func, 0xA7A6A5A4A3A2A1A0ull);
    r64[32] = 0;
    r64[36] = 1;  // padding, not the flag
    ASSERT_EQ(rt_delay_decode(r64, sizeof r64, 0, &d), 1);
    EXPECT_EQ(d.by_name, 0);

    uint8_t r32[RT_DELAY_REC32] = {};
    r32[0] = 36;
    r32[12] = 0x78, r32[13] = 0x56, r32[14] = 0x34, r32[15] = 0x12;
    r32[16] = 0;  // by ordinal
    r32[20] = 77;
    ASSERT_EQ(rt_delay_decode(r32, sizeof r32, 1, &d), 1);
    EXPECT_EQ(d.dll_name, 0x12345678ull);
    EXPECT_EQ(d.by_name, 0);
    EXPECT_EQ(d.func, 77u);

    // Only a record read whole is decoded.
    EXPECT_EQ(rt_delay_decode(r64, sizeof r64 - 1, 0, &d), 0);
    EXPECT_EQ(rt_delay_decode(r64, sizeof r64, 1, &d), 0);
    EXPECT_EQ(rt_delay_decode(r32, sizeof r32, 0, &d), 0);
    EXPECT_EQ(rt_delay_decode(nullptr, 48, 0, &d), 0);

    wchar_t o[32];
    rt_delay_ordinal_text(o, 32, 77, 1);
    EXPECT_STREQ(o, L"#77");
    rt_delay_ordinal_text(o, 32, 0x100000000ull + 5, 1);
    EXPECT_STREQ(o, L"#5");
    rt_delay_ordinal_text(o, 32, 18446744073709551615ull, 0);
    EXPECT_STREQ(o, L"#18446744073709551615");
}

TEST(RtDelayRecord, MessagesAndProblems) {
    wchar_t t[RT_TEXT_MAX];
    rt_delay_message(t, RT_MSG_CAP, 0xC06D007E, L"lm_absent.dll", L"absent_fn");
    EXPECT_STREQ(t, L"delay-load of lm_absent.dll failed: module not found");
    rt_delay_message(t, RT_MSG_CAP, 0xC06D007F, L"lib.dll", L"#77");
    EXPECT_STREQ(t, L"delay-load of lib.dll!#77 failed: procedure not found");
    rt_delay_problem(t, RT_TEXT_MAX, 0xC06D007E, L"?", L"", 12);
    EXPECT_STREQ(t, L"delay-load failed: ? not found (pid 12)");
    rt_delay_problem(t, RT_TEXT_MAX, 0xC06D007F, L"lib.dll", L"Gone", 12);
    EXPECT_STREQ(t, L"delay-load failed: lib.dll!Gone not found (pid 12)");
}

TEST(RtCrashText, LocationFramesAndStatus) {
    wchar_t t[RT_TEXT_MAX];
    rt_crash_event_text(t, RT_TEXT_MAX, 0xC0000005, L"access violation", L"app.exe!f+0x2", L"",
                        L"");
    EXPECT_STREQ(t, L"unhandled exception 0xC0000005 access violation at app.exe!f+0x2");
    rt_crash_event_text(t, RT_TEXT_MAX, 0x80000003, nullptr, L"ntdll.dll+0x10", L"app.exe!g+0x1",
                        L"");
    EXPECT_STREQ(t, L"unhandled exception 0x80000003 at ntdll.dll+0x10 \u2190 app.exe!g+0x1");
    rt_crash_event_text(t, RT_TEXT_MAX, 1, L"", L"?", L"a", L"b");
    EXPECT_STREQ(t, L"unhandled exception 0x00000001 at ? \u2190 a \u2190 b");
    rt_crash_problem_text(t, RT_TEXT_MAX, 0xC06D007E, L"delay-load: module not found", L"x+0x1",
                          99);
    EXPECT_STREQ(t, L"unhandled exception 0xC06D007E delay-load: module not found at x+0x1 (pid 99)");
}

TEST(RtDepMatch, SystemDllsByNameOthersByPath) {
    struct Case {
        const wchar_t *dep_name, *dep_path;
        int dep_system;
        const wchar_t *mod_name, *mod_path;
        int mod_system, match;
    } cases[] = {
        // A system DLL found statically under the Windows directory is the module of
        // that name, wherever the run mapped it from.
        {L"VERSION.dll", L"C:\\windows\\system32\\version.dll", 1, L"version.dll",
         L"Z:\\usr\\lib\\wine\\x86_64-windows\\version.dll", 1, 1},
        {L"version.dll", L"C:\\windows\\system32\\version.dll", 1, L"VERSION.DLL",
         L"C:\\Windows\\SysWOW64\\VERSION.DLL", 1, 1},
        // A private copy of the name elsewhere is not the system DLL.
        {L"version.dll", L"C:\\windows\\system32\\version.dll", 1, L"version.dll",
         L"C:\\app\\version.dll", 0, 0},
        {L"version.dll", L"C:\\windows\\system32\\version.dll", 1, L"versionx.dll",
         L"C:\\windows\\system32\\versionx.dll", 1, 0},
        // Anything else must be the very file.
        {L"lib.dll", L"C:\\app\\lib.dll", 0, L"lib.dll", L"C:\\APP\\LIB.DLL", 0, 1},
        {L"lib.dll", L"C:\\app\\lib.dll", 0, L"lib.dll", L"C:\\other\\lib.dll", 0, 0},
        // Without a path only the name is known.
        {L"gone.dll", nullptr, 0, L"GONE.dll", L"C:\\x\\gone.dll", 0, 1},
        {L"gone.dll", L"", 0, L"gone.dll", L"C:\\x\\gone.dll", 0, 1},
        {L"gone.dll", nullptr, 0, L"gone2.dll", L"C:\\x\\gone2.dll", 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rt_dep_matches(c.dep_name, c.dep_path, c.dep_system, c.mod_name, c.mod_path,
                                 c.mod_system),
                  c.match)
            << c.dep_name << " vs " << c.mod_path;
}
