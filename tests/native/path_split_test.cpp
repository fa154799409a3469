// PATH splitting with a stand-in for ExpandEnvironmentStringsW, so the rules hold
// on any host: quotes, empty pieces, expansion failures and long expansions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resolve.h"

namespace {

// Mimics ExpandEnvironmentStringsW for a few variables: returns the characters
// needed including the terminator, writes only when they fit.
unsigned long fake_expand(const wchar_t *piece, wchar_t *buf, unsigned long cap) {
    std::wstring in = piece, out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == L'%') {
            size_t end = in.find(L'%', i + 1);
            if (end != std::wstring::npos) {
                std::wstring var = in.substr(i + 1, end - i - 1);
                if (var == L"SystemRoot") { out += L"C:\\windows"; i = end; continue; }
                if (var == L"LONG") { out += std::wstring(300, L'x'); i = end; continue; }
                if (var == L"EXACT") { out += std::wstring(259 - 3, L'e'); i = end; continue; }
                if (var == L"EMPTY") { i = end; continue; }
                if (var == L"FAIL") return 0;
            }
        }
        out += in[i];
    }
    unsigned long need = (unsigned long)out.size() + 1;
    if (need <= cap) wcscpy(buf, out.c_str());
    return need;
}

std::vector<std::wstring> split(const wchar_t *value) {
    Vec v{};
    resolve_split_path(value, fake_expand, &v);
    std::vector<std::wstring> r;
    for (int i = 0; i < v.count; i++) r.push_back((const wchar_t *)v.items[i]);
    return r;
}

struct Case {
    const wchar_t *value;
    std::vector<std::wstring> want;
};

TEST(PathSplit, Pieces) {
    const std::wstring exact = L"C:\\" + std::wstring(256, L'e');
    const Case cases[] = {
        // The mixed example: empty piece and lone quote are dropped, quotes stripped.
        {L"C:\\a;;\"C:\\Program Files\\b\";%SystemRoot%\\x;\"",
         {L"C:\\a", L"C:\\Program Files\\b", L"C:\\windows\\x"}},
        {L"", {}},
        {L";;;", {}},
        {L"\"\"", {}},
        {L"\"", {}},
        // Only an opening quote: it goes, the rest stays as written.
        {L"\"C:\\open", {L"C:\\open"}},
        // A closing quote without an opening one is part of the name.
        {L"C:\\close\"", {L"C:\\close\""}},
        // A piece of two quotes only inside: the outer pair goes, the inner stays.
        {L"\"\"C:\\q\"\"", {L"\"C:\\q\""}},
        // No trimming, no de-duplication, relative stays relative.
        {L" C:\\s ;C:\\a;C:\\a;rel\\dir", {L" C:\\s ", L"C:\\a", L"C:\\a", L"rel\\dir"}},
        // Expansion failures and empty expansions are skipped.
        {L"%FAIL%;C:\\after;%EMPTY%", {L"C:\\after"}},
        // Expansions past the first buffer are expanded again in full, never cut.
        {L"C:\\%LONG%;C:\\b", {L"C:\\" + std::wstring(300, L'x'), L"C:\\b"}},
        {L"C:\\%EXACT%", {exact}},
        {L"C:\\%EXACT%x", {exact + L"x"}},
        {L"C:\\last;", {L"C:\\last"}},
    };
    for (const Case &c : cases) EXPECT_EQ(split(c.value), c.want) << "PATH=" << std::wstring(c.value).c_str();
}

TEST(PathSplit, EntriesAreAppended) {
    Vec v{};
    vec_push(&v, (void *)L"existing");
    resolve_split_path(L"C:\\x", fake_expand, &v);
    ASSERT_EQ(v.count, 2);
    EXPECT_STREQ((const wchar_t *)v.items[1], L"C:\\x");
}

}  // namespace
