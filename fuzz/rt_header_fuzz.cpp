// libFuzzer target: the monitor's readers of what a debugged process hands over: the
// image header bytes read from its memory (machine, size, function table) and the
// path forms the system reports for its modules. The input is copied to a buffer of
// exactly its size, so a read past the end shows.
//
// Layout: the header bytes (at most 4096, as the monitor reads them), then, when the
// input is longer, the rest as UTF-16 units of a path.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "rt_format.h"

namespace {
constexpr size_t HEADER_READ = 4096;
constexpr size_t PATH_MAX_UNITS = 519;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t n = size < HEADER_READ ? size : HEADER_READ;
    uint8_t *hdr = (uint8_t *)malloc(n ? n : 1);
    memcpy(hdr, data, n);
    uint16_t machine = 0;
    uint32_t image_size = 4096, rva = 0, dir_size = 0;
    rt_parse_image_header(hdr, n, &machine, &image_size);
    rt_parse_exception_dir(hdr, n, &rva, &dir_size);
    free(hdr);

    size_t units = (size - n) / 2;
    if (units > PATH_MAX_UNITS) units = PATH_MAX_UNITS;
    wchar_t path[PATH_MAX_UNITS + 1], copy[PATH_MAX_UNITS + 1], out[520];
    for (size_t i = 0; i < units; i++)
        path[i] = (wchar_t)(data[n + 2 * i] | data[n + 2 * i + 1] << 8);
    path[units] = 0;
    wcscpy(copy, path);
    rt_clean_final_path(copy);
    wcscpy(copy, path);
    rt_strip_nt_prefix(copy);
    rt_device_to_drive(path, L"C:", L"\\Device\\HarddiskVolume3", out, 520);
    rt_path_in_dir(path, L"C:\\Windows");
    is_loader_module(path);
    return 0;
}
