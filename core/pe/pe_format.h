// Facts of the published PE/COFF format and of the Windows loader, written once for
// the reader, the resolver and the monitor: header offsets, data directory indices,
// machine values and the status codes with which loading fails.
#pragma once
#include <stdint.h>

// Little-endian fields of the file, whatever the host's byte order and alignment.
inline uint16_t pe_rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t pe_rd32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t pe_rd64(const uint8_t *p) { return (uint64_t)pe_rd32(p) | ((uint64_t)pe_rd32(p + 4) << 32); }

// DOS header.
constexpr uint32_t PE_DOS_HEADER_SIZE = 64;
constexpr uint16_t PE_DOS_MAGIC = 0x5A4D;  // "MZ"
constexpr uint32_t PE_DOS_LFANEW = 0x3C;   // offset of the NT headers

// NT headers, from their start: signature, file header, optional header.
constexpr uint32_t PE_NT_SIGNATURE = 0x4550;  // "PE\0\0"
constexpr uint32_t PE_NT_FILE_HEADER = 4;
constexpr uint32_t PE_NT_OPT_HEADER = 24;
constexpr uint32_t PE_NT_MIN_PE32 = 248;      // signature + file header + PE32 optional header
constexpr uint32_t PE_NT_MIN_PE32PLUS = 264;  // the same with the PE32+ optional header

// File header fields.
constexpr uint32_t PE_FH_MACHINE = 0;
constexpr uint32_t PE_FH_SECTIONS = 2;
constexpr uint32_t PE_FH_OPT_SIZE = 16;
constexpr uint32_t PE_FH_CHARACTERISTICS = 18;
constexpr uint16_t PE_CHAR_DLL = 0x2000;

// Optional header fields (the same offsets in PE32 and PE32+ unless named for one).
constexpr uint16_t PE_MAGIC_PE32 = 0x10b;
constexpr uint16_t PE_MAGIC_PE32PLUS = 0x20b;
constexpr uint32_t PE_OPT_IMAGE_BASE_PE32 = 28;
constexpr uint32_t PE_OPT_IMAGE_BASE_PE32PLUS = 24;
constexpr uint32_t PE_OPT_SIZE_OF_IMAGE = 56;
constexpr uint32_t PE_OPT_SIZE_OF_HEADERS = 60;
constexpr uint32_t PE_OPT_SUBSYSTEM = 68;
constexpr uint32_t PE_OPT_DIR_COUNT_PE32 = 92;      // NumberOfRvaAndSizes; the entries follow
constexpr uint32_t PE_OPT_DIR_COUNT_PE32PLUS = 108;
constexpr uint32_t PE_DIR_ENTRY_SIZE = 8;           // RVA, then size
constexpr uint32_t PE_MAX_DIRS = 16;

// Data directory indices.
constexpr uint32_t PE_DIR_EXPORT = 0;
constexpr uint32_t PE_DIR_IMPORT = 1;
constexpr uint32_t PE_DIR_RESOURCE = 2;
constexpr uint32_t PE_DIR_EXCEPTION = 3;
constexpr uint32_t PE_DIR_DELAY_IMPORT = 13;
constexpr uint32_t PE_DIR_COM = 14;

// Section header and its fields.
constexpr uint32_t PE_SECTION_HEADER_SIZE = 40;
constexpr uint32_t PE_SEC_VIRTUAL_SIZE = 8;
constexpr uint32_t PE_SEC_VIRTUAL_ADDRESS = 12;
constexpr uint32_t PE_SEC_RAW_SIZE = 16;
constexpr uint32_t PE_SEC_RAW_POINTER = 20;

// Table records.
constexpr uint32_t PE_IMPORT_DESC_SIZE = 20;
constexpr uint32_t PE_DELAY_DESC_SIZE = 32;
constexpr uint32_t PE_EXPORT_DIR_SIZE = 40;
constexpr uint32_t PE_RUNTIME_FUNCTION_SIZE = 12;  // x64 exception directory entry

// COFF machine values.
constexpr uint16_t PE_MACHINE_I386 = 0x14C;
constexpr uint16_t PE_MACHINE_ARMNT = 0x1C4;
constexpr uint16_t PE_MACHINE_IA64 = 0x200;
constexpr uint16_t PE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t PE_MACHINE_ARM64 = 0xAA64;
constexpr uint16_t PE_MACHINE_ARM64EC = 0xA641;
constexpr uint16_t PE_MACHINE_ARM64X = 0xA64E;

// Subsystem values that get a name of their own.
constexpr uint16_t PE_SUBSYSTEM_NATIVE = 1;
constexpr uint16_t PE_SUBSYSTEM_GUI = 2;
constexpr uint16_t PE_SUBSYSTEM_CONSOLE = 3;
constexpr uint16_t PE_SUBSYSTEM_EFI_APP = 10;

// Resources: the manifest type and the two manifest IDs the loader asks for.
constexpr uint16_t PE_RT_MANIFEST = 24;
constexpr uint16_t PE_MANIFEST_ID_PROGRAM = 1;    // CREATEPROCESS_MANIFEST_RESOURCE_ID
constexpr uint16_t PE_MANIFEST_ID_ISOLATION = 2;  // ISOLATIONAWARE_MANIFEST_RESOURCE_ID

// Status codes with which the loader ends a process or fails a load.
constexpr uint32_t PE_STATUS_DLL_NOT_FOUND = 0xC0000135u;
constexpr uint32_t PE_STATUS_ENTRYPOINT_NOT_FOUND = 0xC0000139u;
constexpr uint32_t PE_STATUS_INVALID_IMAGE_FORMAT = 0xC000007Bu;
constexpr uint32_t PE_STATUS_DLL_INIT_FAILED = 0xC0000142u;
// Exceptions the delay-load helper raises: VcppException(ERROR_SEVERITY_ERROR, code).
constexpr uint32_t PE_DELAY_MOD_NOT_FOUND = 0xC06D007Eu;   // ERROR_MOD_NOT_FOUND
constexpr uint32_t PE_DELAY_PROC_NOT_FOUND = 0xC06D007Fu;  // ERROR_PROC_NOT_FOUND
