#include "testenv.h"

#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <atomic>

static std::wstring to_windows_path(const char *p) {
    std::wstring w = utf8_to_wstring(p);
    // Cross builds record Unix paths; under Wine the root file system is drive Z:.
    if (!w.empty() && w[0] == L'/') w = L"Z:" + w;
    for (auto &c : w)
        if (c == L'/') c = L'\\';
    return w;
}

std::wstring test_build_path(const std::wstring &rel) {
    std::wstring r = rel;
    for (auto &c : r)
        if (c == L'/') c = L'\\';
    return to_windows_path(LINKMOLE_BUILD_DIR) + L"\\" + r;
}

std::wstring test_source_path(const std::wstring &rel) {
    std::wstring r = rel;
    for (auto &c : r)
        if (c == L'/') c = L'\\';
    return to_windows_path(LINKMOLE_SOURCE_DIR) + L"\\" + r;
}

std::string wide_to_utf8(const std::wstring &w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring utf8_to_wstring(const std::string &s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), n);
    return w;
}

static DWORD WINAPI drain(void *param) {
    auto *ctx = static_cast<std::pair<HANDLE, std::string *> *>(param);
    char buf[65536];
    DWORD n;
    while (ReadFile(ctx->first, buf, sizeof buf, &n, nullptr) && n > 0) ctx->second->append(buf, n);
    return 0;
}

namespace {

enum {
    START_ATTEMPTS = 4,
    START_PAUSE_MS = 200,  // doubled after each failed attempt
    ERR_ELEVATION = 740,   // ERROR_ELEVATION_REQUIRED, missing from some SDK headers
};

// Errors that say the start itself was asked wrongly: trying again cannot help.
bool callers_fault(DWORD err) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_DIRECTORY:
    case ERR_ELEVATION: return true;
    default: return false;
    }
}

std::string failure_text(const char *call, const std::wstring &what, DWORD err, int attempts) {
    wchar_t *sys = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, err, 0, (LPWSTR)&sys, 0, nullptr);
    std::wstring text = sys ? sys : L"";
    if (sys) LocalFree(sys);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    std::string s = std::string(call) + "(" + wide_to_utf8(what) + ") failed: GetLastError " +
                    std::to_string((unsigned long)err);
    if (!text.empty()) s += " (" + wide_to_utf8(text) + ")";
    s += ", " + std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
    return s;
}

struct Pipe {
    HANDLE read = nullptr, write = nullptr;
    ~Pipe() {
        if (read) CloseHandle(read);
        if (write) CloseHandle(write);
    }
    void close_write() {
        if (write) CloseHandle(write);
        write = nullptr;
    }
};

// The read end stays in this process only.
bool make_pipe(Pipe *p, const char *which, std::string *why) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    DWORD pause = START_PAUSE_MS;
    for (int attempt = 1;; attempt++) {
        if (CreatePipe(&p->read, &p->write, &sa, 0)) {
            SetHandleInformation(p->read, HANDLE_FLAG_INHERIT, 0);
            return true;
        }
        DWORD err = GetLastError();
        p->read = p->write = nullptr;
        if (attempt == START_ATTEMPTS) {
            *why = failure_text("CreatePipe", utf8_to_wstring(which), err, attempt);
            return false;
        }
        Sleep(pause);
        pause *= 2;
    }
}

}  // namespace

bool test_create_process(const std::wstring &exe, const std::wstring &cmd, bool inherit,
                         unsigned long flags, const std::wstring &cwd, STARTUPINFOW *si,
                         PROCESS_INFORMATION *pi, std::string *why) {
    DWORD pause = START_PAUSE_MS;
    for (int attempt = 1;; attempt++) {
        std::vector<wchar_t> line(cmd.begin(), cmd.end());
        line.push_back(0);
        *pi = {};
        if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, flags, nullptr,
                           cwd.empty() ? nullptr : cwd.c_str(), si, pi))
            return true;
        DWORD err = GetLastError();
        if (callers_fault(err) || attempt == START_ATTEMPTS) {
            if (why) *why = failure_text("CreateProcessW", exe, err, attempt);
            return false;
        }
        Sleep(pause);
        pause *= 2;
    }
}

