// PE/COFF parsing over bytes in memory: headers, imports, delay-load imports and
// exports. Every table read goes through pe_rva_ptr so a damaged file can only cut
// a table short, never make us read outside the view.
#include <stdlib.h>
#include <string.h>

#include "pe.h"
#include "pe_resource.h"
#include "pe_view.h"

namespace {

// Offsets of the published PE/COFF layout.
constexpr uint32_t DOS_HEADER_SIZE = 64;
constexpr uint32_t DOS_LFANEW = 0x3C;
constexpr uint32_t NT_SIGNATURE = 0x4550;       // "PE\0\0"
constexpr uint32_t NT_MIN_PE32 = 248;           // signature + file header + PE32 optional header
constexpr uint32_t NT_MIN_PE32PLUS = 264;       // the same with the PE32+ optional header
constexpr uint32_t FILE_HEADER = 4;             // file header follows the signature
constexpr uint32_t OPT_HEADER = 24;             // optional header follows the file header
constexpr uint32_t SECTION_HEADER_SIZE = 40;
constexpr uint16_t MAGIC_PE32 = 0x10b;
constexpr uint16_t MAGIC_PE32PLUS = 0x20b;
constexpr uint16_t CHAR_DLL = 0x2000;
constexpr uint32_t MAX_DIRS = 16;

constexpr uint32_t DIR_EXPORT = 0;
constexpr uint32_t DIR_IMPORT = 1;
constexpr uint32_t DIR_DELAY = 13;
constexpr uint32_t DIR_COM = 14;

constexpr uint32_t IMPORT_DESC_SIZE = 20;
constexpr uint32_t DELAY_DESC_SIZE = 32;
constexpr uint32_t EXPORT_DIR_SIZE = 40;
constexpr uint32_t NO_SLOT = 0xFFFFFFFFu;


// Growable array of import functions; one table walk, one final exact-size block.
struct FuncBuf {
    PeImportFunc *items;
    int count;
    int cap;
};

void func_push(FuncBuf *b, const PeImportFunc &f) {
    if (b->count == b->cap) {
        b->cap = b->cap ? b->cap * 2 : 16;
        b->items = (PeImportFunc *)xrealloc(b->items, (size_t)b->cap * sizeof(PeImportFunc));
    }
    b->items[b->count++] = f;
}

void parse_thunks(const PeView *v, int is64, uint32_t table, PeImportModule *m) {
    if (!table) return;
    uint32_t width = is64 ? 8 : 4;
    FuncBuf buf = {};
    for (uint32_t i = 0; i < PE_MAX_THUNKS; i++) {
        const uint8_t *p = pe_rva_ptr(v, table + i * width, width);
        if (!p) break;
        uint64_t thunk = is64 ? pe_rd64(p) : pe_rd32(p);
        if (!thunk) break;
        PeImportFunc f = {};
        uint64_t ord_flag = is64 ? (1ull << 63) : (1ull << 31);
        if (thunk & ord_flag) {
            f.by_ordinal = 1;
            f.ordinal = (uint16_t)(thunk & 0xFFFF);
        } else {
            uint32_t hint_rva = (uint32_t)(thunk & 0x7FFFFFFF);
            const uint8_t *h = pe_rva_ptr(v, hint_rva, 2);
            f.ordinal = h ? pe_rd16(h) : 0;
            f.name = pe_rva_str(v, hint_rva + 2);
            if (!f.name) f.name = xstrdup("<invalid>");
        }
        func_push(&buf, f);
    }
    // Allocated even when the first thunk ends the table: an empty list, not "no list".
    m->funcs = (PeImportFunc *)xrealloc(buf.items, (size_t)(buf.count ? buf.count : 1) * sizeof(PeImportFunc));
    m->func_count = buf.count;
}

PeImportModule *new_module(char *name, int is_delay) {
    PeImportModule *m = (PeImportModule *)xcalloc(1, sizeof(PeImportModule));
    m->name = name;
    m->is_delay = is_delay;
    return m;
}

void parse_imports(const PeView *v, int is64, Vec *mods) {
    if (v->dir_count < 2 || !v->dir_rva[DIR_IMPORT]) return;
    uint32_t rva = v->dir_rva[DIR_IMPORT];
    for (uint32_t i = 0; i < PE_MAX_DESCRIPTORS; i++) {
        const uint8_t *d = pe_rva_ptr(v, rva + i * IMPORT_DESC_SIZE, IMPORT_DESC_SIZE);
        if (!d) break;
        uint32_t original = pe_rd32(d), name_rva = pe_rd32(d + 12), first = pe_rd32(d + 16);
        if (!name_rva && !first) break;
        char *name = pe_rva_str(v, name_rva);
        if (!name) continue;
        PeImportModule *m = new_module(name, 0);
        parse_thunks(v, is64, original ? original : first, m);
        vec_push(mods, m);
    }
}

void parse_delay_imports(const PeView *v, int is64, Vec *mods) {
    if (v->dir_count < 14 || !v->dir_rva[DIR_DELAY]) return;
    uint32_t rva = v->dir_rva[DIR_DELAY];
    for (uint32_t i = 0; i < PE_MAX_DESCRIPTORS; i++) {
        const uint8_t *d = pe_rva_ptr(v, rva + i * DELAY_DESC_SIZE, DELAY_DESC_SIZE);
        if (!d) break;
        uint32_t attributes = pe_rd32(d), name_rva = pe_rd32(d + 4), int_rva = pe_rd32(d + 16);
        if (!name_rva) break;
        // Old-style descriptors (bit 0 clear) hold virtual addresses, not RVAs.
        uint32_t adjust = (attributes & 1) ? 0 : (uint32_t)v->image_base;
        char *name = pe_rva_str(v, name_rva - adjust);
        if (!name) continue;
        PeImportModule *m = new_module(name, 1);
        if (int_rva) parse_thunks(v, is64, int_rva - adjust, m);
        vec_push(mods, m);
    }
}

int cmp_export_name(const void *a, const void *b) {
    const PeExport *x = *(const PeExport *const *)a;
    const PeExport *y = *(const PeExport *const *)b;
    return strcmp(x->name, y->name);
}

// Ordinals are Base + slot index in 32 bits: one ascending run, or two when the sum
// wraps. Remembering where the second run starts lets the ordinal lookup bisect.
void index_ordinals(PeImage *img) {
    int split = img->export_count, drops = 0;
    for (int i = 1; i < img->export_count; i++) {
        if (img->exports[i].ordinal <= img->exports[i - 1].ordinal) {
            if (drops++) return;  // not two runs: leave the lookup to the scan
            split = i;
        }
    }
    img->ord_split = split;
    img->ord_indexed = 1;
}

void parse_exports(const PeView *v, PeImage *img) {
    if (v->dir_count < 1 || !v->dir_rva[DIR_EXPORT] || !v->dir_size[DIR_EXPORT]) return;
    uint32_t dir_rva = v->dir_rva[DIR_EXPORT];
    uint64_t dir_end = (uint64_t)dir_rva + v->dir_size[DIR_EXPORT];
    const uint8_t *dir = pe_rva_ptr(v, dir_rva, EXPORT_DIR_SIZE);
    if (!dir) return;
    uint32_t base = pe_rd32(dir + 16), nfuncs = pe_rd32(dir + 20), nnames = pe_rd32(dir + 24);
    uint32_t funcs_rva = pe_rd32(dir + 28), names_rva = pe_rd32(dir + 32), ords_rva = pe_rd32(dir + 36);
    if (nfuncs > PE_MAX_EXPORT_SLOTS || nnames > nfuncs + PE_MAX_EXTRA_NAMES) return;
    const uint8_t *eat = pe_rva_ptr(v, funcs_rva, nfuncs * 4);
    if (!eat) return;
    const uint8_t *name_tbl = nullptr, *ord_tbl = nullptr;
    if (nnames) {
        name_tbl = pe_rva_ptr(v, names_rva, nnames * 4);
        ord_tbl = pe_rva_ptr(v, ords_rva, nnames * 2);
        if (!name_tbl || !ord_tbl) nnames = 0;
    }

    PeExport *exports = (PeExport *)xcalloc(nfuncs, sizeof(PeExport));
    uint32_t *map = (uint32_t *)xmalloc((size_t)(nfuncs ? nfuncs : 1) * sizeof(uint32_t));
    uint32_t count = 0;
    for (uint32_t j = 0; j < nfuncs; j++) {
        map[j] = NO_SLOT;
        uint32_t fn = pe_rd32(eat + (size_t)j * 4);
        if (!fn) continue;
        PeExport *e = &exports[count];
        e->ordinal = base + j;
        if (fn >= dir_rva && fn < dir_end) e->forwarder = pe_rva_str(v, fn);
        map[j] = count++;
    }

    PeExport **names = (PeExport **)xcalloc(nnames, sizeof(PeExport *));
    uint32_t name_count = 0;
    for (uint32_t k = 0; k < nnames; k++) {
        uint32_t idx = pe_rd16(ord_tbl + (size_t)k * 2);
        if (idx >= nfuncs || map[idx] == NO_SLOT) continue;
        char *name = pe_rva_str(v, pe_rd32(name_tbl + (size_t)k * 4));
        if (!name) continue;
        PeExport *target = &exports[map[idx]];
        if (!target->name) {
            target->name = name;
            names[name_count++] = target;
        } else {
            PeExport *extra = (PeExport *)xcalloc(1, sizeof(PeExport));
            extra->ordinal = target->ordinal;
            extra->name = name;
            extra->forwarder = target->forwarder;
            names[name_count++] = extra;
        }
    }
    free(map);
    qsort(names, name_count, sizeof(PeExport *), cmp_export_name);

    img->exports = exports;
    img->export_count = (int)count;
    img->names = names;
    img->name_count = (int)name_count;
    index_ordinals(img);
}

}  // namespace

