// Process launch and the debug-event loop: one record per debugged process and
// thread, process start and exit, time-out and stop.
#include <windows.h>
#include <dbghelp.h>

#include <stdlib.h>
#include <string.h>

#include "options.h"
#include "graph.h"
#include "pe.h"
#include "rt_internal.h"

enum {
    CMDLINE_INITIAL = 256,
    SYM_OPTIONS = 0x80206,   // undecorated names, deferred loads, no prompts or error boxes
    CHILD_ERROR_MODE = 0x8003,
    ERR_ELEVATION = 740,
    ERR_BAD_EXE = 193,
};

typedef BOOL(WINAPI *WaitEventFn)(LPDEBUG_EVENT, DWORD);

// The Ex form delivers debug strings as the program wrote them (Unicode included); it
// is missing before Windows 10 and on some compatible systems, where the plain form
// serves.
static WaitEventFn wait_function(void) {
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    FARPROC f = k32 ? GetProcAddress(k32, "WaitForDebugEventEx") : nullptr;
    if (f) return (WaitEventFn)(void *)f;
    return WaitForDebugEvent;
}

BOOL WINAPI ctrl_handler(DWORD control_type) {
    (void)control_type;
    InterlockedExchange(&g_stop, 1);
    return TRUE;
}

RtProcess *find_process(uint32_t pid) {
    for (int i = 0; i < g_procs.count; i++) {
        RtProcess *p = (RtProcess *)g_procs.items[i];
        if (p->pid == pid) return p;
    }
    return nullptr;
}

RtThread *find_thread(RtProcess *p, uint32_t tid) {
    for (int i = 0; i < p->threads.count; i++) {
        RtThread *t = (RtThread *)p->threads.items[i];
        if (t->tid == tid) return t;
    }
    return nullptr;
}

static void add_thread(RtProcess *p, uint32_t tid, HANDLE h) {
    RtThread *t = (RtThread *)xcalloc(1, sizeof(RtThread));
    t->tid = tid;
    t->thread = h;
    vec_push(&p->threads, t);
}

static void remove_thread(RtProcess *p, uint32_t tid) {
    for (int i = 0; i < p->threads.count; i++) {
        RtThread *t = (RtThread *)p->threads.items[i];
        if (t->tid != tid) continue;
        p->threads.items[i] = p->threads.items[p->threads.count - 1];
        p->threads.count--;
        free(t);
        return;
    }
}

static uint32_t elapsed_ms(void) { return (uint32_t)GetTickCount() - g_t0; }

struct LoopState {
    int terminating;
    int live;
};

static void process_created(const DEBUG_EVENT *ev, const LoopState *st) {
    const CREATE_PROCESS_DEBUG_INFO *info = &ev->u.CreateProcessInfo;
    RtProcess *p = (RtProcess *)xcalloc(1, sizeof(RtProcess));
    p->pid = ev->dwProcessId;
    p->process = info->hProcess;
    p->is_root = g_procs.count == 0;
    p->start_ms = elapsed_ms();
    BOOL wow = FALSE;
    p->is_wow64 = IsWow64Process(info->hProcess, &wow) && wow;
    add_thread(p, ev->dwThreadId, info->hThread);
    vec_push(&g_procs, p);
    p->sym_ok = SymInitializeW(p->process, nullptr, FALSE) ? 1 : 0;

    RtModule *m = add_module(p, (uint64_t)(uintptr_t)info->lpBaseOfImage, info->hFile);
    if (info->hFile) CloseHandle(info->hFile);
    m->kind = LOAD_PROCESS;
    p->image_path = m->path;
    if (!g_opt.no_snaps) enable_snaps(p);
    emit_ex(p, RT_START, L"process", m->name, m->path, 0, 0, L"pid %lu  %ls  [%ls%ls]",
            (unsigned long)p->pid, m->path, machine_name(m->machine),
            p->is_wow64 ? L", WOW64" : L"");
    // A child whose creation crossed the time-out or stop would otherwise run on and
    // keep the run waiting for its exit.
    if (st->terminating) TerminateProcess(p->process, RT_TERMINATE_CODE);
}

static void process_exited(RtProcess *p, const DEBUG_EVENT *ev) {
    p->exited = 1;
    p->exit_code = ev->u.ExitProcess.dwExitCode;
    if (p->line_len) {
        size_t n = p->line_len < RT_LINE_MAX ? p->line_len : RT_LINE_MAX - 1;
        p->line[n] = 0;
        handle_debug_line(p, p->line);
        p->line_len = 0;
    }
    const wchar_t *status = status_name(p->exit_code);
    int failed = rt_is_loader_failure(p->exit_code);
    const wchar_t *name = path_basename(p->image_path);
    emit_ex(p, RT_EXIT, L"process", name, p->image_path, 0, failed,
            L"pid %lu exit code %lu (0x%08lX)%ls%ls", (unsigned long)p->pid,
            (unsigned long)p->exit_code, (unsigned long)p->exit_code, status ? L" " : L"",
            status ? status : L"");
    if (failed)
        add_problem(L"process %lu (%ls) exited with 0x%08lX %ls", (unsigned long)p->pid, name,
                    (unsigned long)p->exit_code, status ? status : L"");
    if (p->sym_ok) SymCleanup(p->process);
    p->sym_ok = 0;
    rt_walk_forget(p, nullptr);
}

