// libFuzzer target: the JSON writer's string escaping over arbitrary text. The first
// byte chooses how the rest is read (UTF-8 bytes, 16-bit units, 32-bit units); the
// output must be one JSON string literal of valid UTF-8 with every control character
// escaped, whatever the input held.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "json.h"

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_len(const unsigned char *s, size_t n, size_t i) {
    unsigned char b = s[i];
    if (b < 0x80) return 1;
    size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (!len || i + len > n) return 0;
    uint32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; k++) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool valid_literal(const unsigned char *s, size_t n) {
    if (n < 2 || s[0] != '"' || s[n - 1] != '"') return false;
    for (size_t i = 1; i < n - 1;) {
        unsigned char c = s[i];
        if (c < 0x20 || c == '"') return false;
        if (c == '\\') {
            if (i + 1 >= n - 1) return false;
            unsigned char e = s[i + 1];
            if (e == 'u') {
                if (i + 6 > n - 1) return false;
                for (size_t k = 2; k < 6; k++)
                    if (!is_hex(s[i + k])) return false;
                i += 6;
            } else if (strchr("\"\\/bfnrt", e) && e) {
                i += 2;
            } else {
                return false;
            }
            continue;
        }
        size_t len = utf8_len(s, n - 1, i);
        if (!len) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t *in = data + 1;
    size_t n = size - 1;
    JsonWriter w = {};
    switch (data[0] % 3) {
    case 0: {
        // An exact-size copy, so that a read past the end shows.
        char *copy = (char *)malloc(n ? n : 1);
        memcpy(copy, in, n);
        json_string_utf8(&w, copy, n);
        free(copy);
        break;
    }
    case 1: {
        size_t units = n / 2;
        wchar_t *t = (wchar_t *)malloc((units ? units : 1) * sizeof(wchar_t));
        for (size_t i = 0; i < units; i++) t[i] = (wchar_t)(in[2 * i] | (in[2 * i + 1] << 8));
        json_string_wn(&w, t, units);
        free(t);
        break;
    }
    default: {
        size_t units = n / 4;
        wchar_t *t = (wchar_t *)malloc((units ? units : 1) * sizeof(wchar_t));
        for (size_t i = 0; i < units; i++) {
            uint32_t v;
            memcpy(&v, in + 4 * i, 4);
            t[i] = (wchar_t)v;
        }
        json_string_wn(&w, t, units);
        free(t);
        break;
    }
    }
    if (!valid_literal((const unsigned char *)w.buf, w.len)) abort();
    json_free(&w);
    return 0;
}
