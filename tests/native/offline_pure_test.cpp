// The pure halves of the offline analysis: Windows path rules, the drive mapping of a
// tree, the per-folder name index, Wine's text registry and side-by-side manifests.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "manifest.h"
#include "name_index.h"
#include "regtext.h"
#include "util.h"
#include "winpath.h"

namespace {

std::wstring full(const wchar_t *cur, const wchar_t *path) {
    wchar_t out[260];
    uint32_t n = winpath_full(cur, path, out, 260);
    if (n == 0 || n >= 260) return L"<" + std::to_wstring(n) + L">";
    return out;
}

TEST(WinPath, FullFormFollowsTheWin32Rules) {
    struct Case {
        const wchar_t *cur, *path, *want;
    } cases[] = {
        {L"C:\\work", L"app.exe", L"C:\\work\\app.exe"},
        {L"C:\\work", L"..\\x\\.\\y.dll", L"C:\\x\\y.dll"},
        {L"C:\\work", L"C:/windows//system32/KERNEL32.dll", L"C:\\windows\\system32\\KERNEL32.dll"},
        {L"C:\\work", L"\\top.dll", L"C:\\top.dll"},
        {L"Z:\\home", L"C:rel.dll", L"C:\\rel.dll"},
        {L"C:\\work", L"C:rel.dll", L"C:\\work\\rel.dll"},
        {L"C:\\work", L"C:\\a\\foo.", L"C:\\a\\foo"},  // trailing dots are no part of a name
        {L"C:\\work", L"C:\\a\\b \\c", L"C:\\a\\b\\c"},
        {L"C:\\work", L"C:\\..\\..\\x", L"C:\\x"},      // ".." stops at the root
        {L"C:\\work", L"C:\\dir\\", L"C:\\dir\\"},
        {L"C:\\", L"x", L"C:\\x"},
    };
    for (const Case &c : cases) EXPECT_EQ(full(c.cur, c.path), c.want) << c.path;
    wchar_t small[8];
    EXPECT_EQ(winpath_full(L"C:\\work", L"C:\\windows\\system32", small, 8), 20u);  // the size needed
    EXPECT_EQ(winpath_full(L"C:\\work", L"", small, 8), 0u);
}

TEST(WinPath, DrivesMapBetweenWindowsAndHostPaths) {
    WinDrive drives[] = {{L'C', L"/p/drive_c"}, {L'Z', L""}};
    wchar_t out[260];
    ASSERT_GT(winpath_from_host(drives, 2, L"/p/drive_c/windows/system32/x.dll", out, 260), 0u);
    EXPECT_STREQ(out, L"C:\\windows\\system32\\x.dll");
    ASSERT_GT(winpath_from_host(drives, 2, L"/p/drive_c", out, 260), 0u);
    EXPECT_STREQ(out, L"C:\\");
    // A sibling that only shares the prefix is not inside the tree.
    ASSERT_GT(winpath_from_host(drives, 2, L"/p/drive_cx/a", out, 260), 0u);
    EXPECT_STREQ(out, L"Z:\\p\\drive_cx\\a");
    ASSERT_TRUE(winpath_to_host(drives, 2, L"c:\\Windows\\a.dll", out, 260));
    EXPECT_STREQ(out, L"/p/drive_c/Windows/a.dll");
    ASSERT_TRUE(winpath_to_host(drives, 2, L"Z:\\", out, 260));
    EXPECT_STREQ(out, L"/");
    EXPECT_FALSE(winpath_to_host(drives, 2, L"D:\\x", out, 260));
    EXPECT_FALSE(winpath_to_host(drives, 2, L"\\\\server\\share", out, 260));
    wchar_t clean[64];
    ASSERT_TRUE(hostpath_clean(L"/a//b/./c/../d/", clean, 64));
    EXPECT_STREQ(clean, L"/a/b/d");
    EXPECT_FALSE(hostpath_clean(L"relative", clean, 64));
}

// The long form the wide file calls take, and its way back to the form users see.
TEST(WinPath, ExtendedFormRoundTrips) {
    struct Case {
        const wchar_t *full, *extended;  // extended null: used as it is
    };
    const Case cases[] = {
        {L"C:\\deep\\a.dll", L"\\\\?\\C:\\deep\\a.dll"},
        {L"z:\\", L"\\\\?\\z:\\"},
        {L"\\\\server\\share\\a.dll", L"\\\\?\\UNC\\server\\share\\a.dll"},
        {L"\\\\?\\C:\\already", nullptr},
        {L"\\\\.\\pipe\\x", nullptr},
        {L"relative\\a.dll", nullptr},
        {L"C:drive-relative", nullptr},
        {L"", nullptr},
    };
    for (const Case &c : cases) {
        wchar_t *e = winpath_extended(c.full);
        if (!c.extended) {
            EXPECT_EQ(e, nullptr) << c.full;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.full;
        EXPECT_STREQ(e, c.extended);
        winpath_strip_extended(e);
        EXPECT_STREQ(e, c.full);
        free(e);
    }
    // Device paths that are not a drive or UNC keep their prefix.
    wchar_t vol[] = L"\\\\?\\Volume{1}\\a";
    winpath_strip_extended(vol);
    EXPECT_STREQ(vol, L"\\\\?\\Volume{1}\\a");
    std::wstring deep = L"C:\\" + std::wstring(32000, L'd');
    wchar_t *e = winpath_extended(deep.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(wcslen(e), deep.size() + 4);
    free(e);
}

TEST(NameIndex, FindsAnyCaseAndPrefersTheExactName) {
    NameIndex ix = {};
    name_index_add(&ix, L"KERNEL32.dll", 0, 0);
    name_index_add(&ix, L"System32", 1, 0);
    name_index_add(&ix, L"kernel32.DLL", 0, 0);  // a second file of the same fold
    const NameEntry *e = name_index_find(&ix, L"kernel32.dll");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, L"KERNEL32.dll");  // the first of the fold
    e = name_index_find(&ix, L"kernel32.DLL");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, L"kernel32.DLL");  // the exact one
    e = name_index_find(&ix, L"SYSTEM32");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->is_dir, 1);
    EXPECT_EQ(name_index_find(&ix, L"absent.dll"), nullptr);
    name_index_free(&ix);
}