// Time-out and stop: terminate every debugged process once and let the exit events
// end the loop.
static void check_stop(LoopState *st) {
    const wchar_t *msg = nullptr;
    uint32_t now = elapsed_ms();
    // The limit in 64 bits: a large number of seconds must not wrap into a short one.
    if (g_opt.timeout != 0 && (uint64_t)now > (uint64_t)(uint32_t)g_opt.timeout * 1000u) {
        if (!st->terminating) msg = L"Timeout reached - terminating the program.";
    } else if (g_stop && !st->terminating) {
        msg = L"Stopped - terminating the program.";
    }
    if (!msg) return;
    g_evMs = now;
    emit_ex(nullptr, RT_INFO, nullptr, nullptr, nullptr, 0, 0, L"%ls", msg);
    for (int i = 0; i < g_procs.count; i++) {
        RtProcess *p = (RtProcess *)g_procs.items[i];
        if (!p->exited) TerminateProcess(p->process, RT_TERMINATE_CODE);
    }
    st->terminating = 1;
}

static void event_loop(void) {
    WaitEventFn wait = wait_function();
    LoopState st = {0, 0};
    DEBUG_EVENT ev;
    for (;;) {
        if (!wait(&ev, RT_WAIT_MS)) {
            if (GetLastError() != ERROR_SEM_TIMEOUT) break;
            check_stop(&st);
            continue;
        }
        RtProcess *p = find_process(ev.dwProcessId);
        g_evMs = elapsed_ms();
        g_curTid = ev.dwThreadId;
        DWORD status = DBG_CONTINUE;
        int ends = 0;
        switch (ev.dwDebugEventCode) {
        case EXCEPTION_DEBUG_EVENT:
            status = p ? handle_exception(p, &ev) : (DWORD)DBG_EXCEPTION_NOT_HANDLED;
            break;
        case CREATE_THREAD_DEBUG_EVENT:
            if (p) add_thread(p, ev.dwThreadId, ev.u.CreateThread.hThread);
            break;
        case CREATE_PROCESS_DEBUG_EVENT:
            process_created(&ev, &st);
            st.live++;
            break;
        case EXIT_THREAD_DEBUG_EVENT:
            if (p) remove_thread(p, ev.dwThreadId);
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            if (p) process_exited(p, &ev);
            st.live--;
            ends = 1;
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (p)
                handle_load_dll(p, &ev.u.LoadDll);
            else if (ev.u.LoadDll.hFile)
                CloseHandle(ev.u.LoadDll.hFile);
            break;
        case UNLOAD_DLL_DEBUG_EVENT:
            if (p) handle_unload_dll(p, &ev.u.UnloadDll);
            break;
        case OUTPUT_DEBUG_STRING_EVENT:
            if (p) handle_debug_string(p, &ev.u.DebugString);
            break;
        default:
            break;
        }
        ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
        if (p && ev.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) rt_finish_load(p);
        if (ends && st.live <= 0) break;
        // A program that keeps the event stream busy never lets a wait run empty; the
        // time-out and stop request must still reach it.
        check_stop(&st);
    }
}

// The run; the graph for the summary is either given or still being built by job.
static int run(DepGraph *graph, StaticJob *job, const wchar_t *program, int argc,
               const wchar_t *const *argv) {
    size_t len = 0, cap = CMDLINE_INITIAL;
    wchar_t *cmd = (wchar_t *)xcalloc(cap, sizeof(wchar_t));
    append_quoted(&cmd, &len, &cap, program);
    for (int i = 0; i < argc; i++) append_quoted(&cmd, &len, &cap, argv[i]);

    SymSetOptions(SYM_OPTIONS);
    SetEnvironmentVariableW(L"_NO_DEBUG_HEAP", L"1");
    SetErrorMode(CHILD_ERROR_MODE);
    static int handler_installed;
    if (!handler_installed) handler_installed = SetConsoleCtrlHandler(ctrl_handler, TRUE) ? 1 : 0;

    rt_reset_run();
    g_stop = 0;
    g_evMs = 0;
    g_t0 = (uint32_t)GetTickCount();

    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    DWORD flags = g_opt.children ? DEBUG_PROCESS : DEBUG_ONLY_THIS_PROCESS;
    if (g_opt.new_console) flags |= CREATE_NEW_CONSOLE;
    if (!CreateProcessW(program, cmd, nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
        DWORD err = GetLastError();
        const wchar_t *suffix = err == ERR_ELEVATION
                                    ? L" - the program requires elevation; run linkmole as administrator"
                                : err == ERR_BAD_EXE ? L" - not a valid executable for this system"
                                                     : L"";
        add_problem(L"CreateProcess failed (error %lu)%ls", (unsigned long)err, suffix);
        emit_ex(nullptr, RT_FAILED, nullptr, nullptr, nullptr, 0, 1, L"%ls",
                (const wchar_t *)g_problems.items[g_problems.count - 1]);
        free(cmd);
        if (job) static_build_join(job);
        return 1;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    free(cmd);

    event_loop();

    if (job) graph = static_build_join(job);
    if (!g_sink) print_runtime_summary(graph);
    return g_problems.count;
}

int runtime_run(DepGraph *graph, const wchar_t *program, int argc, const wchar_t *const *argv) {
    return run(graph, nullptr, program, argc, argv);
}

int runtime_run_beside(StaticJob *job, const wchar_t *program, int argc,
                       const wchar_t *const *argv) {
    return run(nullptr, job, program, argc, argv);
}
