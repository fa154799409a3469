// The online target: the running Windows, through the calls the resolver always made.
#include <windows.h>
#include <winternl.h>

#include <stdlib.h>
#include <string.h>

#include "host_native.h"
#include "host_online.h"

namespace {

constexpr DWORD KNOWN_QUERY_BYTES = 8192;
constexpr ACCESS_MASK DIRECTORY_QUERY_ACCESS = 1;
constexpr ULONG OBJ_CASE_INSENSITIVE_ATTR = 0x40;
constexpr NTSTATUS STATUS_MORE_ENTRIES_CODE = 0x105;
constexpr DWORD REG_NAME_CHARS = 256;
constexpr DWORD REG_DATA_BYTES = 520;
constexpr wchar_t SECTION_TYPE[] = L"Section";
constexpr size_t SECTION_TYPE_CHARS = 7;
constexpr wchar_t KNOWN_DLLS_KEY[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs";

struct ObjectDirectoryInformation {
    UNICODE_STRING name;
    UNICODE_STRING type_name;
};

typedef NTSTATUS(NTAPI *NtOpenDirectoryObjectFn)(HANDLE *, ACCESS_MASK, OBJECT_ATTRIBUTES *);
typedef NTSTATUS(NTAPI *NtQueryDirectoryObjectFn)(HANDLE, void *, ULONG, BOOLEAN, BOOLEAN, ULONG *,
                                                   ULONG *);
typedef NTSTATUS(NTAPI *NtCloseFn)(HANDLE);

void push_name(Vec *out, const wchar_t *name, size_t len) {
    wchar_t *s = (wchar_t *)xmalloc((len + 1) * sizeof(wchar_t));
    memcpy(s, name, len * sizeof(wchar_t));
    s[len] = 0;
    vec_push(out, s);
}

// The object manager's list is what the loader itself consults; it exists on every
// Windows since NT but ntdll's directory calls are not in the import libraries.
void known_from_object_directory(int is32, Vec *out) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return;
    auto open_dir = (NtOpenDirectoryObjectFn)(void *)GetProcAddress(ntdll, "NtOpenDirectoryObject");
    auto query_dir = (NtQueryDirectoryObjectFn)(void *)GetProcAddress(ntdll, "NtQueryDirectoryObject");
    auto close = (NtCloseFn)(void *)GetProcAddress(ntdll, "NtClose");
    if (!open_dir || !query_dir || !close) return;

    wchar_t dir_name[16];
    wcscpy(dir_name, is32 ? L"\\KnownDlls32" : L"\\KnownDlls");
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
        host_known_from_batch(buf, KNOWN_QUERY_BYTES, out);
        if (st != STATUS_MORE_ENTRIES_CODE) break;
        restart = FALSE;
    }
    free(buf);
    close(dir);
}

void known_from_registry(Vec *out) {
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
        if (!host_known_value_taken(name, type == REG_SZ)) continue;
        size_t len = data_len / sizeof(wchar_t);
        if (len > HOST_PATH_CHARS - 1) len = HOST_PATH_CHARS - 1;
        data[len] = 0;
        push_name(out, data, wcslen(data));
    }
    RegCloseKey(key);
}

// Fills dst from a query of the GetSystemDirectoryW kind; empty when it fails or does not fit.
template <typename Query>
void fill_dir(wchar_t *dst, Query query) {
    UINT n = query(dst, HOST_PATH_CHARS);
    if (n == 0 || n >= HOST_PATH_CHARS) dst[0] = 0;
}

}  // namespace

void host_known_from_batch(const void *batch, size_t size, Vec *out) {
    const auto *e = (const ObjectDirectoryInformation *)batch;
    size_t max = size / sizeof *e;
    for (size_t i = 0; i < max && e[i].name.Buffer; i++) {
        const UNICODE_STRING &type = e[i].type_name;
        if (type.Length != SECTION_TYPE_CHARS * sizeof(wchar_t) || !type.Buffer ||
            memcmp(type.Buffer, SECTION_TYPE, SECTION_TYPE_CHARS * sizeof(wchar_t)) != 0)
            continue;
        push_name(out, e[i].name.Buffer, e[i].name.Length / sizeof(wchar_t));
    }
}

uint32_t online_full_path(const wchar_t *path, wchar_t *out, uint32_t cap) {
    return GetFullPathNameW(path, cap, out, nullptr);
}

void online_folders(HostFolders *f) {
    fill_dir(f->system, [](wchar_t *b, UINT c) { return GetSystemDirectoryW(b, c); });
    fill_dir(f->wow64, [](wchar_t *b, UINT c) { return GetSystemWow64DirectoryW(b, c); });
    fill_dir(f->windows, [](wchar_t *b, UINT c) { return GetWindowsDirectoryW(b, c); });
    fill_dir(f->current, [](wchar_t *b, UINT c) { return (UINT)GetCurrentDirectoryW(c, b); });
}

wchar_t *online_current_dir(void) {
    // The answer can grow between the calls when another thread changes the folder.
    for (int tries = 0; tries < 3; tries++) {
        DWORD need = GetCurrentDirectoryW(0, nullptr);
        if (!need) break;
        wchar_t *dir = (wchar_t *)xmalloc((size_t)need * sizeof(wchar_t));
        DWORD got = GetCurrentDirectoryW(need, dir);
        if (got > 0 && got < need) return dir;
        free(dir);
        if (!got) break;
    }
    return xwcsdup(L"");
}

wchar_t *online_path_value(void) { return nat_getenv(L"PATH"); }

uint32_t online_expand(const wchar_t *piece, wchar_t *buf, uint32_t cap) {
    return ExpandEnvironmentStringsW(piece, buf, cap);
}

void online_known_dlls(int is32, Vec *out) {
    known_from_object_directory(is32, out);
    if (out->count == 0) known_from_registry(out);
}

wchar_t *online_search_path(const wchar_t *name) {
    wchar_t full[MAX_PATH];
    DWORD n = SearchPathW(nullptr, name, L".exe", MAX_PATH, full, nullptr);
    // A hit that is a directory is no target.
    if (n > 0 && n < MAX_PATH && !file_exists(full)) n = 0;
    return n > 0 && n < MAX_PATH ? xwcsdup(full) : nullptr;
}
