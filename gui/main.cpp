// Entry of linkmole-gui.exe: start-up, the first argument, the message loop.
#include "gui.h"

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int show) {
    if (!gui_init(inst)) return 1;
    if (!gui_create_main(show)) return 1;
    gui_open_command_line(GetCommandLineW());
    return gui_message_loop();
}
