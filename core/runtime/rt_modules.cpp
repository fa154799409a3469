// Module records of debugged processes: where each image came from, what kind of
// load it was, and which code caused it.
#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "options.h"
#include "pe.h"
#include "pe_format.h"
#include "resolve.h"
#include "rt_internal.h"

enum {
    HEADER_READ = 4096,
    DEFAULT_IMAGE_SIZE = 4096,
    DRIVE_LIST_MAX = 512,
    SYMBOL_NAME_MAX = 255,
    SYM_EXPORT_FLAG = 0x200,
};

// An NT device path ("\Device\HarddiskVolume3\x") to its drive-letter form.
static void device_to_dos(wchar_t *path) {
    wchar_t drives[DRIVE_LIST_MAX];
    DWORD n = GetLogicalDriveStringsW(DRIVE_LIST_MAX, drives);
    if (n == 0 || n >= DRIVE_LIST_MAX) return;
    for (const wchar_t *d = drives; *d; d += wcslen(d) + 1) {
        wchar_t drive[3] = {d[0], d[1], 0};
        wchar_t device[RESOLVE_PATH_MAX];
        if (!QueryDosDeviceW(drive, device, RESOLVE_PATH_MAX)) continue;
        wchar_t out[RT_MODPATH_MAX];
        if (rt_device_to_drive(path, drive, device, out, RT_MODPATH_MAX)) {
            wcs_copy_cut(path, RT_MODPATH_MAX, out);
            return;
        }
    }
}

static void image_path(RtProcess *p, uint64_t base, HANDLE file, wchar_t *path) {
    if (file) {
        DWORD n = GetFinalPathNameByHandleW(file, path, RT_MODPATH_MAX, 0);
        if (n >= 1 && n < RT_MODPATH_MAX) {
            rt_clean_final_path(path);
            return;
        }
    }
    DWORD n = K32GetMappedFileNameW(p->process, (void *)(uintptr_t)base, path, RT_MODPATH_MAX);
    if (n == 0 || n >= RT_MODPATH_MAX) {
        swprintf(path, RT_MODPATH_MAX, L"<unknown module at 0x%llx>", (unsigned long long)base);
        return;
    }
    path[n] = 0;
    // "\??\C:\x" is already a DOS path in NT form; "\Device\..." needs the drive table.
    if (wcsncmp(path, L"\\??\\", 4) == 0)
        rt_strip_nt_prefix(path);
    else
        device_to_dos(path);
}

static void note_system_dir(RtProcess *p, const RtModule *m) {
    // The loader maps ntdll only from the system's own library directory, so the
    // directory it came from holds system modules even where that is not below the
    // Windows directory.
    if (_wcsicmp(m->name, L"ntdll.dll") != 0) return;
    size_t dl = (size_t)(path_basename(m->path) - m->path);
    if (!dl) return;
    wchar_t *dir = (wchar_t *)xcalloc(dl + 1, sizeof(wchar_t));
    memcpy(dir, m->path, dl * sizeof(wchar_t));
    for (int i = 0; i < p->system_dirs.count; i++) {
        if (_wcsicmp((const wchar_t *)p->system_dirs.items[i], dir) == 0) {
            free(dir);
            return;
        }
    }
    vec_push(&p->system_dirs, dir);
}

int rt_is_system(RtProcess *p, const wchar_t *path) {
    if (is_system_path(path)) return 1;
    if (p)
        for (int i = 0; i < p->system_dirs.count; i++)
            if (rt_path_in_dir(path, (const wchar_t *)p->system_dirs.items[i])) return 1;
    return 0;
}

RtModule *add_module(RtProcess *p, uint64_t base, HANDLE file) {
    wchar_t path[RT_MODPATH_MAX];
    path[0] = 0;
    image_path(p, base, file, path);

    RtModule *m = (RtModule *)xcalloc(1, sizeof(RtModule));
    m->base = base;
    m->path = xwcsdup(path);
    m->name = xwcsdup(path_basename(m->path));
    m->load_ms = g_evMs;
    m->size = DEFAULT_IMAGE_SIZE;

    uint8_t *hdr = (uint8_t *)xmalloc(HEADER_READ);
    SIZE_T got = 0;
    // A read that runs into an unmapped page fails but may report what it copied.
    ReadProcessMemory(p->process, (const void *)(uintptr_t)base, hdr, HEADER_READ, &got);
    if (got > HEADER_READ) got = 0;
    rt_parse_image_header(hdr, got, &m->machine, &m->size);
    rt_parse_exception_dir(hdr, got, &m->pdata_rva, &m->pdata_size);
    free(hdr);

    note_system_dir(p, m);
    vec_push(&p->modules, m);
    return m;
}

