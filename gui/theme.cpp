// Appearance of the window: palette, brushes and the drawing the standard controls
// cannot do themselves. This first version keeps the light palette and the system's
// own drawing.
#include "gui.h"

int g_tabHot = -1;

static const Palette k_light = {
    RGB(243, 243, 243), RGB(255, 255, 255), RGB(0, 0, 0),       RGB(210, 210, 210),
    RGB(229, 229, 229), RGB(0, 103, 192),
    {RGB(0, 0, 0), RGB(200, 30, 30), RGB(176, 100, 0), RGB(0, 84, 170), RGB(130, 130, 130),
     RGB(150, 40, 150), RGB(30, 100, 210), RGB(0, 128, 0)},
};

void apply_theme(void) {
    g_pal = k_light;
    g_dark = 0;
    if (g_brBg) DeleteObject(g_brBg);
    if (g_brCtl) DeleteObject(g_brCtl);
    g_brBg = CreateSolidBrush(g_pal.bg);
    g_brCtl = CreateSolidBrush(g_pal.ctl);
    if (g_main) RedrawWindow(g_main, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

LRESULT CALLBACK tab_subclass(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
    return DefSubclassProc(hwnd, msg, wp, lp);
}

LRESULT CALLBACK list_subclass(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
    return DefSubclassProc(hwnd, msg, wp, lp);
}

LRESULT theme_ctl_color(UINT msg, HDC dc, HWND) {
    SetTextColor(dc, g_pal.text);
    if (msg == WM_CTLCOLOREDIT) {
        SetBkColor(dc, g_pal.ctl);
        return (LRESULT)g_brCtl;
    }
    SetBkColor(dc, g_pal.bg);
    return (LRESULT)g_brBg;
}

LRESULT theme_custom_draw(NMHDR *) { return CDRF_DODEFAULT; }

LRESULT theme_draw_item(DRAWITEMSTRUCT *) { return FALSE; }

void theme_menu(void) {}

void theme_choose(int) {}

void theme_sys_color_change(void) {}

void theme_setting_change(const wchar_t *) {}