const wchar_t *pe_view_init(const uint8_t *base, uint64_t size, PeView *v, uint16_t *magic_out) {
    memset(v, 0, sizeof(*v));
    if (magic_out) *magic_out = 0;
    if (size < DOS_HEADER_SIZE) return L"file too small";
    int32_t lfanew = (int32_t)pe_rd32(base + DOS_LFANEW);
    if (pe_rd16(base) != 0x5A4D || lfanew <= 0 || size < (uint64_t)lfanew + NT_MIN_PE32)
        return L"not a PE file";
    const uint8_t *nt = base + lfanew;
    if (pe_rd32(nt) != NT_SIGNATURE) return L"not a PE file (bad NT signature)";

    const uint8_t *fh = nt + FILE_HEADER;
    const uint8_t *opt = nt + OPT_HEADER;
    uint16_t magic = pe_rd16(opt);
    if (magic_out) *magic_out = magic;
    uint32_t dirs_at;
    if (magic == MAGIC_PE32PLUS) {
        if (size < (uint64_t)lfanew + NT_MIN_PE32PLUS) return L"truncated PE header";
        v->image_base = pe_rd64(opt + 24);
        dirs_at = 108;
    } else if (magic == MAGIC_PE32) {
        v->image_base = pe_rd32(opt + 28);
        dirs_at = 92;
    } else {
        return L"unknown optional header magic 0x%x";
    }

    uint16_t nsections = pe_rd16(fh + 2);
    uint16_t opt_size = pe_rd16(fh + 16);
    uint64_t sections_at = (uint64_t)lfanew + OPT_HEADER + opt_size;
    if (sections_at + (uint64_t)nsections * SECTION_HEADER_SIZE > size) return L"truncated section table";

    v->base = base;
    v->size = size;
    v->sections = base + sections_at;
    v->section_count = nsections;
    uint32_t size_of_headers = pe_rd32(opt + 60);
    v->header_size = (uint64_t)size_of_headers < size ? size_of_headers : (uint32_t)size;
    // The directory array lies inside the minimum header size checked above.
    uint32_t ndirs = pe_rd32(opt + dirs_at);
    v->dir_count = ndirs < MAX_DIRS ? ndirs : MAX_DIRS;
    for (uint32_t i = 0; i < v->dir_count; i++) {
        v->dir_rva[i] = pe_rd32(opt + dirs_at + 4 + i * 8);
        v->dir_size[i] = pe_rd32(opt + dirs_at + 8 + i * 8);
    }
    return nullptr;
}