void rt_sym_register(RtProcess *p, RtModule *m) {
    if (!p->sym_ok || m->sym_state || m->unloaded) return;
    m->sym_state = SymLoadModuleExW(p->process, nullptr, m->path, nullptr, m->base, m->size,
                                    nullptr, 0)
                       ? 1
                       : -1;
}

RtModule *find_module_at(RtProcess *p, uint64_t addr) {
    for (int i = p->modules.count - 1; i >= 0; i--) {
        RtModule *m = (RtModule *)p->modules.items[i];
        if (!m->unloaded && addr >= m->base && addr - m->base < m->size) return m;
    }
    return nullptr;
}

void format_addr(RtProcess *p, uint64_t addr, RtModule *m, wchar_t *out) {
    alignas(8) unsigned char raw[sizeof(SYMBOL_INFOW) + SYMBOL_NAME_MAX * sizeof(wchar_t)];
    memset(raw, 0, sizeof raw);
    SYMBOL_INFOW *sym = (SYMBOL_INFOW *)raw;
    sym->SizeOfStruct = sizeof(SYMBOL_INFOW);
    sym->MaxNameLen = SYMBOL_NAME_MAX;
    DWORD64 disp = 0;
    int used = 0;
    rt_sym_register(p, m);
    if (p->sym_ok && SymFromAddrW(p->process, addr, &disp, sym) && sym->Name[0] &&
        disp < m->size) {
        IMAGEHLP_MODULEW64 mi;
        memset(&mi, 0, sizeof mi);
        mi.SizeOfStruct = sizeof mi;
        int debug_syms = SymGetModuleInfoW64(p->process, addr, &mi) && mi.SymType != SymNone &&
                         mi.SymType != SymExport;
        used = rt_symbol_usable(sym->Name, disp, m->size, debug_syms,
                                (sym->Flags & SYM_EXPORT_FLAG) != 0);
    }
    if (used)
        swprintf(out, RT_FRAME_MAX, L"%ls!%ls+0x%llx", m->name, sym->Name,
                 (unsigned long long)disp);
    else
        swprintf(out, RT_FRAME_MAX, L"%ls+0x%llx", m->name, (unsigned long long)(addr - m->base));
    out[RT_FRAME_MAX - 1] = 0;  // a long module and symbol name is cut, never left open
}

// ---- stack walk support ----
// The walk reads the suspended thread's stack and the code and unwind data around it
// in many small pieces, each a round trip to the target. Whole pages are read once:
// stack pages for the current event only, pages inside a loaded image (code and
// unwind tables, which the walk only reads) until that image is unmapped. Modules are
// registered with the symbol handler when the walk first reaches them.
enum { PAGE = 4096, PAGE_CACHE = 256, STACK_AHEAD = 4 };
struct PageSlot {
    RtProcess *proc;
    RtModule *owner;  // the image the page belongs to; null for a stack page
    uint64_t addr;
    int ok;           // 1: data holds the page; 0: the page could not be read
    uint8_t data[PAGE];
};
static PageSlot *g_pages;
static int g_pageCount;
static RtProcess *g_walkProc;

// Drops the pages of one module, of one process (module null), or all (both null).
static void forget_pages(RtProcess *p, RtModule *m, int stack_only) {
    int kept = 0;
    for (int i = 0; i < g_pageCount; i++) {
        PageSlot *s = &g_pages[i];
        int drop = stack_only ? !s->owner
                              : (!p || s->proc == p) && (!m || s->owner == m);
        if (drop) continue;
        if (kept != i) g_pages[kept] = *s;
        kept++;
    }
    g_pageCount = kept;
}

void rt_walk_forget(RtProcess *p, RtModule *m) { forget_pages(p, m, 0); }

