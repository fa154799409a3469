// Module records of debugged processes and the kind of each load; the path, the
// symbols, the stack walk and the attribution each have a file of their own.
#include <windows.h>
#include <dbghelp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "options.h"
#include "pe_format.h"
#include "rt_internal.h"

enum {
    HEADER_READ = 4096,
    DEFAULT_IMAGE_SIZE = 4096,
};

RtModule *add_module(RtProcess *p, uint64_t base, HANDLE file) {
    wchar_t path[RT_MODPATH_MAX];
    path[0] = 0;
    rt_image_path(p, base, file, path);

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

    rt_note_system_dir(p, m);
    vec_push(&p->modules, m);
    return m;
}

RtModule *find_module_at(RtProcess *p, uint64_t addr) {
    for (int i = p->modules.count - 1; i >= 0; i--) {
        RtModule *m = (RtModule *)p->modules.items[i];
        if (!m->unloaded && addr >= m->base && addr - m->base < m->size) return m;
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
    if (m) rt_module_gone(p, m);
}

void rt_module_gone(RtProcess *p, RtModule *m) {
    rt_watch_forget_range(p, m->base, m->size);
    m->unloaded = 1;
    m->unload_ms = g_evMs;
    if (p->sym_ok && m->sym_state == 1) SymUnloadModule64(p->process, m->base);
    rt_walk_forget(p, m);
    if (m->kind != LOAD_WOW64_NATIVE)
        emit_ex(p, RT_UNLOAD, rt_load_kind_text(m->kind), m->name, m->path,
                rt_is_system(p, m->path), 0, L"");
}
