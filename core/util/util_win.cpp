// String helpers that ask the system: code pages and case mapping.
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
