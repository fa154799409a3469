// The running system's API set schema through apiset_resolve: the first call from
// several threads at once, a well-known set, and every entry of the real schema
// checked against a reading of the same schema made here.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "resolve.h"
#include "testenv.h"

namespace {

std::wstring lower(std::wstring s) {
    for (auto &c : s) c = (wchar_t)towlower(c);
    return s;
}

struct RealSet {
    std::wstring name;  // as stored, without .dll
    std::wstring default_host;
    std::vector<std::pair<std::wstring, std::wstring>> exceptions;  // importer, host
    uint32_t value_count;
};

// The schema the loader published in this process's PEB (version 6 layout).
std::vector<RealSet> real_schema() {
    std::vector<RealSet> out;
    const uint8_t *map = test_apiset_schema();
    if (!map) return out;
    auto u32 = [&](uint32_t off) { return *(const uint32_t *)(map + off); };
    auto str = [&](uint32_t off, uint32_t bytes) { return std::wstring((const wchar_t *)(map + off), bytes / 2); };
    uint32_t count = u32(12), entries = u32(16);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t e = entries + 24 * i;
        RealSet s;
        s.name = str(u32(e + 4), u32(e + 8));
        s.value_count = u32(e + 20);
        uint32_t values = u32(e + 16);
        for (uint32_t v = 0; v < s.value_count; v++) {
            uint32_t ve = values + 20 * v;
            std::wstring host = str(u32(ve + 12), u32(ve + 16));
            if (v == 0)
                s.default_host = host;
            else
                s.exceptions.push_back({str(u32(ve + 4), u32(ve + 8)), host});
        }
        out.push_back(s);
    }
    return out;
}

DWORD WINAPI resolve_on_thread(void *param) {
    auto *host = (wchar_t *)param;
    apiset_resolve(L"api-ms-win-core-synch-l1-2-0.dll", nullptr, host, RESOLVE_PATH_MAX);
    return 0;
}

}  // namespace

// First in this file: the one-time schema lookup happens here, from eight threads.
TEST(ApiSetSystem, FirstCallFromManyThreads) {
    constexpr int kThreads = 8;
    wchar_t hosts[kThreads][RESOLVE_PATH_MAX] = {};
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; i++)
        threads[i] = CreateThread(nullptr, 0, resolve_on_thread, hosts[i], CREATE_SUSPENDED, nullptr);
    for (HANDLE t : threads) ResumeThread(t);
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    for (int i = 0; i < kThreads; i++) {
        CloseHandle(threads[i]);
        EXPECT_EQ(lower(hosts[i]), L"kernelbase.dll") << i;
    }
}

TEST(ApiSetSystem, WellKnownSets) {
    wchar_t host[RESOLVE_PATH_MAX];
    for (const wchar_t *name : {L"api-ms-win-core-synch-l1-2-0", L"API-MS-Win-Core-Synch-L1-2-0.DLL",
                                L"api-ms-win-core-synch-l1-2-1.dll"}) {
        EXPECT_EQ(apiset_resolve(name, nullptr, host, RESOLVE_PATH_MAX), 1) << name;
        EXPECT_EQ(lower(host), L"kernelbase.dll") << name;
    }
    EXPECT_EQ(apiset_resolve(L"ext-ms-win-lm-nonexistent-l1-1-0.dll", nullptr, host, RESOLVE_PATH_MAX), 0);
    EXPECT_STREQ(host, L"");
    EXPECT_EQ(apiset_resolve(L"kernel32.dll", nullptr, host, RESOLVE_PATH_MAX), 0);
    // A short buffer gets the first characters.
    EXPECT_EQ(apiset_resolve(L"api-ms-win-core-synch-l1-2-0", nullptr, host, 5), 1);
    EXPECT_EQ(lower(host), L"kern");
}

TEST(ApiSetSystem, EveryEntryOfTheRealSchema) {
    std::vector<RealSet> sets = real_schema();
    ASSERT_FALSE(sets.empty()) << "no version 6 schema in the PEB";
    printf("the system's API set schema has %zu entries\n", sets.size());
    size_t with_exceptions = 0;
    for (const RealSet &s : sets) {
        wchar_t host[RESOLVE_PATH_MAX];
        for (const std::wstring &name : {s.name, s.name + L".dll"}) {
            ASSERT_EQ(apiset_resolve(name.c_str(), nullptr, host, RESOLVE_PATH_MAX), 1) << name;
            EXPECT_EQ(std::wstring(host), s.default_host) << name;
            // An importer that names no exception gets the default.
            apiset_resolve(name.c_str(), L"lm-not-an-importer.dll", host, RESOLVE_PATH_MAX);
            EXPECT_EQ(std::wstring(host), s.default_host) << name;
        }
        with_exceptions += !s.exceptions.empty();
        for (const auto &ex : s.exceptions) {
            // The first exception for an importer wins, as the loader's walk takes it.
            std::wstring want;
            for (const auto &e2 : s.exceptions)
                if (lower(e2.first) == lower(ex.first)) {
                    want = e2.second;
                    break;
                }
            std::wstring upper = ex.first;
            for (auto &c : upper) c = (wchar_t)towupper(c);
            ASSERT_EQ(apiset_resolve(s.name.c_str(), upper.c_str(), host, RESOLVE_PATH_MAX), 1);
            EXPECT_EQ(std::wstring(host), want) << s.name << " for " << ex.first;
        }
    }
    printf("%zu of them have importer exceptions\n", with_exceptions);
}
