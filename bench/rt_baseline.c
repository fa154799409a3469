/* Monitor benchmark baseline: a debugger that only continues the events of the
 * program it starts, closing the file handles it is given. It shows what the
 * debugging interface itself costs, apart from the monitor's own work.
 *   rt_baseline <program> [arguments...] */
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv) {
    if (argc < 2) return 2;
    size_t cap = 64;
    for (int i = 1; i < argc; i++) cap += wcslen(argv[i]) + 3;
    wchar_t *cmd = calloc(cap, sizeof(wchar_t));
    if (!cmd) return 3;
    /* The benchmark's arguments hold no spaces or quotes: quoting the program is enough. */
    wcscat(cmd, L"\"");
    wcscat(cmd, argv[1]);
    wcscat(cmd, L"\"");
    for (int i = 2; i < argc; i++) {
        wcscat(cmd, L" ");
        wcscat(cmd, argv[i]);
    }
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    if (!CreateProcessW(argv[1], cmd, NULL, NULL, FALSE, DEBUG_ONLY_THIS_PROCESS, NULL, NULL, &si, &pi))
        return 1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    DWORD code = 0;
    int first_bp = 1;
    for (;;) {
        DEBUG_EVENT ev;
        if (!WaitForDebugEvent(&ev, 100)) continue;
        DWORD status = DBG_CONTINUE;
        switch (ev.dwDebugEventCode) {
        case EXCEPTION_DEBUG_EVENT:
            if (first_bp && ev.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT)
                first_bp = 0;
            else
                status = DBG_EXCEPTION_NOT_HANDLED;
            break;
        case CREATE_PROCESS_DEBUG_EVENT:
            if (ev.u.CreateProcessInfo.hFile) CloseHandle(ev.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (ev.u.LoadDll.hFile) CloseHandle(ev.u.LoadDll.hFile);
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            code = ev.u.ExitProcess.dwExitCode;
            break;
        default:
            break;
        }
        ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
        if (ev.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) break;
    }
    free(cmd);
    return (int)code;
}
