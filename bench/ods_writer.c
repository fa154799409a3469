/* Writes N debug-output lines, for the monitor's debug-string benchmark:
     ods_writer N [plain|loader|split]
   plain   the program's own lines, one string each
   loader  lines in the loader's diagnostic format (no errors), one string each
   split   plain lines, each written as two strings */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    long n = argc > 1 ? atol(argv[1]) : 100000;
    const char *mode = argc > 2 ? argv[2] : "plain";
    char buf[160];
    for (long i = 0; i < n; i++) {
        if (strcmp(mode, "loader") == 0) {
            snprintf(buf, sizeof buf,
                     "0a10:0a14 @ %08lx - LdrpSnapModule - INFO: Snapping line %ld of the run\n",
                     (unsigned long)i, i);
            OutputDebugStringA(buf);
        } else if (strcmp(mode, "split") == 0) {
            snprintf(buf, sizeof buf, "benchmark line %ld, first half", i);
            OutputDebugStringA(buf);
            OutputDebugStringA(" and the second half\n");
        } else {
            snprintf(buf, sizeof buf, "benchmark line %ld of the debug-output run\n", i);
            OutputDebugStringA(buf);
        }
    }
    return 0;
}
