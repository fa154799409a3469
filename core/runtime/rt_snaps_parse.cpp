// Loader diagnostic lines and debug-string assembly, and the texts of the failure
// reports built from them. Pure: the platform side reads the strings from the
// debugged process and hands them here.
#include <stdio.h>
#include <string.h>
#include <wctype.h>

#include "rt_parse.h"
#include "rt_text.h"

int rt_is_loader_line(const wchar_t *line) {
    if (wcsncmp(line, L"LDR:", 4) == 0) return 1;
    return wcsstr(line, L" - Ldr") || wcsstr(line, L" - Rtl") || wcsstr(line, L" - Sxs");
}

int rt_line_take(wchar_t *line, size_t *line_len, const wchar_t *text, size_t *pos) {
    while (text[*pos]) {
        wchar_t c = text[(*pos)++];
        // Characters past the cap are dropped, but the line feed still ends the line.
        if (*line_len <= RT_LINE_CAP - 2) line[(*line_len)++] = c;
        if (c == L'\n') {
            line[*line_len] = 0;
            return 1;
        }
    }
    line[*line_len] = 0;
    return 0;
}

size_t rt_line_trim(wchar_t *line) {
    size_t n = wcslen(line);
    while (n && (line[n - 1] == L'\n' || line[n - 1] == L'\r')) line[--n] = 0;
    return n;
}

// The loader's own formats for the two failures that matter; a field takes at most
// RT_FIELD_CAP - 1 characters.
static_assert(RT_FIELD_CAP == 4096, "the field widths below");
static const wchar_t k_loadStart[] = L"Unable to load DLL: \"";
static const wchar_t k_loadFmt[] =
    L"Unable to load DLL: \"%4095l[^\"]\", Parent Module: \"%4095l[^\"]\", Status: %lx";
static const wchar_t k_exportStart[] = L"Locating export \"";
static const wchar_t k_exportFmt[] =
    L"Locating export \"%4095l[^\"]\" for DLL \"%4095l[^\"]\" failed with status: %lx";

static int scan_pattern(const wchar_t *after, const wchar_t *start, const wchar_t *fmt,
                        RtSnapError *out) {
    const wchar_t *at = wcsstr(after, start);
    if (!at) return 0;
    unsigned long status = 0;
    out->name[0] = out->path[0] = 0;
    if (swscanf(at, fmt, out->name, out->path, &status) != 3) return 0;
    out->status = (uint32_t)status;
    return 1;
}

void rt_parse_snap_error(const wchar_t *line, RtSnapError *out) {
    out->kind = SNAPERR_NONE;
    out->name[0] = out->path[0] = 0;
    out->status = 0;
    out->rest = L"";
    const wchar_t *err = wcsstr(line, L"ERROR:");
    if (!err) return;
    const wchar_t *after = err + 6;
    if (scan_pattern(after, k_loadStart, k_loadFmt, out)) {
        out->kind = SNAPERR_LOAD;
    } else if (scan_pattern(after, k_exportStart, k_exportFmt, out)) {
        out->kind = SNAPERR_EXPORT;
    } else {
        out->name[0] = out->path[0] = 0;
        out->status = 0;
        out->kind = SNAPERR_OTHER;
        out->rest = *after ? after + 1 : after;
    }
}

const PeImportModule *rt_find_func_importer(const PeImage *img, const char *func) {
    if (!img || !func) return nullptr;
    for (int i = 0; i < img->import_count; i++) {
        const PeImportModule *m = &img->imports[i];
        for (int k = 0; m->funcs && k < m->func_count; k++) {
            const PeImportFunc *f = &m->funcs[k];
            if (!f->by_ordinal && f->name && strcmp(f->name, func) == 0) return m;
        }
    }
    return nullptr;
}

static void status_suffix(RtText *t, uint32_t status, const wchar_t *status_text) {
    rt_text_hex8(t, status);
    if (status_text && *status_text) {
        rt_text_str(t, L" ");
        rt_text_str(t, status_text);
    }
}

void rt_load_failure_message(wchar_t *out, size_t cap, const wchar_t *dll,
                             const wchar_t *parent_path, uint32_t status,
                             const wchar_t *status_text, const wchar_t *delay_importer) {
    RtText t = rt_text(out, cap);
    if (delay_importer) {
        rt_text_cat(&t, {L"delay-load of \"", dll, L"\" by ", delay_importer, L" failed: "});
    } else if (wcscmp(parent_path, L"(null)") != 0) {
        rt_text_cat(&t, {dll, L" (needed by ", path_basename(parent_path), L") failed to load: "});
    } else {
        rt_text_cat(&t, {L"LoadLibrary(\"", dll, L"\") failed: "});
    }
    status_suffix(&t, status, status_text);
}

void rt_export_failure_message(wchar_t *out, size_t cap, const wchar_t *module_path,
                               const wchar_t *target, const wchar_t *func, uint32_t status) {
    RtText t = rt_text(out, cap);
    rt_text_cat(&t, {path_basename(module_path), L" imports ", target, L"!", func,
                     L", which does not exist: "});
    rt_text_hex8(&t, status);
    rt_text_str(&t, L" STATUS_ENTRYPOINT_NOT_FOUND");
}

void rt_failure_event_text(wchar_t *out, size_t cap, const wchar_t *msg, const wchar_t *first,
                           const wchar_t *app) {
    RtText t = rt_text(out, cap);
    rt_text_str(&t, msg);
    if (*first) rt_text_cat(&t, {L"  \u2190 ", first});
    if (*app) rt_text_cat(&t, {L" \u2190 ", app});
}

void rt_failure_problem_text(wchar_t *out, size_t cap, const wchar_t *msg,
                             const wchar_t *first, uint32_t pid) {
    RtText t = rt_text(out, cap);
    rt_text_str(&t, msg);
    if (*first) rt_text_cat(&t, {L" \u2190 ", first});
    rt_text_str(&t, L" (pid ");
    rt_text_uint(&t, pid);
    rt_text_str(&t, L")");
}
