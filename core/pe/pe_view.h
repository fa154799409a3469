// Bounds-checked access to a PE file held in memory. Every table read of the PE
// reader goes through pe_rva_ptr, so damaged offsets give null, never a stray read.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct PeView {
    const uint8_t *base;
    uint64_t size;
    const uint8_t *sections;  // section table inside the view (40-byte headers)
    int section_count;
    uint32_t header_size;     // SizeOfHeaders, or the file size if smaller
    uint64_t image_base;
    // Data directories as read from the optional header (count clamped to 16).
    uint32_t dir_count;
    uint32_t dir_rva[16];
    uint32_t dir_size[16];
};

// Fills `v` from a whole file in memory when its headers are sound; returns 0 or a
// message (a constant string, printf format for the magic) that pe_parse would report.
// `magic_out` receives the optional header magic for the "unknown magic" message.
const wchar_t *pe_view_init(const uint8_t *base, uint64_t size, PeView *v, uint16_t *magic_out);

// Little-endian fields of the file, whatever the host's byte order and alignment.
inline uint16_t pe_rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t pe_rd32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t pe_rd64(const uint8_t *p) { return (uint64_t)pe_rd32(p) | ((uint64_t)pe_rd32(p + 4) << 32); }

const uint8_t *pe_rva_ptr(const PeView *v, uint32_t rva, uint32_t len);
// Heap copy of the NUL-terminated string at rva (at most 4095 characters), or null.
char *pe_rva_str(const PeView *v, uint32_t rva);
