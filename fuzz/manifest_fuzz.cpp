// libFuzzer target: the manifest reader and the store matcher. The input is a manifest
// (copied to a buffer of exactly its size); what it declares is then matched against a
// few store names built from its own dependencies, under both version rules, and a
// policy made of it is applied, so the matcher sees the identities the reader produced.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    memcpy(copy, data, size);
    Manifest m;
    if (manifest_parse(copy, size, &m)) {
        wchar_t names[4][600];
        const wchar_t *list[4];
        int count = 0;
        for (int i = 0; i < m.deps.count && count < 4; i++) {
            const AsmDependency *d = (const AsmDependency *)m.deps.items[i];
            swprintf(names[count], 600, L"%ls_%ls_%ls_%ls_%ls_h%d.manifest", d->id.arch[0] ? d->id.arch : L"amd64",
                     d->id.name, d->id.token, d->id.version, d->id.language[0] ? d->id.language : L"none", i);
            list[count] = names[count];
            count++;
        }
        for (int i = 0; i < m.deps.count; i++) {
            const AsmDependency *d = (const AsmDependency *)m.deps.items[i];
            uint16_t v[4] = {0, 0, 0, 0}, out[4];
            sxs_version_parse(d->id.version, v);
            sxs_choose(list, count, &d->id, L"amd64", v, SXS_RULE_WINDOWS);
            sxs_choose(list, count, &d->id, L"amd64", v, SXS_RULE_WINE);
            sxs_choose_policy(list, count, &d->id, L"amd64", v);
            sxs_policy_apply(&m, d->id.name, v, out);
        }
        for (int i = 0; i < count; i++) {
            StoreName s;
            sxs_store_name_parse(list[i], &s);
        }
        manifest_free(&m);
    }
    free(copy);
    return 0;
}
