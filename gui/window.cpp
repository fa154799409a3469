// The main window: start-up, the controls, the status line, the tab pages, the
// message map and the message loop.
#include "gui.h"

#include <shellapi.h>
#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

HINSTANCE g_inst;
HWND g_main;
double g_s = 1.0;
HFONT g_font;
DWORD g_build;
SetPreferredAppModeFn pSetPreferredAppMode;
FlushMenuThemesFn pFlushMenuThemes;
int g_themePref;
wchar_t g_statusText[GUI_STATUS_MAX] = L"Open an executable or DLL (Ctrl+O), or drop one on the window.";
RECT g_rcStatus;
int g_running;
HWND g_hLblFile, g_hPath, g_hBrowse, g_hAnalyze, g_hAll, g_hFwd, g_hTheme;
HWND g_hLblArgs, g_hArgs, g_hRun, g_hStop, g_hChildren, g_hSnaps, g_hOds;
HWND g_hTree, g_hMods, g_hTab;
HWND g_hPage[PAGE_COUNT];
Palette g_pal;
HBRUSH g_brBg, g_brCtl;
int g_dark;
GuiMessageBoxFn g_msgBox = MessageBoxW;

static const wchar_t k_className[] = L"LinkmoleGui";
// Builds from this one on have the uxtheme exports for dark menus.
static const DWORD k_darkMenuBuild = 18361;
static const UINT_PTR k_subclassId = 1;

struct ColumnSpec {
    const wchar_t *title;
    int width;
};

static const ColumnSpec k_modColumns[] = {
    {L"Module", 190}, {L"Arch", 55},          {L"Load", 80},  {L"Status", 110},
    {L"Resolved via", 95}, {L"Runtime", 150}, {L"Path", 420},
};
static const ColumnSpec k_importColumns[] = {
    {L"Function", 260}, {L"Ordinal / hint", 95}, {L"Imported by", 140},
    {L"Status", 75},    {L"Forwarded to", 260},
};
static const ColumnSpec k_exportColumns[] = {
    {L"Ordinal", 70}, {L"Name", 300}, {L"Forwarded to", 260}, {L"Imported in tree", 110},
};
static const ColumnSpec k_problemColumns[] = {
    {L"Severity", 75}, {L"Source", 70}, {L"Message", 800},
};
static const ColumnSpec k_logColumns[] = {
    {L"Time (ms)", 75}, {L"PID", 60},     {L"Event", 70}, {L"Kind", 85},
    {L"Module", 170},   {L"Details", 480}, {L"Path", 380},
};

struct PageSpec {
    const ColumnSpec *columns;
    int count;
};
static const PageSpec k_pages[PAGE_COUNT] = {
    {k_importColumns, (int)(sizeof k_importColumns / sizeof k_importColumns[0])},
    {k_exportColumns, (int)(sizeof k_exportColumns / sizeof k_exportColumns[0])},
    {k_problemColumns, (int)(sizeof k_problemColumns / sizeof k_problemColumns[0])},
    {k_logColumns, (int)(sizeof k_logColumns / sizeof k_logColumns[0])},
};
static const wchar_t *const k_tabNames[PAGE_COUNT] = {L"Imports", L"Exports", L"Problems",
                                                      L"Runtime log"};

// ---- controls ----

HWND make_ctl(DWORD ex_style, const wchar_t *class_name, const wchar_t *text, DWORD style, int id) {
    HWND h = CreateWindowExW(ex_style, class_name, text,
                             style | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 10, 10, g_main,
                             (HMENU)(INT_PTR)id, g_inst, nullptr);
    SendMessageW(h, WM_SETFONT, (WPARAM)g_font, TRUE);
    return h;
}

HWND make_list(int id, int single) {
    DWORD style = WS_CHILD | WS_CLIPSIBLINGS | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS;
    if (single) style |= LVS_SINGLESEL;
    HWND h = CreateWindowExW(0, WC_LISTVIEWW, L"", style, 0, 0, 10, 10, g_main,
                             (HMENU)(INT_PTR)id, g_inst, nullptr);
    SendMessageW(h, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                 LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP | LVS_EX_LABELTIP | LVS_EX_DOUBLEBUFFER);
    SetWindowSubclass(h, list_subclass, k_subclassId, 0);
    SendMessageW(h, WM_SETFONT, (WPARAM)g_font, TRUE);
    return h;
}

