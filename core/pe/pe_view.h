// Bounds-checked access to a PE file held in memory. Every table read of the PE
// reader goes through pe_rva_ptr, so damaged offsets give null, never a stray read.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "pe_format.h"

// The NT headers as far as the bytes at hand show them: the one reader of the parser,
// the machine probe and the monitor.
enum PeHeaderStatus {
    PE_HDR_OK = 0,
    PE_HDR_SMALL,          // fewer bytes than a DOS header
    PE_HDR_NOT_PE,         // no "MZ", no positive NT offset, or no room for the NT headers
    PE_HDR_BAD_SIGNATURE,  // no "PE\0\0" where the DOS header points
    PE_HDR_TRUNCATED,      // a PE32+ optional header cut short
    PE_HDR_BAD_MAGIC,      // neither PE32 nor PE32+: only the fields common to both are set
};
struct PeHeaders {
    uint32_t nt_offset;       // e_lfanew
    uint16_t machine;
    uint16_t section_count;
    uint16_t opt_size;
    uint16_t characteristics;
    uint16_t magic;
    uint16_t subsystem;
    uint32_t size_of_image;
    uint32_t size_of_headers;
    uint64_t image_base;
    // Data directories as read from the optional header (count clamped to 16).
    uint32_t dir_count;
    uint32_t dir_rva[PE_MAX_DIRS];
    uint32_t dir_size[PE_MAX_DIRS];
};
// The NT offset of a DOS header in the first `size` bytes of a file; 0 when the bytes are
// too few, lack "MZ" or give no positive offset.
uint32_t pe_nt_offset(const uint8_t *base, uint64_t size);
// Reads the NT headers at `nt`, `avail` bytes of which are at hand (PE_HDR_NOT_PE below
// the PE32 minimum). Fills `h` except nt_offset.
int pe_read_nt_headers(const uint8_t *nt, uint64_t avail, PeHeaders *h);
// Both steps over the first `size` bytes of a file (or of a mapped image).
int pe_read_headers(const uint8_t *base, uint64_t size, PeHeaders *h);
// The signature is where the DOS header points: the machine field is good.
inline int pe_headers_have_machine(int status) {
    return status == PE_HDR_OK || status == PE_HDR_TRUNCATED || status == PE_HDR_BAD_MAGIC;
}

struct PeView {
    const uint8_t *base;
    uint64_t size;
    const uint8_t *sections;  // section table inside the view (40-byte headers)
    int section_count;
    uint32_t header_size;     // SizeOfHeaders, or the file size if smaller
    uint64_t image_base;
    // Data directories as read from the optional header (count clamped to 16).
    uint32_t dir_count;
    uint32_t dir_rva[PE_MAX_DIRS];
    uint32_t dir_size[PE_MAX_DIRS];
};

// Fills `v` from a whole file in memory when its headers are sound; returns 0 or a
// message (a constant string, printf format for the magic) that pe_parse would report.
// `magic_out` receives the optional header magic for the "unknown magic" message.
const wchar_t *pe_view_init(const uint8_t *base, uint64_t size, PeView *v, uint16_t *magic_out);

const uint8_t *pe_rva_ptr(const PeView *v, uint32_t rva, uint32_t len);
// Heap copy of the NUL-terminated string at rva (at most 4095 characters), or null.
char *pe_rva_str(const PeView *v, uint32_t rva);
