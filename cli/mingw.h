// --mingw: the cross compiler's runtime folders as extra DLL search folders.
#pragma once
#include <stdint.h>

// Asks the mingw-w64 compiler for a root of `machine` (found on PATH) where its
// libraries are, and appends those folders that exist to the extra search folders.
// 0, or 2 after printing why the compiler could not tell.
int mingw_add_runtime_dirs(uint16_t machine);
