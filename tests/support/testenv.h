// What every Windows-side test needs: where the build put things, temporary
// directories, and one way to run a program and capture what it prints.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>

// Windows path of a file below the build directory (fixtures/..., linkmole.exe).
std::wstring test_build_path(const std::wstring &rel);
std::wstring test_source_path(const std::wstring &rel);

struct RunResult {
    unsigned long exit_code = 0xFFFFFFFF;
    std::string out;   // raw bytes of standard output
    std::string err;   // raw bytes of standard error
    bool started = false;
    std::string error;  // why it did not start: the call and its error code
};

// CreateProcessW, tried again a few times after a short pause when it fails for a
// reason that is not the caller's (a busy system can fail a start now and then); a
// missing or invalid program or directory fails at once. On failure `why` names the
// call and GetLastError.
struct _STARTUPINFOW;
struct _PROCESS_INFORMATION;
bool test_create_process(const std::wstring &exe, const std::wstring &cmd, bool inherit,
                         unsigned long flags, const std::wstring &cwd, _STARTUPINFOW *si,
                         _PROCESS_INFORMATION *pi, std::string *why);

// Runs a program with arguments (quoted by the Windows rules), standard input empty,
// and waits for it; the working directory is `cwd` when given. A program that cannot
// be started is a failure of the calling test, reported with the reason (also in
// `error`).
RunResult run_program(const std::wstring &exe, const std::vector<std::wstring> &args,
                      const std::wstring &cwd = L"");
RunResult run_linkmole(const std::vector<std::wstring> &args, const std::wstring &cwd = L"");

// Standard Windows argument quoting, as CommandLineToArgvW splits it back.
std::wstring quote_arg(const std::wstring &arg);

std::string wide_to_utf8(const std::wstring &w);
std::wstring utf8_to_wstring(const std::string &s);

// A fresh directory under the temp folder, removed with everything in it on destruction.
struct TempDir {
    std::wstring path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::wstring file(const std::wstring &name) const { return path + L"\\" + name; }
};

// The API set schema the loader published in this process's PEB, read independently
// of the product's own reader; null unless it has the version-6 layout.
const uint8_t *test_apiset_schema();

bool write_bytes(const std::wstring &path, const std::string &bytes);
// The "\\?\" form of a full drive path past 240 characters (the file calls take it at
// any length); shorter paths as they are. copy_file_to, write_bytes and remove_tree use it.
std::wstring test_long_form(const std::wstring &full);
// Creates a full drive path's folders, any length; 1 when they all exist.
bool test_make_dirs(const std::wstring &full);
bool copy_file_to(const std::wstring &from, const std::wstring &to);
void remove_tree(const std::wstring &path);
