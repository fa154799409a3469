// The watch on the loader's entry point. Every LoadLibrary, and every load the system
// makes for the program, passes through ntdll's LdrLoadDll (NTSTATUS LdrLoadDll(PWSTR
// SearchPath, PULONG DllCharacteristics, PUNICODE_STRING DllName, PVOID *DllHandle)):
// a breakpoint on its first instruction gives the name asked for and the return
// address, a one-shot breakpoint there (per call: recursion and several threads share
// return sites) gives the status. A failed status is a failed load whatever the loader
// writes about it.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "pe.h"
#include "pe_format.h"
#include "rt_internal.h"
#include "rt_ldr.h"
#include "rt_parse.h"
#include "rt_text.h"

enum : uint32_t {
    INT3 = 0xCC,
    TRAP_FLAG = 0x100,
    X86_ARGS_READ = 16,        // return address and the first three stdcall arguments
    X86_POPPED = 4 + 16,       // return address and four arguments, by `ret 16`
    // A UNICODE_STRING's length is 16 bits: a path of up to 32,767 characters.
    NAME_MAX_BYTES = 2 * (RT_PATH_MAX - 1),
    REG_STACK_GAP = 0x200,     // the lent thread's stack, below what it was using
};

struct Regs {
    alignas(16) CONTEXT ctx;
    WOW64_CONTEXT wctx;
    int wow64;
};

static int regs_get(RtProcess *p, HANDLE thread, Regs *r) {
    r->wow64 = p->is_wow64;
    if (r->wow64) {
        memset(&r->wctx, 0, sizeof r->wctx);
        r->wctx.ContextFlags = WOW64_CONTEXT_CONTROL | WOW64_CONTEXT_INTEGER;
        return Wow64GetThreadContext(thread, &r->wctx) ? 1 : 0;
    }
    memset(&r->ctx, 0, sizeof r->ctx);
    r->ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    return GetThreadContext(thread, &r->ctx) ? 1 : 0;
}

static int regs_set(HANDLE thread, Regs *r) {
    return (r->wow64 ? Wow64SetThreadContext(thread, &r->wctx) : SetThreadContext(thread, &r->ctx))
               ? 1
               : 0;
}

static uint64_t reg_sp(const Regs *r) { return r->wow64 ? r->wctx.Esp : r->ctx.Rsp; }
static uint64_t reg_result(const Regs *r) { return r->wow64 ? r->wctx.Eax : r->ctx.Rax; }
static void reg_set_pc(Regs *r, uint64_t pc) {
    if (r->wow64)
        r->wctx.Eip = (DWORD)pc;
    else
        r->ctx.Rip = pc;
}
static void reg_trap(Regs *r) {
    if (r->wow64)
        r->wctx.EFlags |= TRAP_FLAG;
    else
        r->ctx.EFlags |= TRAP_FLAG;
}
static void reg_untrap(Regs *r) {
    if (r->wow64)
        r->wctx.EFlags &= ~(DWORD)TRAP_FLAG;
    else
        r->ctx.EFlags &= ~(DWORD)TRAP_FLAG;
}

static int read_mem(RtProcess *p, uint64_t addr, void *buf, size_t n) {
    SIZE_T got = 0;
    return ReadProcessMemory(p->process, (const void *)(uintptr_t)addr, buf, n, &got) && got == n;
}

static int write_byte(RtProcess *p, uint64_t addr, uint8_t b) {
    SIZE_T put = 0;
    if (!WriteProcessMemory(p->process, (void *)(uintptr_t)addr, &b, 1, &put) || put != 1) return 0;
    FlushInstructionCache(p->process, (const void *)(uintptr_t)addr, 1);
    return 1;
}

static RtBreak *find_break(RtProcess *p, uint64_t addr) {
    for (int i = 0; i < p->breaks.count; i++) {
        RtBreak *b = (RtBreak *)p->breaks.items[i];
        if (b->addr == addr) return b;
    }
    return nullptr;
}

