// The loader watch's pure half: finding LdrLoadDll in an export directory, the
// UNICODE_STRING layouts, and the instructions the watch does itself.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "rt_ldr.h"

namespace {

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

// An export directory at RVA 0x1000: names "A_First", "LdrLoadDll", "Zed" (sorted);
// LdrLoadDll's address is `ldr_rva` (one inside the directory is a forwarder).
std::vector<uint8_t> export_dir(uint32_t ldr_rva) {
    const uint32_t base = 0x1000;
    std::vector<uint8_t> d(0x200, 0);
    put32(d, 20, 3);             // functions
    put32(d, 24, 3);             // names
    put32(d, 28, base + 0x40);   // address table
    put32(d, 32, base + 0x60);   // name pointers
    put32(d, 36, base + 0x80);   // name ordinals
    const char *names[] = {"A_First", "LdrLoadDll", "Zed"};
    uint32_t funcs[] = {0x5000, ldr_rva, 0x7000};
    size_t str = 0xA0;
    for (int i = 0; i < 3; i++) {
        put32(d, 0x40 + 4 * i, funcs[2 - i]);  // ordinal index 2 - i
        put32(d, 0x60 + 4 * i, base + (uint32_t)str);
        put16(d, 0x80 + 2 * i, (uint32_t)(2 - i));
        memcpy(&d[str], names[i], strlen(names[i]) + 1);
        str += strlen(names[i]) + 1;
    }
    return d;
}

}  // namespace

TEST(RtLdr, ExportLookup) {
    std::vector<uint8_t> d = export_dir(0x6000);
    uint32_t rva = 0;
    ASSERT_EQ(rt_export_rva(d.data(), d.size(), 0x1000, "LdrLoadDll", &rva), 1);
    EXPECT_EQ(rva, 0x6000u);
    EXPECT_EQ(rt_export_rva(d.data(), d.size(), 0x1000, "LdrLoadDl", &rva), 0);
    EXPECT_EQ(rt_export_rva(d.data(), d.size(), 0x1000, "LdrLoadDllX", &rva), 0);
    // A forwarder (an address inside the directory) is no code to patch.
    d = export_dir(0x1100);
    EXPECT_EQ(rt_export_rva(d.data(), d.size(), 0x1000, "LdrLoadDll", &rva), 0);
    // Tables that run past the bytes read are refused, not read.
    d = export_dir(0x6000);
    EXPECT_EQ(rt_export_rva(d.data(), 0x90, 0x1000, "LdrLoadDll", &rva), 0);
    put32(d, 24, 0x40000000);
    EXPECT_EQ(rt_export_rva(d.data(), d.size(), 0x1000, "LdrLoadDll", &rva), 0);
    EXPECT_EQ(rt_export_rva(d.data(), 39, 0x1000, "LdrLoadDll", &rva), 0);
}

