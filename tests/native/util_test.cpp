#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "util.h"

TEST(Vec, GrowsBy16ThenDoubles) {
    Vec v = {};
    int x;
    vec_push(&v, &x);
    EXPECT_EQ(v.cap, 16);
    for (int i = 1; i < 17; i++) vec_push(&v, &x);
    EXPECT_EQ(v.cap, 32);
    for (int i = 17; i < 33; i++) vec_push(&v, &x);
    EXPECT_EQ(v.cap, 64);
    EXPECT_EQ(v.count, 33);
}

TEST(Vec, KeepsElementsInOrderAcrossGrowth) {
    std::vector<int> vals(1000);
    Vec v = {};
    for (int i = 0; i < 1000; i++) {
        vals[(size_t)i] = i;
        vec_push(&v, &vals[(size_t)i]);
        if (i == 15) {
            EXPECT_EQ(v.cap, 16);
        }
    }
    EXPECT_EQ(v.count, 1000);
    EXPECT_EQ(v.cap, 1024);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(v.items[i], &vals[(size_t)i]) << i;
    free(v.items);
}

TEST(Alloc, ZeroSizesGiveUsableBlocks) {
    char *a = (char *)xmalloc(0);
    ASSERT_NE(a, nullptr);
    a[0] = 'x';  // at least one usable byte
    char *b = (char *)xcalloc(0, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0], 0);
    char *c = (char *)xcalloc(0, 8);
    ASSERT_NE(c, nullptr);
    char *d = (char *)xrealloc(nullptr, 0);
    ASSERT_NE(d, nullptr);
    free(a);
    free(b);
    free(c);
    free(d);
}

TEST(Alloc, CallocZeroFills) {
    unsigned char *p = (unsigned char *)xcalloc(1000, 3);
    for (int i = 0; i < 3000; i++) ASSERT_EQ(p[i], 0) << i;
    free(p);
}

TEST(Alloc, DuplicatesAreIndependentCopies) {
    wchar_t src[] = L"kernel32.dll";
    wchar_t *w = xwcsdup(src);
    src[0] = L'X';
    EXPECT_STREQ(w, L"kernel32.dll");
    wchar_t *we = xwcsdup(L"");
    EXPECT_STREQ(we, L"");
    char *n = xstrdup("USER32.dll");
    EXPECT_STREQ(n, "USER32.dll");
    char *ne = xstrdup("");
    EXPECT_STREQ(ne, "");
    free(w);
    free(we);
    free(n);
    free(ne);
}

TEST(PathBasename, Table) {
    struct Case {
        const wchar_t *path;
        const wchar_t *base;
    } cases[] = {
        {L"C:\\dir\\sub/kernel32.dll", L"kernel32.dll"},
        {L"C:/dir/sub\\kernel32.dll", L"kernel32.dll"},
        {L"kernel32.dll", L"kernel32.dll"},
        {L"C:\\dir\\", L""},
        {L"C:\\dir/", L""},
        {L"\\", L""},
        {L"", L""},
        {L"C:file.dll", L"C:file.dll"},  // a drive colon is no separator
        {L"\\\\server\\share\\a.dll", L"a.dll"},
        {L"a\\\\b", L"b"},
    };
    for (const Case &c : cases) {
        const wchar_t *r = path_basename(c.path);
        EXPECT_STREQ(r, c.base) << testing::PrintToString(std::wstring(c.path));
        // A pointer into the argument, never a copy.
        EXPECT_GE(r, c.path);
        EXPECT_EQ(r + wcslen(r), c.path + wcslen(c.path));
    }
    wchar_t mut[] = L"C:\\x\\y.dll";
    wchar_t *m = path_basename(mut);
    EXPECT_EQ(m, mut + 5);
}

TEST(HashNocase, FoldsAsciiCase) {
    EXPECT_EQ(wcs_hash_nocase(L"KERNEL32.DLL"), wcs_hash_nocase(L"kernel32.dll"));
    EXPECT_EQ(wcs_hash_nocase(L"Api-Ms-Win"), wcs_hash_nocase(L"API-MS-WIN"));
    EXPECT_NE(wcs_hash_nocase(L"a.dll"), wcs_hash_nocase(L"b.dll"));
    EXPECT_NE(wcs_hash_nocase(L""), wcs_hash_nocase(L"a"));
}

namespace {

std::vector<std::wstring> make_keys(int n) {
    std::vector<std::wstring> keys;
    for (int i = 0; i < n; i++) keys.push_back(L"c:\\windows\\system32\\m" + std::to_wstring(i) + L".dll");
    return keys;
}

}  // namespace

TEST(WIndex, EmptyIndexFindsNothing) {
    WIndex ix = {};
    EXPECT_EQ(windex_get(&ix, L"a"), nullptr);
    EXPECT_EQ(windex_get(&ix, L""), nullptr);
}

