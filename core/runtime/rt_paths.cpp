// Where a loaded image came from: its path in drive-letter form, whatever form the
// system reports it in, and whether it is a system module of its process.
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "resolve.h"
#include "rt_internal.h"

enum { DRIVE_LIST_MAX = 512 };

// An NT device path ("\Device\HarddiskVolume3\x") to its drive-letter form.
static void device_to_dos(wchar_t *path) {
    wchar_t drives[DRIVE_LIST_MAX];
    DWORD n = GetLogicalDriveStringsW(DRIVE_LIST_MAX, drives);
    if (n == 0 || n >= DRIVE_LIST_MAX) return;
    for (const wchar_t *d = drives; *d; d += wcslen(d) + 1) {
        wchar_t drive[3] = {d[0], d[1], 0};
        wchar_t device[RESOLVE_PATH_MAX];
        if (!QueryDosDeviceW(drive, device, RESOLVE_PATH_MAX)) continue;
        wchar_t out[RT_MODPATH_MAX];
        if (rt_device_to_drive(path, drive, device, out, RT_MODPATH_MAX)) {
            wcs_copy_cut(path, RT_MODPATH_MAX, out);
            return;
        }
    }
}

void rt_image_path(RtProcess *p, uint64_t base, HANDLE file, wchar_t *path) {
    if (file) {
        DWORD n = GetFinalPathNameByHandleW(file, path, RT_MODPATH_MAX, 0);
        if (n >= 1 && n < RT_MODPATH_MAX) {
            rt_clean_final_path(path);
            return;
        }
    }
    DWORD n = K32GetMappedFileNameW(p->process, (void *)(uintptr_t)base, path, RT_MODPATH_MAX);
    if (n == 0 || n >= RT_MODPATH_MAX) {
        swprintf(path, RT_MODPATH_MAX, L"<unknown module at 0x%llx>", (unsigned long long)base);
        return;
    }
    path[n] = 0;
    // "\??\C:\x" is already a DOS path in NT form; "\Device\..." needs the drive table.
    if (wcsncmp(path, L"\\??\\", 4) == 0)
        rt_strip_nt_prefix(path);
    else
        device_to_dos(path);
}

void rt_note_system_dir(RtProcess *p, const RtModule *m) {
    // The loader maps ntdll only from the system's own library directory, so the
    // directory it came from holds system modules even where that is not below the
    // Windows directory.
    if (_wcsicmp(m->name, L"ntdll.dll") != 0) return;
    size_t dl = (size_t)(path_basename(m->path) - m->path);
    if (!dl) return;
    wchar_t *dir = (wchar_t *)xcalloc(dl + 1, sizeof(wchar_t));
    memcpy(dir, m->path, dl * sizeof(wchar_t));
    for (int i = 0; i < p->system_dirs.count; i++) {
        if (_wcsicmp((const wchar_t *)p->system_dirs.items[i], dir) == 0) {
            free(dir);
            return;
        }
    }
    vec_push(&p->system_dirs, dir);
}

int rt_is_system(RtProcess *p, const wchar_t *path) {
    if (is_system_path(path)) return 1;
    if (p)
        for (int i = 0; i < p->system_dirs.count; i++)
            if (rt_path_in_dir(path, (const wchar_t *)p->system_dirs.items[i])) return 1;
    return 0;
}
