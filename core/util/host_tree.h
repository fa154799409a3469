// Internal to the host layer: what the offline target reads from the tree's registry.
#pragma once
#include <stddef.h>
#include <wchar.h>

#include "util.h"

// Appends the KnownDLL names of the tree under `root` (host path): from system.reg
// beside it (a Wine prefix), else from windows\system32\config\SYSTEM. When neither
// can be read, `problem` (cap characters) says why; it stays empty otherwise, also
// when the registry has no KnownDLLs key.
void tree_known_dlls(const wchar_t *root, Vec *out, wchar_t *problem, size_t cap);
// The host path of the text registry a Wine prefix keeps beside the tree at `root`
// (its drive_c): "<parent of root>/system.reg". Owned.
wchar_t *tree_wine_registry(const wchar_t *root);
