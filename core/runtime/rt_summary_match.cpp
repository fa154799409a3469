// Which module of a run stands for a dependency the static analysis found. Pure.
#include <wctype.h>

#include "rt_parse.h"
#include "util.h"

static int same_nocase(const wchar_t *a, const wchar_t *b) {
    for (;; a++, b++) {
        if (towlower((wint_t)*a) != towlower((wint_t)*b)) return 0;
        if (!*a) return 1;
    }
}

int rt_dep_matches(const wchar_t *dep_name, const wchar_t *dep_path, int dep_system,
                   const wchar_t *mod_name, const wchar_t *mod_path, int mod_system) {
    int has_path = dep_path && *dep_path;
    if (has_path && !(dep_system && mod_system)) return mod_path && same_nocase(dep_path, mod_path);
    const wchar_t *want = has_path ? path_basename(dep_path) : dep_name;
    return mod_name && same_nocase(want, mod_name);
}
