// A sampling profiler for one program: starts it, and every few milliseconds
// suspends its main thread, walks the stack with dbghelp and writes the frames as
// module+offset, innermost first, one sample per line:
//   S <time of the stop> <time the thread ran since the last stop> <time it was
//     held stopped> <frames>    (times in microseconds)
// A thread blocked in the system may stop only when its wait ends, so the run time
// before each sample, not the count of samples, measures where time goes.
//
//   profile -s <samples file> [-o <output file>] [-i <ms>] <program> [arguments...]
//
// bench/profile_report.py turns the samples into time per function.
#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>
#include <stdio.h>
#include <map>
#include <string>

#include "testenv.h"
#include <vector>

namespace {

constexpr int MAX_FRAMES = 48;
constexpr DWORD DEFAULT_INTERVAL_MS = 1;
constexpr int REFRESH_EVERY = 64;          // samples between re-reads of the module list
constexpr size_t STACK_COPY = 256 * 1024;  // bytes of stack copied at each stop

// The stack as it was at the stop: the walk runs after the thread is resumed, so
// stack reads are answered from this copy and all others (code, unwind tables, which
// do not change) from the process.
struct StackCopy {
    DWORD64 base;
    size_t size;
    unsigned char bytes[STACK_COPY];
};
StackCopy g_stack;

BOOL CALLBACK read_memory(HANDLE proc, DWORD64 addr, PVOID buf, DWORD size, LPDWORD done) {
    if (addr >= g_stack.base && addr + size <= g_stack.base + g_stack.size) {
        memcpy(buf, g_stack.bytes + (addr - g_stack.base), size);
        if (done) *done = size;
        return TRUE;
    }
    SIZE_T got = 0;
    BOOL ok = ReadProcessMemory(proc, (LPCVOID)(uintptr_t)addr, buf, size, &got);
    if (done) *done = (DWORD)got;
    return ok;
}

// Copies the stack from rsp up to the end of its committed region (at most
// STACK_COPY bytes) in one read: the thread is held stopped meanwhile.
void copy_stack(HANDLE proc, DWORD64 rsp) {
    g_stack.base = rsp;
    g_stack.size = 0;
    MEMORY_BASIC_INFORMATION mbi = {};
    if (!VirtualQueryEx(proc, (LPCVOID)(uintptr_t)rsp, &mbi, sizeof mbi)) return;
    DWORD64 end = (DWORD64)(uintptr_t)mbi.BaseAddress + mbi.RegionSize;
    size_t want = (size_t)(end - rsp);
    if (want > STACK_COPY) want = STACK_COPY;
    SIZE_T got = 0;
    if (ReadProcessMemory(proc, (LPCVOID)(uintptr_t)rsp, g_stack.bytes, want, &got))
        g_stack.size = got;
}

// Registers with dbghelp every module of the process it does not know yet, so that
// the walk finds their unwind tables.
void add_modules(HANDLE proc, std::vector<DWORD64> *known) {
    HMODULE mods[1024];
    DWORD need = 0;
    if (!EnumProcessModulesEx(proc, mods, sizeof mods, &need, LIST_MODULES_ALL)) return;
    DWORD n = need / sizeof(HMODULE);
    if (n > 1024) n = 1024;
    for (DWORD k = 0; k < n; ++k) {
        DWORD64 base = (DWORD64)(uintptr_t)mods[k];
        bool seen = false;
        for (DWORD64 b : *known) seen = seen || b == base;
        if (seen) continue;
        wchar_t path[MAX_PATH];
        MODULEINFO info = {};
        if (!GetModuleFileNameExW(proc, mods[k], path, MAX_PATH) ||
            !GetModuleInformation(proc, mods[k], &info, sizeof info))
            continue;
        if (SymLoadModuleExW(proc, nullptr, path, nullptr, base, info.SizeOfImage, nullptr, 0))
            known->push_back(base);
    }
}

// A frame as module!symbol when dbghelp knows a symbol there (the export names of
// system DLLs), else as module+offset for the report to symbolise.
const std::wstring &frame_text(HANDLE proc, DWORD64 pc) {
    static std::map<DWORD64, std::wstring> cache;
    auto it = cache.find(pc);
    if (it != cache.end()) return it->second;
    std::wstring text = L"?";
    DWORD64 base = SymGetModuleBase64(proc, pc);
    IMAGEHLP_MODULEW64 mi = {};
    mi.SizeOfStruct = sizeof mi;
    wchar_t buf[64];
    if (base && SymGetModuleInfoW64(proc, pc, &mi)) {
        text = mi.ModuleName;
        alignas(SYMBOL_INFOW) unsigned char sym_buf[sizeof(SYMBOL_INFOW) + 256 * sizeof(wchar_t)];
        SYMBOL_INFOW *sym = (SYMBOL_INFOW *)sym_buf;
        memset(sym_buf, 0, sizeof sym_buf);
        sym->SizeOfStruct = sizeof(SYMBOL_INFOW);
        sym->MaxNameLen = 256;
        DWORD64 disp = 0;
        if (SymFromAddrW(proc, pc, &disp, sym)) {
            text += L"!";
            text += sym->Name;
        } else {
            swprintf(buf, 64, L"+0x%llx", (unsigned long long)(pc - base));
            text += buf;
        }
    } else {
        swprintf(buf, 64, L"+0x%llx", (unsigned long long)pc);
        text += buf;
    }
    return cache.emplace(pc, text).first->second;
}

double now_us() {
    static LARGE_INTEGER freq, t0;
    if (!freq.QuadPart) {
        QueryPerformanceFrequency(&freq);
        QueryPerformanceCounter(&t0);
    }
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)(t.QuadPart - t0.QuadPart) * 1e6 / (double)freq.QuadPart;
}

