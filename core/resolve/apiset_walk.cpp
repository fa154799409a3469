// API set names and the walk over a version 6 schema. The schema is either the one the
// system maps into this process or one built by a test, so every read is checked
// against the size given: nothing outside [schema, schema + size) is ever touched.
#include <string.h>
#include <wctype.h>

#include "resolve.h"

namespace {

enum {
    APISET_VERSION = 6,
    APISET_HEADER_READ = 20,  // Version to EntryOffset; the hash fields are not used
    APISET_ENTRY_SIZE = 24,
    APISET_VALUE_SIZE = 20,
};

struct Schema {
    const uint8_t *base;
    uint64_t size;
};

bool in_bounds(const Schema &s, uint64_t off, uint64_t len) {
    return off <= s.size && len <= s.size - off;
}

uint32_t rd32(const Schema &s, uint64_t off) {
    uint32_t v;
    memcpy(&v, s.base + off, 4);
    return v;
}

// Names in the schema are UTF-16 units; wchar_t is wider on some hosts.
wchar_t unit_at(const Schema &s, uint64_t off, size_t i) {
    uint16_t u;
    memcpy(&u, s.base + off + 2 * i, 2);
    return (wchar_t)u;
}

wchar_t fold(wchar_t c) { return (wchar_t)towlower((wint_t)c); }

// The `len` UTF-16 units at `off` equal `text` (its first `len` characters) in any case.
bool name_equals(const Schema &s, uint64_t off, const wchar_t *text, size_t len) {
    if (!in_bounds(s, off, (uint64_t)len * 2)) return false;
    for (size_t i = 0; i < len; i++)
        if (fold(unit_at(s, off, i)) != fold(text[i])) return false;
    return true;
}

}  // namespace

int is_apiset_name(const wchar_t *name) {
    if (!name) return 0;
    static const wchar_t *const prefixes[] = {L"api-", L"ext-"};
    for (const wchar_t *p : prefixes) {
        size_t i = 0;
        while (i < 4 && name[i] && fold(name[i]) == p[i]) i++;
        if (i == 4) return 1;
    }
    return 0;
}

int apiset_lookup(const void *schema, size_t size, const wchar_t *name,
                  const wchar_t *importer, wchar_t *host, size_t host_count) {
    if (host && host_count) host[0] = 0;
    if (!schema || !name || !host || !host_count) return 0;
    Schema s{(const uint8_t *)schema, (uint64_t)size};
    if (!in_bounds(s, 0, APISET_HEADER_READ) || rd32(s, 0) != APISET_VERSION) return 0;

    wchar_t key[RESOLVE_PATH_MAX];
    size_t len = 0;
    while (name[len] && len < RESOLVE_PATH_MAX - 1) {
        key[len] = fold(name[len]);
        len++;
    }
    key[len] = 0;
    if (len > 4 && wcscmp(key + len - 4, L".dll") == 0) len -= 4;
    // The digit after the last hyphen is the set's minor version; any version matches.
    for (size_t i = len; i > 0; i--)
        if (key[i - 1] == L'-') {
            len = i - 1;
            break;
        }

    uint32_t count = rd32(s, 12);
    uint64_t entries = rd32(s, 16);
    if (count == 0) return 0;
    for (uint32_t e = 0; e < count; e++) {
        uint64_t ent = entries + (uint64_t)e * APISET_ENTRY_SIZE;
        if (!in_bounds(s, ent, APISET_ENTRY_SIZE)) return 0;  // the array ends at the schema's end
        if (rd32(s, ent + 12) / 2 != len || !name_equals(s, rd32(s, ent + 4), key, len)) continue;

        uint32_t value_count = rd32(s, ent + 20);
        uint64_t values = rd32(s, ent + 16);
        if (value_count == 0) return 1;
        uint64_t chosen = values;
        if (importer && value_count != 1) {
            size_t ilen = wcslen(importer);
            for (uint32_t v = 1; v < value_count; v++) {
                uint64_t val = values + (uint64_t)v * APISET_VALUE_SIZE;
                if (!in_bounds(s, val, APISET_VALUE_SIZE)) break;
                if (rd32(s, val + 8) / 2 == ilen && name_equals(s, rd32(s, val + 4), importer, ilen)) {
                    chosen = val;
                    break;
                }
            }
        }
        // A value or host name outside the schema gives no host rather than stray bytes.
        if (!in_bounds(s, chosen, APISET_VALUE_SIZE)) return 1;
        uint64_t host_off = rd32(s, chosen + 12);
        size_t host_len = rd32(s, chosen + 16) / 2;
        if (!in_bounds(s, host_off, (uint64_t)host_len * 2)) return 1;
        if (host_len > host_count - 1) host_len = host_count - 1;
        for (size_t i = 0; i < host_len; i++) host[i] = unit_at(s, host_off, i);
        host[host_len] = 0;
        return 1;
    }
    return 0;
}
