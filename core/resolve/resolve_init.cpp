// Resolver set-up: the directories the search visits, the PATH entries, the KnownDLLs
// of the running system, and the already-loaded list.
#include <windows.h>
#include <winternl.h>

#include <stdlib.h>
#include <string.h>

#include "pe_format.h"
#include "resolve.h"

namespace {

constexpr DWORD KNOWN_QUERY_BYTES = 8192;
constexpr ACCESS_MASK DIRECTORY_QUERY_ACCESS = 1;
constexpr ULONG OBJ_CASE_INSENSITIVE_ATTR = 0x40;
constexpr NTSTATUS STATUS_MORE_ENTRIES_CODE = 0x105;
constexpr DWORD REG_NAME_CHARS = 256;
constexpr DWORD REG_DATA_BYTES = 520;
constexpr wchar_t SECTION_TYPE[] = L"Section";
constexpr size_t SECTION_TYPE_CHARS = 7;
constexpr wchar_t DLL_DIRECTORY_PREFIX[] = L"DllDirectory";
constexpr size_t DLL_DIRECTORY_CHARS = 12;
constexpr wchar_t KNOWN_DLLS_KEY[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs";

struct ObjectDirectoryInformation {
    UNICODE_STRING name;
    UNICODE_STRING type_name;
};

typedef NTSTATUS(NTAPI *NtOpenDirectoryObjectFn)(HANDLE *, ACCESS_MASK, OBJECT_ATTRIBUTES *);
typedef NTSTATUS(NTAPI *NtQueryDirectoryObjectFn)(HANDLE, void *, ULONG, BOOLEAN, BOOLEAN, ULONG *,
                                                   ULONG *);
typedef NTSTATUS(NTAPI *NtCloseFn)(HANDLE);

void add_known(Resolver *r, const wchar_t *name, size_t len) {
    wchar_t *s = (wchar_t *)xmalloc((len + 1) * sizeof(wchar_t));
    memcpy(s, name, len * sizeof(wchar_t));
    s[len] = 0;
    wcs_lower(s);
    vec_push(&r->known_dlls, s);
    windex_put(&r->known_ix, s, s);
}

bool is_32bit_machine(uint16_t machine) { return machine == PE_MACHINE_I386 || machine == PE_MACHINE_ARMNT; }

// The object manager's list is what the loader itself consults; it exists on every
// Windows since NT but ntdll's directory calls are not in the import libraries.
void known_from_object_directory(Resolver *r) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return;
    auto open_dir = (NtOpenDirectoryObjectFn)(void *)GetProcAddress(ntdll, "NtOpenDirectoryObject");
    auto query_dir = (NtQueryDirectoryObjectFn)(void *)GetProcAddress(ntdll, "NtQueryDirectoryObject");
    auto close = (NtCloseFn)(void *)GetProcAddress(ntdll, "NtClose");
    if (!open_dir || !query_dir || !close) return;

    wchar_t dir_name[16];
    wcscpy(dir_name, is_32bit_machine(r->machine) ? L"\\KnownDlls32" : L"\\KnownDlls");
    UNICODE_STRING us;
    us.Length = (USHORT)(wcslen(dir_name) * sizeof(wchar_t));
    us.MaximumLength = (USHORT)(us.Length + sizeof(wchar_t));
    us.Buffer = dir_name;
    OBJECT_ATTRIBUTES oa = {};
    oa.Length = sizeof oa;
    oa.ObjectName = &us;
    oa.Attributes = OBJ_CASE_INSENSITIVE_ATTR;
    HANDLE dir = nullptr;
    if (open_dir(&dir, DIRECTORY_QUERY_ACCESS, &oa) < 0) return;

    // ULONG_PTR storage keeps the entries' pointers aligned.
    static_assert(KNOWN_QUERY_BYTES % sizeof(ULONG_PTR) == 0);
    ULONG_PTR *buf = (ULONG_PTR *)xmalloc(KNOWN_QUERY_BYTES);
    ULONG context = 0, returned = 0;
    BOOLEAN restart = TRUE;
    for (;;) {
        NTSTATUS st = query_dir(dir, buf, KNOWN_QUERY_BYTES, FALSE, restart, &context, &returned);
        if (st < 0) break;
        resolve_known_from_batch(r, buf, KNOWN_QUERY_BYTES);
        if (st != STATUS_MORE_ENTRIES_CODE) break;
        restart = FALSE;
    }
    free(buf);
    close(dir);
}

void known_from_registry(Resolver *r) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KNOWN_DLLS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    wchar_t name[REG_NAME_CHARS];
    // One extra character so that data filling the whole buffer can still be terminated.
    wchar_t data[REG_DATA_BYTES / sizeof(wchar_t) + 1];
    for (DWORD i = 0;; i++) {
        DWORD name_len = REG_NAME_CHARS, data_len = REG_DATA_BYTES, type = 0;
        if (RegEnumValueW(key, i, name, &name_len, nullptr, &type, (BYTE *)data, &data_len) !=
            ERROR_SUCCESS)
            break;
        // DllDirectory and DllDirectory32 name where the files live, not a KnownDLL.
        if (type != REG_SZ || _wcsnicmp(name, DLL_DIRECTORY_PREFIX, DLL_DIRECTORY_CHARS) == 0) continue;
        size_t len = data_len / sizeof(wchar_t);
        if (len > RESOLVE_PATH_MAX - 1) len = RESOLVE_PATH_MAX - 1;
        data[len] = 0;
        add_known(r, data, wcslen(data));
    }
    RegCloseKey(key);
}

