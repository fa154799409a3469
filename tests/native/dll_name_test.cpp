// The extension rule of DLL names, the one the resolver and the monitor share. The
// cases are those where the two used to answer differently (a dot in a folder of the
// path, final dots) and the ordinary ones around them.
#include <gtest/gtest.h>

#include <string>

#include "resolve.h"

namespace {

std::wstring with_default_extension(const std::wstring &name) {
    wchar_t buf[RESOLVE_PATH_MAX];
    wcs_copy_cut(buf, RESOLVE_PATH_MAX, name.c_str());
    resolve_default_extension(buf);
    return buf;
}

}  // namespace

TEST(DllName, DefaultExtensionIsTheFileNames) {
    struct {
        const wchar_t *name, *want;
    } cases[] = {
        {L"foo", L"foo.dll"},
        {L"FOO.DLL", L"FOO.DLL"},
        {L"foo.bar", L"foo.bar"},
        {L"foo.bar.baz", L"foo.bar.baz"},
        // A dot in a folder is no extension of the file.
        {L"sub.d\\foo", L"sub.d\\foo.dll"},
        {L"sub.d/foo", L"sub.d/foo.dll"},
        {L"C:\\Program Files (x86)\\v1.2\\plugin", L"C:\\Program Files (x86)\\v1.2\\plugin.dll"},
        {L"C:\\v1.2\\plugin.ocx", L"C:\\v1.2\\plugin.ocx"},
        // Final dots ask for no extension; the file searched for has none of them.
        {L"foo.", L"foo"},
        {L"foo..", L"foo"},
        {L"foo.dll.", L"foo.dll"},
        {L"sub.d\\foo.", L"sub.d\\foo"},
        // Nothing left but dots, or dots alone in the last part: kept as they are.
        {L".", L"."},
        {L"..", L".."},
        {L"sub\\..", L"sub\\.."},
        {L"", L".dll"},
    };
    for (const auto &c : cases) EXPECT_EQ(with_default_extension(c.name), c.want) << c.name;
}

TEST(DllName, LongNamesGetTheExtensionOnlyWhileItFits) {
    std::wstring fits(RESOLVE_PATH_MAX - 5, L'a');
    EXPECT_EQ(with_default_extension(fits), fits + L".dll");
    std::wstring longer(RESOLVE_PATH_MAX - 4, L'a');
    EXPECT_EQ(with_default_extension(longer), longer);
}
