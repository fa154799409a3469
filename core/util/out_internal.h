// What the two platform halves of the console output share (out_common.cpp): the colour
// sequences, the test capture and the formatting; each half only writes.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

enum { OUT_STACK_CHARS = 2048 };

// Set while out_capture_begin is in force; the writer then calls out_capture_append.
extern int g_outCapturing;
void out_capture_append(const wchar_t *text, int n);
// Formats into *buf (on entry a buffer of OUT_STACK_CHARS units), moving to the heap for
// a longer text: the length, with *buf the text (freed by the caller when it is no longer
// the buffer it gave), or -1 with *buf unchanged when it cannot be formatted.
int out_vformat(wchar_t **buf, const wchar_t *fmt, va_list ap);
// The platform's writer of standard output (or of the report file), capture included.
void out_write_wide(const wchar_t *text, int n);