TEST(RtLdr, UnicodeStringLayouts) {
    uint8_t s64[16] = {10, 0, 12, 0, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    uint32_t len = 0;
    uint64_t buf = 0;
    ASSERT_EQ(rt_unicode_string(s64, 16, 0, &len, &buf), 1);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(buf, 0x1122334455667788ull);
    uint8_t s32[8] = {6, 0, 8, 0, 0x44, 0x33, 0x22, 0x11};
    ASSERT_EQ(rt_unicode_string(s32, 8, 1, &len, &buf), 1);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(buf, 0x11223344ull);
    EXPECT_EQ(rt_unicode_string(s32, 8, 0, &len, &buf), 0);
    EXPECT_EQ(rt_status_failed(0xC0000135), 1);
    EXPECT_EQ(rt_status_failed(0), 0);
    EXPECT_EQ(rt_status_failed(0x80000005), 0);  // a warning, the load happened
}

TEST(RtLdr, InstructionsTheWatchDoesItself) {
    struct Case {
        std::vector<uint8_t> code;
        int wow64, ret;
        int kind, len, reg, disp;
    } cases[] = {
        {{0x8B, 0xFF}, 1, 0, EMUL_NOP, 2, 0, 0},
        {{0x8B, 0xFF}, 0, 0, EMUL_NONE, 0, 0, 0},  // in 64-bit code it clears rdi's top
        {{0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0}, 0, 0, EMUL_NOP, 8, 0, 0},
        {{0x48, 0x8D, 0xA4, 0x24, 8, 0, 0, 0}, 0, 0, EMUL_NONE, 0, 0, 0},
        {{0x48, 0x8B, 0xC4}, 0, 0, EMUL_COPY_SP, 3, 0, 0},
        {{0x4C, 0x8B, 0xDC}, 0, 0, EMUL_COPY_SP, 3, 11, 0},
        {{0x48, 0x89, 0x5C, 0x24, 0x10}, 0, 0, EMUL_STORE, 5, 3, 0x10},
        {{0x4C, 0x89, 0x44, 0x24, 0x18}, 0, 0, EMUL_STORE, 5, 8, 0x18},
        {{0x48, 0x89, 0x5C, 0x24, 0xF8}, 0, 0, EMUL_NONE, 0, 0, 0},  // below the stack pointer
        {{0x48, 0x89, 0x5C, 0x24}, 0, 0, EMUL_NONE, 0, 0, 0},        // cut short
        {{0x41, 0x57}, 0, 0, EMUL_NONE, 0, 0, 0},
        {{0x89, 0xC3}, 0, 1, EMUL_MOV_EAX, 2, 3, 0},   // mov ebx, eax
        {{0x8B, 0xF0}, 1, 1, EMUL_MOV_EAX, 2, 6, 0},   // mov esi, eax
        {{0x41, 0x89, 0xC6}, 0, 1, EMUL_MOV_EAX, 3, 14, 0},  // mov r14d, eax
        {{0x44, 0x8B, 0xF8}, 0, 1, EMUL_MOV_EAX, 3, 15, 0},  // mov r15d, eax
        {{0x41, 0x89, 0xC6}, 1, 1, EMUL_NONE, 0, 0, 0},  // no REX in 32-bit code
        {{0x89, 0xC4}, 0, 1, EMUL_NONE, 0, 0, 0},        // the stack pointer
        {{0x89, 0xD8}, 0, 1, EMUL_NONE, 0, 0, 0},        // from ebx, not eax
        {{0x85, 0xC0}, 0, 1, EMUL_NONE, 0, 0, 0},        // test: flags
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        RtEmul e = c.ret ? rt_return_emulation(c.code.data(), c.code.size(), c.wow64)
                         : rt_entry_emulation(c.code.data(), c.code.size(), c.wow64);
        EXPECT_EQ(e.kind, c.kind);
        if (c.kind == EMUL_NONE) continue;
        EXPECT_EQ(e.len, c.len);
        EXPECT_EQ(e.reg, c.reg);
        EXPECT_EQ(e.disp, c.disp);
    }
}

namespace {
uint32_t rd32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
}  // namespace

// The stub calls its own copy of the first instruction, which jumps on into the loader
// right after it; it stops only on an error status; its frame reads back as the call's.
TEST(RtLdr, StubCallsTheLoaderAndStopsOnErrors) {
    struct Case {
        int wow64;
        uint64_t at, target;
        std::vector<uint8_t> first;
    } cases[] = {
        {0, 0x7ff000010000ull, 0x7ffe00123450ull, {0x4C, 0x8B, 0xDC}},
        {0, 0x10000ull, 0x7ffe00123450ull, {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0}},
        {1, 0x00010000ull, 0x7DE01230ull, {0x8B, 0xFF}},
        {1, 0xFFFF0000ull, 0x00401000ull, {0x8B, 0xFF}},  // the jump wraps round 4 GB
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        RtStub s;
        ASSERT_EQ(rt_stub_encode(c.wow64, c.at, c.target, c.first.data(), (int)c.first.size(), &s), 1);
        ASSERT_LE(s.size, (uint32_t)RT_STUB_MAX);
        EXPECT_EQ(s.code[s.trap], 0xCC);
        // One call, to the copied instruction right after the stub proper.
        const uint8_t *call = (const uint8_t *)memchr(s.code, 0xE8, s.body_end);
        ASSERT_NE(call, nullptr);
        uint32_t call_end = (uint32_t)(call - s.code) + 5;
        EXPECT_EQ(call_end + rd32(call + 1), s.body_end);
        EXPECT_EQ(0, memcmp(s.code + s.body_end, c.first.data(), c.first.size()));
        const uint8_t *jmp = s.code + s.body_end + c.first.size();
        // The status test: cmp eax, 0C0000000h / jae to the trap.
        EXPECT_EQ(0, memcmp(s.code + call_end, "\x3D\x00\x00\x00\xC0\x73", 6));
        EXPECT_EQ(call_end + 7 + s.code[call_end + 6], s.trap);
        if (!c.wow64) {
            ASSERT_EQ(jmp[0], 0xFF);
            ASSERT_EQ(jmp[1], 0x25);
            EXPECT_EQ(rd32(jmp + 2), 0u);
            uint64_t dest = rd32(jmp + 6) | (uint64_t)rd32(jmp + 10) << 32;
            EXPECT_EQ(dest, c.target + c.first.size());
            // Unwind data: version 1, the prologue's one small allocation of 38h.
            ASSERT_EQ(s.unwind % 4, 0u);
            const uint8_t *u = s.code + s.unwind;
            EXPECT_EQ(u[0], 1);
            EXPECT_EQ(u[1], s.prolog);
            EXPECT_EQ(u[2], 1);
            EXPECT_EQ(u[5], 0x62);
            EXPECT_EQ(0, memcmp(s.code, "\x48\x83\xEC\x38", 4));
        } else {
            ASSERT_EQ(jmp[0], 0xE9);
            uint32_t jmp_end = (uint32_t)c.at + (uint32_t)(jmp - s.code) + 5;
            EXPECT_EQ((uint32_t)(jmp_end + rd32(jmp + 1)), (uint32_t)(c.target + c.first.size()));
            EXPECT_EQ(s.unwind, 0u);
            EXPECT_EQ(0, memcmp(s.code, "\x55\x8B\xEC\xFF\x75\x14", 6));
            EXPECT_EQ(0, memcmp(s.code + s.trap + 1, "\x5D\xC2\x10\x00", 4));
        }
    }
    RtStub s;
    uint8_t big[16] = {0};
    EXPECT_EQ(rt_stub_encode(0, 0, 0, big, 0, &s), 0);
    EXPECT_EQ(rt_stub_encode(0, 0, 0, big, 16, &s), 0);
}

TEST(RtLdr, StubFrameAtTheTrap) {
    std::vector<uint8_t> f64(RT_STUB_FRAME64, 0);
    for (int i = 0; i < 8; i++) {
        f64[0x30 + i] = (uint8_t)(0x1122334455667788ull >> (8 * i));
        f64[0x38 + i] = (uint8_t)(0x00007ffe12345678ull >> (8 * i));
    }
    RtStubFrame f;
    ASSERT_EQ(rt_stub_frame(f64.data(), f64.size(), 0, 0x1000, &f), 1);
    EXPECT_EQ(f.name, 0x1122334455667788ull);
    EXPECT_EQ(f.ret, 0x00007ffe12345678ull);
    EXPECT_EQ(f.sp_after, 0x1040u);
    EXPECT_EQ(f.fp, 0u);
    EXPECT_EQ(rt_stub_frame(f64.data(), 16, 0, 0x1000, &f), 0);

    std::vector<uint8_t> f32(RT_STUB_FRAME32, 0);
    put32(f32, 0, 0x0019FF00);   // the caller's frame pointer
    put32(f32, 4, 0x7B001234);   // return address
    put32(f32, 16, 0x0019FE80);  // third argument: the name
    ASSERT_EQ(rt_stub_frame(f32.data(), f32.size(), 1, 0x0019FE00, &f), 1);
    EXPECT_EQ(f.fp, 0x0019FF00u);
    EXPECT_EQ(f.ret, 0x7B001234u);
    EXPECT_EQ(f.name, 0x0019FE80u);
    EXPECT_EQ(f.sp_after, 0x0019FE18u);
    EXPECT_EQ(rt_stub_frame(f32.data(), f64.size(), 1, 0, &f), 0);
}

// The x64 stub can hand its unwind entry to the program's function tables: a thunk
// that calls RtlAddFunctionTable(entry, 1, stub) and stops.
TEST(RtLdr, StubRegistersItsUnwindEntry) {
    const uint8_t first[] = {0x4C, 0x8B, 0xDC};
    RtStub s;
    const uint64_t at = 0x7ff000010000ull, add = 0x7ffe00abcdefull;
    ASSERT_EQ(rt_stub_encode(0, at, 0x7ffe00123450ull, first, 3, &s), 1);
    uint32_t before = s.size;
    ASSERT_EQ(rt_stub_add_registration(&s, at, add), 1);
    ASSERT_GT(s.reg, before);
    ASSERT_LE(s.size, (uint32_t)RT_STUB_MAX);
    EXPECT_EQ(s.code[s.reg_trap], 0xCC);
    EXPECT_EQ(s.reg_trap + 1, s.size);
    const uint8_t *t = s.code + s.reg;
    EXPECT_EQ(0, memcmp(t, "\x48\x83\xEC\x28\x48\x8D\x0D", 7));
    uint32_t rf = s.reg + 11 + rd32(t + 7);  // rip-relative from the end of the lea
    EXPECT_EQ(rf % 4, 0u);
    EXPECT_EQ(rd32(s.code + rf), 0u);
    EXPECT_EQ(rd32(s.code + rf + 4), s.body_end);
    EXPECT_EQ(rd32(s.code + rf + 8), s.unwind);
    EXPECT_EQ(0, memcmp(t + 11, "\xBA\x01\x00\x00\x00\x49\xB8", 7));
    EXPECT_EQ(rd32(t + 18) | (uint64_t)rd32(t + 22) << 32, at);
    EXPECT_EQ(0, memcmp(t + 26, "\x48\xB8", 2));
    EXPECT_EQ(rd32(t + 28) | (uint64_t)rd32(t + 32) << 32, add);
    EXPECT_EQ(0, memcmp(t + 36, "\xFF\xD0\xCC", 3));
    // The 32-bit stub has no unwind entry: the frame-pointer chain serves there.
    const uint8_t mov_edi[] = {0x8B, 0xFF};
    ASSERT_EQ(rt_stub_encode(1, 0x10000, 0x7DE01230, mov_edi, 2, &s), 1);
    EXPECT_EQ(rt_stub_add_registration(&s, 0x10000, add), 0);
}
