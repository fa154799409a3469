// The API set schema of the running system, as the loader sees it: the system maps it
// into every process and publishes it in the PEB, so this process's own copy is the
// one to read.
#include <windows.h>
#include <winternl.h>
#include <string.h>

#include "resolve.h"

namespace {

// ApiSetMap in the PEB. winternl.h documents the PEB only as reserved bytes, so the
// offset is a named constant rather than a field.
#ifdef _WIN64
constexpr size_t PEB_API_SET_MAP = 0x68;
#else
constexpr size_t PEB_API_SET_MAP = 0x38;
#endif
constexpr uint32_t APISET_SCHEMA_VERSION = 6;

struct SchemaRef {
    const uint8_t *map;  // null when missing or of another version
    size_t size;
};

SchemaRef g_schema;
INIT_ONCE g_schemaOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK find_schema(INIT_ONCE *, void *, void **) {
    // NtCurrentTeb reads the thread's own TEB without a call into ntdll, and the TEB's
    // ProcessEnvironmentBlock is the documented way from there to this process's PEB.
    // GCC 12 takes the gs-relative read inside NtCurrentTeb for an access at address
    // 0x30 and warns; the read is of the segment, not of memory there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
    const TEB *teb = NtCurrentTeb();
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    const uint8_t *peb = teb ? (const uint8_t *)teb->ProcessEnvironmentBlock : nullptr;
    if (!peb) return TRUE;
    const uint8_t *map = *(const uint8_t *const *)(peb + PEB_API_SET_MAP);
    if (!map) return TRUE;
    uint32_t version, size;
    memcpy(&version, map, 4);
    memcpy(&size, map + 4, 4);
    if (version != APISET_SCHEMA_VERSION) return TRUE;
    g_schema.map = map;
    g_schema.size = size;
    return TRUE;
}

}  // namespace

int apiset_resolve(const wchar_t *name, const wchar_t *importer, wchar_t *host,
                   size_t host_count) {
    // The monitor thread of the windowed program may be the first caller; InitOnce
    // makes the one-time read safe without a lock on later calls.
    InitOnceExecuteOnce(&g_schemaOnce, find_schema, nullptr, nullptr);
    if (host && host_count) host[0] = 0;
    if (!g_schema.map) return 0;
    return apiset_lookup(g_schema.map, g_schema.size, name, importer, host, host_count);
}
