// The file-name rule the loader applies to a DLL name before it searches. Pure.
#include <string.h>

#include "resolve.h"

namespace {

constexpr size_t EXTENSION_ROOM = RESOLVE_PATH_MAX - 5;  // longest name that still gets ".dll"

}  // namespace

void resolve_default_extension(wchar_t *name) {
    size_t n = wcslen(name);
    // A final dot is the documented way to ask for a file without an extension; path
    // normalisation then drops it, so the file searched for has the name without it.
    if (n && name[n - 1] == L'.') {
        size_t kept = n;
        while (kept && name[kept - 1] == L'.') kept--;
        if (kept && name[kept - 1] != L'\\' && name[kept - 1] != L'/') name[kept] = 0;
        return;
    }
    // The extension is the file name's: a dot in a folder of the path is none.
    if (!wcschr(path_basename(name), L'.') && n <= EXTENSION_ROOM) wcscat(name, L".dll");
}