static const PageSlot *cached_page(RtProcess *p, uint64_t page) {
    for (int i = 0; i < g_pageCount; i++)
        if (g_pages[i].addr == page && g_pages[i].proc == p) return &g_pages[i];
    if (!g_pages) g_pages = (PageSlot *)xcalloc(PAGE_CACHE, sizeof(PageSlot));
    if (g_pageCount == PAGE_CACHE) forget_pages(nullptr, nullptr, 0);
    RtModule *m = find_module_at(p, page);
    int in_image = m && page >= m->base && page + PAGE <= m->base + m->size;
    if (!in_image && g_pageCount + STACK_AHEAD <= PAGE_CACHE) {
        // A stack page: the walk goes on upwards through the next ones, so take a few in
        // one read when they are all readable and none of them is cached yet.
        int fresh = 1;
        for (int i = 0; i < g_pageCount && fresh; i++)
            fresh = !(g_pages[i].proc == p && g_pages[i].addr > page &&
                      g_pages[i].addr < page + STACK_AHEAD * PAGE);
        uint8_t *run = fresh ? (uint8_t *)xmalloc(STACK_AHEAD * PAGE) : nullptr;
        SIZE_T got = 0;
        if (run && ReadProcessMemory(p->process, (const void *)(uintptr_t)page, run,
                                     STACK_AHEAD * PAGE, &got) &&
            got == STACK_AHEAD * PAGE) {
            PageSlot *first = &g_pages[g_pageCount];
            for (int k = 0; k < STACK_AHEAD; k++) {
                PageSlot *s = &g_pages[g_pageCount++];
                s->proc = p;
                s->addr = page + (uint64_t)k * PAGE;
                s->ok = 1;
                s->owner = nullptr;
                memcpy(s->data, run + (size_t)k * PAGE, PAGE);
            }
            free(run);
            return first;
        }
        free(run);
    }
    PageSlot *s = &g_pages[g_pageCount++];
    SIZE_T got = 0;
    s->proc = p;
    s->addr = page;
    s->ok = ReadProcessMemory(p->process, (const void *)(uintptr_t)page, s->data, PAGE, &got) &&
            got == PAGE;
    s->owner = s->ok && in_image ? m : nullptr;
    return s;
}

static BOOL CALLBACK walk_read(HANDLE process, DWORD64 addr, PVOID buf, DWORD size, LPDWORD read) {
    uint8_t *dst = (uint8_t *)buf;
    DWORD done = 0;
    while (done < size) {
        uint64_t a = addr + done;
        const PageSlot *s = cached_page(g_walkProc, a & ~(uint64_t)(PAGE - 1));
        if (!s || !s->ok) {
            // Unreadable page or full cache: ask for the rest directly.
            SIZE_T got = 0;
            BOOL ok = ReadProcessMemory(process, (const void *)(uintptr_t)a, dst + done,
                                        size - done, &got);
            done += (DWORD)got;
            if (read) *read = done;
            return ok || done == size;
        }
        uint32_t off = (uint32_t)(a & (PAGE - 1));
        DWORD n = PAGE - off;
        if (n > size - done) n = size - done;
        memcpy(dst + done, s->data + off, n);
        done += n;
    }
    if (read) *read = done;
    return TRUE;
}

static int read_walk(uint64_t addr, void *buf, DWORD size) {
    DWORD got = 0;
    return walk_read(g_walkProc->process, addr, buf, size, &got) && got == size;
}

// x64 frames unwind by the image's own function table, read from the target like the
// rest of the walk: the symbol handler then needs no symbols of the modules a stack
// merely passes through (loading them can cost more than the whole event).
enum { RF_RING = 8 };
static IMAGE_RUNTIME_FUNCTION_ENTRY g_rf[RF_RING];
static int g_rfNext;

static PVOID function_entry(RtModule *m, uint64_t addr) {
    if (!m->pdata_rva || m->pdata_rva >= m->size) return nullptr;
    uint32_t rva = (uint32_t)(addr - m->base);
    uint32_t lo = 0, hi = m->pdata_size / PE_RUNTIME_FUNCTION_SIZE;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint32_t e[3];
        if (!read_walk(m->base + m->pdata_rva + (uint64_t)mid * PE_RUNTIME_FUNCTION_SIZE, e, sizeof e))
            return nullptr;
        if (rva < e[0]) {
            hi = mid;
        } else if (rva >= e[1]) {
            lo = mid + 1;
        } else {
            IMAGE_RUNTIME_FUNCTION_ENTRY *rf = &g_rf[g_rfNext++ % RF_RING];
            rf->BeginAddress = e[0];
            rf->EndAddress = e[1];
            rf->UnwindData = e[2];
            return rf;
        }
    }
    return nullptr;
}

