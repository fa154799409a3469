// Side-by-side lookup against a Windows tree on disk, and what the parse of each image
// told about its manifest resources (shared with the online lookup).
#include <stdlib.h>
#include <string.h>

#include "host.h"
#include "resolve.h"

namespace {

// What parsing an image told about its manifest resources, by lower-cased path.
struct ManifestHint {
    wchar_t *key;
    int program;    // PE_RES_* for ID 1
    int isolation;  // PE_RES_* for ID 2
};
WIndex g_manifestHints;

}  // namespace

void resolve_note_manifests(const wchar_t *path, int program, int isolation) {
    ManifestHint *h = (ManifestHint *)xcalloc(1, sizeof *h);
    h->key = xwcsdup(path);
    wcs_lower(h->key);
    h->program = program;
    h->isolation = isolation;
    if (!windex_put(&g_manifestHints, h->key, h)) {
        // Already known: the first parse of a path stands, like the context cache.
        free(h->key);
        free(h);
    }
}

int sxs_manifest_hint(const wchar_t *path, int *program, int *isolation) {
    wchar_t *key = xwcsdup(path);
    wcs_lower(key);
    const ManifestHint *h = (const ManifestHint *)windex_get(&g_manifestHints, key);
    free(key);
    if (!h) return 0;
    *program = h->program;
    *isolation = h->isolation;
    return 1;
}

int sxs_tree_lookup(Resolver *, const wchar_t *, const wchar_t *, wchar_t *) { return 0; }

#ifndef _WIN32
// Without Windows there are no activation contexts to ask: the tree is the target.
int resolve_sxs_lookup(Resolver *r, const wchar_t *wanted, const wchar_t *importer, wchar_t *path) {
    return sxs_tree_lookup(r, wanted, importer, path);
}
#endif
