// Process-wide image cache and the cheap machine probe.
#include <stdlib.h>
#include <string.h>

#include "host.h"
#include "pe.h"
#include "pe_view.h"

namespace {

constexpr size_t CACHE_KEY_CHARS = 519;
constexpr size_t LOAD_ERR_CHARS = 256;
constexpr uint32_t PROBE_FIRST_READ = 1024;
constexpr uint32_t PROBE_NT_BYTES = 248;
constexpr uint32_t PROBE_MIN_BYTES = 64;

struct PeCacheEntry {
    wchar_t *key;
    PeImage *image;
};

// Insertion-ordered list of entries; the index mirrors it for constant-time lookup.
// Keys are never duplicated, so "first match in the list" is the only match.
Vec g_peCache;
WIndex g_peCacheIndex;


// The resolver probes a candidate and the graph loads that very file right after.
// Opening a file costs more than reading a small one whole (a server round trip under
// Wine, a network round trip on a share), so the probe reads small files whole and
// keeps the bytes for the pe_load that follows. One entry per thread: the resolver
// and the loader of one analysis run on the same thread.
struct ProbeKeep {
    wchar_t *path;
    uint8_t *bytes;
    uint64_t size;
    uint64_t written;
};
thread_local ProbeKeep t_keep;

void keep_drop() {
    free(t_keep.path);
    free(t_keep.bytes);
    t_keep = ProbeKeep{};
}

// The probe's rule over a whole file in memory: the same answer as the two reads.
uint16_t machine_of(const uint8_t *b, uint64_t size) {
    if (size < PROBE_MIN_BYTES || pe_rd16(b) != 0x5A4D) return 0;
    int32_t lfanew = (int32_t)pe_rd32(b + 0x3C);
    if (lfanew <= 0 || (uint64_t)lfanew + PROBE_NT_BYTES > size) return 0;
    return pe_rd32(b + lfanew) == 0x4550 ? pe_rd16(b + lfanew + 4) : 0;
}

// Reads a small file whole and keeps it; 0 when the file is not small or the read
// fails (the file pointer is then back at the start).
int probe_whole(HostFile *file, const wchar_t *path, uint16_t *machine) {
    uint64_t size = 0, written = 0;
    if (!host_size(file, &size) || size < PROBE_MIN_BYTES || size > PE_READ_LIMIT || !host_stamp(file, &written))
        return 0;
    uint32_t want = (uint32_t)size, got = 0;
    uint8_t *buf = (uint8_t *)xmalloc(want);
    if (!host_read_at(file, 0, buf, want, &got) || got != want) {
        free(buf);
        return 0;
    }
    keep_drop();
    t_keep.path = xwcsdup(path);
    t_keep.bytes = buf;
    t_keep.size = want;
    t_keep.written = written;
    *machine = machine_of(buf, want);
    return 1;
}

}  // namespace

PeImage *pe_load_cached(const wchar_t *path) {
    wchar_t key[CACHE_KEY_CHARS + 1];
    wcsncpy(key, path, CACHE_KEY_CHARS);
    key[CACHE_KEY_CHARS] = 0;
    wcs_lower(key);
    PeCacheEntry *hit = (PeCacheEntry *)windex_get(&g_peCacheIndex, key);
    if (hit) return hit->image;

    wchar_t err[LOAD_ERR_CHARS];
    PeCacheEntry *e = (PeCacheEntry *)xcalloc(1, sizeof(PeCacheEntry));
    e->key = xwcsdup(key);
    e->image = pe_load(path, err, LOAD_ERR_CHARS);
    vec_push(&g_peCache, e);
    windex_put(&g_peCacheIndex, e->key, e);
    return e->image;
}

uint16_t pe_peek_machine(const wchar_t *path) {
    HostFile *file = host_open(path, nullptr);
    if (!file) return 0;
    uint16_t machine = 0;
    if (probe_whole(file, path, &machine)) {
        host_close(file);
        return machine;
    }
    uint8_t head[PROBE_FIRST_READ];
    uint8_t nt_buf[PROBE_NT_BYTES];
    const uint8_t *nt = nullptr;
    uint32_t got = 0;
    if (host_read_at(file, 0, head, PROBE_FIRST_READ, &got) && got >= PROBE_MIN_BYTES && pe_rd16(head) == 0x5A4D) {
        int32_t lfanew = (int32_t)pe_rd32(head + 0x3C);
        if (lfanew > 0) {
            if ((uint64_t)lfanew + PROBE_NT_BYTES <= got) {
                nt = head + lfanew;
            } else {
                // A long DOS stub puts the header past the first read.
                uint32_t got_nt = 0;
                if (host_read_at(file, (uint64_t)lfanew, nt_buf, PROBE_NT_BYTES, &got_nt) && got_nt == PROBE_NT_BYTES)
                    nt = nt_buf;
            }
        }
    }
    if (nt && pe_rd32(nt) == 0x4550) machine = pe_rd16(nt + 4);
    host_close(file);
    return machine;
}

uint8_t *pe_take_probed(const wchar_t *path, uint64_t *size) {
    uint8_t *bytes = nullptr;
    uint64_t now_size = 0, now_written = 0;
    if (t_keep.path && wcs_icmp(t_keep.path, path) == 0 && host_stat(path, &now_size, &now_written) &&
        now_size == t_keep.size && now_written == t_keep.written) {
        bytes = t_keep.bytes;
        *size = t_keep.size;
        t_keep.bytes = nullptr;
    }
    keep_drop();
    return bytes;
}
