// Resolver set-up: the directories the search visits, the PATH entries, the KnownDLLs
// of the running system, and the already-loaded list.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "host.h"
#include "pe_format.h"
#include "resolve.h"

namespace {

void add_known(Resolver *r, const wchar_t *name) {
    wchar_t *s = xwcsdup(name);
    wcs_lower(s);
    vec_push(&r->known_dlls, s);
    windex_put(&r->known_ix, s, s);
}

void add_known_list(Resolver *r, Vec *names) {
    for (int i = 0; i < names->count; i++) {
        add_known(r, (const wchar_t *)names->items[i]);
        free(names->items[i]);
    }
    free(names->items);
    *names = Vec{};
}

bool is_32bit_machine(uint16_t machine) { return machine == PE_MACHINE_I386 || machine == PE_MACHINE_ARMNT; }

unsigned long expand_piece(const wchar_t *piece, wchar_t *buf, unsigned long cap) {
    return host_expand(piece, buf, (uint32_t)cap);
}

void read_path_dirs(Resolver *r) {
    wchar_t *value = host_path_value();
    if (value) resolve_split_path(value, expand_piece, &r->path_dirs);
    free(value);
}

// The Windows folder of is_system_path, read once: a worker thread of the window may
// ask while the main thread does, so the first reader publishes it for the others.
wchar_t g_winDir[RESOLVE_PATH_MAX];
std::atomic<size_t> g_winDirLen{0};
std::atomic<int> g_winDirState{0};  // 0 unread, 1 being read, 2 read

size_t windows_dir_len() {
    int state = g_winDirState.load(std::memory_order_acquire);
    if (state == 2) return g_winDirLen.load(std::memory_order_relaxed);
    int expected = 0;
    if (g_winDirState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        HostFolders f;
        host_folders(&f);
        wcscpy(g_winDir, f.windows);
        g_winDirLen.store(wcslen(g_winDir), std::memory_order_relaxed);
        g_winDirState.store(2, std::memory_order_release);
    } else {
        while (g_winDirState.load(std::memory_order_acquire) != 2) {
        }
    }
    return g_winDirLen.load(std::memory_order_relaxed);
}

}  // namespace

#ifdef _WIN32
void resolve_known_from_batch(Resolver *r, const void *batch, size_t size) {
    Vec names = {};
    host_known_from_batch(batch, size, &names);
    add_known_list(r, &names);
}
#endif

void resolve_init(Resolver *r, const wchar_t *image_path, uint16_t machine, int is_dll) {
    // What the side-by-side lookup learnt belongs to the files as they were: an analysis
    // in a window that stays open must see a manifest edited since the last one.
    resolve_sxs_forget();
    memset(r, 0, sizeof *r);
    r->machine = machine;
    r->is_dll = is_dll;

    resolve_set_image(r, image_path);

    HostFolders f;
    host_folders(&f);
    // A 32-bit root on 64-bit Windows gets the WOW64 system folder.
    const wchar_t *sys = is_32bit_machine(machine) && f.wow64[0] ? f.wow64 : f.system;
    wcscpy(r->system_dir, sys);
    wcscpy(r->windows_dir, f.windows);
    r->current_dir = host_current_dir();

    read_path_dirs(r);

    Vec names = {};
    host_known_dlls(is_32bit_machine(machine) ? 1 : 0, &names);
    add_known_list(r, &names);
}

void resolve_set_image(Resolver *r, const wchar_t *image_path) {
    free(r->image_path);
    free(r->app_dir);
    r->image_path = host_full_path_dup(image_path);
    if (!r->image_path) r->image_path = xwcsdup(L"");
    r->app_dir = xwcsdup(r->image_path);
    wchar_t *base = path_basename(r->app_dir);
    if (base != r->app_dir) base[-1] = 0;
}

void resolve_add_loaded(Resolver *r, const wchar_t *name, const wchar_t *path) {
    LoadedDll *d = (LoadedDll *)xcalloc(1, sizeof *d);
    d->name = xwcsdup(name);
    wcs_lower(d->name);
    d->path = xwcsdup(path);
    vec_push(&r->loaded, d);
    windex_put(&r->loaded_ix, d->name, d);
}

void resolve_reset_loaded(Resolver *r) {
    for (int i = 0; i < r->loaded.count; i++) {
        LoadedDll *d = (LoadedDll *)r->loaded.items[i];
        free(d->name);
        free(d->path);
        free(d);
    }
    r->loaded.count = 0;
    // The index holds the names just freed; it starts again empty.
    free(r->loaded_ix.keys);
    free(r->loaded_ix.values);
    memset(&r->loaded_ix, 0, sizeof r->loaded_ix);
}

int is_system_path(const wchar_t *path) {
    size_t wl = windows_dir_len();
    if (!wl || wcslen(path) <= wl) return 0;
    if (wcs_nicmp(path, g_winDir, wl) != 0) return 0;
    return path[wl] == L'\\' || path[wl] == L'/';
}

void resolve_free(Resolver *r) {
    resolve_reset_loaded(r);
    free(r->loaded.items);
    for (int i = 0; i < r->path_dirs.count; i++) free(r->path_dirs.items[i]);
    free(r->path_dirs.items);
    // The KnownDLLs index keys are the list's own strings.
    for (int i = 0; i < r->known_dlls.count; i++) free(r->known_dlls.items[i]);
    free(r->known_dlls.items);
    free(r->known_ix.keys);
    free(r->known_ix.values);
    free(r->image_path);
    free(r->app_dir);
    free(r->current_dir);
    memset(r, 0, sizeof *r);
}