// Puts the byte the breakpoint's state asks for into the target: the breakpoint while
// it is needed and no thread is stepping over the original instruction. A return site
// whose instruction the watch can do itself stays armed for good; any other one only
// while calls return there. Sites are kept with their byte: the same few serve every
// call.
static void sync_break(RtProcess *p, RtBreak *b) {
    int needed = b->is_entry || b->emul.kind != EMUL_NONE ? p->watch_on : b->calls > 0;
    int want = needed && b->stepping == 0;
    if (want != b->armed && write_byte(p, b->addr, want ? (uint8_t)INT3 : b->orig))
        b->armed = want;
}

void rt_watch_forget_range(RtProcess *p, uint64_t base, uint32_t size) {
    // The image is gone, and the breakpoints and import entries with it: nothing is
    // written back.
    for (int i = p->slots.count - 1; i >= 0; i--) {
        RtSlot *r = (RtSlot *)p->slots.items[i];
        if (r->addr < base || r->addr - base >= size) continue;
        p->slots.items[i] = p->slots.items[--p->slots.count];
        free(r);
    }
    for (int i = p->breaks.count - 1; i >= 0; i--) {
        RtBreak *b = (RtBreak *)p->breaks.items[i];
        if (b->is_entry || b->calls > 0 || b->stepping > 0 || b->addr < base ||
            b->addr - base >= size)
            continue;
        p->breaks.items[i] = p->breaks.items[--p->breaks.count];
        free(b);
    }
}

static RtBreak *new_break(RtProcess *p, uint64_t addr, int is_entry) {
    uint8_t code[RT_ENTRY_CODE_READ];
    SIZE_T got = 0;
    ReadProcessMemory(p->process, (const void *)(uintptr_t)addr, code, sizeof code, &got);
    if (got < 1 || got > sizeof code) return nullptr;
    // The image the breakpoint lies in reads its header now (headers are read on first
    // need): its unmapping forgets the breakpoints by its size.
    find_module_at(p, addr);
    RtBreak *b = (RtBreak *)xcalloc(1, sizeof(RtBreak));
    b->addr = addr;
    b->orig = code[0];
    b->is_entry = is_entry;
    b->emul = is_entry ? rt_entry_emulation(code, got, p->is_wow64)
                       : rt_return_emulation(code, got, p->is_wow64);
    vec_push(&p->breaks, b);
    return b;
}

// The ntdll image the program's own code calls: the 32-bit one in a WOW64 process.
static RtModule *program_ntdll(RtProcess *p) {
    uint16_t want = p->is_wow64 ? PE_MACHINE_I386 : PE_MACHINE_AMD64;
    for (int i = p->modules.count - 1; i >= 0; i--) {
        RtModule *m = (RtModule *)p->modules.items[i];
        if (m->unloaded || _wcsicmp(m->name, L"ntdll.dll") != 0) continue;
        rt_module_header(p, m);
        if (m->machine == want) return m;
    }
    return nullptr;
}

static int find_export(RtProcess *p, RtModule *nt, const char *name, uint64_t *addr) {
    uint8_t *hdr = (uint8_t *)xmalloc(RT_PE_HEADER_READ);
    SIZE_T got = 0;
    ReadProcessMemory(p->process, (const void *)(uintptr_t)nt->base, hdr, RT_PE_HEADER_READ, &got);
    uint32_t dir_rva = 0, dir_size = 0;
    int ok = got <= RT_PE_HEADER_READ && rt_export_dir(hdr, got, &dir_rva, &dir_size) &&
             dir_size <= RT_EXPORT_DIR_MAX && (uint64_t)dir_rva + dir_size <= nt->size;
    free(hdr);
    if (!ok) return 0;
    uint8_t *dir = (uint8_t *)xmalloc(dir_size);
    uint32_t rva = 0;
    ok = read_mem(p, nt->base + dir_rva, dir, dir_size) &&
         rt_export_rva(dir, dir_size, dir_rva, name, &rva) && rva < nt->size;
    free(dir);
    if (ok) *addr = nt->base + rva;
    return ok;
}

