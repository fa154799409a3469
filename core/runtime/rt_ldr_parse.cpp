// Export lookup in a mapped image and the loader's argument records (see rt_ldr.h).
#include "rt_ldr.h"

#include <string.h>

#include <initializer_list>

#include "pe_view.h"

// The export directory's record: Base, NumberOfFunctions, NumberOfNames, then the RVAs
// of the three tables.
enum {
    EXP_FUNCTION_COUNT = 20,
    EXP_NAME_COUNT = 24,
    EXP_FUNCTIONS = 28,
    EXP_NAMES = 32,
    EXP_ORDINALS = 36,
};

int rt_export_dir(const uint8_t *b, size_t n, uint32_t *rva, uint32_t *size) {
    PeHeaders h;
    if (pe_read_headers(b, n, &h) != PE_HDR_OK || h.dir_count <= PE_DIR_EXPORT) return 0;
    *rva = h.dir_rva[PE_DIR_EXPORT];
    *size = h.dir_size[PE_DIR_EXPORT];
    return *rva != 0 && *size >= PE_EXPORT_DIR_SIZE;
}

int rt_export_rva(const uint8_t *dir, size_t size, uint32_t dir_rva, const char *name,
                  uint32_t *rva) {
    if (size < PE_EXPORT_DIR_SIZE) return 0;
    uint64_t end = (uint64_t)dir_rva + size;
    // An RVA of `len` bytes inside the bytes given, as an offset into them.
    auto at = [&](uint64_t r, uint64_t len, uint64_t *o) {
        if (r < dir_rva || r + len > end) return 0;
        *o = r - dir_rva;
        return 1;
    };
    uint32_t nfuncs = pe_rd32(dir + EXP_FUNCTION_COUNT), nnames = pe_rd32(dir + EXP_NAME_COUNT);
    uint64_t funcs, names, ords;
    if (!at(pe_rd32(dir + EXP_FUNCTIONS), (uint64_t)nfuncs * 4, &funcs) ||
        !at(pe_rd32(dir + EXP_NAMES), (uint64_t)nnames * 4, &names) ||
        !at(pe_rd32(dir + EXP_ORDINALS), (uint64_t)nnames * 2, &ords))
        return 0;
    size_t want = strlen(name);
    for (uint32_t i = 0; i < nnames; i++) {
        uint64_t s;
        if (!at(pe_rd32(dir + names + 4 * (uint64_t)i), want + 1, &s)) continue;
        if (memcmp(dir + s, name, want + 1) != 0) continue;
        uint32_t idx = pe_rd16(dir + ords + 2 * (uint64_t)i);
        if (idx >= nfuncs) return 0;
        uint32_t r = pe_rd32(dir + funcs + 4 * (uint64_t)idx);
        // An address inside the export directory is a forwarder's text.
        if (r == 0 || (r >= dir_rva && r < end)) return 0;
        *rva = r;
        return 1;
    }
    return 0;
}

size_t rt_unicode_string_size(int wow64) { return wow64 ? 8 : 16; }

int rt_unicode_string(const uint8_t *raw, size_t n, int wow64, uint32_t *len_bytes,
                      uint64_t *buffer) {
    if (n != rt_unicode_string_size(wow64)) return 0;
    *len_bytes = pe_rd16(raw);
    *buffer = wow64 ? pe_rd32(raw + 4) : pe_rd64(raw + 8);
    return 1;
}

int rt_status_failed(uint32_t status) { return (status & 0xC0000000u) == 0xC0000000u; }

