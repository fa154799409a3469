// libFuzzer target: the manifest-resource reader over arbitrary bytes, both as a bare
// resource tree and as a whole file read the way the side-by-side lookup reads it
// (a short head read, then the tree from its file offset, then the whole file only
// when those could not tell). Every buffer is a heap copy of exactly its size.
//
// Layout: the resource ID (two bytes, little-endian), then the bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pe_resource.h"

namespace {

constexpr size_t HEAD_READ = 4096;   // as the file reader's first read
constexpr size_t TREE_READ = 65536;  // as its read of the tree

uint8_t *copy_of(const uint8_t *p, size_t n) {
    uint8_t *c = (uint8_t *)malloc(n ? n : 1);
    if (n) memcpy(c, p, n);
    return c;
}

void check_answer(int a) {
    if (a != PE_RES_NO && a != PE_RES_YES && a != PE_RES_UNKNOWN) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint16_t id = (uint16_t)(data[0] | data[1] << 8);
    const uint8_t *file = data + 2;
    size_t file_size = size - 2;

    uint8_t *tree = copy_of(file, file_size);
    check_answer(pe_manifest_resource_tree(tree, file_size, id));
    free(tree);

    // The head of the file alone, as the short read hands it over.
    size_t head_size = file_size < HEAD_READ ? file_size : HEAD_READ;
    uint8_t *head = copy_of(file, head_size);
    PeView hv;
    uint16_t magic = 0;
    int short_answer = PE_RES_UNKNOWN;
    if (!pe_view_init(head, head_size, &hv, &magic)) {
        uint64_t offset = 0;
        uint32_t length = 0;
        int span = pe_resource_span(&hv, file_size, &offset, &length);
        if (span < -1 || span > 1) abort();
        if (span == 0) {
            short_answer = PE_RES_NO;
        } else if (span == 1 && offset < file_size) {
            size_t want = length < TREE_READ ? length : TREE_READ;
            if (want > file_size - offset) want = file_size - (size_t)offset;
            uint8_t *t = copy_of(file + offset, want);
            short_answer = pe_manifest_resource_tree(t, want, id);
            check_answer(short_answer);
            free(t);
        }
    }
    free(head);

    uint8_t *whole = copy_of(file, file_size);
    PeView v;
    if (!pe_view_init(whole, file_size, &v, &magic)) {
        int full_answer = pe_manifest_resource(&v, id);
        check_answer(full_answer);
        // Both readings see the same bytes of the same file: a definite answer of one
        // may never contradict a definite answer of the other.
        if (short_answer != PE_RES_UNKNOWN && full_answer != PE_RES_UNKNOWN &&
            short_answer != full_answer)
            abort();
    }
    free(whole);
    return 0;
}
