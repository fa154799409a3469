// Command-line quoting by the rules CommandLineToArgvW and the C runtime split by.
#include <string.h>

#include "rt_format.h"
#include "util.h"

static void put(wchar_t *buf, size_t *len, wchar_t c) { buf[(*len)++] = c; }

void append_quoted(wchar_t **buffer, size_t *length, size_t *capacity, const wchar_t *arg) {
    size_t al = wcslen(arg);
    // Worst case: every character a backslash doubled, plus space, quotes and zero.
    size_t need = *length + 2 * al + 4;
    if (*capacity < need) {
        *capacity = 2 * need;
        *buffer = (wchar_t *)xrealloc(*buffer, *capacity * sizeof(wchar_t));
    }
    wchar_t *b = *buffer;
    size_t len = *length;
    if (len) put(b, &len, L' ');
    if (al && !wcspbrk(arg, L" \t\n\v\"")) {
        memcpy(b + len, arg, al * sizeof(wchar_t));
        len += al;
    } else {
        put(b, &len, L'"');
        for (size_t i = 0; i < al;) {
            size_t run = 0;
            while (i + run < al && arg[i + run] == L'\\') run++;
            if (i + run == al) {
                for (size_t k = 0; k < 2 * run; k++) put(b, &len, L'\\');
                i += run;
            } else if (arg[i + run] == L'"') {
                for (size_t k = 0; k < 2 * run + 1; k++) put(b, &len, L'\\');
                put(b, &len, L'"');
                i += run + 1;
            } else {
                for (size_t k = 0; k < run; k++) put(b, &len, L'\\');
                put(b, &len, arg[i + run]);
                i += run + 1;
            }
        }
        put(b, &len, L'"');
    }
    b[len] = 0;
    *length = len;
}
