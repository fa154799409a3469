// Splitting the PATH value into search directories, the way the loader's search
// reads it: pieces between semicolons, one pair of enclosing quotes dropped, each
// piece expanded on its own, to any length.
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
            if (got != 0 && got <= RESOLVE_PATH_MAX) {
                expanded[RESOLVE_PATH_MAX - 1] = 0;
                if (expanded[0]) vec_push(out, xwcsdup(expanded));
            } else if (got > RESOLVE_PATH_MAX) {
                // A folder deep in a tree: expanded again in the size asked for. Should it
                // still not fit, the entry is dropped; a cut one would name a folder
                // nobody asked for.
                wchar_t *big = (wchar_t *)xmalloc((size_t)got * sizeof(wchar_t));
                unsigned long again = expand(piece, big, got);
                if (again != 0 && again <= got && big[0]) {
                    big[got - 1] = 0;
                    vec_push(out, big);
                } else {
                    free(big);
                }
            }
        }
        if (!next) break;
        piece = next;
    }
    free(buf);
}