unsigned long expand_piece(const wchar_t *piece, wchar_t *buf, unsigned long cap) {
    return ExpandEnvironmentStringsW(piece, buf, cap);
}

void read_path_dirs(Resolver *r) {
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (!size) return;
    wchar_t *value = (wchar_t *)xcalloc(size + 1, sizeof(wchar_t));
    DWORD got = GetEnvironmentVariableW(L"PATH", value, size);
    // Another thread may have grown PATH between the calls; then the buffer holds nothing.
    if (got && got < size) resolve_split_path(value, expand_piece, &r->path_dirs);
    free(value);
}

// Fills dst from a query of the GetSystemDirectoryW kind; empty when it fails or does not fit.
template <typename Query>
void fill_dir(wchar_t *dst, Query query) {
    UINT n = query(dst, RESOLVE_PATH_MAX);
    if (n == 0 || n >= RESOLVE_PATH_MAX) dst[0] = 0;
}

wchar_t g_winDir[RESOLVE_PATH_MAX];
size_t g_winDirLen;
INIT_ONCE g_winDirOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK read_windows_dir(INIT_ONCE *, void *, void **) {
    fill_dir(g_winDir, [](wchar_t *b, UINT n) { return GetWindowsDirectoryW(b, n); });
    g_winDirLen = wcslen(g_winDir);
    return TRUE;
}

}  // namespace

void resolve_known_from_batch(Resolver *r, const void *batch, size_t size) {
    const auto *e = (const ObjectDirectoryInformation *)batch;
    size_t max = size / sizeof *e;
    for (size_t i = 0; i < max && e[i].name.Buffer; i++) {
        const UNICODE_STRING &type = e[i].type_name;
        if (type.Length != SECTION_TYPE_CHARS * sizeof(wchar_t) || !type.Buffer ||
            memcmp(type.Buffer, SECTION_TYPE, SECTION_TYPE_CHARS * sizeof(wchar_t)) != 0)
            continue;
        add_known(r, e[i].name.Buffer, e[i].name.Length / sizeof(wchar_t));
    }
}

void resolve_init(Resolver *r, const wchar_t *image_path, uint16_t machine, int is_dll) {
    // What the side-by-side lookup learnt belongs to the files as they were: an analysis
    // in a window that stays open must see a manifest edited since the last one.
    resolve_sxs_forget();
    memset(r, 0, sizeof *r);
    r->machine = machine;
    r->is_dll = is_dll;

    DWORD n = GetFullPathNameW(image_path, RESOLVE_PATH_MAX, r->image_path, nullptr);
    if (n == 0 || n >= RESOLVE_PATH_MAX) r->image_path[0] = 0;
    wcscpy(r->app_dir, r->image_path);
    wchar_t *base = path_basename(r->app_dir);
    if (base != r->app_dir) base[-1] = 0;

    if (is_32bit_machine(machine)) {
        fill_dir(r->system_dir, [](wchar_t *b, UINT c) { return GetSystemWow64DirectoryW(b, c); });
        if (!r->system_dir[0])
            fill_dir(r->system_dir, [](wchar_t *b, UINT c) { return GetSystemDirectoryW(b, c); });
    } else {
        fill_dir(r->system_dir, [](wchar_t *b, UINT c) { return GetSystemDirectoryW(b, c); });
    }
    fill_dir(r->windows_dir, [](wchar_t *b, UINT c) { return GetWindowsDirectoryW(b, c); });
    fill_dir(r->current_dir, [](wchar_t *b, UINT c) { return (UINT)GetCurrentDirectoryW(c, b); });

    read_path_dirs(r);

    known_from_object_directory(r);
    if (r->known_dlls.count == 0) known_from_registry(r);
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
    InitOnceExecuteOnce(&g_winDirOnce, read_windows_dir, nullptr, nullptr);
    size_t wl = g_winDirLen;
    if (!wl || wcslen(path) <= wl) return 0;
    if (_wcsnicmp(path, g_winDir, wl) != 0) return 0;
    return path[wl] == L'\\' || path[wl] == L'/';
}
