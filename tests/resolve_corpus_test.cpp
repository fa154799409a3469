// Every import of every DLL in the prefix's system directories, resolved with that
// DLL as the root: 64-bit roots from system32, 32-bit roots from syswow64. A large
// body of real import tables nobody here wrote. Prints how many names each rule
// found and which did not resolve; asserts what must resolve on any system.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pe.h"
#include "resolve.h"

namespace {

std::wstring lower(std::wstring s) {
    for (auto &c : s) c = (wchar_t)towlower(c);
    return s;
}

std::vector<std::wstring> dlls_in(const std::wstring &dir) {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*.dll").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(dir + L"\\" + fd.cFileName);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return out;
}

struct CorpusStats {
    int roots = 0, unreadable = 0, imports = 0;
    std::map<std::wstring, int> by_rule;          // where_name text or status
    std::map<std::wstring, int> unresolved;       // lower-cased name -> importers
};

const wchar_t *status_text(int status) {
    switch (status) {
    case RESOLVE_NOT_FOUND: return L"(not found)";
    case RESOLVE_WRONG_ARCH: return L"(wrong machine)";
    case RESOLVE_APISET_NO_HOST: return L"(API set without host)";
    case RESOLVE_APISET_UNKNOWN: return L"(unknown API set)";
    default: return L"(?)";
    }
}

void run_corpus(const std::wstring &dir, uint16_t want_machine, CorpusStats &st) {
    for (const std::wstring &path : dlls_in(dir)) {
        wchar_t err[256];
        PeImage *img = pe_load(path.c_str(), err, 256);
        if (!img || img->machine != want_machine) {
            st.unreadable += !img;
            continue;
        }
        st.roots++;
        Resolver *r = (Resolver *)xcalloc(1, sizeof(Resolver));
        resolve_init(r, path.c_str(), img->machine, img->is_dll);
        resolve_add_loaded(r, path_basename(path.c_str()), r->image_path);
        for (int i = 0; i < img->import_count; i++) {
            const PeImportModule &m = img->imports[i];
            ResolveResult out;
            resolve_dll(r, m.name, r->image_path, &out);
            st.imports++;
            wchar_t *wname = ansi_to_wide(m.name);
            std::wstring asked = lower(wname);
            free(wname);
            SCOPED_TRACE(testing::Message() << path << " imports " << asked);
            if (out.status == RESOLVE_OK) {
                st.by_rule[where_name(out.via)]++;
                EXPECT_EQ(GetFileAttributesW(out.path) != INVALID_FILE_ATTRIBUTES, true) << out.path;
            } else {
                st.by_rule[status_text(out.status)]++;
                st.unresolved[asked]++;
            }
            // The core of the system is always there for its own DLLs.
            if (asked == L"kernel32.dll" || asked == L"ntdll.dll" || asked == L"kernel32" || asked == L"ntdll") {
                EXPECT_EQ(out.status, RESOLVE_OK);
            }
            if (out.is_apiset) {
                EXPECT_NE(out.status, RESOLVE_WRONG_ARCH);
                // A set the schema hosts resolves whenever its host is in the system
                // directory; a host nowhere on the system is the only excuse.
                if (out.apiset_host[0] && out.status != RESOLVE_OK) {
                    std::wstring host_path = std::wstring(r->system_dir) + L"\\" + out.apiset_host;
                    EXPECT_EQ(GetFileAttributesW(host_path.c_str()), INVALID_FILE_ATTRIBUTES) << host_path;
                }
            }
        }
        // Resolving again with the same resolver gives the same file for every name.
        for (int i = 0; i < img->import_count; i++) {
            ResolveResult a, b;
            resolve_dll(r, img->imports[i].name, r->image_path, &a);
            resolve_dll(r, img->imports[i].name, r->image_path, &b);
            EXPECT_EQ(a.status, b.status);
            if (a.status == RESOLVE_OK) { EXPECT_EQ(lower(a.path), lower(b.path)); }
        }
    }
}

void report(const wchar_t *title, const CorpusStats &st) {
    printf("%ls: %d roots, %d imports, %d unreadable files\n", title, st.roots, st.imports, st.unreadable);
    for (const auto &[rule, n] : st.by_rule) printf("  %-24ls %d\n", rule.c_str(), n);
    printf("  names that did not resolve (%zu):", st.unresolved.size());
    for (const auto &[name, n] : st.unresolved) printf(" %ls(%d)", name.c_str(), n);
    printf("\n");
}

std::wstring system_dir(bool wow) {
    wchar_t b[MAX_PATH];
    if (wow ? !GetSystemWow64DirectoryW(b, MAX_PATH) : !GetSystemDirectoryW(b, MAX_PATH)) return L"";
    return b;
}

}  // namespace

