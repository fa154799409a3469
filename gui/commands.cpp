// Smaller user commands: sorting by a column, the open-file dialog, dropped files and
// copying. This first version keeps the lists in insertion order and copies nothing.
#include "gui.h"

int g_sortCol[5] = {-1, -1, -1, -1, -1};
int g_sortDir[5];

void lv_sort(HWND, int) {}

int CALLBACK lv_compare(LPARAM, LPARAM, LPARAM) { return 0; }

void browse(void) {}

void drop_files(HDROP drop) { DragFinish(drop); }

void list_key_down(HWND, const NMLVKEYDOWN *) {}

void tree_key_down(const NMTVKEYDOWN *) {}