// One sample of the thread: false when the thread could not be stopped or read.
// `resumed` is when the previous stop ended; the line carries the time the thread
// ran since then, which is what the sample stands for.
bool sample(FILE *f, HANDLE proc, HANDLE thread, double *resumed) {
    double stop = now_us();
    if (SuspendThread(thread) == (DWORD)-1) return false;
    CONTEXT ctx = {};
    ctx.ContextFlags = CONTEXT_FULL;
    bool ok = GetThreadContext(thread, &ctx) != 0;
    if (ok) copy_stack(proc, ctx.Rsp);
    ResumeThread(thread);
    double ran = stop - *resumed;
    *resumed = now_us();
    if (!ok) return false;

    STACKFRAME64 sf = {};
    sf.AddrPC.Offset = ctx.Rip;
    sf.AddrPC.Mode = AddrModeFlat;
    sf.AddrStack.Offset = ctx.Rsp;
    sf.AddrStack.Mode = AddrModeFlat;
    sf.AddrFrame.Offset = ctx.Rbp;
    sf.AddrFrame.Mode = AddrModeFlat;
    fwprintf(f, L"S %.0f %.0f %.0f", stop, ran, *resumed - stop);
    for (int n = 0; n < MAX_FRAMES; ++n) {
        if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, proc, thread, &sf, &ctx, read_memory,
                         SymFunctionTableAccess64, SymGetModuleBase64, nullptr))
            break;
        if (sf.AddrPC.Offset == 0) break;
        fwprintf(f, L" %ls", frame_text(proc, sf.AddrPC.Offset).c_str());
    }
    fwprintf(f, L"\n");
    return true;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    const wchar_t *out_path = L"NUL", *samples_path = nullptr;
    DWORD interval = DEFAULT_INTERVAL_MS;
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        if (wcscmp(argv[i], L"-o") == 0) out_path = argv[i + 1];
        else if (wcscmp(argv[i], L"-s") == 0) samples_path = argv[i + 1];
        else if (wcscmp(argv[i], L"-i") == 0) interval = (DWORD)_wtoi(argv[i + 1]);
        else break;
    }
    if (i >= argc || !samples_path) {
        fwprintf(stderr, L"usage: profile -s <samples file> [-o <output file>] [-i <ms>] "
                         L"<program> [arguments...]\n");
        return 2;
    }
    std::wstring cmd;
    for (int k = i; k < argc; ++k) {
        if (k > i) cmd += L' ';
        cmd += quote_arg(argv[k]);
    }
    FILE *f = _wfopen(samples_path, L"w");
    if (!f) {
        fwprintf(stderr, L"profile: cannot write %ls\n", samples_path);
        return 2;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(out_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"profile: cannot open %ls\n", out_path);
        return 2;
    }
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(argv[i], &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
        fwprintf(stderr, L"profile: cannot start %ls (error %lu)\n", argv[i], GetLastError());
        return 2;
    }
    SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
    SymInitializeW(pi.hProcess, nullptr, FALSE);
    int taken = 0, failed = 0;
    std::vector<DWORD64> known;
    double resumed = now_us();
    while (WaitForSingleObject(pi.hProcess, interval) == WAIT_TIMEOUT) {
        if (taken % REFRESH_EVERY == 0) add_modules(pi.hProcess, &known);
        if (sample(f, pi.hProcess, pi.hThread, &resumed)) ++taken;
        else ++failed;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    SymCleanup(pi.hProcess);
    fclose(f);
    wprintf(L"samples=%d failed=%d exit=%lu\n", taken, failed, code);
    return 0;
}
