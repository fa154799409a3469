// Splitting the PATH value into search directories, the way the loader's search
// reads it: pieces between semicolons, one pair of enclosing quotes dropped, each
// piece expanded on its own.
#include <stdlib.h>
#include <string.h>

#include "resolve.h"

void resolve_split_path(const wchar_t *value, resolve_expand_fn expand, Vec *out) {
    if (!value || !*value) return;
    wchar_t *buf = xwcsdup(value);
    wchar_t expanded[RESOLVE_PATH_MAX];
    wchar_t *piece = buf;
    for (;;) {
        wchar_t *end = wcschr(piece, L';');
        wchar_t *next = end ? end + 1 : nullptr;
        if (end) *end = 0;

        if (*piece == L'"') {
            piece++;
            size_t n = wcslen(piece);
            if (n && piece[n - 1] == L'"') piece[n - 1] = 0;
        }
        if (*piece) {
            unsigned long got = expand(piece, expanded, RESOLVE_PATH_MAX);
            // More than the buffer means the expansion did not fit and the buffer holds
            // nothing usable; a cut entry would name a directory nobody asked for.
            if (got != 0 && got <= RESOLVE_PATH_MAX && expanded[0]) {
                expanded[RESOLVE_PATH_MAX - 1] = 0;
                vec_push(out, xwcsdup(expanded));
            }
        }
        if (!next) break;
        piece = next;
    }
    free(buf);
}
