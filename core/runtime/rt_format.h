// Pure pieces of the runtime monitor: event-line layout, attribution text, path
// clean-up, header fields and argument quoting. No system calls; built natively too.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "runtime.h"

// One printed event line as a sequence of colour changes and text pieces, so the
// console printer can hand each piece to col/outf and tests can read the layout.
// A line holds an event's whole text and path (RtEvent's bounds) and its fixed fields.
enum {
    RT_LINE_OPS = 24,
    RT_LINE_CHARS = RT_EVENT_TEXT_MAX + RT_PATH_MAX + 1024,
    RT_FRAME_SHOWN = 1023,
};
struct RtLineOp {
    int color;   // >= 0: colour change (OutColor); -1: text starting at buf + start
    int start;
};
struct RtLine {
    int count;
    size_t used;
    RtLineOp ops[RT_LINE_OPS];
    wchar_t buf[RT_LINE_CHARS];
};

// Lays out `ev` as the console printer shows it; `children` adds the pid column.
void rt_format_event(const RtEvent *ev, int children, RtLine *line);
// Lays out one stack frame of a crash (the first `len` characters of `frame`) as the
// printer shows it under the event line: greyed, indented to where the event's text
// begins.
void rt_format_frame(const RtEvent *ev, int children, const wchar_t *frame, size_t len,
                     RtLine *line);

// Attribution text of a load ("← frame ← app frame (needed by x)", "← delay-load from
// frame", "(needed by x)" or ""); null strings mean absent. Cut to cap - 1 characters.
void rt_attribution_text(uint32_t kind, const wchar_t *trigger, const wchar_t *trigger_app,
                         const wchar_t *importer, const wchar_t *delay_importer,
                         wchar_t *out, size_t cap);

// GetFinalPathNameByHandleW form to the usual one, in place: "\\?\UNC\srv\x" becomes
// "\\srv\x", "\\?\C:\x" becomes "C:\x".
void rt_clean_final_path(wchar_t *path);
// A mapped-file name in the NT form of a DOS path to the DOS path, in place:
// "\??\C:\x" becomes "C:\x", "\??\UNC\srv\x" becomes "\\srv\x".
void rt_strip_nt_prefix(wchar_t *path);
// When `path` starts with the device name `device` (ignoring case) followed by a
// backslash, writes `drive` + the rest into out (cap characters) and returns 1.
int rt_device_to_drive(const wchar_t *path, const wchar_t *drive, const wchar_t *device,
                       wchar_t *out, size_t cap);
// `path` lies below directory `dir` (ignoring case; `dir` with or without a final
// separator).
int rt_path_in_dir(const wchar_t *path, const wchar_t *dir);

// Machine and SizeOfImage from the first bytes of a mapped image; 0 when they are not
// a PE header (then the caller keeps its defaults).
int rt_parse_image_header(const uint8_t *bytes, size_t n, uint16_t *machine, uint32_t *size);

// The exception directory (x64 function table) of a PE32+ image, from the same bytes;
// 0 when there is none.
int rt_parse_exception_dir(const uint8_t *bytes, size_t n, uint32_t *rva, uint32_t *size);

// ntdll, kernelbase, kernel32 and the wow64 layer: never the cause of a load.
int is_loader_module(const wchar_t *name);
// Exit statuses that mean the loader failed.
int rt_is_loader_failure(uint32_t code);

// Whether format_addr names a symbol: real debug symbols always, export-guessed
// names only close behind the export and never for "Ordinal..." names.
// `has_debug_symbols`: the module's symbol type is neither none nor exports-only.
int rt_symbol_usable(const wchar_t *name, uint64_t displacement, uint32_t module_size,
                     int has_debug_symbols, int is_export_symbol);

// Appends one argument to a growing command line by the Windows quoting rules; the
// buffer grows through xrealloc and always ends with a zero.
void append_quoted(wchar_t **buffer, size_t *length, size_t *capacity, const wchar_t *argument);
