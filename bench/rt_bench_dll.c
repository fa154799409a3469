/* The DLL the monitor benchmark copies N times: no imports, a trivial entry point. */
#include <windows.h>

BOOL WINAPI rt_bench_entry(HINSTANCE h, DWORD reason, LPVOID reserved) {
    (void)h;
    (void)reason;
    (void)reserved;
    return TRUE;
}

__declspec(dllexport) int rt_bench_value(void) { return 7; }