const uint8_t *pe_rva_ptr(const PeView *v, uint32_t rva, uint32_t len) {
    uint64_t off;
    if (rva < v->header_size) {
        off = rva;
    } else {
        const uint8_t *s = v->sections;
        int i = 0;
        for (; i < v->section_count; i++, s += SECTION_HEADER_SIZE) {
            uint32_t va = pe_rd32(s + 12);
            uint32_t extent = pe_rd32(s + 8) ? pe_rd32(s + 8) : pe_rd32(s + 16);
            if (va <= rva && rva - va < extent) break;
        }
        if (i == v->section_count) return nullptr;
        uint32_t delta = rva - pe_rd32(s + 12);
        if ((uint64_t)pe_rd32(s + 16) < (uint64_t)delta + len) return nullptr;
        off = (uint64_t)pe_rd32(s + 20) + delta;
    }
    if (off + len > v->size) return nullptr;
    return v->base + off;
}

char *pe_rva_str(const PeView *v, uint32_t rva) {
    const uint8_t *p = pe_rva_ptr(v, rva, 1);
    if (!p) return nullptr;
    uint64_t left = v->size - (uint64_t)(p - v->base);
    size_t limit = left < PE_MAX_STRING ? (size_t)left : (size_t)PE_MAX_STRING;
    const uint8_t *end = (const uint8_t *)memchr(p, 0, limit);
    if (!end) return nullptr;
    size_t n = (size_t)(end - p) + 1;
    char *s = (char *)xmalloc(n);
    memcpy(s, p, n);
    return s;
}

