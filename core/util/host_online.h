// Internal to the host layer: the online target's system calls (Windows only).
#pragma once
#include "host.h"

uint32_t online_full_path(const wchar_t *path, wchar_t *out, uint32_t cap);
void online_folders(HostFolders *f);
wchar_t *online_current_dir(void);
wchar_t *online_path_value(void);
uint32_t online_expand(const wchar_t *piece, wchar_t *buf, uint32_t cap);
void online_known_dlls(int is32, Vec *out);
// SearchPathW with the system's default search path and ".exe"; owned, or null.
wchar_t *online_search_path(const wchar_t *name);
