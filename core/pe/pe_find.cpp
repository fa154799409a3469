// Export lookups and display names: pure, over a parsed image.
#include <string.h>

#include "pe.h"

const PeExport *pe_find_export_name(const PeImage *img, const char *name) {
    int lo = 0, hi = img->name_count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = strcmp(img->names[mid]->name, name);
        if (c == 0) return img->names[mid];
        if (c > 0) hi = mid - 1;
        else lo = mid + 1;
    }
    return nullptr;
}

// Index of the first entry in [lo, hi) with that ordinal, the run being ascending.
static int bisect_ordinal(const PeExport *e, int lo, int hi, uint32_t ordinal) {
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (e[mid].ordinal < ordinal) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

const PeExport *pe_find_export_ord(const PeImage *img, uint32_t ordinal) {
    const PeExport *e = img->exports;
    int n = img->export_count;
    if (!e || n <= 0) return nullptr;
    if (img->ord_indexed) {
        // Each run ascends; the first run comes first in the table, so it answers first.
        int runs[2][2] = {{0, img->ord_split}, {img->ord_split, n}};
        for (auto &r : runs) {
            int i = bisect_ordinal(e, r[0], r[1], ordinal);
            if (i < r[1] && e[i].ordinal == ordinal) return &e[i];
        }
        return nullptr;
    }
    for (int i = 0; i < n; i++)
        if (e[i].ordinal == ordinal) return &e[i];
    return nullptr;
}

const wchar_t *machine_name(uint16_t code) {
    switch (code) {
    case 0x14C: return L"x86";
    case 0x8664: return L"x64";
    case 0xAA64: return L"ARM64";
    case 0xA641: return L"ARM64EC";
    case 0xA64E: return L"ARM64X";
    case 0x1C4: return L"ARM";
    case 0x200: return L"IA64";
    default: return L"?";
    }
}

const wchar_t *subsystem_name(uint16_t code) {
    switch (code) {
    case 1: return L"native";
    case 2: return L"GUI";
    case 3: return L"console";
    case 10: return L"EFI";
    default: return L"other";
    }
}
