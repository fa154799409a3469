// libFuzzer target: pe_parse over arbitrary bytes, then checks that the lookups on
// the result agree with the records they index. Everything is freed so leaks show.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pe.h"

namespace {

const PeExport *scan_ord(const PeImage *img, uint32_t ord) {
    for (int i = 0; i < img->export_count; i++)
        if (img->exports[i].ordinal == ord) return &img->exports[i];
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    wchar_t err[256];
    PeImage *img = pe_parse(data, size, L"fuzz.dll", err, 256);
    if (!img) {
        if (!err[0]) abort();  // every rejection has a message
        return 0;
    }
    if (!img->imports && img->import_count) abort();
    for (int i = 0; i < img->name_count; i++) {
        const PeExport *e = img->names[i];
        if (i && strcmp(img->names[i - 1]->name, e->name) > 0) abort();
        const PeExport *found = pe_find_export_name(img, e->name);
        if (!found || strcmp(found->name, e->name) != 0) abort();
    }
    // The bisecting ordinal lookup must answer exactly as the front-to-back scan.
    for (int i = 0; i < img->export_count; i++) {
        uint32_t ord = img->exports[i].ordinal;
        if (pe_find_export_ord(img, ord) != scan_ord(img, ord)) abort();
        if (pe_find_export_ord(img, ord + 1) != scan_ord(img, ord + 1)) abort();
    }
    const uint32_t edges[] = {0u, 1u, 0xFFFFFFFFu};
    for (uint32_t ord : edges)
        if (pe_find_export_ord(img, ord) != scan_ord(img, ord)) abort();
    pe_free(img);
    return 0;
}