TEST(ResolveCorpus, System32WithX64Roots) {
    CorpusStats st;
    DWORD t0 = GetTickCount();
    SxsStats before;
    sxs_stats(&before);
    run_corpus(system_dir(false), 0x8664, st);
    SxsStats after;
    sxs_stats(&after);
    report(L"system32", st);
    printf("  %lu ms; activation contexts asked of the system %d times, skipped from the resource directory %d times\n",
           GetTickCount() - t0, after.created - before.created, after.skipped - before.skipped);
    EXPECT_GT(st.roots, 100);
    // Each root's own directory is the system directory, which comes first.
    EXPECT_GT(st.by_rule[L"app dir"] + st.by_rule[L"KnownDLL"], st.imports / 2);
}

TEST(ResolveCorpus, SysWow64WithX86Roots) {
    std::wstring dir = system_dir(true);
    if (dir.empty() || dlls_in(dir).empty()) GTEST_SKIP() << "no 32-bit system directory";
    CorpusStats st;
    DWORD t0 = GetTickCount();
    run_corpus(dir, 0x14c, st);
    report(L"syswow64", st);
    printf("  %lu ms\n", GetTickCount() - t0);
    EXPECT_GT(st.roots, 100);
    EXPECT_GT(st.by_rule[L"app dir"] + st.by_rule[L"KnownDLL"], st.imports / 2);
}

// What the resource pre-check saves: CreateActCtxW on images that have no manifest
// against reading their resource directory. Printed, not asserted: a measurement.
TEST(ResolveCorpus, ActivationContextPrecheckCost) {
    std::vector<std::wstring> files = dlls_in(system_dir(false));
    if (files.size() > 200) files.resize(200);
    std::vector<std::wstring> plain;
    Resolver r{};
    r.machine = 0x8664;
    r.is_dll = 1;
    SxsStats s0;
    sxs_stats(&s0);
    LARGE_INTEGER f, a, b, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    for (const auto &p : files) {
        SxsStats before, after;
        sxs_stats(&before);
        // A spelling of the path of its own, so that entries cached by other tests
        // for the same file do not answer.
        std::wstring variant = p.substr(0, p.size() - wcslen(path_basename(p.c_str()))) + L".\\" +
                               path_basename(p.c_str());
        actctx_for(&r, variant.c_str(), 0);
        sxs_stats(&after);
        if (after.skipped > before.skipped) plain.push_back(p);
    }
    QueryPerformanceCounter(&b);
    int failed = 0;
    for (const auto &p : plain) {
        ACTCTXW ac = {};
        ac.cbSize = sizeof ac;
        ac.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        ac.lpSource = p.c_str();
        ac.lpResourceName = ISOLATIONAWARE_MANIFEST_RESOURCE_ID;
        HANDLE h = CreateActCtxW(&ac);
        if (h == INVALID_HANDLE_VALUE)
            failed++;
        else
            ReleaseActCtx(h);
    }
    QueryPerformanceCounter(&c);
    // Every image the pre-check turned away is one the system also turns away.
    EXPECT_EQ(failed, (int)plain.size());
    SxsStats s1;
    sxs_stats(&s1);
    double pre_ms = 1000.0 * (double)(b.QuadPart - a.QuadPart) / (double)f.QuadPart;
    double sys_ms = 1000.0 * (double)(c.QuadPart - b.QuadPart) / (double)f.QuadPart;
    printf("%zu images: %zu without manifest (ID 2), %d with; pre-check over all %.1f ms, "
           "CreateActCtxW on the %zu without %.1f ms (%.3f ms each)\n",
           files.size(), plain.size(), s1.created - s0.created, pre_ms, plain.size(), sys_ms,
           plain.empty() ? 0.0 : sys_ms / (double)plain.size());
}