// ---- text registry ----

struct Seen {
    std::wstring name;
    uint32_t type;
    std::vector<uint8_t> data;
};

int collect(void *ctx, const wchar_t *name, uint32_t type, const uint8_t *data, size_t size) {
    ((std::vector<Seen> *)ctx)->push_back({name, type, std::vector<uint8_t>(data, data + size)});
    return 0;
}

std::wstring utf16(const std::vector<uint8_t> &d) {
    std::wstring w;
    for (size_t i = 0; i + 1 < d.size(); i += 2) {
        wchar_t c = (wchar_t)(d[i] | (d[i + 1] << 8));
        if (!c) break;
        w += c;
    }
    return w;
}

const char k_reg[] =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to REGISTRY\\\\Machine\n"
    "\n"
    "[System\\\\CurrentControlSet\\\\Control\\\\Session Manager] 1700000000\n"
    "\"Other\"=\"x\"\n"
    "\n"
    "[System\\\\CurrentControlSet\\\\Control\\\\Session Manager\\\\KnownDLLs] 1700000000\n"
    "#time=1d9\n"
    "\"kernel32\"=\"kernel32.dll\"\n"
    "\"DllDirectory\"=str(2):\"%SystemRoot%\\\\system32\"\n"
    "\"quoted\"=\"a\\\"b\\\\c\\x00e9\"\n"
    "\"num\"=dword:0000002a\n"
    "\"bin\"=hex:01,02,\\\n"
    "  03,04\n"
    "@=\"default\"\n"
    "\"multi\"=hex(7):61,00,00,00,00,00\n"
    "\n"
    "[System\\\\CurrentControlSet\\\\Control\\\\Session Manager\\\\KnownDLLs\\\\Sub] 1700000000\n"
    "\"inner\"=\"no\"\n";

TEST(RegText, ReadsOneKeysValuesInOrder) {
    std::vector<Seen> v;
    ASSERT_EQ(regtext_key_values(k_reg, sizeof k_reg - 1,
                                 L"system\\currentcontrolset\\control\\session manager\\knowndlls", collect, &v),
              1);
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[0].name, L"kernel32");
    EXPECT_EQ(v[0].type, (uint32_t)REGTEXT_SZ);
    EXPECT_EQ(utf16(v[0].data), L"kernel32.dll");
    EXPECT_EQ(v[0].data.size(), 26u);  // with the terminator, as the registry stores it
    EXPECT_EQ(v[1].type, (uint32_t)REGTEXT_EXPAND_SZ);
    EXPECT_EQ(utf16(v[1].data), L"%SystemRoot%\\system32");
    EXPECT_EQ(utf16(v[2].data), L"a\"b\\c\u00e9");
    EXPECT_EQ(v[3].type, (uint32_t)REGTEXT_DWORD);
    EXPECT_EQ(v[3].data, (std::vector<uint8_t>{0x2a, 0, 0, 0}));
    EXPECT_EQ(v[4].data, (std::vector<uint8_t>{1, 2, 3, 4}));  // over two lines
    EXPECT_EQ(v[5].name, L"");
    EXPECT_EQ(v[6].type, (uint32_t)REGTEXT_MULTI_SZ);
    std::vector<Seen> none;
    EXPECT_EQ(regtext_key_values(k_reg, sizeof k_reg - 1, L"System\\Absent", collect, &none), 0);
    EXPECT_TRUE(none.empty());
}

