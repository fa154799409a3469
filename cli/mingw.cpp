// --mingw: the runtime folders of the mingw-w64 cross compiler, asked of the compiler
// itself, become extra DLL search folders.
#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "deploy.h"
#include "mingw.h"
#include "options.h"
#include "out.h"
#include "rt_format.h"
#include "util.h"

enum {
    MINGW_PATH_MAX = 260,
    MINGW_ANSWER_MAX = 1 << 20,      // a -print-search-dirs answer is a few hundred bytes
    MINGW_WAIT_MS = 60 * 1000,       // only ends a compiler that hangs
};

enum { MINGW_MSG_MAX = 1024 };

static void mingw_error(const wchar_t *msg) {
    col(COL_RED);
    outf(L"error: ");
    col(COL_RESET);
    outf(L"--mingw: %ls\n", msg);
}

static unsigned long expand_entry(const wchar_t *piece, wchar_t *buf, unsigned long cap) {
    return ExpandEnvironmentStringsW(piece, buf, cap);
}

static int is_absolute(const wchar_t *p) {
    return (p[0] && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
           (p[0] == L'\\' && p[1] == L'\\');
}

// The compiler's full path from PATH alone. Relative entries are passed over: they would
// make the current folder decide which program runs.
static int find_on_path(const wchar_t *exe, wchar_t *full) {
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (!size) return 0;
    wchar_t *value = (wchar_t *)xcalloc(size + 1, sizeof(wchar_t));
    DWORD got = GetEnvironmentVariableW(L"PATH", value, size);
    Vec dirs = {};
    if (got && got < size) resolve_split_path(value, expand_entry, &dirs);
    free(value);
    int found = 0;
    for (int i = 0; i < dirs.count; i++) {
        const wchar_t *d = (const wchar_t *)dirs.items[i];
        if (!found && is_absolute(d) && wcslen(d) + wcslen(exe) + 2 <= MINGW_PATH_MAX) {
            wchar_t probe[MINGW_PATH_MAX];
            size_t dl = wcslen(d);
            swprintf(probe, MINGW_PATH_MAX, L"%ls%ls%ls", d,
                     (d[dl - 1] == L'\\' || d[dl - 1] == L'/') ? L"" : L"\\", exe);
            DWORD n = GetFullPathNameW(probe, MINGW_PATH_MAX, full, nullptr);
            found = n > 0 && n < MINGW_PATH_MAX && file_exists(full);
        }
        free(dirs.items[i]);
    }
    free(dirs.items);
    return found;
}

// Runs `compiler` with one fixed argument and returns its standard output (heap, wide),
// or null after printing why. No shell is involved and nothing of the analysed file
// reaches the command line.
static wchar_t *ask(const wchar_t *compiler, const wchar_t *arg) {
    wchar_t *cmd = nullptr;
    size_t len = 0, cap = 0;
    append_quoted(&cmd, &len, &cap, compiler);
    append_quoted(&cmd, &len, &cap, arg);

    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) {
        free(cmd);
        wchar_t msg[MINGW_MSG_MAX];
        swprintf(msg, MINGW_MSG_MAX, L"cannot start %ls (error %lu)", compiler,
                 (unsigned long)GetLastError());
        mingw_error(msg);
        return nullptr;
    }
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = wr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessW(compiler, cmd, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi);
    DWORD start_error = ok ? 0 : GetLastError();
    CloseHandle(wr);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    free(cmd);
    if (!ok) {
        CloseHandle(rd);
        wchar_t msg[MINGW_MSG_MAX];
        swprintf(msg, MINGW_MSG_MAX, L"cannot start %ls (error %lu)", compiler,
                 (unsigned long)start_error);
        mingw_error(msg);
        return nullptr;
    }
    CloseHandle(pi.hThread);

    char *text = (char *)xmalloc(MINGW_ANSWER_MAX + 1);
    size_t got = 0;
    DWORD n = 0;
    // Reading to the end of the pipe ends when the compiler exits; a longer answer
    // than any compiler gives is cut, and the rest drained so the compiler can end.
    char sink[4096];
    while (ReadFile(rd, got < MINGW_ANSWER_MAX ? text + got : sink,
                    got < MINGW_ANSWER_MAX ? (DWORD)(MINGW_ANSWER_MAX - got) : sizeof sink, &n,
                    nullptr) &&
           n > 0)
        if (got < MINGW_ANSWER_MAX) got += n;
    text[got] = 0;
    CloseHandle(rd);
    DWORD code = 1;
    if (WaitForSingleObject(pi.hProcess, MINGW_WAIT_MS) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hProcess);
        free(text);
        wchar_t msg[MINGW_MSG_MAX];
        swprintf(msg, MINGW_MSG_MAX, L"%ls did not answer %ls", compiler, arg);
        mingw_error(msg);
        return nullptr;
    }
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (code != 0) {
        free(text);
        wchar_t msg[MINGW_MSG_MAX];
        swprintf(msg, MINGW_MSG_MAX, L"%ls %ls failed (exit code %lu)", compiler, arg,
                 (unsigned long)code);
        mingw_error(msg);
        return nullptr;
    }
    wchar_t *w = ansi_to_wide(text);
    free(text);
    return w;
}

