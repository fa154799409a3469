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

// What the watch does in place of LdrLoadDll's first instruction, so that the thread
// need not step over it (one debug event less per call, and no moment in which the
// breakpoint is missing). Known forms: the hot-patch no-ops (`mov edi, edi` in 32-bit
// code, `lea rsp, [rsp+0]` in 64-bit code), `mov rax, rsp` / `mov r11, rsp`, and a store
// of an argument or non-volatile register to the caller's home space
// (`mov [rsp+d8], reg`).
enum RtEmulKind {
    EMUL_NONE = 0,       // unknown: step over it
    EMUL_NOP = 1,
    EMUL_COPY_SP = 2,    // reg = stack pointer
    EMUL_STORE = 3,      // [stack pointer + disp] = reg (64 bits)
    EMUL_MOV_EAX = 4,    // reg (32 bits, the upper half cleared) = eax
};
struct RtEmul {
    int kind;
    int len;     // instruction length
    int reg;     // x64 register number (0 rax ... 15 r15)
    int disp;
};
enum { RT_ENTRY_CODE_READ = 8 };
// Decodes the first instruction from `code` (n bytes).
RtEmul rt_entry_emulation(const uint8_t *code, size_t n, int wow64);
// The same for the instruction after the call, where LdrLoadDll returns: the forms that
// keep the status (`mov r32, eax`).
RtEmul rt_return_emulation(const uint8_t *code, size_t n, int wow64);

// NTSTATUS values of the error class (the top two bits set).
int rt_status_failed(uint32_t status);

// The stub that the import-table entries for LdrLoadDll are pointed at: it calls the
// loader (past its first instruction, which the stub does itself, so that the
// breakpoint on the entry stays for callers that do not come through it) and stops
// at an int3 only when the status is an error. A successful load then costs the
// monitor no debug event at all.
//   x64: sub rsp,38h / mov [rsp+30h],r8 / call / cmp eax,0C0000000h / jae trap /
//        add rsp,38h / ret / trap: int3 / add rsp,38h / ret, then the copied first
//        instruction and a jump to the rest, then the unwind data of the stub.
//   x86: push ebp / mov ebp,esp / the four arguments pushed again / call / cmp /
//        jae trap / pop ebp / ret 10h / trap: int3 / pop ebp / ret 10h, then the
//        copied instruction and a jump. The frame pointer chain stays intact for
//        stack walks.
enum {
    RT_STUB_MAX = 160,
    RT_STUB_FRAME64 = 0x40,   // bytes read at the stack pointer at the trap
    RT_STUB_FRAME32 = 24,
};
struct RtStub {
    uint8_t code[RT_STUB_MAX];
    uint32_t size;       // bytes to write
    uint32_t trap;       // offset of the int3
    uint32_t body_end;   // the stub proper is [0, body_end): the unwind entry's range
    uint32_t unwind;     // x64: offset of the unwind information; 0 for x86
    uint32_t prolog;     // x64: offset after the prologue
    uint32_t reg;        // x64: the thunk that registers the unwind entry, 0 when none
    uint32_t reg_trap;   // its closing int3
};
// Encodes the stub for address `at`, calling the function at `target` whose first
// instruction is `first` (`len` bytes, one the watch recognised: position-independent).
// 0 when it does not fit.
int rt_stub_encode(int wow64, uint64_t at, uint64_t target, const uint8_t *first, int len,
                   RtStub *out);
// x64: appends the stub's function-table entry and a thunk that hands it to
// RtlAddFunctionTable (at `add_table`) and stops at an int3, for a thread the monitor
// borrows once: the program's own unwinding (exceptions, stack traces) then passes the
// stub like any function. 0 when it does not fit.
int rt_stub_add_registration(RtStub *s, uint64_t at, uint64_t add_table);
// What a failed call stopped at the trap left on its stack, from the frame bytes read
// at the stack pointer `sp` (RT_STUB_FRAME64 or RT_STUB_FRAME32 of them).
struct RtStubFrame {
    uint64_t ret;        // the caller's return address
    uint64_t name;       // address of the name's UNICODE_STRING
    uint64_t sp_after;   // the caller's stack pointer once the call has returned
    uint64_t fp;         // x86: the caller's frame pointer; 0 for x64 (untouched)
};
int rt_stub_frame(const uint8_t *raw, size_t n, int wow64, uint64_t sp, RtStubFrame *f);