static PVOID CALLBACK walk_function_table(HANDLE process, DWORD64 addr) {
    RtModule *m = g_walkProc ? find_module_at(g_walkProc, addr) : nullptr;
    if (!m) return SymFunctionTableAccess64(process, addr);
    if (m->machine == PE_MACHINE_AMD64) return function_entry(m, addr);
    // 32-bit frames: the symbol handler's frame data, for which it needs the module.
    rt_sym_register(g_walkProc, m);
    return SymFunctionTableAccess64(process, addr);
}

static DWORD64 CALLBACK walk_module_base(HANDLE process, DWORD64 addr) {
    RtModule *m = g_walkProc ? find_module_at(g_walkProc, addr) : nullptr;
    if (!m) return SymGetModuleBase64(process, addr);
    if (m->machine == PE_MACHINE_AMD64) return m->base;
    rt_sym_register(g_walkProc, m);
    return SymGetModuleBase64(process, addr);
}

void find_trigger(RtProcess *p, uint32_t tid, RtModule **module_out, wchar_t *first,
                  wchar_t *app) {
    *module_out = nullptr;
    first[0] = 0;
    app[0] = 0;
    RtThread *t = find_thread(p, tid);
    if (!t || !t->thread) return;

    STACKFRAME64 frame;
    memset(&frame, 0, sizeof frame);
    DWORD machine;
    void *ctx_ptr;
    alignas(16) CONTEXT ctx;
    WOW64_CONTEXT wctx;
    if (p->is_wow64) {
        memset(&wctx, 0, sizeof wctx);
        wctx.ContextFlags = WOW64_CONTEXT_FULL;
        if (!Wow64GetThreadContext(t->thread, &wctx)) return;
        frame.AddrPC.Offset = wctx.Eip;
        frame.AddrStack.Offset = wctx.Esp;
        frame.AddrFrame.Offset = wctx.Ebp;
        machine = PE_MACHINE_I386;
        ctx_ptr = &wctx;
    } else {
        memset(&ctx, 0, sizeof ctx);
        ctx.ContextFlags = CONTEXT_FULL;
        if (!GetThreadContext(t->thread, &ctx)) return;
        frame.AddrPC.Offset = ctx.Rip;
        frame.AddrStack.Offset = ctx.Rsp;
        frame.AddrFrame.Offset = ctx.Rbp;
        machine = PE_MACHINE_AMD64;
        ctx_ptr = &ctx;
    }
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrStack.Mode = AddrModeFlat;
    frame.AddrFrame.Mode = AddrModeFlat;

    g_walkProc = p;
    forget_pages(nullptr, nullptr, 1);  // a new event: the stacks have moved on
    for (int i = 0; i < RT_MAX_FRAMES; i++) {
        if (!StackWalk64(machine, p->process, t->thread, &frame, ctx_ptr, walk_read,
                         walk_function_table, walk_module_base, nullptr))
            break;
        uint64_t pc = frame.AddrPC.Offset;
        if (!pc) break;
        RtModule *m = find_module_at(p, pc);
        if (!m || is_loader_module(m->name)) continue;
        if (!*module_out) {
            *module_out = m;
            format_addr(p, pc, m, first);
            if (!rt_is_system(p, m->path)) break;
            continue;
        }
        if (rt_is_system(p, m->path)) continue;
        format_addr(p, pc, m, app);
        break;
    }
    g_walkProc = nullptr;
}

void import_target_name(const char *import_name, const wchar_t *importer_name, wchar_t *out) {
    wchar_t *w = ansi_to_wide(import_name);
    wcs_copy_cut(out, RESOLVE_PATH_MAX, w);
    free(w);
    if (is_apiset_name(out)) {
        wchar_t host[RESOLVE_PATH_MAX];
        host[0] = 0;
        if (apiset_resolve(out, importer_name, host, RESOLVE_PATH_MAX) && host[0])
            wcs_copy_cut(out, RESOLVE_PATH_MAX, host);
    }
    size_t n = wcslen(out);
    if (!wcschr(out, L'.') && n <= 255) wcscat(out, L".dll");
}

