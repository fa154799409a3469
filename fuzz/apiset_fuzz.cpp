// libFuzzer target: apiset_lookup over an arbitrary schema. The input starts with a
// small control block that says how to form the name and the importer (from bytes of
// the input, or from names the schema itself holds, so that lookups really match),
// followed by the schema bytes, copied to a buffer of exactly their size so that a
// read past the end shows.
//
// Layout: flags, host_count, name_len, importer_len (one byte each), the name and
// the importer as UTF-16 units, then the schema.
//   flags bit 0: importer is null
//   flags bit 1: the name is the one of entry `name_len` of the schema (when readable)
//   flags bit 2: the importer is the one of value `importer_len` of that entry
//   flags bit 3: ".dll" is appended to the name
//   flags bits 4-5: a version suffix "-0", "-9" or "-" replaces the name's last part
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "resolve.h"

namespace {

constexpr size_t CONTROL = 4;
constexpr size_t NAME_MAX_UNITS = 400;  // longer than the 259 the lookup keeps

uint32_t rd32(const uint8_t *s, size_t size, uint64_t off, bool *ok) {
    if (off > size || size - off < 4) {
        *ok = false;
        return 0;
    }
    uint32_t v;
    memcpy(&v, s + off, 4);
    return v;
}

// Copies `bytes` bytes of UTF-16 at `off` into `out` (room for NAME_MAX_UNITS + 1).
bool schema_string(const uint8_t *s, size_t size, uint64_t off, uint64_t bytes, wchar_t *out) {
    uint64_t units = bytes / 2;
    if (units > NAME_MAX_UNITS || off > size || units * 2 > size - off) return false;
    for (uint64_t i = 0; i < units; i++) {
        uint16_t u;
        memcpy(&u, s + off + 2 * i, 2);
        out[i] = (wchar_t)u;
    }
    out[units] = 0;
    return true;
}

void units_from(const uint8_t *p, size_t n, wchar_t *out) {
    for (size_t i = 0; i < n; i++) {
        uint16_t u;
        memcpy(&u, p + 2 * i, 2);
        out[i] = (wchar_t)u;
    }
    out[n] = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < CONTROL) return 0;
    uint8_t flags = data[0];
    size_t host_count = data[1] ? data[1] : RESOLVE_PATH_MAX;
    size_t name_len = data[2], imp_len = data[3];
    size_t pos = CONTROL;
    if ((name_len + imp_len) * 2 > size - pos) return 0;

    // Name and importer bytes of the input; a NUL unit ends a string early, as it would.
    wchar_t name[NAME_MAX_UNITS + 16], importer[NAME_MAX_UNITS + 1];
    units_from(data + pos, name_len, name);
    pos += name_len * 2;
    units_from(data + pos, imp_len, importer);
    pos += imp_len * 2;

    size_t schema_size = size - pos;
    uint8_t *schema = (uint8_t *)malloc(schema_size ? schema_size : 1);
    if (schema_size) memcpy(schema, data + pos, schema_size);

    if (flags & 0x06) {
        bool ok = true;
        uint64_t entries = rd32(schema, schema_size, 16, &ok);
        uint64_t ent = entries + 24 * (uint64_t)name_len;
        uint64_t name_off = rd32(schema, schema_size, ent + 4, &ok);
        uint64_t name_bytes = rd32(schema, schema_size, ent + 8, &ok);
        if (ok && (flags & 0x02)) schema_string(schema, schema_size, name_off, name_bytes, name);
        uint64_t values = rd32(schema, schema_size, ent + 16, &ok);
        uint64_t val = values + 20 * (uint64_t)imp_len;
        uint64_t imp_off = rd32(schema, schema_size, val + 4, &ok);
        uint64_t imp_bytes = rd32(schema, schema_size, val + 8, &ok);
        if (ok && (flags & 0x04)) schema_string(schema, schema_size, imp_off, imp_bytes, importer);
    }
    if (int suffix = (flags >> 4) & 3) {
        static const wchar_t *const tails[] = {L"", L"-0", L"-9", L"-"};
        if (wchar_t *h = wcsrchr(name, L'-')) *h = 0;
        wcscat(name, tails[suffix]);
    }
    if (flags & 0x08) wcscat(name, L".dll");

    (void)is_apiset_name(name);
    wchar_t host[RESOLVE_PATH_MAX + 1];
    wmemset(host, L'#', RESOLVE_PATH_MAX + 1);
    int rc = apiset_lookup(schema, schema_size, name, (flags & 0x01) ? nullptr : importer, host,
                           host_count);
    if (rc != 0 && rc != 1) abort();
    // The host is terminated inside the capacity, and empty when the set is unknown.
    size_t n = 0;
    while (n < host_count && host[n]) n++;
    if (n == host_count) abort();
    if (rc == 0 && n != 0) abort();
    if (host[host_count] != L'#') abort();  // nothing written past the capacity

    free(schema);
    return 0;
}
