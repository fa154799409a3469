// Console output of the native build: UTF-8 on standard output, one write per call,
// and ANSI colour only when standard output is a terminal.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "out.h"
#include "util.h"

int g_color;
static int g_outFd = STDOUT_FILENO;

// Test capture: text collected here instead of the descriptor.
static int g_capturing;
static int g_savedColor;
static wchar_t *g_cap;
static size_t g_capLen, g_capCap;

static const wchar_t *const k_colorSeq[9] = {
    L"\x1b[0m", L"\x1b[91m", L"\x1b[93m", L"\x1b[92m", L"\x1b[96m",
    L"\x1b[90m", L"\x1b[95m", L"\x1b[1m", L"\x1b[94m",
};

enum { OUT_STACK_CHARS = 2048, OUT_ATTEMPTS = 7 };

const wchar_t *out_color_seq(int c) {
    return (c < 0 || c > 8) ? k_colorSeq[COL_RESET] : k_colorSeq[c];
}

void out_init(int color_wanted) {
    const char *term = getenv("TERM");
    if (color_wanted && isatty(g_outFd) && !(term && strcmp(term, "dumb") == 0)) g_color = 1;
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

static void write_all(int fd, const char *buf, size_t len) {
    while (len) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // output that cannot be written is dropped
        buf += n;
        len -= (size_t)n;
    }
}

static void write_wide(const wchar_t *text, int n) {
    if (n <= 0) return;
    if (g_capturing) {
        capture_append(text, n);
        return;
    }
    size_t len = 0;
    char *bytes = utf8_encode(text, (size_t)n, &len);
    write_all(g_outFd, bytes, len);
    free(bytes);
}

void out_utf8(const char *text, size_t n) {
    if (!n) return;
    if (!g_capturing) {
        write_all(g_outFd, text, n);
        return;
    }
    wchar_t *w = utf8_decode(text, n);
    write_wide(w, (int)wcslen(w));
    free(w);
}

int out_to_file(const wchar_t *path) {
    char *p = utf8_encode(path, wcslen(path), nullptr);
    int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    free(p);
    if (fd < 0) return 0;
    g_outFd = fd;
    g_color = 0;
    return 1;
}

static int vformat(wchar_t **out, const wchar_t *fmt, va_list ap0) {
    wchar_t *stack = *out;
    wchar_t *buf = stack;
    size_t size = OUT_STACK_CHARS;
    for (int attempt = 0; attempt < OUT_ATTEMPTS; attempt++) {
        va_list ap;
        va_copy(ap, ap0);
        int n = vswprintf(buf, size, fmt, ap);
        va_end(ap);
        if (n >= 0 && (size_t)n < size) {
            *out = buf;
            return n;
        }
        if (buf != stack) free(buf);
        if (attempt + 1 == OUT_ATTEMPTS) break;
        size *= 4;
        buf = (wchar_t *)xmalloc(size * sizeof(wchar_t));
    }
    *out = stack;
    return -1;
}

void outf(const wchar_t *fmt, ...) {
    wchar_t stack[OUT_STACK_CHARS];
    wchar_t *buf = stack;
    va_list ap;
    va_start(ap, fmt);
    int n = vformat(&buf, fmt, ap);
    va_end(ap);
    if (n >= 0) write_wide(buf, n);
    if (buf != stack) free(buf);
}

void errf(const wchar_t *fmt, ...) {
    wchar_t stack[OUT_STACK_CHARS];
    wchar_t *buf = stack;
    va_list ap;
    va_start(ap, fmt);
    int n = vformat(&buf, fmt, ap);
    va_end(ap);
    if (n >= 0) {
        size_t len = 0;
        char *bytes = utf8_encode(buf, (size_t)n, &len);
        write_all(STDERR_FILENO, bytes, len);
        free(bytes);
    }
    if (buf != stack) free(buf);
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
