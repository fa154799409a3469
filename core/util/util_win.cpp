// String and file helpers that ask the system: code pages, case mapping, attributes.
#include <windows.h>

#include "util.h"

static wchar_t *mb_to_wide(UINT code_page, const char *s) {
    int n = MultiByteToWideChar(code_page, 0, s, -1, nullptr, 0);
    if (n <= 0) return (wchar_t *)xcalloc(1, sizeof(wchar_t));
    wchar_t *w = (wchar_t *)xmalloc((size_t)n * sizeof(wchar_t));
    if (MultiByteToWideChar(code_page, 0, s, -1, w, n) <= 0) w[0] = 0;
    return w;
}

wchar_t *utf8_to_wide(const char *s) { return mb_to_wide(CP_UTF8, s); }
wchar_t *ansi_to_wide(const char *s) { return mb_to_wide(CP_ACP, s); }

void wcs_lower(wchar_t *s) {
    size_t n = wcslen(s);
    if (n) CharLowerBuffW(s, (DWORD)n);
}

int file_exists(const wchar_t *path) {
    DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

wchar_t *locate_target(const wchar_t *name) {
    wchar_t full[MAX_PATH];
    DWORD n;
    if (file_exists(name)) {
        n = GetFullPathNameW(name, MAX_PATH, full, nullptr);
    } else {
        n = SearchPathW(nullptr, name, L".exe", MAX_PATH, full, nullptr);
        // A hit that is a directory is no target.
        if (n > 0 && n < MAX_PATH && !file_exists(full)) n = 0;
    }
    return n > 0 && n < MAX_PATH ? xwcsdup(full) : nullptr;
}