// ---- the stub behind the import entries ----
// Successful loads are most loads. Callers that reach LdrLoadDll through an import
// entry (LoadLibrary in kernelbase) are pointed at a stub that calls it and stops
// only on an error status; the entry breakpoint stays for every other caller.

int rt_watch_in_stub(RtProcess *p, uint64_t addr) {
    return p->stub && addr >= p->stub && addr - p->stub < p->stub_code.body_end;
}

// Writes into a page whatever its protection, and puts the protection back.
static int write_protected(RtProcess *p, uint64_t addr, const void *data, size_t n, int code) {
    DWORD old = 0, ignored = 0;
    void *at = (void *)(uintptr_t)addr;
    if (!VirtualProtectEx(p->process, at, n, code ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE, &old))
        return 0;
    SIZE_T put = 0;
    int ok = WriteProcessMemory(p->process, at, data, n, &put) && put == n;
    VirtualProtectEx(p->process, at, n, old, &ignored);
    if (code) FlushInstructionCache(p->process, at, n);
    return ok;
}

static int slot_write(RtProcess *p, uint64_t addr, uint64_t value, int width) {
    uint32_t v32 = (uint32_t)value;
    return write_protected(p, addr, width == 8 ? (const void *)&value : (const void *)&v32,
                           (size_t)width, 0);
}

static void install_stub(RtProcess *p, const RtBreak *entry) {
    if (entry->emul.kind == EMUL_NONE) return;  // an instruction the stub cannot copy
    uint8_t first[RT_ENTRY_CODE_READ];
    if (!read_mem(p, entry->addr, first, (size_t)entry->emul.len)) return;
    rt_watch_unpatch(p, entry->addr, first, (size_t)entry->emul.len);
    void *mem = VirtualAllocEx(p->process, nullptr, RT_STUB_MAX, MEM_COMMIT | MEM_RESERVE,
                               PAGE_READWRITE);
    if (!mem) return;
    uint64_t at = (uint64_t)(uintptr_t)mem;
    // The 32-bit import entries hold 32-bit addresses.
    if (p->is_wow64 && at + RT_STUB_MAX > 0xFFFFFFFFull) {
        VirtualFreeEx(p->process, mem, 0, MEM_RELEASE);
        return;
    }
    RtStub s;
    SIZE_T put = 0;
    DWORD old = 0;
    if (!rt_stub_encode(p->is_wow64, at, entry->addr, first, entry->emul.len, &s) ||
        !WriteProcessMemory(p->process, mem, s.code, s.size, &put) || put != s.size ||
        !VirtualProtectEx(p->process, mem, RT_STUB_MAX, PAGE_EXECUTE_READ, &old)) {
        VirtualFreeEx(p->process, mem, 0, MEM_RELEASE);
        return;
    }
    FlushInstructionCache(p->process, mem, s.size);
    p->stub = at;
    p->stub_code = s;
    p->stub_live = 1;
}

