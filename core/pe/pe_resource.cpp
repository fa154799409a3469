// Manifest resource presence from the resource directory of an image in memory.
// The answer "no" must only be given when the loader's resource lookup cannot find
// the entry either, so every doubt answers "unknown" and leaves it to the system.
#include "pe_resource.h"

namespace {

constexpr uint32_t RES_DIR_HEADER = 16;
constexpr uint32_t RES_ENTRY = 8;
constexpr uint32_t RES_HIGH_BIT = 0x80000000u;


// Finds the ID entry `id` in the directory table at `off` from the tree's root.
// Named entries come first and are never matched by a numeric lookup. A linear walk
// finds every entry that the loader's binary search can find, so its "absent" is
// safe even for unsorted tables. Returns 1 found (with the entry's data word),
// 0 absent, -1 unreadable. `read(off, len)` gives the bytes or null.
template <class Read>
int find_id(Read &read, uint32_t off, uint16_t id, uint32_t *data) {
    if (off > UINT32_MAX - RES_DIR_HEADER) return -1;
    const uint8_t *dir = read(off, RES_DIR_HEADER);
    if (!dir) return -1;
    uint32_t named = pe_rd16(dir + 12), ids = pe_rd16(dir + 14);
    if (ids == 0) return 0;
    const uint8_t *ent = read(off + RES_DIR_HEADER, (named + ids) * RES_ENTRY);
    if (!ent) return -1;
    for (uint32_t i = named; i < named + ids; i++) {
        const uint8_t *e = ent + i * RES_ENTRY;
        uint32_t name = pe_rd32(e);
        if (!(name & RES_HIGH_BIT) && name == id) {
            *data = pe_rd32(e + 4);
            return 1;
        }
    }
    return 0;
}

template <class Read>
int walk(Read read, uint16_t id) {
    uint32_t data = 0;
    int r = find_id(read, 0, PE_RT_MANIFEST, &data);
    if (r <= 0) return r == 0 ? PE_RES_NO : PE_RES_UNKNOWN;
    if (!(data & RES_HIGH_BIT)) return PE_RES_UNKNOWN;  // a type entry must lead to a table
    r = find_id(read, data & ~RES_HIGH_BIT, id, &data);
    if (r < 0) return PE_RES_UNKNOWN;
    return r ? PE_RES_YES : PE_RES_NO;
}

}  // namespace

int pe_manifest_resource(const PeView *v, uint16_t id) {
    if (v->dir_count <= PE_DIR_RESOURCE) return PE_RES_NO;
    uint32_t root = v->dir_rva[PE_DIR_RESOURCE];
    if (root == 0) return PE_RES_NO;  // the loader finds no resources at all
    return walk(
        [&](uint32_t off, uint32_t len) -> const uint8_t * {
            if (off > UINT32_MAX - root) return nullptr;
            return pe_rva_ptr(v, root + off, len);
        },
        id);
}

int pe_manifest_resource_tree(const uint8_t *tree, size_t size, uint16_t id) {
    return walk(
        [&](uint32_t off, uint32_t len) -> const uint8_t * {
            if (off > size || len > size - off) return nullptr;
            return tree + off;
        },
        id);
}

int pe_resource_span(const PeView *v, uint64_t file_size, uint64_t *offset, uint32_t *length) {
    if (v->dir_count <= PE_DIR_RESOURCE || v->dir_rva[PE_DIR_RESOURCE] == 0) return 0;
    uint32_t rva = v->dir_rva[PE_DIR_RESOURCE];
    // The same mapping as pe_rva_ptr: headers first, then the first section holding it.
    if (rva < v->header_size) {
        *offset = rva;
        *length = v->header_size - rva;
        return 1;
    }
    // Headers that fill the whole short view may go on past it, and an RVA there
    // would be a header offset to a view of the whole file, not a section's.
    if (v->header_size == v->size && v->size < file_size) return -1;
    const uint8_t *s = v->sections;
    for (int i = 0; i < v->section_count; i++, s += PE_SECTION_HEADER_SIZE) {
        uint32_t va = pe_rd32(s + PE_SEC_VIRTUAL_ADDRESS), vsize = pe_rd32(s + PE_SEC_VIRTUAL_SIZE),
                 raw = pe_rd32(s + PE_SEC_RAW_SIZE);
        uint32_t extent = vsize ? vsize : raw;
        if (va <= rva && rva - va < extent) {
            uint32_t delta = rva - va;
            if (delta >= raw) return -1;
            *offset = (uint64_t)pe_rd32(s + PE_SEC_RAW_POINTER) + delta;
            // Past the section's extent, or where a section listed before it begins,
            // pe_rva_ptr reads elsewhere: the span ends there.
            uint32_t end = raw < extent ? raw : extent;
            for (const uint8_t *p = v->sections; p < s; p += PE_SECTION_HEADER_SIZE) {
                uint32_t other = pe_rd32(p + PE_SEC_VIRTUAL_ADDRESS);
                if (other > rva && other - va < end) end = other - va;
            }
            *length = end - delta;
            return 1;
        }
    }
    return -1;
}

int pe_manifest_data(const PeView *v, uint16_t id, const uint8_t **data, uint32_t *size) {
    *data = nullptr;
    *size = 0;
    if (v->dir_count <= PE_DIR_RESOURCE) return 0;
    uint32_t root = v->dir_rva[PE_DIR_RESOURCE];
    if (root == 0) return 0;
    auto read = [&](uint32_t off, uint32_t len) -> const uint8_t * {
        if (off > UINT32_MAX - root) return nullptr;
        return pe_rva_ptr(v, root + off, len);
    };
    uint32_t entry = 0;
    if (find_id(read, 0, PE_RT_MANIFEST, &entry) <= 0 || !(entry & RES_HIGH_BIT)) return 0;
    if (find_id(read, entry & ~RES_HIGH_BIT, id, &entry) <= 0 || !(entry & RES_HIGH_BIT)) return 0;
    // The language level: the loader takes the neutral entry, the first one, when a
    // manifest is asked for without a language.
    uint32_t lang = entry & ~RES_HIGH_BIT;
    if (lang > UINT32_MAX - RES_DIR_HEADER) return 0;
    const uint8_t *dir = read(lang, RES_DIR_HEADER);
    if (!dir || pe_rd16(dir + 12) + pe_rd16(dir + 14) == 0) return 0;
    const uint8_t *first = read(lang + RES_DIR_HEADER, RES_ENTRY);
    if (!first) return 0;
    uint32_t leaf = pe_rd32(first + 4);
    if (leaf & RES_HIGH_BIT) return 0;  // a data entry, not another table, must follow
    const uint8_t *de = read(leaf, 16);
    if (!de) return 0;
    uint32_t rva = pe_rd32(de), len = pe_rd32(de + 4);
    const uint8_t *p = pe_rva_ptr(v, rva, len);
    if (!p || len == 0) return 0;
    *data = p;
    *size = len;
    return 1;
}