static void add_columns(HWND list, const ColumnSpec *cols, int count) {
    for (int i = 0; i < count; i++) {
        LVCOLUMNW c = {};
        c.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        c.fmt = LVCFMT_LEFT;
        c.cx = px(cols[i].width);
        c.pszText = (wchar_t *)cols[i].title;
        c.iSubItem = i;
        SendMessageW(list, LVM_INSERTCOLUMNW, (WPARAM)i, (LPARAM)&c);
    }
}

int lv_add_row(HWND list, int color, void *data, int count, const wchar_t *const *texts) {
    LvRow *row = (LvRow *)xcalloc(1, sizeof(LvRow));
    row->color = color;
    row->data = data;
    LVITEMW it = {};
    it.mask = LVIF_TEXT | LVIF_PARAM;
    it.iItem = (int)SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    it.pszText = (wchar_t *)(texts[0] ? texts[0] : L"");
    it.lParam = (LPARAM)row;
    int index = (int)SendMessageW(list, LVM_INSERTITEMW, 0, (LPARAM)&it);
    if (index < 0) {
        free(row);  // the list refused the row, so no delete notification will come
        return -1;
    }
    for (int i = 1; i < count; i++) {
        LVITEMW sub = {};
        sub.iSubItem = i;
        sub.pszText = (wchar_t *)(texts[i] ? texts[i] : L"");
        SendMessageW(list, LVM_SETITEMTEXTW, (WPARAM)index, (LPARAM)&sub);
    }
    return index;
}

void set_status(const wchar_t *format, ...) {
    wchar_t buf[GUI_STATUS_MAX];
    va_list ap;
    va_start(ap, format);
    int n = vswprintf(buf, GUI_STATUS_MAX, format, ap);
    va_end(ap);
    if (n < 0) buf[GUI_STATUS_MAX - 1] = 0;  // cut, not lost: vswprintf leaves a prefix
    wcscpy(g_statusText, buf);
    if (g_main) InvalidateRect(g_main, &g_rcStatus, TRUE);
}