// Points the module's import entry for LdrLoadDll at the stub, once the loader has
// filled it in (a module loaded later has it after its load event: the entry
// breakpoint catches its first calls and brings it here).
static void patch_imports(RtProcess *p, RtModule *m) {
    if (!p->stub_live || m->iat_done || m->unloaded) return;
    rt_module_header(p, m);
    uint16_t want = p->is_wow64 ? PE_MACHINE_I386 : PE_MACHINE_AMD64;
    if (m->machine != want || _wcsicmp(m->name, L"ntdll.dll") == 0) {
        m->iat_done = 1;
        return;
    }
    PeImage *img = pe_load_cached(m->path);
    m->iat_done = 1;
    if (!img) return;
    int width = p->is_wow64 ? 4 : 8;
    for (int i = 0; i < img->import_count; i++) {
        const PeImportModule *im = &img->imports[i];
        if (im->is_delay || !im->iat_rva || !im->funcs || _stricmp(im->name, "ntdll.dll") != 0) continue;
        for (int k = 0; k < im->func_count; k++) {
            const PeImportFunc *f = &im->funcs[k];
            if (f->by_ordinal || !f->name || strcmp(f->name, "LdrLoadDll") != 0) continue;
            uint64_t slot = m->base + im->iat_rva + (uint64_t)k * (uint64_t)width;
            uint64_t now = 0;
            if (!read_mem(p, slot, &now, (size_t)width)) continue;
            if (now != p->ldr_addr) {
                // Not filled in yet, or pointed elsewhere by someone else: left alone,
                // and looked at again when the module's next call hits the entry.
                m->iat_done = 0;
                continue;
            }
            if (!slot_write(p, slot, p->stub, width)) continue;
            RtSlot *r = (RtSlot *)xcalloc(1, sizeof(RtSlot));
            r->addr = slot;
            r->orig = now;
            r->width = width;
            vec_push(&p->slots, r);
        }
    }
}

// The watch ends while the process may run on: the import entries get the loader's
// address back, and the stub's trap becomes a no-op for calls still inside it (its
// memory stays: they return through it).
static void remove_stub(RtProcess *p) {
    for (int i = 0; i < p->slots.count; i++) {
        RtSlot *r = (RtSlot *)p->slots.items[i];
        slot_write(p, r->addr, r->orig, r->width);
        free(r);
    }
    p->slots.count = 0;
    if (p->stub_live) {
        uint8_t nop = 0x90;
        write_protected(p, p->stub + p->stub_code.trap, &nop, 1, 1);
    }
    p->stub_live = 0;
}

// x64: the program's own unwinder (exceptions that leave LdrLoadDll, stack traces taken
// inside a DllMain) must find the stub's unwind entry too. The thread stopped at the
// initial breakpoint runs a thunk that registers it; its closing int3 gives the thread
// its registers back, as they were at the breakpoint.
static void register_stub(RtProcess *p, RtModule *nt, uint64_t bp_addr) {
    uint64_t add = 0;
    RtThread *t = find_thread(p, g_curTid);
    if (p->is_wow64 || !p->stub_live || !t || !t->thread ||
        !find_export(p, nt, "RtlAddFunctionTable", &add))
        return;
    RtStub s = p->stub_code;
    uint32_t from = s.size;
    if (!rt_stub_add_registration(&s, p->stub, add) ||
        !write_protected(p, p->stub + from, s.code + from, s.size - from, 1))
        return;
    CONTEXT *saved = (CONTEXT *)xmalloc(sizeof(CONTEXT));
    CONTEXT *run = (CONTEXT *)xmalloc(sizeof(CONTEXT));
    memset(saved, 0, sizeof *saved);
    saved->ContextFlags = CONTEXT_FULL | CONTEXT_FLOATING_POINT;
    int ok = GetThreadContext(t->thread, saved);
    if (ok) {
        // Given back at the breakpoint itself, the thread would stop there again.
        if (saved->Rip == bp_addr) saved->Rip++;
        *run = *saved;
        run->Rsp = ((saved->Rsp - REG_STACK_GAP) & ~(DWORD64)0xF) - 8;  // as at a call
        run->Rip = p->stub + s.reg;
        run->EFlags &= ~(DWORD)TRAP_FLAG;
        ok = SetThreadContext(t->thread, run);
    }
    free(run);
    if (!ok) {
        free(saved);
        return;
    }
    p->stub_code = s;
    p->reg_saved = saved;
    p->reg_tid = t->tid;
}