// The targets of a module's import entries, worked out once: the importer search asks
// every loaded module at every dynamic load.
static void compute_targets(RtModule *m) {
    m->targets_ready = 1;
    PeImage *img = pe_load_cached(m->path);
    if (!img) return;
    for (int i = 0; i < img->import_count; i++) {
        const PeImportModule *im = &img->imports[i];
        wchar_t target[RESOLVE_PATH_MAX];
        import_target_name(im->name, m->name, target);
        vec_push(&m->import_targets[im->is_delay ? 1 : 0], xwcsdup(path_basename(target)));
    }
}

int module_imports(RtModule *m, const wchar_t *dll_name, int delay) {
    if (!m->targets_ready) compute_targets(m);
    const Vec *v = &m->import_targets[delay ? 1 : 0];
    for (int i = 0; i < v->count; i++)
        if (_wcsicmp((const wchar_t *)v->items[i], dll_name) == 0) return 1;
    return 0;
}

const wchar_t *find_static_importer(RtProcess *p, RtModule *m) {
    for (int i = 0; i < p->modules.count; i++) {
        RtModule *c = (RtModule *)p->modules.items[i];
        if (c == m || c->unloaded || c->kind == LOAD_WOW64_NATIVE) continue;
        if (module_imports(c, m->name, 0)) return c->name;
    }
    return nullptr;
}

static wchar_t *dup_nonempty(const wchar_t *s) { return s[0] ? xwcsdup(s) : nullptr; }

void handle_load_dll(RtProcess *p, const LOAD_DLL_DEBUG_INFO *info) {
    RtModule *m = add_module(p, (uint64_t)(uintptr_t)info->lpBaseOfDll, info->hFile);
    if (info->hFile) CloseHandle(info->hFile);

    if (p->is_wow64 && m->machine != PE_MACHINE_I386) {
        m->kind = LOAD_WOW64_NATIVE;
        if (g_opt.snaps)
            emit_ex(p, RT_LOAD, rt_load_kind_text(m->kind), m->name, m->path,
                    rt_is_system(p, m->path), 0, L"");
        return;
    }
    if (!p->ready) {
        m->kind = LOAD_STATIC;
    } else {
        m->kind = LOAD_DYNAMIC;
        RtModule *tm = nullptr;
        wchar_t first[RT_FRAME_MAX], app[RT_FRAME_MAX];
        find_trigger(p, g_curTid, &tm, first, app);
        m->trigger = dup_nonempty(first);
        m->trigger_app = dup_nonempty(app);
        if (tm && module_imports(tm, m->name, 1)) {
            m->kind = LOAD_DELAY;
            m->delay_importer = xwcsdup(tm->name);
        } else {
            const wchar_t *imp = find_static_importer(p, m);
            if (imp) m->importer = xwcsdup(imp);
        }
    }
    wchar_t text[RT_ATTR_MAX];
    rt_attribution_text(m->kind, m->trigger, m->trigger_app, m->importer, m->delay_importer,
                        text, RT_ATTR_MAX);
    emit_ex(p, RT_LOAD, rt_load_kind_text(m->kind), m->name, m->path, rt_is_system(p, m->path),
            0, L"%ls", text);
}

void handle_unload_dll(RtProcess *p, const UNLOAD_DLL_DEBUG_INFO *info) {
    uint64_t base = (uint64_t)(uintptr_t)info->lpBaseOfDll;
    RtModule *m = nullptr;
    for (int i = p->modules.count - 1; i >= 0 && !m; i--) {
        RtModule *c = (RtModule *)p->modules.items[i];
        if (c->base == base && !c->unloaded) m = c;
    }
    if (!m) return;
    m->unloaded = 1;
    m->unload_ms = g_evMs;
    if (p->sym_ok && m->sym_state == 1) SymUnloadModule64(p->process, base);
    rt_walk_forget(p, m);
    if (m->kind != LOAD_WOW64_NATIVE)
        emit_ex(p, RT_UNLOAD, rt_load_kind_text(m->kind), m->name, m->path,
                rt_is_system(p, m->path), 0, L"");
}
