// Placement of every control from the client size, the DPI scale and the text widths,
// and the two splitters between the tree, the Modules list and the tab pages.
#include "gui.h"

int g_splitX = -1;
int g_splitY = -1;
RECT g_rcVSplit, g_rcHSplit;
int g_drag;

int text_width(const wchar_t *s) {
    HDC dc = GetDC(g_main);
    HGDIOBJ old = SelectObject(dc, g_font);
    SIZE sz = {};
    GetTextExtentPoint32W(dc, s, (int)wcslen(s), &sz);
    SelectObject(dc, old);
    ReleaseDC(g_main, dc);
    return sz.cx;
}

// A check box is as wide as its current text plus the box and the gap before the text.
static int check_width(HWND h) {
    wchar_t text[128];
    GetWindowTextW(h, text, 128);
    return text_width(text) + px(26);
}

struct Placer {
    HDWP dwp;
    void put(HWND h, int x, int y, int w, int hgt) {
        if (dwp) dwp = DeferWindowPos(dwp, h, nullptr, x, y, w, hgt, SWP_NOZORDER | SWP_NOACTIVATE);
        else SetWindowPos(h, nullptr, x, y, w, hgt, SWP_NOZORDER | SWP_NOACTIVATE);
    }
};

void layout(void) {
    RECT rc;
    GetClientRect(g_main, &rc);
    int W = rc.right, H = rc.bottom;
    if (W <= 0 || H <= 0) return;

    g_rcStatus = {0, H - px(24), W, H};
    int T = g_rcStatus.top;

    int m = px(6), h = px(25), b = px(84), g = px(5);
    int L = text_width(L"Arguments:") + px(8);
    int R = W - m;
    Placer p = {BeginDeferWindowPos(24)};

    // First row, placed leftwards from the right edge.
    int y1 = m;
    int w = text_width(L"Theme \u25BE") + px(24);
    int right = R;
    p.put(g_hTheme, right - w, y1, w, h);
    right = right - w - 2 * m;
    w = check_width(g_hFwd);
    p.put(g_hFwd, right - w, y1, w, h);
    right = right - w - m;
    w = check_width(g_hAll);
    p.put(g_hAll, right - w, y1, w, h);
    right = right - w - 2 * m;
    p.put(g_hAnalyze, right - b, y1, b, h);
    right = right - b - m;
    p.put(g_hBrowse, right - b, y1, b, h);
    right = right - b - m;
    p.put(g_hLblFile, m, y1, L, h);
    int boxw = right - (m + L);
    if (boxw < px(80)) boxw = px(80);
    p.put(g_hPath, m + L, y1, boxw, h);

    // Second row, the same way.
    int y2 = m + h + g;
    right = R;
    w = check_width(g_hOds);
    p.put(g_hOds, right - w, y2, w, h);
    right = right - w - m;
    w = check_width(g_hSnaps);
    p.put(g_hSnaps, right - w, y2, w, h);
    right = right - w - m;
    w = check_width(g_hChildren);
    p.put(g_hChildren, right - w, y2, w, h);
    right = right - w - 2 * m;
    p.put(g_hStop, right - b, y2, b, h);
    right = right - b - m;
    p.put(g_hRun, right - b, y2, b, h);
    right = right - b - m;
    p.put(g_hLblArgs, m, y2, L, h);
    boxw = right - (m + L);
    if (boxw < px(80)) boxw = px(80);
    p.put(g_hArgs, m + L, y2, boxw, h);

    // Content area. The right-pane clamp is applied last so it wins on narrow windows.
    int C = y2 + h + m;
    int K = T - C;
    if (g_splitX < 0) g_splitX = W * 36 / 100;
    if (g_splitX < px(150)) g_splitX = px(150);
    if (g_splitX > W - px(250)) g_splitX = W - px(250);
    if (g_splitY < 0) g_splitY = K * 45 / 100;
    if (g_splitY < px(80)) g_splitY = px(80);
    if (g_splitY > K - px(120)) g_splitY = K - px(120);

    int X2 = g_splitX + g;
    int tabTop = C + g_splitY + g;
    p.put(g_hTree, m, C, g_splitX - m, K);
    p.put(g_hMods, X2, C, R - X2, g_splitY);
    p.put(g_hTab, X2, tabTop, R - X2, T - tabTop);
    g_rcVSplit = {g_splitX, C, X2, T};
    g_rcHSplit = {X2, C + g_splitY, R, C + g_splitY + g};
    if (p.dwp) EndDeferWindowPos(p.dwp);

    // The pages lie over the tab control's display area, above it in the z-order.
    RECT page = {X2, tabTop, R, T};
    SendMessageW(g_hTab, TCM_ADJUSTRECT, FALSE, (LPARAM)&page);
    for (int i = 0; i < PAGE_COUNT; i++)
        SetWindowPos(g_hPage[i], HWND_TOP, page.left, page.top, page.right - page.left,
                     page.bottom - page.top, SWP_NOACTIVATE);
}

static int inside(const RECT &r, int x, int y) {
    POINT pt = {x, y};
    return PtInRect(&r, pt);
}

void splitter_button_down(int x, int y) {
    if (inside(g_rcVSplit, x, y)) g_drag = 1;
    else if (inside(g_rcHSplit, x, y)) g_drag = 2;
    else {
        g_drag = 0;
        return;
    }
    SetCapture(g_main);
}

void splitter_mouse_move(int x, int y) {
    // A pointer dragged past the left or top edge gives a negative position, which
    // layout would take for "not placed yet" and reset to the default split; 0 clamps
    // like any other position that is too small.
    if (g_drag == 1) g_splitX = x < 0 ? 0 : x;
    else if (g_drag == 2) g_splitY = y - g_rcVSplit.top < 0 ? 0 : y - g_rcVSplit.top;
    else return;
    layout();
}

void splitter_button_up(void) {
    if (!g_drag) return;
    g_drag = 0;
    ReleaseCapture();
}

void splitter_capture_changed(void) { g_drag = 0; }

int splitter_set_cursor(HWND hwnd, int hit) {
    if (hit != HTCLIENT) return 0;
    POINT pt;
    GetCursorPos(&pt);
    ScreenToClient(hwnd, &pt);
    if (inside(g_rcVSplit, pt.x, pt.y)) {
        SetCursor(LoadCursorW(nullptr, IDC_SIZEWE));
        return 1;
    }
    if (inside(g_rcHSplit, pt.x, pt.y)) {
        SetCursor(LoadCursorW(nullptr, IDC_SIZENS));
        return 1;
    }
    return 0;
}

void min_track_size(MINMAXINFO *mmi) {
    mmi->ptMinTrackSize.x = px(820);
    mmi->ptMinTrackSize.y = px(480);
}