// The lent thread goes back to where it was.
static void registration_done(RtProcess *p, RtThread *t, int suspend) {
    if (!p->reg_saved) return;
    if (t && t->thread) {
        if (suspend) SuspendThread(t->thread);
        SetThreadContext(t->thread, p->reg_saved);
        if (suspend) ResumeThread(t->thread);
    }
    free(p->reg_saved);
    p->reg_saved = nullptr;
}

void rt_watch_arm(RtProcess *p, uint64_t bp_addr) {
    if (p->watch_on || p->watch_failed) return;
    RtModule *nt = program_ntdll(p);
    uint64_t addr = 0;
    RtBreak *b = nt && find_export(p, nt, "LdrLoadDll", &addr) ? new_break(p, addr, 1) : nullptr;
    if (!b) {
        p->watch_failed = 1;
        return;
    }
    p->watch_on = 1;
    p->watch_entry = b;
    p->ldr_addr = addr;
    sync_break(p, b);
    if (!b->armed) {
        p->watch_on = 0;
        p->watch_failed = 1;
        return;
    }
    install_stub(p, b);
    register_stub(p, nt, bp_addr);
    for (int i = 0; i < p->modules.count; i++) patch_imports(p, (RtModule *)p->modules.items[i]);
}

static void free_call(RtCall *c) {
    free(c->dll);
    free(c);
}

// The requested name, read while the caller's string is sure to be intact.
static wchar_t *read_name(RtProcess *p, uint64_t us_addr) {
    uint8_t raw[16];
    size_t n = rt_unicode_string_size(p->is_wow64);
    uint32_t len = 0;
    uint64_t buf = 0;
    if (!us_addr || !read_mem(p, us_addr, raw, n) || !rt_unicode_string(raw, n, p->is_wow64, &len, &buf) ||
        !buf)
        return xwcsdup(L"?");
    if (len > NAME_MAX_BYTES) len = NAME_MAX_BYTES;
    len &= ~1u;
    wchar_t *w = (wchar_t *)xcalloc(len / 2 + 1, sizeof(wchar_t));
    if (len && !read_mem(p, buf, w, len)) {
        free(w);
        return xwcsdup(L"?");
    }
    return w;
}

static void step_over(RtThread *t, RtBreak *b, Regs *r) {
    b->stepping++;
    t->step_addr = b->addr;
    reg_trap(r);
}

// Does what the instruction under the breakpoint would, and moves the thread past it:
// no step over it, so no further debug event and no moment without the breakpoint.
static int emulate(RtProcess *p, const RtBreak *b, Regs *r) {
    const RtEmul *e = &b->emul;
    if (e->kind == EMUL_NONE) return 0;
    uint64_t pc = b->addr + (uint64_t)e->len;
    if (r->wow64) {
        DWORD *gpr[8] = {&r->wctx.Eax, &r->wctx.Ecx, &r->wctx.Edx, &r->wctx.Ebx,
                         &r->wctx.Esp, &r->wctx.Ebp, &r->wctx.Esi, &r->wctx.Edi};
        if (e->kind == EMUL_MOV_EAX && e->reg < 8)
            *gpr[e->reg] = r->wctx.Eax;
        else if (e->kind != EMUL_NOP)
            return 0;
        r->wctx.Eip = (DWORD)pc;
        return 1;
    }
    DWORD64 *gpr = &r->ctx.Rax;  // Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8 ... R15
    if (e->kind == EMUL_COPY_SP) {
        gpr[e->reg] = r->ctx.Rsp;
    } else if (e->kind == EMUL_MOV_EAX) {
        gpr[e->reg] = (uint32_t)r->ctx.Rax;  // a 32-bit move clears the upper half
    } else if (e->kind == EMUL_STORE) {
        uint64_t v = gpr[e->reg];
        SIZE_T put = 0;
        if (!WriteProcessMemory(p->process, (void *)(uintptr_t)(r->ctx.Rsp + (uint64_t)e->disp), &v,
                                sizeof v, &put) ||
            put != sizeof v)
            return 0;
    }
    r->ctx.Rip = pc;
    return 1;
}

