// Reports made for exceptions: delay-load failures and unhandled exceptions.
#include "rt_internal.h"

void report_delay_load(RtProcess *p, const DEBUG_EVENT *ev) {
    (void)p;
    (void)ev;
}

void report_crash(RtProcess *p, const DEBUG_EVENT *ev) {
    (void)p;
    (void)ev;
}