PeImage *pe_parse(const uint8_t *base, uint64_t size, const wchar_t *path,
                  wchar_t *err, size_t err_count) {
    PeView v;
    uint16_t magic = 0;
    const wchar_t *msg = pe_view_init(base, size, &v, &magic);
    if (msg) {
        if (err && err_count) swprintf(err, err_count, msg, (unsigned)magic);
        return nullptr;
    }
    const uint8_t *fh = base + pe_rd32(base + DOS_LFANEW) + FILE_HEADER;
    const uint8_t *opt = fh + (OPT_HEADER - FILE_HEADER);

    PeImage *img = (PeImage *)xcalloc(1, sizeof(PeImage));
    img->path = xwcsdup(path ? path : L"");
    img->machine = pe_rd16(fh);
    img->is_dll = (pe_rd16(fh + 18) & CHAR_DLL) ? 1 : 0;
    img->is64 = pe_rd16(opt) == MAGIC_PE32PLUS;
    img->subsystem = pe_rd16(opt + 68);

    Vec mods = {};
    parse_imports(&v, img->is64, &mods);
    parse_delay_imports(&v, img->is64, &mods);
    img->imports = (PeImportModule *)xcalloc((size_t)mods.count, sizeof(PeImportModule));
    for (int i = 0; i < mods.count; i++) {
        img->imports[i] = *(PeImportModule *)mods.items[i];
        free(mods.items[i]);
    }
    img->import_count = mods.count;
    free(mods.items);

    parse_exports(&v, img);
    img->is_dotnet = v.dir_count > DIR_COM && v.dir_rva[DIR_COM] != 0;
    img->manifest_program = pe_manifest_resource(&v, PE_MANIFEST_ID_PROGRAM);
    img->manifest_isolation = pe_manifest_resource(&v, PE_MANIFEST_ID_ISOLATION);
    return img;
}

void pe_free(PeImage *img) {
    if (!img) return;
    for (int i = 0; i < img->import_count; i++) {
        PeImportModule *m = &img->imports[i];
        for (int j = 0; j < m->func_count; j++) free(m->funcs[j].name);
        free(m->funcs);
        free(m->name);
    }
    free(img->imports);
    // A name beyond the first of an export has a record of its own outside the
    // exports array, which shares the forwarder text of the export.
    for (int i = 0; i < img->name_count; i++) {
        PeExport *x = img->names[i];
        if (x < img->exports || x >= img->exports + img->export_count) {
            free(x->name);
            free(x);
        }
    }
    for (int i = 0; i < img->export_count; i++) {
        free(img->exports[i].name);
        free(img->exports[i].forwarder);
    }
    free(img->exports);
    free(img->names);
    free(img->path);
    free(img);
}
