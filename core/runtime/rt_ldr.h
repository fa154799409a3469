// The computing half of the watch on the loader's entry point: where LdrLoadDll lies
// in a mapped image, how its arguments and status are laid out, and the instructions
// whose effect the watch can apply itself instead of stepping over them. No system
// calls; built natively too.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum {
    RT_PE_HEADER_READ = 4096,   // bytes of a mapped image read for its headers
    RT_EXPORT_DIR_MAX = 1 << 20,  // an export directory larger than this is not read
};

// The export directory of a mapped image, from its first bytes; 0 without one.
int rt_export_dir(const uint8_t *hdr, size_t n, uint32_t *rva, uint32_t *size);
// The RVA of the function exported as `name`, from the export directory read whole
// (`dir` holds `size` bytes that lie at `dir_rva` in the image). 0 when the name is not
// exported, is a forwarder, or a table lies outside the bytes given.
int rt_export_rva(const uint8_t *dir, size_t size, uint32_t dir_rva, const char *name,
                  uint32_t *rva);

// A UNICODE_STRING of the target: 16 bytes in a 64-bit process, 8 in a 32-bit one.
size_t rt_unicode_string_size(int wow64);
// Its length in bytes and buffer address; 0 when the record is not that size.
int rt_unicode_string(const uint8_t *raw, size_t n, int wow64, uint32_t *len_bytes,
                      uint64_t *buffer);

// NTSTATUS values of the error class (the top two bits set).
int rt_status_failed(uint32_t status);