void set_tab_title(int index, const wchar_t *format, ...) {
    wchar_t buf[GUI_TAB_TITLE_MAX];
    va_list ap;
    va_start(ap, format);
    int n = vswprintf(buf, GUI_TAB_TITLE_MAX, format, ap);
    va_end(ap);
    if (n < 0) buf[GUI_TAB_TITLE_MAX - 1] = 0;
    TCITEMW it = {};
    it.mask = TCIF_TEXT;
    it.pszText = buf;
    SendMessageW(g_hTab, TCM_SETITEMW, (WPARAM)index, (LPARAM)&it);
    RedrawWindow(g_hTab, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

void show_tab(int index) {
    SendMessageW(g_hTab, TCM_SETCURSEL, (WPARAM)index, 0);
    for (int i = 0; i < PAGE_COUNT; i++) ShowWindow(g_hPage[i], i == index ? SW_SHOW : SW_HIDE);
    RedrawWindow(g_hTab, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

void update_buttons(void) {
    // The control that takes the focus is enabled first: focus cannot move onto a
    // disabled window, and a disabled focus window drops the focus.
    HWND focus = GetFocus();
    BOOL idle = g_running ? FALSE : TRUE;
    EnableWindow(g_running ? g_hStop : g_hRun, TRUE);
    if (g_running && (focus == g_hRun || focus == g_hAnalyze || focus == g_hBrowse))
        SetFocus(g_hStop);
    else if (!g_running && focus == g_hStop)
        SetFocus(g_hRun);
    EnableWindow(g_hRun, idle);
    EnableWindow(g_hAnalyze, idle);
    EnableWindow(g_hBrowse, idle);
    EnableWindow(g_hAll, idle);
    EnableWindow(g_hFwd, idle);
    EnableWindow(g_hStop, !idle);
}

// ---- window creation ----

static void create_controls(void) {
    const DWORD tab = WS_TABSTOP;
    const DWORD check = WS_TABSTOP | BS_AUTOCHECKBOX;
    g_hLblFile = make_ctl(0, L"STATIC", L"File:", SS_CENTERIMAGE, 0);
    g_hPath = make_ctl(WS_EX_CLIENTEDGE, L"EDIT", L"", tab | ES_AUTOHSCROLL, ID_PATH);
    g_hBrowse = make_ctl(0, L"BUTTON", L"Browse\u2026", tab | BS_PUSHBUTTON, ID_BROWSE);
    g_hAnalyze = make_ctl(0, L"BUTTON", L"Analyze", tab | BS_DEFPUSHBUTTON, ID_ANALYZE);
    g_hAll = make_ctl(0, L"BUTTON", L"Expand system DLLs", check, ID_ALL);
    g_hFwd = make_ctl(0, L"BUTTON", L"Follow forwarders", check, ID_FWD);
    g_hTheme = make_ctl(0, L"BUTTON", L"Theme \u25BE", tab | BS_PUSHBUTTON, THEME_CMD_MENU);
    g_hLblArgs = make_ctl(0, L"STATIC", L"Arguments:", SS_CENTERIMAGE, 0);
    g_hArgs = make_ctl(WS_EX_CLIENTEDGE, L"EDIT", L"", tab | ES_AUTOHSCROLL, ID_ARGS);
    g_hRun = make_ctl(0, L"BUTTON", L"Run \u25B6", tab | BS_PUSHBUTTON, ID_RUN);
    g_hStop = make_ctl(0, L"BUTTON", L"Stop", tab | BS_PUSHBUTTON, ID_STOP);
    g_hChildren = make_ctl(0, L"BUTTON", L"Child processes", check, ID_CHILDREN);
    g_hSnaps = make_ctl(0, L"BUTTON", L"Raw loader snaps", check, ID_SNAPS);
    g_hOds = make_ctl(0, L"BUTTON", L"Debug output", check, ID_ODS);

    // The cue stays visible while the box has the focus (wParam TRUE).
    SendMessageW(g_hPath, EM_SETCUEBANNER, TRUE, (LPARAM)L"Drop an .exe or .dll here, or Browse\u2026");
    SendMessageW(g_hArgs, EM_SETCUEBANNER, TRUE, (LPARAM)L"command-line arguments for Run");

    g_hTree = make_ctl(0, WC_TREEVIEWW, L"",
                       WS_BORDER | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT |
                           TVS_SHOWSELALWAYS | TVS_INFOTIP,
                       ID_TREE);
    SendMessageW(g_hTree, TVM_SETEXTENDEDSTYLE, TVS_EX_DOUBLEBUFFER, TVS_EX_DOUBLEBUFFER);

    g_hMods = make_list(ID_MODS, 1);
    ShowWindow(g_hMods, SW_SHOW);
    add_columns(g_hMods, k_modColumns, (int)(sizeof k_modColumns / sizeof k_modColumns[0]));

    g_hTab = make_ctl(0, WC_TABCONTROLW, L"", WS_TABSTOP | TCS_FOCUSNEVER, ID_TAB);
    SetWindowSubclass(g_hTab, tab_subclass, k_subclassId, 0);
    for (int i = 0; i < PAGE_COUNT; i++) {
        TCITEMW it = {};
        it.mask = TCIF_TEXT;
        it.pszText = (wchar_t *)k_tabNames[i];
        SendMessageW(g_hTab, TCM_INSERTITEMW, (WPARAM)i, (LPARAM)&it);
    }

    for (int i = 0; i < PAGE_COUNT; i++) {
        g_hPage[i] = make_list(ID_PAGE_FIRST + i, 0);
        add_columns(g_hPage[i], k_pages[i].columns, k_pages[i].count);
    }

    show_tab(PAGE_PROBLEMS);
    update_buttons();
    apply_theme();
    DragAcceptFiles(g_main, TRUE);
}

// ---- painting ----

static void paint_status(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT line = {g_rcStatus.left, g_rcStatus.top, g_rcStatus.right, g_rcStatus.top + 1};
    HBRUSH br = CreateSolidBrush(g_pal.border);
    FillRect(dc, &line, br);
    DeleteObject(br);
    RECT tr = g_rcStatus;
    tr.left += px(8);
    tr.right -= px(8);
    HGDIOBJ old = SelectObject(dc, g_font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, g_pal.text);
    DrawTextW(dc, g_statusText, -1, &tr, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
    SelectObject(dc, old);
    EndPaint(hwnd, &ps);
}

// ---- notifications and commands ----

static int is_list(HWND h) {
    if (h == g_hMods) return 1;
    for (int i = 0; i < PAGE_COUNT; i++)
        if (h == g_hPage[i]) return 1;
    return 0;
}

static LRESULT on_notify(NMHDR *nm) {
    if (nm->code == NM_CUSTOMDRAW) return theme_custom_draw(nm);
    HWND from = nm->hwndFrom;
    if (from == g_hTab) {
        if (nm->code == TCN_SELCHANGE) show_tab((int)SendMessageW(g_hTab, TCM_GETCURSEL, 0, 0));
        return 0;
    }
    if (from == g_hTree) {
        if (nm->code == TVN_SELCHANGEDW) on_tree_selchanged((const NMTREEVIEWW *)nm);
        else if (nm->code == TVN_KEYDOWN) tree_key_down((const NMTVKEYDOWN *)nm);
        return 0;
    }
    if (!is_list(from)) return 0;
    switch (nm->code) {
    case LVN_ITEMCHANGED:
        if (from == g_hMods) on_mods_itemchanged((const NMLISTVIEW *)nm);
        break;
    case NM_DBLCLK:
        on_list_dblclk(from, (const NMITEMACTIVATE *)nm);
        break;
    case LVN_COLUMNCLICK:
        lv_sort(from, ((const NMLISTVIEW *)nm)->iSubItem);
        break;
    case LVN_DELETEITEM:
        free((LvRow *)((const NMLISTVIEW *)nm)->lParam);
        break;
    case LVN_KEYDOWN:
        list_key_down(from, (const NMLVKEYDOWN *)nm);
        break;
    }
    return 0;
}

static void on_command(WPARAM wp) {
    int id = LOWORD(wp);
    int code = HIWORD(wp);
    switch (id) {
    case ID_BROWSE:
        browse();
        break;
    case ID_ANALYZE:
        do_analyze();
        break;
    case ID_ALL:
    case ID_FWD:
        // A changed analysis switch takes effect at once on the result shown.
        if (code == BN_CLICKED && g_graph) do_analyze();
        break;
    case ID_RUN:
        do_run();
        break;
    case ID_STOP:
        run_stop();
        break;
    case THEME_CMD_MENU:
        theme_menu();
        break;
    case THEME_CMD_WINDOWS:
    case THEME_CMD_LIGHT:
    case THEME_CMD_DARK:
        theme_choose(id - THEME_CMD_WINDOWS);
        break;
    }
}

LRESULT CALLBACK wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CREATE:
        g_main = hwnd;
        create_controls();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_SIZE:
        layout();
        InvalidateRect(hwnd, &g_rcStatus, TRUE);
        return 0;
    case WM_PAINT:
        paint_status(hwnd);
        return 0;
    case WM_CLOSE:
        if (g_running) run_stop_and_wait(3000);
        DestroyWindow(hwnd);
        return 0;
    case WM_ERASEBKGND: {
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillRect((HDC)wp, &rc, g_brBg);
        return 1;
    }
    case WM_SYSCOLORCHANGE:
        theme_sys_color_change();
        break;
    case WM_SETTINGCHANGE:
        theme_setting_change((const wchar_t *)lp);
        break;
    case WM_SETCURSOR:
        if ((HWND)wp == hwnd && splitter_set_cursor(hwnd, LOWORD(lp))) return TRUE;
        break;
    case WM_GETMINMAXINFO:
        min_track_size((MINMAXINFO *)lp);
        return 0;
    case WM_NOTIFY:
        return on_notify((NMHDR *)lp);
    case WM_COMMAND:
        on_command(wp);
        return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
        return theme_ctl_color(msg, (HDC)wp, (HWND)lp);
    case WM_DRAWITEM:
        return theme_draw_item((DRAWITEMSTRUCT *)lp);
    case WM_LBUTTONDOWN:
        splitter_button_down((short)LOWORD(lp), (short)HIWORD(lp));
        return 0;
    case WM_MOUSEMOVE:
        splitter_mouse_move((short)LOWORD(lp), (short)HIWORD(lp));
        return 0;
    case WM_LBUTTONUP:
        splitter_button_up();
        return 0;
    case WM_CAPTURECHANGED:
        splitter_capture_changed();
        return 0;
    case WM_DROPFILES:
        drop_files((HDROP)wp);
        return 0;
    case MSG_RT_EVENT:
        on_rt_event(lp);
        return 0;
    case MSG_RUN_DONE:
        on_run_done(wp);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- start-up ----

int read_theme_pref(void) {
    DWORD value = 0, size = sizeof value, type = 0;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, THEME_REG_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    LONG rc = RegQueryValueExW(key, THEME_REG_VALUE, nullptr, &type, (BYTE *)&value, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value || value > THEME_PREF_DARK) return 0;
    return (int)value;
}

typedef LONG(WINAPI *RtlGetVersionFn)(OSVERSIONINFOW *info);

// The true build number (GetVersionEx lies to programs without a matching manifest
// entry) and the two unnamed uxtheme exports for dark menus; any failure leaves them unset.
static void bind_version_extras(void) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    RtlGetVersionFn get = ntdll ? (RtlGetVersionFn)(void *)GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    if (get) {
        OSVERSIONINFOW info = {};
        info.dwOSVersionInfoSize = sizeof info;  // 276 bytes
        if (get(&info) == 0) g_build = info.dwBuildNumber;
    }
    if (g_build <= k_darkMenuBuild) return;
    HMODULE ux = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!ux) return;
    pSetPreferredAppMode = (SetPreferredAppModeFn)(void *)GetProcAddress(ux, MAKEINTRESOURCEA(135));
    pFlushMenuThemes = (FlushMenuThemesFn)(void *)GetProcAddress(ux, MAKEINTRESOURCEA(136));
}

int gui_init(HINSTANCE inst) {
    g_inst = inst;
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES | ICC_TREEVIEW_CLASSES |
                                                ICC_BAR_CLASSES | ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);

    HDC screen = GetDC(nullptr);
    g_s = GetDeviceCaps(screen, LOGPIXELSY) / 96.0;
    ReleaseDC(nullptr, screen);

    NONCLIENTMETRICSW ncm = {};
    ncm.cbSize = sizeof ncm;  // 504 bytes with the padded-border field
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0))
        g_font = CreateFontIndirectW(&ncm.lfMessageFont);
    if (!g_font) g_font = (HFONT)GetStockObject(DEFAULT_GUI_FONT);

    run_install_sink();
    bind_version_extras();
    g_themePref = read_theme_pref();

    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wnd_proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = k_className;
    wc.hIcon = (HICON)LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                 GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR);
    if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hIconSm = (HICON)LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                   GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR);
    if (!wc.hIconSm) wc.hIconSm = wc.hIcon;
    return RegisterClassExW(&wc) != 0;
}