RtEmul rt_entry_emulation(const uint8_t *c, size_t n, int wow64) {
    RtEmul e = {EMUL_NONE, 0, 0, 0};
    if (wow64) {
        if (n >= 2 && c[0] == 0x8B && c[1] == 0xFF) e = {EMUL_NOP, 2, 0, 0};
        return e;
    }
    static const uint8_t lea_rsp[8] = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0};
    if (n >= 8 && memcmp(c, lea_rsp, 8) == 0) return {EMUL_NOP, 8, 0, 0};
    if (n >= 3 && c[0] == 0x48 && c[1] == 0x8B && c[2] == 0xC4) return {EMUL_COPY_SP, 3, 0, 0};
    if (n >= 3 && c[0] == 0x4C && c[1] == 0x8B && c[2] == 0xDC) return {EMUL_COPY_SP, 3, 11, 0};
    // REX.W (+R), 89 /r with mod 01, rm 100 (SIB), SIB 24 (base rsp, no index), disp8.
    if (n >= 5 && (c[0] == 0x48 || c[0] == 0x4C) && c[1] == 0x89 && (c[2] & 0xC7) == 0x44 &&
        c[3] == 0x24) {
        int reg = ((c[2] >> 3) & 7) | (c[0] == 0x4C ? 8 : 0);
        // Only a store above the return address: the caller's home space.
        if (reg != 4 && (int8_t)c[4] >= 8) return {EMUL_STORE, 5, reg, (int8_t)c[4]};
    }
    return e;
}

RtEmul rt_return_emulation(const uint8_t *c, size_t n, int wow64) {
    RtEmul e = {EMUL_NONE, 0, 0, 0};
    size_t at = 0;
    int high = 0;
    if (!wow64 && n >= 1 && (c[0] == 0x41 || c[0] == 0x44)) {
        high = 8;  // REX.B (89 form) or REX.R (8B form): r8d ... r15d
        at = 1;
    }
    if (n < at + 2 || (c[at + 1] & 0xC0) != 0xC0) return e;
    uint8_t op = c[at], modrm = c[at + 1];
    int reg = (modrm >> 3) & 7, rm = modrm & 7;
    // 89 /r: mov rm32, r32 with r32 = eax; 8B /r: mov r32, rm32 with rm32 = eax.
    if (op == 0x89 && reg == 0 && (!high || c[0] == 0x41) && rm != 4)
        return {EMUL_MOV_EAX, (int)at + 2, rm + high, 0};
    if (op == 0x8B && rm == 0 && (!high || c[0] == 0x44) && reg != 4)
        return {EMUL_MOV_EAX, (int)at + 2, reg + high, 0};
    return e;
}

