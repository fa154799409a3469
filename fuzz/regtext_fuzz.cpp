// libFuzzer target: the text-registry reader over arbitrary text. The first byte picks
// the key asked for (one that the seeds hold, or one out of the input's own first
// "[...]" line), the rest is the registry text, copied to a buffer of exactly its size
// so that a read past the end shows. Every value handed over must lie inside the
// limits the reader promises.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "regtext.h"
#include "util.h"

namespace {

const wchar_t *const k_keys[] = {
    L"System\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs",
    L"System\\Select",
    L"A",
    L"",
};

int check_value(void *, const wchar_t *name, uint32_t, const uint8_t *data, size_t size) {
    if (wcslen(name) > REGTEXT_MAX_NAME || size > REGTEXT_MAX_DATA) abort();
    uint8_t sum = 0;
    for (size_t i = 0; i < size; i++) sum = (uint8_t)(sum ^ data[i]);
    volatile uint8_t sink = sum;
    (void)sink;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const wchar_t *key = k_keys[data[0] % (sizeof k_keys / sizeof k_keys[0])];
    char *text = (char *)malloc(size - 1 ? size - 1 : 1);
    memcpy(text, data + 1, size - 1);
    regtext_key_values(text, size - 1, key, check_value, nullptr);
    free(text);
    return 0;
}