static void on_entry(RtProcess *p, RtThread *t, RtBreak *entry) {
    Regs *r = (Regs *)xmalloc(sizeof(Regs));
    if (!regs_get(p, t->thread, r)) {
        // Without the registers the thread cannot be put back before the breakpoint:
        // the watch gives up rather than break the program.
        free(r);
        rt_watch_remove(p);
        return;
    }
    uint64_t sp = reg_sp(r), ret = 0, us = 0, sp_after = 0;
    int ok;
    if (p->is_wow64) {
        uint32_t s[4] = {0, 0, 0, 0};
        ok = read_mem(p, sp, s, X86_ARGS_READ);
        ret = s[0];
        us = s[3];
        sp_after = sp + X86_POPPED;
    } else {
        ok = read_mem(p, sp, &ret, sizeof ret);
        us = r->ctx.R8;
        sp_after = sp + 8;
    }
    if (ok && ret && p->stub_live) {
        RtModule *caller = find_module_at(p, ret);
        if (caller) patch_imports(p, caller);
    }
    RtBreak *site = ok && ret ? find_break(p, ret) : nullptr;
    if (ok && ret && !site) site = new_break(p, ret, 0);
    if (site && !site->is_entry) {
        RtCall *c = (RtCall *)xcalloc(1, sizeof(RtCall));
        c->tid = t->tid;
        c->ret = ret;
        c->sp_after = sp_after;
        c->name = us;
        c->modules_before = p->modules.count;
        vec_push(&p->calls, c);
        site->calls++;
        sync_break(p, site);
    }
    if (!emulate(p, entry, r)) {
        reg_set_pc(r, entry->addr);
        step_over(t, entry, r);
        sync_break(p, entry);
    }
    regs_set(t->thread, r);
    free(r);
}

// The innermost call of the thread that returns to `site` with this stack pointer;
// failing an exact match, its innermost call that returns there.
static int find_call(RtProcess *p, uint32_t tid, uint64_t site, uint64_t sp) {
    int loose = -1;
    for (int i = p->calls.count - 1; i >= 0; i--) {
        const RtCall *c = (const RtCall *)p->calls.items[i];
        if (c->tid != tid || c->ret != site) continue;
        if (c->sp_after == sp) return i;
        if (loose < 0) loose = i;
    }
    return loose;
}

static void take_call(RtProcess *p, int i) {
    p->calls.items[i] = p->calls.items[p->calls.count - 1];
    p->calls.count--;
}

static void on_return(RtProcess *p, RtThread *t, RtBreak *site) {
    Regs *r = (Regs *)xmalloc(sizeof(Regs));
    if (!regs_get(p, t->thread, r)) {
        free(r);
        rt_watch_remove(p);
        return;
    }
    int i = find_call(p, t->tid, site->addr, reg_sp(r));
    RtCall *c = i >= 0 ? (RtCall *)p->calls.items[i] : nullptr;
    if (c) {
        take_call(p, i);
        site->calls--;
    }
    uint32_t status = (uint32_t)reg_result(r);
    if (!emulate(p, site, r)) {
        reg_set_pc(r, site->addr);
        // Another call still returns here (another thread, or an outer call of this
        // one): the breakpoint stays, this thread steps over the original instruction.
        if (site->calls > 0 || !c) step_over(t, site, r);
        sync_break(p, site);
    }
    regs_set(t->thread, r);
    free(r);
    if (c && rt_status_failed(status)) {
        // Read now, only for a failure: the caller's string is intact until it returns.
        c->dll = read_name(p, c->name);
        rt_load_call_failed(p, c, status);
    }
    if (c) free_call(c);
}

