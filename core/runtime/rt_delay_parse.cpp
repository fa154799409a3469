// The delay-load information record that the platform's delay-load helper passes
// with its exceptions, in the 64-bit and the 32-bit (WOW64) layout, and the texts
// of the report and of unhandled exceptions. Pure.
#include "pe_format.h"
#include "rt_parse.h"
#include "rt_text.h"

size_t rt_delay_record_size(int wow64) { return wow64 ? RT_DELAY_REC32 : RT_DELAY_REC64; }

int rt_delay_decode(const uint8_t *rec, size_t size, int wow64, RtDelayInfo *out) {
    out->dll_name = 0;
    out->by_name = 0;
    out->func = 0;
    if (!rec || size != rt_delay_record_size(wow64)) return 0;
    if (wow64) {
        // cb, pidd, ppfn, szDll, dlp.fImportByName, dlp.szProcName / dwOrdinal
        out->dll_name = pe_rd32(rec + 12);
        out->by_name = pe_rd32(rec + 16) != 0;
        out->func = pe_rd32(rec + 20);
    } else {
        // The same fields with 8-byte pointers and padding after the two 32-bit ones.
        out->dll_name = pe_rd64(rec + 24);
        out->by_name = pe_rd32(rec + 32) != 0;
        out->func = pe_rd64(rec + 40);
    }
    return 1;
}

void rt_delay_ordinal_text(wchar_t *out, size_t cap, uint64_t ordinal, int wow64) {
    RtText t = rt_text(out, cap);
    rt_text_str(&t, L"#");
    rt_text_uint(&t, wow64 ? (uint32_t)ordinal : ordinal);
}

void rt_delay_message(wchar_t *out, size_t cap, uint32_t code, const wchar_t *dll,
                      const wchar_t *func) {
    RtText t = rt_text(out, cap);
    if (code == PE_DELAY_MOD_NOT_FOUND)
        rt_text_cat(&t, {L"delay-load of ", dll, L" failed: module not found"});
    else
        rt_text_cat(&t, {L"delay-load of ", dll, L"!", func, L" failed: procedure not found"});
}

void rt_delay_problem(wchar_t *out, size_t cap, uint32_t code, const wchar_t *dll,
                      const wchar_t *func, uint32_t pid) {
    RtText t = rt_text(out, cap);
    if (code == PE_DELAY_MOD_NOT_FOUND)
        rt_text_cat(&t, {L"delay-load failed: ", dll, L" not found (pid "});
    else
        rt_text_cat(&t, {L"delay-load failed: ", dll, L"!", func, L" not found (pid "});
    rt_text_uint(&t, pid);
    rt_text_str(&t, L")");
}

static void exception_head(RtText *t, uint32_t code, const wchar_t *status_text,
                           const wchar_t *location) {
    rt_text_str(t, L"unhandled exception ");
    rt_text_hex8(t, code);
    if (status_text && *status_text) rt_text_cat(t, {L" ", status_text});
    rt_text_cat(t, {L" at ", location});
}

void rt_crash_event_text(wchar_t *out, size_t cap, uint32_t code, const wchar_t *status_text,
                         const wchar_t *location, const wchar_t *first, const wchar_t *app) {
    RtText t = rt_text(out, cap);
    exception_head(&t, code, status_text, location);
    if (*first) rt_text_cat(&t, {L" \u2190 ", first});
    if (*app) rt_text_cat(&t, {L" \u2190 ", app});
}

void rt_crash_problem_text(wchar_t *out, size_t cap, uint32_t code, const wchar_t *status_text,
                           const wchar_t *location, uint32_t pid) {
    RtText t = rt_text(out, cap);
    exception_head(&t, code, status_text, location);
    rt_text_str(&t, L" (pid ");
    rt_text_uint(&t, pid);
    rt_text_str(&t, L")");
}
