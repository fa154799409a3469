// The computing half of the runtime monitor's failure reports: loader-line
// recognition and parsing, debug-string line assembly, the delay-load record layouts,
// the report texts, and the rule that matches a static dependency to a loaded module.
// Nothing here calls the system, so it builds and is tested on any host.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "pe.h"
#include "runtime.h"

enum {
    RT_LINE_CAP = 4096,        // line buffer of a process; a line keeps at most 4095 characters
    RT_ODS_CHUNK = 4095,       // characters (or bytes) of a debug string taken per read
    RT_NAME_CAP = 260,         // a name the monitor reads (an export, a DLL name)
    // One quoted field of a loader error line: a DLL name, or a module's path of any
    // length up to what the line keeps.
    RT_FIELD_CAP = RT_LINE_CAP,
    RT_CSTR_CAP = 512,         // a name read from the target, terminator included
    RT_FRAME_CAP = 512,        // one formatted stack frame
    RT_MSG_CAP = 1100,         // a failure message before the frames are added
    RT_DELAY_REC64 = 48,       // bytes read of a 64-bit delay-load information record
    RT_DELAY_REC32 = 36,       // the whole 32-bit record
};

// 1 for a line the loader's diagnostic output writes, 0 for anything else.
int rt_is_loader_line(const wchar_t *line);

// Appends text[*pos...] to line/line_len, keeping at most RT_LINE_CAP - 1 characters
// of a line. Returns 1 with a complete line (zero-terminated, its line feed
// included when it fitted) in `line` and *pos just past the line feed; the caller
// handles the line and sets *line_len to 0 before calling again. Returns 0 when the
// text is used up; what followed the last line feed stays in `line`.
int rt_line_take(wchar_t *line, size_t *line_len, const wchar_t *text, size_t *pos);

// Cuts trailing line feeds and carriage returns; returns the length left.
size_t rt_line_trim(wchar_t *line);

enum RtSnapErrorKind {
    SNAPERR_NONE = 0,     // no "ERROR:" in the line
    SNAPERR_LOAD = 1,     // "Unable to load DLL": name = DLL, path = parent module
    SNAPERR_EXPORT = 2,   // "Locating export": name = function, path = importing module
    SNAPERR_OTHER = 3,    // an ERROR line of any other form: rest = its text
};

struct RtSnapError {
    int kind;
    wchar_t name[RT_FIELD_CAP];
    wchar_t path[RT_FIELD_CAP];
    uint32_t status;
    const wchar_t *rest;  // into the parsed line: after "ERROR:" and one more character
};

// Parses the error part of a loader line; `out->kind` says what was found.
void rt_parse_snap_error(const wchar_t *line, RtSnapError *out);

// The import module of `img` through which it imports `func` by name (exact bytes),
// or null. Normal imports come before delay-load ones, as the image lists them.
const PeImportModule *rt_find_func_importer(const PeImage *img, const char *func);

// Message for a DLL the loader could not load. `delay_importer` is the name of the
// module that delay-imports the DLL (the code that asked for it), or null; the parent
// path "(null)" means code loaded the DLL directly. `status_text` may be null.
void rt_load_failure_message(wchar_t *out, size_t cap, const wchar_t *dll,
                             const wchar_t *parent_path, uint32_t status,
                             const wchar_t *status_text, const wchar_t *delay_importer);
// Message for an import the loader did not find in its target DLL ("?" when unknown).
void rt_export_failure_message(wchar_t *out, size_t cap, const wchar_t *module_path,
                               const wchar_t *target, const wchar_t *func, uint32_t status);

// "<msg>  ← <first> ← <app>", each arrow only when its frame is not empty.
void rt_failure_event_text(wchar_t *out, size_t cap, const wchar_t *msg,
                           const wchar_t *first, const wchar_t *app);
// "<msg> ← <first> (pid N)": a problem keeps only the first frame.
void rt_failure_problem_text(wchar_t *out, size_t cap, const wchar_t *msg,
                             const wchar_t *first, uint32_t pid);

// The leading fields of the platform's delay-load information record.
struct RtDelayInfo {
    uint64_t dll_name;   // address of the 8-bit DLL name, 0 when none
    int by_name;
    uint64_t func;       // address of the 8-bit function name, or the ordinal
};

size_t rt_delay_record_size(int wow64);
// Decodes a record of exactly rt_delay_record_size(wow64) bytes; 0 for any other size.
int rt_delay_decode(const uint8_t *rec, size_t size, int wow64, RtDelayInfo *out);
// "#N" for an import by ordinal.
void rt_delay_ordinal_text(wchar_t *out, size_t cap, uint64_t ordinal, int wow64);
// Message and problem of a delay-load exception (module or procedure not found).
void rt_delay_message(wchar_t *out, size_t cap, uint32_t code, const wchar_t *dll,
                      const wchar_t *func);
void rt_delay_problem(wchar_t *out, size_t cap, uint32_t code, const wchar_t *dll,
                      const wchar_t *func, uint32_t pid);

// Texts of an unhandled exception; `status_text` may be null.
void rt_crash_event_text(wchar_t *out, size_t cap, uint32_t code, const wchar_t *status_text,
                         const wchar_t *location, const wchar_t *first, const wchar_t *app);
void rt_crash_problem_text(wchar_t *out, size_t cap, uint32_t code, const wchar_t *status_text,
                           const wchar_t *location, uint32_t pid);

// Whether a loaded module is the one a static dependency stands for. When both are
// system modules (the static search found the file under the Windows directory, and
// the run mapped the module from a system location) they are matched by base name:
// the system keeps one module per system DLL name in a process, but maps it from
// wherever it keeps the file (file-system redirection, KnownDLLs sections, a
// compatibility layer's own library directory), so the paths need not agree. Any other
// dependency with a path must be that very file; one without a path matches by name.
int rt_dep_matches(const wchar_t *dep_name, const wchar_t *dep_path, int dep_system,
                   const wchar_t *mod_name, const wchar_t *mod_path, int mod_system);
