// The symbol handler: modules registered on first need, code locations formatted as
// module!symbol+offset where a symbol is trustworthy, module+offset otherwise.
#include <windows.h>
#include <dbghelp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rt_internal.h"
#include "winpath.h"

enum {
    SYMBOL_NAME_MAX = 255,
    SYM_EXPORT_FLAG = 0x200,
};

void rt_sym_register(RtProcess *p, RtModule *m) {
    if (!p->sym_ok || m->sym_state || m->unloaded) return;
    m->sym_state = -1;
    // A path past MAX_PATH in the extended form; a symbol handler that takes no path
    // that long in any form (as on some compatible systems) still reads the image by
    // its short name.
    for (int form = 0; form < 3 && m->sym_state < 0; form++) {
        int is_long = wcslen(m->path) >= MAX_PATH;
        if (form > 0 && !is_long) break;
        wchar_t *name = form == 0   ? xwcsdup(m->path)
                        : form == 1 ? winpath_extended(m->path)
                                    : rt_short_form(m->path, MAX_PATH);
        if (!name) continue;
        if (SymLoadModuleExW(p->process, nullptr, name, nullptr, m->base, m->size, nullptr, 0))
            m->sym_state = 1;
        free(name);
    }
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
