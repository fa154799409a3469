// String helpers of the native build: names read from PE files are taken as UTF-8
// where they are valid UTF-8 and byte for byte (Latin-1) where not, which is what
// the Western ANSI code page gives for the names that occur; case mapping follows
// the C library's locale (the program selects a UTF-8 one).
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

#include "util.h"

wchar_t *utf8_to_wide(const char *s) { return utf8_decode(s, strlen(s)); }

wchar_t *ansi_to_wide(const char *s) {
    wchar_t *w = utf8_decode(s, strlen(s));
    // Bytes that are no UTF-8 came back as escapes; as ANSI text they are characters.
    for (wchar_t *p = w; *p; p++)
        if ((uint32_t)*p >= 0xDC80 && (uint32_t)*p <= 0xDCFF) *p = (wchar_t)((uint32_t)*p - 0xDC00);
    return w;
}

void wcs_lower(wchar_t *s) {
    // Names are nearly always ASCII: the table lookup of towlower only for the rest.
    for (; *s; s++) {
        wchar_t c = *s;
        if (c < 0x80) {
            if (c >= L'A' && c <= L'Z') *s = (wchar_t)(c + 32);
        } else {
            *s = (wchar_t)towlower((wint_t)c);
        }
    }
}
