/* Monitor benchmark program: loads and frees the DLLs d00000.dll ... of a directory
 * one after another from a function of its own.
 *   rt_loader <N> <directory>
 * Ends with 0, or with 1 + the index of the first DLL that did not load. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((noinline)) static int load_one(const wchar_t *dir, int i) {
    wchar_t path[MAX_PATH];
    swprintf(path, MAX_PATH, L"%ls\\d%05d.dll", dir, i);
    HMODULE h = LoadLibraryW(path);
    if (!h) return 0;
    FreeLibrary(h);
    return 1;
}

int wmain(int argc, wchar_t **argv) {
    if (argc < 3) return 2;
    int n = _wtoi(argv[1]);
    for (int i = 0; i < n; i++)
        if (!load_one(argv[2], i)) return 1 + i;
    return 0;
}
