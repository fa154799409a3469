// What parsing an image told about its manifest resources, kept by lower-cased path, so
// that deciding whether the system can build an activation context for it needs no
// second read of the file. Analyses may run on more than one thread (a graph built
// beside a run, the explanation of a failed load, a window's worker).
#include <stdlib.h>

#include "host.h"
#include "resolve.h"

namespace {

struct ManifestHint {
    wchar_t *key;
    int program;    // PE_RES_* for ID 1
    int isolation;  // PE_RES_* for ID 2
};
WIndex g_hints;
HostLock g_hintLock = HOST_LOCK_INIT;

}  // namespace

void resolve_note_manifests(const wchar_t *path, int program, int isolation) {
    wchar_t *key = xwcsdup(path);
    wcs_lower(key);
    host_lock(&g_hintLock);
    // A run over a folder notes the same files again and again; the first parse of a
    // path stands, like the context cache.
    if (!windex_get(&g_hints, key)) {
        ManifestHint *h = (ManifestHint *)xcalloc(1, sizeof *h);
        h->key = key;
        h->program = program;
        h->isolation = isolation;
        windex_put(&g_hints, h->key, h);
        key = nullptr;
    }
    host_unlock(&g_hintLock);
    free(key);
}

int sxs_manifest_hint(const wchar_t *path, int *program, int *isolation) {
    wchar_t *key = xwcsdup(path);
    wcs_lower(key);
    host_lock(&g_hintLock);
    const ManifestHint *h = (const ManifestHint *)windex_get(&g_hints, key);
    if (h) {
        *program = h->program;
        *isolation = h->isolation;
    }
    host_unlock(&g_hintLock);
    free(key);
    return h ? 1 : 0;
}

void sxs_hints_forget(void) {
    host_lock(&g_hintLock);
    for (uint32_t i = 0; i < g_hints.cap; i++) {
        if (!g_hints.keys || !g_hints.keys[i]) continue;
        ManifestHint *h = (ManifestHint *)g_hints.values[i];
        free(h->key);
        free(h);
    }
    free(g_hints.keys);
    free(g_hints.values);
    g_hints = WIndex{};
    host_unlock(&g_hintLock);
}
