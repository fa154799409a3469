// Console output: UTF-16 to a console, UTF-8 without BOM to a file or pipe, and ANSI
// colour only on a console that accepts virtual-terminal processing.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.h"
#include "out.h"
#include "util.h"

int g_color;
static int g_isConsole;
static HANDLE g_out;
static HANDLE g_err;
static int g_errIsConsole;

// Test capture: text collected here instead of the handle.
static int g_capturing;
static int g_savedColor;
static wchar_t *g_cap;
static size_t g_capLen, g_capCap;

static const wchar_t *const k_colorSeq[9] = {
    L"\x1b[0m", L"\x1b[91m", L"\x1b[93m", L"\x1b[92m", L"\x1b[96m",
    L"\x1b[90m", L"\x1b[95m", L"\x1b[1m", L"\x1b[94m",
};

enum { OUT_STACK_CHARS = 2048, OUT_STACK_BYTES = 4096, OUT_ATTEMPTS = 7 };

const wchar_t *out_color_seq(int c) {
    return (c < 0 || c > 8) ? k_colorSeq[COL_RESET] : k_colorSeq[c];
}

void out_init(int color_wanted) {
    DWORD mode = 0;
    g_out = GetStdHandle(STD_OUTPUT_HANDLE);
    g_isConsole = GetConsoleMode(g_out, &mode) ? 1 : 0;
    if (color_wanted && g_isConsole &&
        SetConsoleMode(g_out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        g_color = 1;
}

static void capture_append(const wchar_t *text, int n) {
    if (g_capLen + (size_t)n + 1 > g_capCap) {
        size_t cap = g_capCap ? g_capCap : 4096;
        while (cap < g_capLen + (size_t)n + 1) cap *= 2;
        g_cap = (wchar_t *)xrealloc(g_cap, cap * sizeof(wchar_t));
        g_capCap = cap;
    }
    memcpy(g_cap + g_capLen, text, (size_t)n * sizeof(wchar_t));
    g_capLen += (size_t)n;
    g_cap[g_capLen] = 0;
}

static void write_to(HANDLE h, int is_console, const wchar_t *text, int n) {
    DWORD done;
    if (is_console) {
        WriteConsoleW(h, text, (DWORD)n, &done, nullptr);
        return;
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return;
    char stack[OUT_STACK_BYTES];
    char *buf = bytes <= OUT_STACK_BYTES ? stack : (char *)xmalloc((size_t)bytes);
    WideCharToMultiByte(CP_UTF8, 0, text, n, buf, bytes, nullptr, nullptr);
    WriteFile(h, buf, (DWORD)bytes, &done, nullptr);
    if (buf != stack) free(buf);
}

static void write_wide(const wchar_t *text, int n) {
    if (n <= 0) return;
    if (g_capturing) {
        capture_append(text, n);
        return;
    }
    write_to(g_out, g_isConsole, text, n);
}

static void write_err(const wchar_t *text, int n) {
    if (n <= 0) return;
    if (!g_err) {
        DWORD mode = 0;
        g_err = GetStdHandle(STD_ERROR_HANDLE);
        g_errIsConsole = GetConsoleMode(g_err, &mode) ? 1 : 0;
    }
    write_to(g_err, g_errIsConsole, text, n);
}

static void format_to(int to_err, const wchar_t *fmt, va_list args) {
    wchar_t stack[OUT_STACK_CHARS];
    wchar_t *buf = stack;
    size_t size = OUT_STACK_CHARS;
    for (int attempt = 0; attempt < OUT_ATTEMPTS; attempt++) {
        va_list ap;
        va_copy(ap, args);
        int n = vswprintf(buf, size, fmt, ap);
        va_end(ap);
        if (n >= 0 && (size_t)n < size) {
            if (to_err)
                write_err(buf, n);
            else
                write_wide(buf, n);
            if (buf != stack) free(buf);
            return;
        }
        if (buf != stack) free(buf);
        buf = stack;
        if (attempt + 1 == OUT_ATTEMPTS) break;
        size *= 4;
        buf = (wchar_t *)xmalloc(size * sizeof(wchar_t));
    }
}

void out_utf8(const char *text, size_t n) {
    if (!n) return;
    if (!g_capturing && !g_isConsole) {
        DWORD done;
        WriteFile(g_out, text, (DWORD)n, &done, nullptr);
        return;
    }
    int units = MultiByteToWideChar(CP_UTF8, 0, text, (int)n, nullptr, 0);
    if (units <= 0) return;
    wchar_t *w = (wchar_t *)xmalloc((size_t)units * sizeof(wchar_t));
    MultiByteToWideChar(CP_UTF8, 0, text, (int)n, w, units);
    write_wide(w, units);
    free(w);
}

int out_to_file(const wchar_t *path) {
    HANDLE h = CreateFileW(HostLongPath(path).p, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    g_out = h;
    g_isConsole = 0;
    g_color = 0;
    return 1;
}

void outf(const wchar_t *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    format_to(0, fmt, ap);
    va_end(ap);
}

void errf(const wchar_t *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    format_to(1, fmt, ap);
    va_end(ap);
}

void col(int c) {
    if (!g_color) return;
    const wchar_t *s = out_color_seq(c);
    write_wide(s, (int)wcslen(s));
}

void out_capture_begin(int color_on) {
    g_savedColor = g_color;
    g_color = color_on ? 1 : 0;
    g_capturing = 1;
    g_capLen = 0;
    if (g_cap) g_cap[0] = 0;
}

wchar_t *out_capture_end(void) {
    g_capturing = 0;
    g_color = g_savedColor;
    wchar_t *text = g_cap ? g_cap : (wchar_t *)xcalloc(1, sizeof(wchar_t));
    g_cap = nullptr;
    g_capLen = g_capCap = 0;
    return text;
}