HWND gui_create_main(int show) {
    HWND h = CreateWindowExW(0, k_className, L"linkmole", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                             CW_USEDEFAULT, CW_USEDEFAULT, px(1280), px(800), nullptr, nullptr, g_inst,
                             nullptr);
    if (!h) return nullptr;
    ShowWindow(h, show);
    UpdateWindow(h);
    return h;
}

void gui_open_command_line(const wchar_t *command_line) {
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(command_line, &argc);
    if (!argv) return;
    if (argc >= 2) {
        SetWindowTextW(g_hPath, argv[1]);
        do_analyze();
    }
    LocalFree(argv);
}

int gui_shortcut(const MSG *msg) {
    if (msg->message != WM_KEYDOWN) return 0;
    switch (msg->wParam) {
    case VK_F5:
        do_analyze();
        return 1;
    case VK_F9:
        do_run();
        return 1;
    case VK_RETURN:
        if (msg->hwnd == g_hPath) {
            do_analyze();
            return 1;
        }
        if (msg->hwnd == g_hArgs) {
            do_run();
            return 1;
        }
        return 0;
    case 'O':
        if (GetKeyState(VK_CONTROL) < 0) {
            browse();
            return 1;
        }
        return 0;
    }
    return 0;
}

void gui_handle_message(MSG *msg) {
    if (gui_shortcut(msg)) return;
    if (g_main && IsDialogMessageW(g_main, msg)) return;
    TranslateMessage(msg);
    DispatchMessageW(msg);
}

int gui_message_loop(void) {
    MSG msg;
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        gui_handle_message(&msg);
    }
    return 0;
}