TEST(WIndex, ManyKeysAllFoundAcrossGrowth) {
    // Enough keys that probes collide and the table grows many times over.
    std::vector<std::wstring> keys = make_keys(20000);
    std::vector<int> vals(keys.size());
    WIndex ix = {};
    for (size_t i = 0; i < keys.size(); i++) {
        ASSERT_EQ(windex_put(&ix, keys[i].c_str(), &vals[i]), 1) << i;
        // Everything stored so far survives each growth.
        if ((i & (i + 1)) == 0) {
            for (size_t j = 0; j <= i; j++) ASSERT_EQ(windex_get(&ix, keys[j].c_str()), &vals[j]);
        }
    }
    EXPECT_EQ(ix.count, keys.size());
    EXPECT_LE(ix.count * 2, ix.cap);  // stays at most half full
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(windex_get(&ix, keys[i].c_str()), &vals[i]) << i;
    // Lookups go by content, not by the stored pointer.
    std::wstring copy = keys[12345];
    EXPECT_EQ(windex_get(&ix, copy.c_str()), &vals[12345]);
    for (const wchar_t *absent : {L"", L"c:\\windows\\system32\\m20000.dll", L"m1.dll",
                                  L"C:\\WINDOWS\\SYSTEM32\\M1.DLL"})
        EXPECT_EQ(windex_get(&ix, absent), nullptr);
}

TEST(WIndex, KeysSharingOneSlot) {
    // Lower-case ASCII keys with equal low hash bits land in one slot of a small table
    // (the last one, so the probe chain wraps): every key stays reachable and a key
    // that is absent but hashes there ends at the chain's end.
    std::vector<std::wstring> same, other;
    for (int i = 0; same.size() < 25 || other.size() < 5; i++) {
        std::wstring k = L"k" + std::to_wstring(i) + L".dll";
        if ((wcs_hash_nocase(k.c_str()) & 63) == 63)
            (same.size() < 25 ? same : other).push_back(k);
    }
    std::vector<int> vals(same.size());
    WIndex ix = {};
    for (size_t i = 0; i < same.size(); i++) ASSERT_EQ(windex_put(&ix, same[i].c_str(), &vals[i]), 1);
    for (size_t i = 0; i < same.size(); i++) EXPECT_EQ(windex_get(&ix, same[i].c_str()), &vals[i]);
    for (const auto &k : other) EXPECT_EQ(windex_get(&ix, k.c_str()), nullptr);
    for (size_t i = 0; i < same.size(); i++) EXPECT_EQ(windex_put(&ix, same[i].c_str(), &ix), 0);
    for (size_t i = 0; i < same.size(); i++) EXPECT_EQ(windex_get(&ix, same[i].c_str()), &vals[i]);
}

TEST(WIndex, FirstValueWins) {
    WIndex ix = {};
    int a, b;
    std::wstring k1 = L"user32.dll", k2 = L"user32.dll";
    EXPECT_EQ(windex_put(&ix, k1.c_str(), &a), 1);
    EXPECT_EQ(windex_put(&ix, k2.c_str(), &b), 0);
    EXPECT_EQ(windex_get(&ix, L"user32.dll"), &a);
    EXPECT_EQ(ix.count, 1u);
    // Keys differ by case are distinct: callers lower-case first.
    EXPECT_EQ(windex_put(&ix, L"USER32.dll", &b), 1);
    EXPECT_EQ(windex_get(&ix, L"USER32.dll"), &b);
    // The empty key is a key like any other.
    EXPECT_EQ(windex_put(&ix, L"", &b), 1);
    EXPECT_EQ(windex_get(&ix, L""), &b);
    EXPECT_EQ(windex_put(&ix, L"", &a), 0);
    EXPECT_EQ(windex_get(&ix, L""), &b);
}

TEST(WIndex, NullValuesAreStored) {
    // A key stored with a null value still counts as present for "first wins".
    WIndex ix = {};
    int a;
    EXPECT_EQ(windex_put(&ix, L"k", nullptr), 1);
    EXPECT_EQ(windex_put(&ix, L"k", &a), 0);
    EXPECT_EQ(windex_get(&ix, L"k"), nullptr);
}

TEST(ParseWholeNumber, Table) {
    struct Case {
        const wchar_t *text;
        int min;
        int ok;
        int value;
    } cases[] = {
        {L"0", 0, 1, 0},          {L"0", 1, 0, 0},           {L"1", 1, 1, 1},
        {L"007", 1, 1, 7},        {L"2147483647", 1, 1, 2147483647},
        {L"2147483648", 1, 0, 0}, {L"99999999999999999999", 0, 0, 0},
        {L"", 0, 0, 0},           {L"-1", 0, 0, 0},          {L"+1", 0, 0, 0},
        {L"1.5", 0, 0, 0},        {L"1 ", 0, 0, 0},          {L" 1", 0, 0, 0},
        {L"abc", 0, 0, 0},        {L"12a", 0, 0, 0},         {L"\u0661", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        int v = -42;
        EXPECT_EQ(parse_whole_number(c.text, c.min, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -42);
    }
}