TEST(RegText, DamagedTextEndsQuietly) {
    // Every prefix of the file, and a few broken lines: never a read past the end.
    for (size_t n = 0; n < sizeof k_reg - 1; n++) {
        std::vector<char> cut(k_reg, k_reg + n);  // no terminator: the size bounds it
        std::vector<Seen> v;
        regtext_key_values(cut.data(), cut.size(), L"System\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs",
                           collect, &v);
    }
    const char broken[] = "[A] 1\n\"x\"=str(99999999999):\"y\n\"z\"=hex(zz):01\n\"w\"=dword:\n\"q\n[B\n";
    std::vector<Seen> v;
    EXPECT_EQ(regtext_key_values(broken, sizeof broken - 1, L"A", collect, &v), 1);
}

// ---- manifests ----

Manifest parse(const std::string &text) {
    Manifest m;
    EXPECT_EQ(manifest_parse((const uint8_t *)text.data(), text.size(), &m), 1);
    return m;
}

TEST(ManifestParse, IdentityDependenciesAndFiles) {
    Manifest m = parse(
        "<?xml version=\"1.0\"?>\n<!-- <assemblyIdentity name=\"commented\"/> -->\n"
        "<asmv1:assembly xmlns:asmv1=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
        "<asmv1:assemblyIdentity type='win32' name=\"app&amp;co\" version=\"1.0.0.0\" processorArchitecture=\"amd64\"/>"
        "<file name=\"own.dll\"/>"
        "<dependency><dependentAssembly>"
        "<assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" "
        "processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>"
        "</dependentAssembly></dependency>"
        "<dependency optional=\"yes\"><dependentAssembly>"
        "<assemblyIdentity name=\"opt\" version=\"1.0.0.0\"/></dependentAssembly></dependency>"
        "<trustInfo><security><file name=\"not.dll\"/></security></trustInfo>"
        "</asmv1:assembly>");
    ASSERT_EQ(m.has_identity, 1);
    EXPECT_STREQ(m.self.name, L"app&co");
    ASSERT_EQ(m.deps.count, 2);
    const AsmDependency *d = (const AsmDependency *)m.deps.items[0];
    EXPECT_STREQ(d->id.name, L"Microsoft.Windows.Common-Controls");
    EXPECT_STREQ(d->id.token, L"6595b64144ccf1df");
    EXPECT_STREQ(d->id.arch, L"*");
    EXPECT_EQ(d->optional, 0);
    EXPECT_EQ(((const AsmDependency *)m.deps.items[1])->optional, 1);
    ASSERT_EQ(m.files.count, 1);  // only the assembly's own <file> entries
    EXPECT_STREQ((const wchar_t *)m.files.items[0], L"own.dll");
    manifest_free(&m);
}

TEST(ManifestParse, Utf16AndDamage) {
    std::string xml = "<assembly><assemblyIdentity name=\"u\" version=\"1.0.0.0\"/></assembly>";
    std::string u16 = "\xff\xfe";
    for (char c : xml) {
        u16 += c;
        u16 += '\0';
    }
    Manifest m = parse(u16);
    EXPECT_STREQ(m.self.name, L"u");
    manifest_free(&m);
    Manifest none;
    struct Bad {
        const char *text;
        int result;  // an <assembly> root was read before the damage
    } bad[] = {{"", 0}, {"<notassembly/>", 0}, {"<assembly", 0}, {"<assembly><x a=\"1></assembly>", 1}, {"garbage", 0}};
    for (const Bad &b : bad) {
        EXPECT_EQ(manifest_parse((const uint8_t *)b.text, strlen(b.text), &none), b.result) << b.text;
        EXPECT_EQ(none.has_identity, 0);
        manifest_free(&none);
    }
    std::string deep = "<assembly>";
    for (int i = 0; i < 1000; i++) deep += "<a>";
    EXPECT_EQ(manifest_parse((const uint8_t *)deep.data(), deep.size(), &none), 1);  // cut at the depth limit
    manifest_free(&none);
}

