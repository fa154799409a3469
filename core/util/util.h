// Foundation: allocation that never fails, the pointer vector, wide-string helpers
// and a zero-initialisable hash index. Everything declared here except the few
// functions marked "platform" is pure and compiles on any host.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// Growable array of untyped pointers. All zero is a valid empty vector.
struct Vec {
    void **items;
    int count;
    int cap;
};

// Ends the process: "out of memory" on standard error, exit code 3.
[[noreturn]] void util_oom(void);

void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *p, size_t size);
wchar_t *xwcsdup(const wchar_t *s);
char *xstrdup(const char *s);
void vec_push(Vec *v, void *p);

// Pointer just past the last '\' or '/', or the whole string.
const wchar_t *path_basename(const wchar_t *path);
wchar_t *path_basename(wchar_t *path);

// Copies src into a buffer of cap characters (cap >= 1), keeping its first cap - 1
// characters when it does not fit; the result is always terminated.
void wcs_copy_cut(wchar_t *dst, size_t cap, const wchar_t *src);

// A whole decimal number of at least `min` and at most INT_MAX: digits only, no sign,
// no spaces. Returns 1 and stores it, or 0 for anything else.
int parse_whole_number(const wchar_t *s, int min, int *out);

// Case-insensitive hash of a wide string, the same for any letter case of ASCII
// and of the characters towlower folds.
uint32_t wcs_hash_nocase(const wchar_t *s);

// Index from a wide key to a pointer. Keys are compared exactly (callers lower-case
// them first) and are not copied: they must live as long as the index. A zero-filled
// WIndex is empty and valid. Only grows; the first value stored for a key wins in
// windex_get, so it can mirror "first entry in the list wins" lookups.
struct WIndex {
    const wchar_t **keys;
    void **values;
    uint32_t cap;   // power of two, or 0
    uint32_t count;
};
void *windex_get(const WIndex *ix, const wchar_t *key);
// Stores value under key unless the key is present; returns 1 when stored.
int windex_put(WIndex *ix, const wchar_t *key, void *value);

// ---- platform (Windows: code pages, CharLowerBuffW, file attributes) ----
wchar_t *utf8_to_wide(const char *s);
wchar_t *ansi_to_wide(const char *s);
void wcs_lower(wchar_t *s);
int file_exists(const wchar_t *path);
// The file to analyse for a name given on a command line or typed in the window: the
// file as named, else the first hit on the search path (".exe" added to a name without
// extension); a directory is no target. Its full path (heap), or null when it is
// nowhere or its full path is longer than 259 characters.
wchar_t *locate_target(const wchar_t *name);