RunResult run_program(const std::wstring &exe, const std::vector<std::wstring> &args,
                      const std::wstring &cwd) {
    RunResult r;
    std::wstring cmd = quote_arg(exe);
    for (const auto &a : args) cmd += L" " + quote_arg(a);

    Pipe out, err;
    if (!make_pipe(&out, "standard output", &r.error) || !make_pipe(&err, "standard error", &r.error)) {
        ADD_FAILURE() << "could not start " << wide_to_utf8(exe) << ": " << r.error;
        return r;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out.write;
    si.hStdError = err.write;
    PROCESS_INFORMATION pi = {};
    bool ok = test_create_process(exe, cmd, true, 0, cwd, &si, &pi, &r.error);
    // Only the child holds the write ends now: its exit ends the reads.
    out.close_write();
    err.close_write();
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (!ok) {
        ADD_FAILURE() << "could not start " << wide_to_utf8(exe) << ": " << r.error;
        return r;
    }
    r.started = true;
    std::pair<HANDLE, std::string *> e_ctx(err.read, &r.err);
    HANDLE t = CreateThread(nullptr, 0, drain, &e_ctx, 0, nullptr);
    std::pair<HANDLE, std::string *> o_ctx(out.read, &r.out);
    drain(&o_ctx);
    if (t) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    } else {
        drain(&e_ctx);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.exit_code = code;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return r;
}

// A start that the platform failed inside linkmole says nothing about linkmole, which
// reports it as it should: Wine on a loaded machine now and then answers CreateProcessW
// (of the compiler for --mingw, of a program for -r) with ERROR_INTERNAL_ERROR. Such a
// run is made again, as test_create_process does for linkmole's own start.
static bool platform_failed_a_start(const RunResult &r) {
    return r.out.find("(error 1359)") != std::string::npos;
}

RunResult run_linkmole(const std::vector<std::wstring> &args, const std::wstring &cwd) {
    DWORD pause = 200;
    for (int attempt = 1;; attempt++) {
        RunResult r = run_program(test_build_path(L"linkmole.exe"), args, cwd);
        if (!platform_failed_a_start(r) || attempt == START_ATTEMPTS) return r;
        Sleep(pause);
        pause *= 2;
    }
}

static std::atomic<unsigned> g_tempSeq;

TempDir::TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    for (;;) {
        wchar_t name[MAX_PATH + 64];
        swprintf(name, sizeof name / sizeof name[0], L"%lslm%lu_%u", base,
                 (unsigned long)GetCurrentProcessId(), g_tempSeq.fetch_add(1));
        if (CreateDirectoryW(name, nullptr)) {
            path = name;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return;
    }
}

TempDir::~TempDir() {
    if (!path.empty()) remove_tree(path);
}

std::wstring test_long_form(const std::wstring &full) {
    if (full.size() < 240 || full.compare(0, 4, L"\\\\?\\") == 0) return full;
    return L"\\\\?\\" + full;
}

bool test_make_dirs(const std::wstring &full) {
    for (size_t i = 3; i <= full.size(); i++) {
        if (i < full.size() && full[i] != L'\\') continue;
        std::wstring part = test_long_form(full.substr(0, i));
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return true;
}

bool write_bytes(const std::wstring &path, const std::string &bytes) {
    HANDLE h = CreateFileW(test_long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), (DWORD)bytes.size(), &n, nullptr);
    CloseHandle(h);
    return ok && n == bytes.size();
}

bool copy_file_to(const std::wstring &from, const std::wstring &to) {
    return CopyFileW(test_long_form(from).c_str(), test_long_form(to).c_str(), FALSE) != 0;
}

void remove_tree(const std::wstring &path) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(test_long_form(path + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring n = fd.cFileName;
            if (n == L"." || n == L"..") continue;
            std::wstring p = path + L"\\" + n;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(p);
            else {
                SetFileAttributesW(test_long_form(p).c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(test_long_form(p).c_str());
            }
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryW(test_long_form(path).c_str());
}

const uint8_t *test_apiset_schema() {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"  // GCC 12 misreads the gs-relative TEB read
#endif
    const uint8_t *peb = (const uint8_t *)NtCurrentTeb()->ProcessEnvironmentBlock;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    const uint8_t *map = *(const uint8_t *const *)(peb + 0x68);  // ApiSetMap of the 64-bit PEB
    return map && *(const uint32_t *)map == 6 ? map : nullptr;
}