TEST(SxsStore, NamesAndTheVersionRules) {
    StoreName s;
    ASSERT_EQ(sxs_store_name_parse(L"amd64_microsoft.windows.common-controls_6595b64144ccf1df_6.0.2600.2982_none_deadbeef.manifest", &s), 1);
    EXPECT_STREQ(s.arch, L"amd64");
    EXPECT_STREQ(s.name, L"microsoft.windows.common-controls");
    EXPECT_EQ(s.version[2], 2600);
    EXPECT_EQ(sxs_store_name_parse(L"amd64_x_1.0.0.0_none_h.manifest", &s), 0);  // a field missing
    EXPECT_EQ(sxs_store_name_parse(L"amd64_x_tok_1.0.x.0_none_h.manifest", &s), 0);

    const wchar_t *names[] = {
        L"amd64_lm.shared_1234567890abcdef_1.2.3.4_none_aaaa1111.manifest",
        L"amd64_lm.shared_1234567890abcdef_1.2.3.5_none_bbbb2222.manifest",
        L"amd64_lm.shared_1234567890abcdef_1.2.9.0_none_deadbeef.manifest",
        L"amd64_lm.shared_1234567890abcdef_1.3.0.0_none_cccc3333.manifest",
        L"x86_lm.shared_1234567890abcdef_1.2.3.4_none_dddd4444.manifest",
        L"amd64_lm.shared_1234567890abcdef_1.2.3.4_de-de_eeee5555.manifest",
    };
    AsmIdentity want = {};
    wcscpy(want.name, L"LM.Shared");
    wcscpy(want.token, L"1234567890ABCDEF");
    uint16_t v1234[4] = {1, 2, 3, 4}, v1200[4] = {1, 2, 0, 0}, v1236[4] = {1, 2, 3, 6};
    EXPECT_EQ(sxs_choose(names, 6, &want, L"amd64", v1234, SXS_RULE_WINDOWS), 0);
    EXPECT_EQ(sxs_choose(names, 6, &want, L"x86", v1234, SXS_RULE_WINDOWS), 4);
    EXPECT_EQ(sxs_choose(names, 6, &want, L"amd64", v1200, SXS_RULE_WINDOWS), -1);  // no exact version
    // Wine: the highest of the same major.minor at or above, its own manifests last.
    EXPECT_EQ(sxs_choose(names, 6, &want, L"amd64", v1200, SXS_RULE_WINE), 1);
    EXPECT_EQ(sxs_choose(names, 6, &want, L"amd64", v1236, SXS_RULE_WINE), 2);
    wcscpy(want.language, L"de-de");
    EXPECT_EQ(sxs_choose(names, 6, &want, L"amd64", v1234, SXS_RULE_WINDOWS), 5);
}

TEST(SxsStore, PublisherPolicyRedirectsARange) {
    const wchar_t *names[] = {
        L"amd64_policy.1.2.lm.shared_1234567890abcdef_1.2.3.10_none_p1.manifest",
        L"amd64_policy.1.2.lm.shared_1234567890abcdef_1.2.3.11_none_p2.manifest",
        L"amd64_policy.1.3.lm.shared_1234567890abcdef_1.3.0.0_none_p3.manifest",
    };
    AsmIdentity want = {};
    wcscpy(want.name, L"lm.shared");
    wcscpy(want.token, L"1234567890abcdef");
    uint16_t v[4] = {1, 2, 3, 4};
    EXPECT_EQ(sxs_choose_policy(names, 3, &want, L"amd64", v), 1);  // the newest policy
    Manifest p = parse(
        "<assembly><assemblyIdentity name=\"policy.1.2.lm.shared\" version=\"1.2.3.11\"/>"
        "<dependency><dependentAssembly><assemblyIdentity name=\"lm.shared\" publicKeyToken=\"1234567890abcdef\"/>"
        "<bindingRedirect oldVersion=\"1.2.0.0-1.2.3.9\" newVersion=\"1.2.3.5\"/>"
        "</dependentAssembly></dependency></assembly>");
    uint16_t out[4];
    ASSERT_EQ(sxs_policy_apply(&p, L"LM.shared", v, out), 1);
    EXPECT_EQ(out[3], 5);
    uint16_t later[4] = {1, 2, 4, 0};
    EXPECT_EQ(sxs_policy_apply(&p, L"lm.shared", later, out), 0);
    manifest_free(&p);
}

TEST(Utf8, RoundTripKeepsUndecodableBytes) {
    const char raw[] = "a\xc3\xa9\xff\xe2\x82";  // é, a stray byte, a cut sequence
    wchar_t *w = utf8_decode(raw, sizeof raw - 1);
    EXPECT_EQ(w[0], L'a');
    EXPECT_EQ((uint32_t)w[1], 0xE9u);
    EXPECT_EQ((uint32_t)w[2], 0xDCFFu);
    size_t len = 0;
    char *back = utf8_encode(w, wcslen(w), &len);
    EXPECT_EQ(std::string(back, len), std::string(raw, sizeof raw - 1));
    free(back);
    free(w);
}

}  // namespace