namespace {
struct Emit {
    uint8_t *b;
    uint32_t n;
    int ok;
};
void emit(Emit *e, std::initializer_list<uint8_t> bytes) {
    for (uint8_t x : bytes) {
        if (e->n >= RT_STUB_MAX) {
            e->ok = 0;
            return;
        }
        e->b[e->n++] = x;
    }
}
void emit32(Emit *e, uint32_t v) {
    emit(e, {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
}
void emit64(Emit *e, uint64_t v) {
    emit32(e, (uint32_t)v);
    emit32(e, (uint32_t)(v >> 32));
}
void put_rel32(uint8_t *b, uint32_t at, uint32_t target) {
    // rel32 from the end of the 4-byte field.
    uint32_t rel = target - (at + 4);
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(rel >> (8 * i));
}
}  // namespace

int rt_stub_encode(int wow64, uint64_t at, uint64_t target, const uint8_t *first, int len,
                   RtStub *out) {
    memset(out, 0, sizeof *out);
    if (len <= 0 || len > 15) return 0;
    Emit e = {out->code, 0, 1};
    uint32_t call_rel;
    const uint8_t STATUS_ERROR[] = {0x3D, 0x00, 0x00, 0x00, 0xC0};  // cmp eax, 0C0000000h
    if (!wow64) {
        emit(&e, {0x48, 0x83, 0xEC, 0x38});         // sub rsp, 38h
        out->prolog = e.n;
        emit(&e, {0x4C, 0x89, 0x44, 0x24, 0x30});   // mov [rsp+30h], r8
        emit(&e, {0xE8});                           // call tramp
        call_rel = e.n;
        emit32(&e, 0);
        for (uint8_t x : STATUS_ERROR) emit(&e, {x});
        emit(&e, {0x73, 0x05});                     // jae trap (unsigned: top two bits set)
        emit(&e, {0x48, 0x83, 0xC4, 0x38, 0xC3});   // add rsp, 38h / ret
        out->trap = e.n;
        emit(&e, {0xCC, 0x48, 0x83, 0xC4, 0x38, 0xC3});  // int3 / add rsp, 38h / ret
    } else {
        emit(&e, {0x55, 0x8B, 0xEC});               // push ebp / mov ebp, esp
        for (uint8_t off : {0x14, 0x10, 0x0C, 0x08}) emit(&e, {0xFF, 0x75, off});  // push [ebp+off]
        emit(&e, {0xE8});
        call_rel = e.n;
        emit32(&e, 0);
        for (uint8_t x : STATUS_ERROR) emit(&e, {x});
        emit(&e, {0x73, 0x04});                     // jae trap
        emit(&e, {0x5D, 0xC2, 0x10, 0x00});         // pop ebp / ret 10h
        out->trap = e.n;
        emit(&e, {0xCC, 0x5D, 0xC2, 0x10, 0x00});   // int3 / pop ebp / ret 10h
    }
    out->body_end = e.n;
    uint32_t tramp = e.n;
    for (int i = 0; i < len; i++) emit(&e, {first[i]});
    uint64_t rest = target + (uint64_t)len;
    if (!wow64) {
        emit(&e, {0xFF, 0x25, 0, 0, 0, 0});         // jmp [rip+0]
        emit64(&e, rest);
        while (e.n % 4) emit(&e, {0xCC});
        out->unwind = e.n;
        // UNWIND_INFO version 1, no flags, the prologue's one allocation of 38h bytes
        // (UWOP_ALLOC_SMALL, (38h - 8) / 8 = 6), padded to an even count of slots.
        emit(&e, {0x01, (uint8_t)out->prolog, 0x01, 0x00, (uint8_t)out->prolog, 0x62, 0x00, 0x00});
    } else {
        emit(&e, {0xE9});
        uint32_t jmp_rel = e.n;
        emit32(&e, 0);
        if (e.ok) put_rel32(out->code, jmp_rel, (uint32_t)rest - (uint32_t)at);
    }
    if (!e.ok) return 0;
    put_rel32(out->code, call_rel, tramp);
    out->size = e.n;
    return 1;
}

int rt_stub_add_registration(RtStub *s, uint64_t at, uint64_t add_table) {
    if (!s->unwind || !s->size) return 0;
    Emit e = {s->code, s->size, 1};
    while (e.n % 4) emit(&e, {0xCC});
    uint32_t rf = e.n;
    emit32(&e, 0);            // BeginAddress
    emit32(&e, s->body_end);  // EndAddress
    emit32(&e, s->unwind);    // UnwindData
    uint32_t reg = e.n;
    emit(&e, {0x48, 0x83, 0xEC, 0x28});  // sub rsp, 28h
    emit(&e, {0x48, 0x8D, 0x0D});        // lea rcx, [rip+rf]
    uint32_t lea_rel = e.n;
    emit32(&e, 0);
    emit(&e, {0xBA, 0x01, 0x00, 0x00, 0x00});  // mov edx, 1
    emit(&e, {0x49, 0xB8});                    // mov r8, at
    emit64(&e, at);
    emit(&e, {0x48, 0xB8});                    // mov rax, add_table
    emit64(&e, add_table);
    emit(&e, {0xFF, 0xD0});                    // call rax
    uint32_t trap = e.n;
    emit(&e, {0xCC});
    if (!e.ok) return 0;
    put_rel32(s->code, lea_rel, rf);
    s->size = e.n;
    s->reg = reg;
    s->reg_trap = trap;
    return 1;
}

int rt_stub_frame(const uint8_t *raw, size_t n, int wow64, uint64_t sp, RtStubFrame *f) {
    memset(f, 0, sizeof *f);
    if (!wow64) {
        if (n != RT_STUB_FRAME64) return 0;
        f->name = pe_rd64(raw + 0x30);
        f->ret = pe_rd64(raw + 0x38);
        f->sp_after = sp + 0x40;
        return 1;
    }
    if (n != RT_STUB_FRAME32) return 0;
    f->fp = pe_rd32(raw);
    f->ret = pe_rd32(raw + 4);
    f->name = pe_rd32(raw + 16);
    f->sp_after = sp + 24;
    return 1;
}
