// Runs one program and reports its wall time and peak memory, as the system counts
// them for that process (not for whatever hosts it).
//
//   measure [-o <output file>] [-t <seconds>] <program> [arguments...]
//
// Prints one line: wall_ms=<ms> peak_ws_kb=<KB> peak_commit_kb=<KB> exit=<code>;
// a program still running after the time limit is ended and reported as exit=timeout.
// The program's standard output goes to the output file (NUL by default), so the
// figure covers producing the report, not a terminal drawing it.
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <string>

#include "testenv.h"

namespace {

// Between polls the counters can only grow, and the last poll before the exit is
// at most this far from it; peak counters make the sampling loss-free anyway where
// the system keeps them after the exit.
constexpr DWORD POLL_MS = 5;
constexpr int DEFAULT_TIMEOUT_S = 300;
constexpr UINT TIMEOUT_EXIT = 0xEEEEu;

struct Peak {
    SIZE_T ws = 0;
    SIZE_T commit = 0;
};

void sample(HANDLE proc, Peak *p) {
    PROCESS_MEMORY_COUNTERS c = {};
    c.cb = sizeof c;
    if (!GetProcessMemoryInfo(proc, &c, sizeof c)) return;
    if (c.PeakWorkingSetSize > p->ws) p->ws = c.PeakWorkingSetSize;
    if (c.PeakPagefileUsage > p->commit) p->commit = c.PeakPagefileUsage;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    int i = 1;
    const wchar_t *out_path = L"NUL";
    int timeout_s = DEFAULT_TIMEOUT_S;
    for (; i + 1 < argc; i += 2) {
        if (wcscmp(argv[i], L"-o") == 0) out_path = argv[i + 1];
        else if (wcscmp(argv[i], L"-t") == 0) timeout_s = _wtoi(argv[i + 1]);
        else break;
    }
    if (i >= argc || timeout_s <= 0) {
        fwprintf(stderr, L"usage: measure [-o <output file>] [-t <seconds>] <program> "
                         L"[arguments...]\n");
        return 2;
    }
    // A crash in the measured program ends it instead of starting a debugger that
    // would wait for someone; the error mode is inherited.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    std::wstring cmd;
    for (int k = i; k < argc; ++k) {
        if (k > i) cmd += L' ';
        cmd += quote_arg(argv[k]);
    }

    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(out_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"measure: cannot open %ls (error %lu)\n", out_path, GetLastError());
        return 2;
    }
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};

    LARGE_INTEGER freq, t0, t1;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&t0);
    if (!CreateProcessW(argv[i], &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
        fwprintf(stderr, L"measure: cannot start %ls (error %lu)\n", argv[i], GetLastError());
        return 2;
    }
    Peak peak;
    bool timed_out = false;
    ULONGLONG deadline = GetTickCount64() + (ULONGLONG)timeout_s * 1000;
    while (WaitForSingleObject(pi.hProcess, POLL_MS) == WAIT_TIMEOUT) {
        sample(pi.hProcess, &peak);
        if (GetTickCount64() > deadline) {
            timed_out = true;
            TerminateProcess(pi.hProcess, TIMEOUT_EXIT);
            WaitForSingleObject(pi.hProcess, INFINITE);
            break;
        }
    }
    QueryPerformanceCounter(&t1);
    sample(pi.hProcess, &peak);

    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(out);
    double ms = (double)(t1.QuadPart - t0.QuadPart) * 1000.0 / (double)freq.QuadPart;
    wprintf(L"wall_ms=%.1f peak_ws_kb=%llu peak_commit_kb=%llu ", ms,
            (unsigned long long)(peak.ws / 1024), (unsigned long long)(peak.commit / 1024));
    if (timed_out) wprintf(L"exit=timeout\n");
    else if (code > 0xFF) wprintf(L"exit=0x%08lX\n", code);  // an exception code
    else wprintf(L"exit=%lu\n", code);
    return 0;
}
