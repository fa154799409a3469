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
