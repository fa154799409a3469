// Console output: every byte the console program prints goes through outf and col.
#pragma once
#include <wchar.h>

enum OutColor {
    COL_RESET = 0,
    COL_RED = 1,
    COL_YELLOW = 2,
    COL_GREEN = 3,
    COL_CYAN = 4,
    COL_GREY = 5,
    COL_MAGENTA = 6,
    COL_BOLD = 7,
    COL_BLUE = 8,
};

extern int g_color;

void out_init(int color_wanted);
void outf(const wchar_t *fmt, ...);
void col(int c);
// Standard error, uncoloured, in the same encoding rules; for what a script reading
// standard output must not get mixed into it.
void errf(const wchar_t *fmt, ...);

// Escape sequence written for a colour (the reset sequence above 8).
const wchar_t *out_color_seq(int c);

// Test hook: while capturing, output is appended to a wide buffer instead of being
// written to the handle, with colour forced to color_on. out_capture_end returns the
// text (heap, caller frees) and restores the previous state.
void out_capture_begin(int color_on);
wchar_t *out_capture_end(void);
