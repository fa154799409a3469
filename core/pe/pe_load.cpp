// Reads or maps a file for the duration of the parse; the image keeps no reference.
#include <windows.h>
#include <stdlib.h>

#include "pe.h"

namespace {

constexpr LONGLONG MIN_FILE_SIZE = 64;
// Files up to this size are read with one ReadFile: mapping and unmapping a view
// costs about twice as much as reading the whole file up to a few megabytes, and an
// analysis loads thousands of files. Larger ones are mapped, so that the parse
// touches only the pages of the tables it walks.
constexpr LONGLONG READ_LIMIT = PE_READ_LIMIT;

void set_err(wchar_t *err, size_t err_count, const wchar_t *fmt, DWORD code) {
    if (err && err_count) swprintf(err, err_count, fmt, (unsigned long)code);
}

}  // namespace

PeImage *pe_load(const wchar_t *path, wchar_t *err, size_t err_count) {
    uint64_t kept_size = 0;
    if (uint8_t *kept = pe_take_probed(path, &kept_size)) {
        PeImage *img = pe_parse(kept, kept_size, path, err, err_count);
        free(kept);
        return img;
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        set_err(err, err_count, L"cannot open file (error %lu)", GetLastError());
        return nullptr;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart < MIN_FILE_SIZE) {
        CloseHandle(file);
        set_err(err, err_count, L"file too small", 0);
        return nullptr;
    }
    if (size.QuadPart <= READ_LIMIT) {
        DWORD want = (DWORD)size.QuadPart, got = 0;
        uint8_t *buf = (uint8_t *)xmalloc(want);
        if (ReadFile(file, buf, want, &got, nullptr) && got == want) {
            CloseHandle(file);
            PeImage *img = pe_parse(buf, want, path, err, err_count);
            free(buf);
            return img;
        }
        free(buf);  // a short or failed read leaves it to the mapping
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    DWORD map_error = GetLastError();
    CloseHandle(file);
    if (!mapping) {
        set_err(err, err_count, L"cannot map file (error %lu)", map_error);
        return nullptr;
    }
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    DWORD view_error = GetLastError();
    CloseHandle(mapping);
    if (!view) {
        set_err(err, err_count, L"cannot map view (error %lu)", view_error);
        return nullptr;
    }
    PeImage *img = pe_parse((const uint8_t *)view, (uint64_t)size.QuadPart, path, err, err_count);
    UnmapViewOfFile(view);
    return img;
}
