// Runs one program many times inside one Windows process (so a comparison under Wine
// pays for one Wine start, not one per run): each line of the list file (UTF-8) is one
// run's arguments, separated by tabs; run N writes its standard output to DIR\N.out
// and its exit code to DIR\N.rc. A few runs go at once.
//   batch_run PROGRAM LIST DIR
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testenv.h"

namespace {

constexpr int PARALLEL = 4;
constexpr int START_ATTEMPTS = 5;  // a process start that fails under load is tried again

struct Running {
    HANDLE process = nullptr;
    size_t index = 0;
};

std::wstring command_line(const std::wstring &exe, const std::wstring &line) {
    std::wstring cmd = quote_arg(exe);
    size_t start = 0;
    while (start <= line.size()) {
        size_t tab = line.find(L'\t', start);
        if (tab == std::wstring::npos) tab = line.size();
        if (tab > start) cmd += L" " + quote_arg(line.substr(start, tab - start));
        start = tab + 1;
    }
    return cmd;
}

HANDLE start(const std::wstring &exe, const std::wstring &line, const std::wstring &out_path) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = in;  // only the report is compared
    PROCESS_INFORMATION pi = {};
    std::wstring cmd = command_line(exe, line);
    BOOL ok = CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (!ok) return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc != 4) {
        fwprintf(stderr, L"usage: batch_run PROGRAM LIST DIR\n");
        return 2;
    }
    std::wstring exe = argv[1], dir = argv[3];
    FILE *f = _wfopen(argv[2], L"rb");
    if (!f) return 2;
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    std::vector<std::wstring> lines;
    size_t s = 0;
    while (s < bytes.size()) {
        size_t e = bytes.find('\n', s);
        if (e == std::string::npos) e = bytes.size();
        std::string l = bytes.substr(s, e - s);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(utf8_to_wstring(l));
        s = e + 1;
    }
    std::vector<Running> running;
    size_t next = 0;
    int failed = 0;
    while (next < lines.size() || !running.empty()) {
        while (next < lines.size() && running.size() < PARALLEL) {
            std::wstring base = dir + L"\\" + std::to_wstring(next);
            HANDLE p = nullptr;
            for (int attempt = 0; !p && attempt < START_ATTEMPTS; attempt++) {
                if (attempt) Sleep(100u << attempt);
                p = start(exe, lines[next], base + L".out");
            }
            if (!p) {
                failed++;
                write_bytes(base + L".rc", "start failed\n");
            } else {
                running.push_back({p, next});
            }
            next++;
        }
        if (running.empty()) continue;
        std::vector<HANDLE> handles;
        for (const Running &r : running) handles.push_back(r.process);
        DWORD w = WaitForMultipleObjects((DWORD)handles.size(), handles.data(), FALSE, INFINITE);
        size_t i = w - WAIT_OBJECT_0;
        if (i >= running.size()) return 3;
        DWORD code = 0;
        GetExitCodeProcess(running[i].process, &code);
        CloseHandle(running[i].process);
        write_bytes(dir + L"\\" + std::to_wstring(running[i].index) + L".rc", std::to_string(code) + "\n");
        running.erase(running.begin() + (long)i);
    }
    return failed ? 1 : 0;
}
