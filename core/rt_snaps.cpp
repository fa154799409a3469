// Loader snaps and the debugged program's debug output.
#include "rt_internal.h"

void enable_snaps(RtProcess *p) { (void)p; }

void handle_debug_string(RtProcess *p, const OUTPUT_DEBUG_STRING_INFO *info) {
    (void)p;
    (void)info;
}

void handle_debug_line(RtProcess *p, wchar_t *line) {
    (void)p;
    (void)line;
}

void read_cstr(HANDLE process, uint64_t addr, wchar_t *out) {
    (void)process;
    (void)addr;
    out[0] = 0;
}