int mingw_add_runtime_dirs(uint16_t machine) {
    const wchar_t *name = deploy_mingw_compiler(machine);
    if (!name) {
        wchar_t msg[MINGW_MSG_MAX];
        swprintf(msg, MINGW_MSG_MAX, L"no mingw-w64 compiler targets machine 0x%x",
                 (unsigned)machine);
        mingw_error(msg);
        return 2;
    }
    wchar_t exe[MINGW_PATH_MAX], compiler[MINGW_PATH_MAX];
    swprintf(exe, MINGW_PATH_MAX, L"%ls.exe", name);
    if (!find_on_path(exe, compiler)) {
        wchar_t msg[MINGW_MSG_MAX];
        swprintf(msg, MINGW_MSG_MAX, L"%ls is not on PATH", exe);
        mingw_error(msg);
        return 2;
    }
    wchar_t *dirs = ask(compiler, L"-print-search-dirs");
    if (!dirs) return 2;
    wchar_t *sysroot = ask(compiler, L"-print-sysroot");
    if (!sysroot) {
        free(dirs);
        return 2;
    }
    wchar_t folder[MINGW_PATH_MAX];
    wcs_copy_cut(folder, MINGW_PATH_MAX, compiler);
    *path_basename(folder) = 0;
    Vec found = {};
    int libs = deploy_mingw_candidates(folder, sysroot, dirs, L';', &found);
    free(dirs);
    free(sysroot);
    if (!libs) {
        for (int i = 0; i < found.count; i++) free(found.items[i]);
        free(found.items);
        wchar_t msg[MINGW_MSG_MAX];
        swprintf(msg, MINGW_MSG_MAX, L"%ls -print-search-dirs named no library folder",
                 compiler);
        mingw_error(msg);
        return 2;
    }
    // Each existing folder once, after the -p folders.
    for (int i = 0; i < found.count; i++) {
        wchar_t full[MINGW_PATH_MAX];
        const wchar_t *cand = (const wchar_t *)found.items[i];
        DWORD n = GetFullPathNameW(cand, MINGW_PATH_MAX, full, nullptr);
        DWORD a = n > 0 && n < MINGW_PATH_MAX ? GetFileAttributesW(full) : INVALID_FILE_ATTRIBUTES;
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
            size_t fl = wcslen(full);
            while (fl > 3 && (full[fl - 1] == L'\\' || full[fl - 1] == L'/')) full[--fl] = 0;
            int dup = 0;
            for (int k = 0; k < g_opt.paths.count && !dup; k++)
                dup = _wcsicmp((const wchar_t *)g_opt.paths.items[k], full) == 0;
            if (!dup) vec_push(&g_opt.paths, xwcsdup(full));
        }
        free(found.items[i]);
    }
    free(found.items);
    return 0;
}
