// Export lookup in a mapped image and the loader's argument records (see rt_ldr.h).
#include "rt_ldr.h"

#include <string.h>

#include "pe_view.h"

// The export directory's record: Base, NumberOfFunctions, NumberOfNames, then the RVAs
// of the three tables.
enum {
    EXP_FUNCTION_COUNT = 20,
    EXP_NAME_COUNT = 24,
    EXP_FUNCTIONS = 28,
    EXP_NAMES = 32,
    EXP_ORDINALS = 36,
};

int rt_export_dir(const uint8_t *b, size_t n, uint32_t *rva, uint32_t *size) {
    PeHeaders h;
    if (pe_read_headers(b, n, &h) != PE_HDR_OK || h.dir_count <= PE_DIR_EXPORT) return 0;
    *rva = h.dir_rva[PE_DIR_EXPORT];
    *size = h.dir_size[PE_DIR_EXPORT];
    return *rva != 0 && *size >= PE_EXPORT_DIR_SIZE;
}

int rt_export_rva(const uint8_t *dir, size_t size, uint32_t dir_rva, const char *name,
                  uint32_t *rva) {
    if (size < PE_EXPORT_DIR_SIZE) return 0;
    uint64_t end = (uint64_t)dir_rva + size;
    // An RVA of `len` bytes inside the bytes given, as an offset into them.
    auto at = [&](uint64_t r, uint64_t len, uint64_t *o) {
        if (r < dir_rva || r + len > end) return 0;
        *o = r - dir_rva;
        return 1;
    };
    uint32_t nfuncs = pe_rd32(dir + EXP_FUNCTION_COUNT), nnames = pe_rd32(dir + EXP_NAME_COUNT);
    uint64_t funcs, names, ords;
    if (!at(pe_rd32(dir + EXP_FUNCTIONS), (uint64_t)nfuncs * 4, &funcs) ||
        !at(pe_rd32(dir + EXP_NAMES), (uint64_t)nnames * 4, &names) ||
        !at(pe_rd32(dir + EXP_ORDINALS), (uint64_t)nnames * 2, &ords))
        return 0;
    size_t want = strlen(name);
    for (uint32_t i = 0; i < nnames; i++) {
        uint64_t s;
        if (!at(pe_rd32(dir + names + 4 * (uint64_t)i), want + 1, &s)) continue;
        if (memcmp(dir + s, name, want + 1) != 0) continue;
        uint32_t idx = pe_rd16(dir + ords + 2 * (uint64_t)i);
        if (idx >= nfuncs) return 0;
        uint32_t r = pe_rd32(dir + funcs + 4 * (uint64_t)idx);
        // An address inside the export directory is a forwarder's text.
        if (r == 0 || (r >= dir_rva && r < end)) return 0;
        *rva = r;
        return 1;
    }
    return 0;
}

size_t rt_unicode_string_size(int wow64) { return wow64 ? 8 : 16; }

int rt_unicode_string(const uint8_t *raw, size_t n, int wow64, uint32_t *len_bytes,
                      uint64_t *buffer) {
    if (n != rt_unicode_string_size(wow64)) return 0;
    *len_bytes = pe_rd16(raw);
    *buffer = wow64 ? pe_rd32(raw + 4) : pe_rd64(raw + 8);
    return 1;
}

int rt_status_failed(uint32_t status) { return (status & 0xC0000000u) == 0xC0000000u; }
