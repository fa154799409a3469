#include "testenv.h"

#include <windows.h>
#include <winternl.h>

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

RunResult run_program(const std::wstring &exe, const std::vector<std::wstring> &args,
                      const std::wstring &cwd) {
    RunResult r;
    std::wstring cmd = quote_arg(exe);
    for (const auto &a : args) cmd += L" " + quote_arg(a);

    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w;
    if (!CreatePipe(&out_r, &out_w, &sa, 0)) return r;
    if (!CreatePipe(&err_r, &err_w, &sa, 0)) return r;
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (ok) {
        r.started = true;
        std::pair<HANDLE, std::string *> e_ctx(err_r, &r.err);
        HANDLE t = CreateThread(nullptr, 0, drain, &e_ctx, 0, nullptr);
        std::pair<HANDLE, std::string *> o_ctx(out_r, &r.out);
        drain(&o_ctx);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.exit_code = code;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out_r);
    CloseHandle(err_r);
    return r;
}

RunResult run_linkmole(const std::vector<std::wstring> &args, const std::wstring &cwd) {
    return run_program(test_build_path(L"linkmole.exe"), args, cwd);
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

bool write_bytes(const std::wstring &path, const std::string &bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), (DWORD)bytes.size(), &n, nullptr);
    CloseHandle(h);
    return ok && n == bytes.size();
}

bool copy_file_to(const std::wstring &from, const std::wstring &to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

void remove_tree(const std::wstring &path) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring n = fd.cFileName;
            if (n == L"." || n == L"..") continue;
            std::wstring p = path + L"\\" + n;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(p);
            else {
                SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(p.c_str());
            }
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryW(path.c_str());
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