static int take_snap_key(RtProcess *p, uint32_t tid, uint64_t key) {
    for (int i = 0; i < p->snap_keys.count; i++) {
        RtCall *k = (RtCall *)p->snap_keys.items[i];
        if (k->tid != tid || k->stub_key != key) continue;
        p->snap_keys.items[i] = p->snap_keys.items[--p->snap_keys.count];
        free(k);
        return 1;
    }
    return 0;
}

// A call through the stub returned an error status and stopped at its trap.
static void on_stub_trap(RtProcess *p, RtThread *t) {
    Regs *r = (Regs *)xmalloc(sizeof(Regs));
    if (!regs_get(p, t->thread, r)) {
        // The trap returns by itself: the call goes unreported, the program unharmed.
        free(r);
        return;
    }
    uint64_t sp = reg_sp(r);
    uint32_t status = (uint32_t)reg_result(r);
    uint64_t after = p->stub + p->stub_code.trap + 1;
    uint64_t pc = r->wow64 ? r->wctx.Eip : r->ctx.Rip;
    if (pc != after) {
        // Where the platform reports the trap's own address, the thread moves on past it.
        reg_set_pc(r, after);
        regs_set(t->thread, r);
    }
    free(r);
    uint8_t raw[RT_STUB_FRAME64];
    size_t n = p->is_wow64 ? RT_STUB_FRAME32 : RT_STUB_FRAME64;
    RtStubFrame f;
    if (!read_mem(p, sp, raw, n) || !rt_stub_frame(raw, n, p->is_wow64, sp, &f)) return;
    RtCall *c = (RtCall *)xcalloc(1, sizeof(RtCall));
    c->tid = t->tid;
    c->ret = f.ret;
    c->sp_after = f.sp_after;
    c->name = f.name;
    c->modules_before = -1;
    c->stub_key = sp;
    c->walk_pc = f.ret;
    c->walk_sp = f.sp_after;
    c->walk_fp = f.fp;
    c->snap_failed = take_snap_key(p, t->tid, sp);
    c->dll = read_name(p, c->name);
    rt_load_call_failed(p, c, status);
    free_call(c);
}

void rt_watch_note_load(RtProcess *p, RtModule *m) {
    m->stub_key = rt_walk_stub_key(p, g_curTid);
    m->stub_tid = m->stub_key ? g_curTid : 0;
}

int rt_watch_exception(RtProcess *p, const DEBUG_EVENT *ev, DWORD *cont) {
    const EXCEPTION_RECORD *rec = &ev->u.Exception.ExceptionRecord;
    RtThread *t = find_thread(p, ev->dwThreadId);
    if (!t || !t->thread) return 0;
    switch (rec->ExceptionCode) {
    case EXCEPTION_SINGLE_STEP:
    case RT_WOW64_SINGLE_STEP: {
        if (!t->step_addr) return 0;
        RtBreak *b = find_break(p, t->step_addr);
        t->step_addr = 0;
        if (b) {
            b->stepping--;
            sync_break(p, b);
        }
        *cont = DBG_CONTINUE;
        return 1;
    }
    case EXCEPTION_BREAKPOINT:
    case RT_WOW64_BREAKPOINT: {
        uint64_t at = (uint64_t)(uintptr_t)rec->ExceptionAddress;
        if (p->reg_saved && t->tid == p->reg_tid && at == p->stub + p->stub_code.reg_trap) {
            registration_done(p, t, 0);
            *cont = DBG_CONTINUE;
            return 1;
        }
        if (p->stub && at == p->stub + p->stub_code.trap) {
            // Still the watch's after it ended: a thread that reached the int3 just
            // before it became a no-op goes on as the no-op would.
            if (p->stub_live) on_stub_trap(p, t);
            *cont = DBG_CONTINUE;
            return 1;
        }
        RtBreak *b = find_break(p, at);
        if (!b || !b->armed) return 0;
        if (b->is_entry)
            on_entry(p, t, b);
        else
            on_return(p, t, b);
        *cont = DBG_CONTINUE;
        return 1;
    }
    default:
        return 0;
    }
}

