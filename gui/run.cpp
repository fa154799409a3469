// Running the analysed program from the window. Until the runtime monitor is wired in,
// Run reports that it is not available.
#include "gui.h"

HANDLE g_thread;
int g_logLoads;

void run_install_sink(void) {}

void do_run(void) {
    if (g_running) return;
    set_status(L"Run is not available in this build.");
}

void run_stop(void) {}

void run_stop_and_wait(DWORD) {}

void on_rt_event(LPARAM) {}

void on_run_done(WPARAM) {}
