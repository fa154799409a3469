// DLL resolver: predicts which file the loader maps for a DLL name, and by which rule.
#pragma once
#include <stdint.h>
#include <wchar.h>
#include "util.h"

enum { RESOLVE_PATH_MAX = 260 };

struct LoadedDll {
    wchar_t *name;  // lower-cased file name
    wchar_t *path;  // full path it resolves to
};

struct Resolver {
    uint16_t machine;
    int is_dll;
    wchar_t image_path[RESOLVE_PATH_MAX];
    wchar_t app_dir[RESOLVE_PATH_MAX];
    wchar_t system_dir[RESOLVE_PATH_MAX];
    wchar_t windows_dir[RESOLVE_PATH_MAX];
    wchar_t current_dir[RESOLVE_PATH_MAX];
    Vec path_dirs;    // owned wide strings
    Vec known_dlls;   // owned lower-cased wide strings
    Vec loaded;       // owned LoadedDll, first entry for a name wins
    WIndex loaded_ix; // lower-cased name -> first LoadedDll of that name
    WIndex known_ix;  // lower-cased KnownDLL name -> its entry
};

enum ResolveStatus {
    RESOLVE_OK = 0,
    RESOLVE_NOT_FOUND = 1,
    RESOLVE_WRONG_ARCH = 2,
    RESOLVE_APISET_NO_HOST = 3,
    RESOLVE_APISET_UNKNOWN = 4,
};

enum ResolveVia {
    VIA_NONE = 0,
    VIA_LOADED = 1,
    VIA_SXS = 2,
    VIA_KNOWNDLL = 3,
    VIA_APP_DIR = 4,
    VIA_EXTRA_DIR = 5,
    VIA_SYSTEM_DIR = 6,
    VIA_WINDOWS_DIR = 7,
    VIA_CURRENT_DIR = 8,
    VIA_PATH = 9,
    VIA_ABSOLUTE = 10,
};

struct ResolveResult {
    int status;
    int via;
    int is_apiset;
    wchar_t apiset_host[RESOLVE_PATH_MAX];
    wchar_t path[RESOLVE_PATH_MAX];
    wchar_t wrong_arch_path[RESOLVE_PATH_MAX];
};

// ---- set-up ----
void resolve_init(Resolver *r, const wchar_t *image_path, uint16_t machine, int is_dll);
void resolve_add_loaded(Resolver *r, const wchar_t *name, const wchar_t *path);
void resolve_reset_loaded(Resolver *r);
int is_system_path(const wchar_t *path);

// Pure: splits a PATH value into entries. `expand` turns one piece into its expansion
// in a buffer of `cap` characters and returns what ExpandEnvironmentStringsW returns
// (0 on failure, the required size when it does not fit). Appends owned copies to out.
typedef unsigned long (*resolve_expand_fn)(const wchar_t *piece, wchar_t *buf, unsigned long cap);
void resolve_split_path(const wchar_t *value, resolve_expand_fn expand, Vec *out);

// ---- API sets ----
int is_apiset_name(const wchar_t *name);
// Pure lookup over a schema in memory (version 6 layout). `size` bounds every read;
// returns 0, or 1 with `host` filled (possibly empty) exactly as apiset_resolve.
int apiset_lookup(const void *schema, size_t size, const wchar_t *name,
                  const wchar_t *importer, wchar_t *host, size_t host_count);
// The running system's schema, read once from this process's PEB.
int apiset_resolve(const wchar_t *name, const wchar_t *importer, wchar_t *host,
                   size_t host_count);

// ---- search order ----
// `r` is the first member of the analysis graph; `importer` is a full path or null.
void resolve_dll_w(Resolver *r, const wchar_t *name, const wchar_t *importer,
                   ResolveResult *out);
void resolve_dll(Resolver *r, const char *name, const wchar_t *importer, ResolveResult *out);
const wchar_t *where_name(int via);
// A candidate of machine `file` serves a root of machine `root`.
int resolve_machine_fits(uint16_t root, uint16_t file);