void rt_watch_thread_gone(RtProcess *p, uint32_t tid) {
    if (p->reg_saved && p->reg_tid == tid) registration_done(p, nullptr, 0);
    for (int i = p->snap_keys.count - 1; i >= 0; i--) {
        RtCall *k = (RtCall *)p->snap_keys.items[i];
        if (k->tid != tid) continue;
        p->snap_keys.items[i] = p->snap_keys.items[--p->snap_keys.count];
        free(k);
    }
    for (int i = p->calls.count - 1; i >= 0; i--) {
        RtCall *c = (RtCall *)p->calls.items[i];
        if (c->tid != tid) continue;
        take_call(p, i);
        RtBreak *site = find_break(p, c->ret);
        if (site) {
            site->calls--;
            sync_break(p, site);
        }
        free_call(c);
    }
    RtThread *t = find_thread(p, tid);
    if (t && t->step_addr) {
        RtBreak *b = find_break(p, t->step_addr);
        t->step_addr = 0;
        if (b) {
            b->stepping--;
            sync_break(p, b);
        }
    }
}

void rt_watch_remove(RtProcess *p) {
    registration_done(p, find_thread(p, p->reg_tid), 1);
    remove_stub(p);
    p->watch_on = 0;
    for (int i = 0; i < p->threads.count; i++) {
        RtThread *t = (RtThread *)p->threads.items[i];
        if (!t->step_addr) continue;
        t->step_addr = 0;
        Regs *r = (Regs *)xmalloc(sizeof(Regs));
        if (regs_get(p, t->thread, r)) {
            reg_untrap(r);
            regs_set(t->thread, r);
        }
        free(r);
    }
    for (int i = 0; i < p->breaks.count; i++) {
        RtBreak *b = (RtBreak *)p->breaks.items[i];
        if (b->armed) write_byte(p, b->addr, b->orig);
        free(b);
    }
    p->breaks.count = 0;
    p->watch_entry = nullptr;
    for (int i = 0; i < p->calls.count; i++) free_call((RtCall *)p->calls.items[i]);
    p->calls.count = 0;
}

void rt_watch_free(RtProcess *p) {
    free(p->reg_saved);
    for (int i = 0; i < p->slots.count; i++) free(p->slots.items[i]);
    free(p->slots.items);
    for (int i = 0; i < p->snap_keys.count; i++) free(p->snap_keys.items[i]);
    free(p->snap_keys.items);
    for (int i = 0; i < p->breaks.count; i++) free(p->breaks.items[i]);
    free(p->breaks.items);
    for (int i = 0; i < p->calls.count; i++) free_call((RtCall *)p->calls.items[i]);
    free(p->calls.items);
}

void rt_watch_unpatch(RtProcess *p, uint64_t addr, void *buf, size_t n) {
    for (int i = 0; i < p->breaks.count; i++) {
        const RtBreak *b = (const RtBreak *)p->breaks.items[i];
        if (b->armed && b->addr >= addr && b->addr - addr < n)
            ((uint8_t *)buf)[b->addr - addr] = b->orig;
    }
}

void rt_watch_snap_failure(RtProcess *p, uint32_t tid) {
    for (int i = 0; i < p->calls.count; i++) {
        RtCall *c = (RtCall *)p->calls.items[i];
        if (c->tid == tid) c->snap_failed = 1;
    }
    // A call through the stub, known by its frame that the report's walk passed.
    uint64_t key = rt_walk_stub_key(p, tid);
    if (!key) return;
    for (int i = 0; i < p->snap_keys.count; i++) {
        const RtCall *k = (const RtCall *)p->snap_keys.items[i];
        if (k->tid == tid && k->stub_key == key) return;
    }
    RtCall *k = (RtCall *)xcalloc(1, sizeof(RtCall));
    k->tid = tid;
    k->stub_key = key;
    vec_push(&p->snap_keys, k);
}
