// Bounded text building for the monitor's messages: every piece is copied as far as
// the buffer allows and the result is always terminated, so an over-long name cuts
// the text instead of losing it (wide printf reports overflow without a defined
// buffer content on every runtime).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <initializer_list>

struct RtText {
    wchar_t *buf;
    size_t cap;   // > 0
    size_t len;
};

inline RtText rt_text(wchar_t *buf, size_t cap) {
    RtText t = {buf, cap, 0};
    buf[0] = 0;
    return t;
}

inline void rt_text_str(RtText *t, const wchar_t *s) {
    while (*s && t->len + 1 < t->cap) t->buf[t->len++] = *s++;
    t->buf[t->len] = 0;
}

inline void rt_text_cat(RtText *t, std::initializer_list<const wchar_t *> parts) {
    for (const wchar_t *p : parts) rt_text_str(t, p);
}

// "0x" and eight upper-case hex digits.
inline void rt_text_hex8(RtText *t, uint32_t v) {
    wchar_t d[11] = L"0x";
    for (int i = 0; i < 8; i++) d[2 + i] = L"0123456789ABCDEF"[(v >> (28 - 4 * i)) & 15];
    d[10] = 0;
    rt_text_str(t, d);
}

inline void rt_text_uint(RtText *t, uint64_t v) {
    wchar_t d[24];
    int n = 23;
    d[n] = 0;
    do {
        d[--n] = (wchar_t)(L'0' + v % 10);
        v /= 10;
    } while (v);
    rt_text_str(t, d + n);
}
