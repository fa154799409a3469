// The window's runtime run, list sorting, copying and file commands, driven in this
// process through the real window: runs of the runtime fixtures fill the Runtime log
// live and merge into the Modules and Problems lists; Stop, close, drop, Ctrl+C.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gui.h"
#include "runtime.h"
#include "testenv.h"

namespace {

// ---- harness ----

std::vector<std::wstring> g_boxes;  // texts of the message boxes shown

// Stands in for the message box call behind g_msgBox: it keeps the text and answers IDOK at once,
// so no modal box blocks the pump. Tests read g_boxes to see which message was shown and how many
// there were.
int WINAPI record_box(HWND, LPCWSTR text, LPCWSTR, UINT) {
    g_boxes.push_back(text);
    return IDOK;
}

// Empties this thread's queue without waiting. Messages go through gui_handle_message, so they
// take the window's own route and not a bare dispatch.
void pump_once() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // PM_REMOVE has already taken the quit message off the queue, so skipping it here swallows
        // it. The tests share one window and one thread, and a quit must not end the pumping for
        // later ones.
        if (msg.message == WM_QUIT) continue;
        gui_handle_message(&msg);
    }
}

// Drains the queue before it asks `done`, so a condition set by a message already waiting is seen
// even with `ms` at 0. Returns false on timeout. The unsigned difference of tick counts stays
// right when the counter wraps.
bool pump_until(const std::function<bool()> &done, DWORD ms = 20000) {
    DWORD start = GetTickCount();
    for (;;) {
        pump_once();
        if (done()) return true;
        if (GetTickCount() - start > ms) return false;
        // With no handles this wakes on new input or after 20 ms. The cap lets `done` and the
        // timeout be checked even when no message arrives.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

// The condition is never true, so this keeps handling messages until the time is up; the false
// result is expected and dropped.
void pump_for(DWORD ms) {
    pump_until([] { return false; }, ms);
}

std::wstring fixture(const wchar_t *rel) { return test_build_path(std::wstring(L"fixtures\\") + rel); }

// One window for the whole file, as the program has one.
class GuiRun : public ::testing::Test {
protected:
    // The static flag makes a second call in the same process, as with repeated test runs, reuse
    // the window. It is set last, so a failed ASSERT leaves it false.
    static void SetUpTestSuite() {
        static bool ready = false;
        if (!ready) {
            ASSERT_TRUE(gui_init(GetModuleHandleW(nullptr)));
            ASSERT_NE(gui_create_main(SW_SHOW), nullptr);
            g_msgBox = record_box;
            ready = true;
        }
        pump_for(100);
    }
    // Clears what would leak from one test into the next run: recorded boxes, arguments and the
    // three options. Lists, sort order and the analysed file stay as the previous test left them,
    // so a test that needs a certain file has to analyse it itself.
    void SetUp() override {
        g_boxes.clear();
        SetWindowTextW(g_hArgs, L"");
        for (HWND box : {g_hChildren, g_hSnaps, g_hOds}) SendMessageW(box, BM_SETCHECK, BST_UNCHECKED, 0);
    }
    // A failed ASSERT can leave a test while its program still runs. Stopping alone is not enough:
    // g_running falls only while messages are pumped, and the next test needs it false to start
    // its own run.
    void TearDown() override {
        if (g_running) {
            run_stop();
            pump_until([] { return !g_running; });
        }
    }
};

// Text beyond 2047 characters is cut. The zeroed buffer means a cell that cannot be read compares
// as empty, so callers check the row index first.
std::wstring cell(HWND list, int row, int col) {
    wchar_t buf[2048] = {};
    ListView_GetItemText(list, row, col, buf, 2048);
    return buf;
}

int rows(HWND list) { return ListView_GetItemCount(list); }

// Each row's item parameter points to an LvRow, which holds the colour. Returns -1 when the row
// does not exist or has no LvRow.
int row_color(HWND list, int row) {
    LVITEMW it = {};
    it.mask = LVIF_PARAM;
    it.iItem = row;
    if (!ListView_GetItem(list, &it) || !it.lParam) return -1;
    return ((const LvRow *)it.lParam)->color;
}

// Null has two meanings here: the row or its LvRow is missing, or the LvRow carries no data. Check
// the row by other means before relying on null.
void *row_data(HWND list, int row) {
    LVITEMW it = {};
    it.mask = LVIF_PARAM;
    it.iItem = row;
    if (!ListView_GetItem(list, &it) || !it.lParam) return nullptr;
    return ((const LvRow *)it.lParam)->data;
}

// Rows whose column `col` equals `text`, case-insensitively.
std::vector<int> find_rows(HWND list, int col, const std::wstring &text) {
    std::vector<int> r;
    for (int i = 0; i < rows(list); i++)
        if (_wcsicmp(cell(list, i, col).c_str(), text.c_str()) == 0) r.push_back(i);
    return r;
}

// Gives the first match in the order now displayed, which changes with sorting, or -1 when there
// is none. An index is good only until the list is sorted or refilled.
int find_row(HWND list, int col, const std::wstring &text) {
    auto r = find_rows(list, col, text);
    return r.empty() ? -1 : r[0];
}

// The compared length is clamped to the end of `s`, so a text shorter than the prefix is simply
// unequal.
bool starts_with(const std::wstring &s, const std::wstring &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Fills the path box as a user would, calls the command directly and then pumps briefly so that
// messages it left in the queue are handled before the test looks.
void analyze(const std::wstring &path) {
    SetWindowTextW(g_hPath, path.c_str());
    do_analyze();
    pump_for(50);
}

// Starts a run with the arguments box text and waits for its finish.
void run_to_end(const std::wstring &args, DWORD ms = 30000) {
    SetWindowTextW(g_hArgs, args.c_str());
    do_run();
    // do_run returns while the program is still running, and the flag must be set by then. An
    // ASSERT that fails in this helper leaves only the helper; the calling test continues with its
    // next statement.
    ASSERT_TRUE(g_running) << "the run did not start";
    ASSERT_TRUE(pump_until([] { return !g_running; }, ms)) << "the run did not end";
    pump_for(50);
}

HWND log_list() { return g_hPage[PAGE_LOG]; }
HWND problems_list() { return g_hPage[PAGE_PROBLEMS]; }

// Columns of the lists.
enum { LOG_MS = 0, LOG_PID = 1, LOG_EVENT = 2, LOG_KIND = 3, LOG_MODULE = 4, LOG_DETAILS = 5 };
// Values are column indexes in creation order. Columns 1 and 4 have no name here; one check below
// uses 1 directly.
enum { MOD_NAME = 0, MOD_LOAD = 2, MOD_STATUS = 3, MOD_RUNTIME = 5, MOD_PATH = 6 };

// An empty result means that there is no Unicode text, while the marker text means the clipboard
// could not be opened, so the two failures read differently in a test report.
std::wstring clipboard_text() {
    std::wstring r;
    if (!OpenClipboard(g_main)) return L"<no clipboard>";
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    if (h) {
        const wchar_t *p = (const wchar_t *)GlobalLock(h);
        // Copied before the unlock and close, because the memory belongs to the clipboard and not
        // to this function.
        if (p) r = p;
        GlobalUnlock(h);
    }
    CloseClipboard();
    return r;
}

void set_clipboard(const std::wstring &text) {
    ASSERT_TRUE(OpenClipboard(g_main));
    // Emptying also makes g_main the clipboard's owner, which SetClipboardData needs.
    EmptyClipboard();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    memcpy(GlobalLock(h), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(h);
    // On success the system owns the block from here on, so it must not be freed. The clipboard
    // requires it to be movable memory.
    SetClipboardData(CF_UNICODETEXT, h);
    CloseClipboard();
}

// A key pressed in a control with Ctrl held, as the control itself receives it.
void ctrl_key(HWND control, WORD key) {
    BYTE keys[256];
    GetKeyboardState(keys);
    BYTE saved = keys[VK_CONTROL];
    // The high bit marks a key as down. A sent WM_KEYDOWN does not change the key state, so a
    // control asking for Ctrl would find it up without this. The table belongs to this thread,
    // which also runs the window.
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    // Sent and not posted, so the control handles the key before the saved Ctrl state is put back.
    SendMessageW(control, WM_KEYDOWN, key, 1);
    // The two top bits say that the key was down before and is now being released; the low part is
    // a repeat count of 1.
    SendMessageW(control, WM_KEYUP, key, 0xC0000001);
    keys[VK_CONTROL] = saved;
    SetKeyboardState(keys);
}

void select_only(HWND list, std::initializer_list<int> which) {
    // Index -1 addresses all rows, so an empty `which` just clears the selection.
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
    for (int i : which) ListView_SetItemState(list, i, LVIS_SELECTED, LVIS_SELECTED);
}

// Header arrow of a column: 1 up, -1 down, 0 none.
int arrow(HWND list, int col) {
    HDITEMW hd = {};
    hd.mask = HDI_FORMAT;
    // With the structure zeroed, a query that fails reads as no arrow.
    Header_GetItem(ListView_GetHeader(list), col, &hd);
    if (hd.fmt & HDF_SORTUP) return 1;
    if (hd.fmt & HDF_SORTDOWN) return -1;
    return 0;
}

// ---- runs ----

// rt_app.exe "plugin N" loads plug.dll (which brings dep.dll) with LoadLibrary,
// frees it and exits with N.
TEST_F(GuiRun, LoadLibraryRunFillsTheLogAndMergesIntoTheLists) {
    const std::wstring app = fixture(L"runtime\\rt_app.exe");
    analyze(app);
    ASSERT_EQ(_wcsicmp(g_analyzedPath, app.c_str()), 0);
    run_to_end(L"plugin 3");

    HWND log = log_list();
    ASSERT_GT(rows(log), 4);
    // The log in event order: START first, EXIT last, the phase line between the
    // static loads and the dynamic ones.
    EXPECT_EQ(cell(log, 0, LOG_EVENT), L"START");
    EXPECT_EQ(row_color(log, 0), ROW_GREEN);
    EXPECT_EQ(cell(log, 0, LOG_KIND), L"");  // load kind "process" is not shown for START
    EXPECT_EQ(_wcsicmp(cell(log, 0, LOG_MODULE).c_str(), L"rt_app.exe"), 0);
    int last = rows(log) - 1;
    EXPECT_EQ(cell(log, last, LOG_EVENT), L"EXIT");
    EXPECT_EQ(cell(log, last, LOG_KIND), L"");
    EXPECT_EQ(row_color(log, last), ROW_GREEN);
    // The space after the number matters: without it, exit code 30 would match as well.
    EXPECT_NE(cell(log, last, LOG_DETAILS).find(L"exit code 3 "), std::wstring::npos);
    EXPECT_FALSE(cell(log, 0, LOG_PID).empty());

    int phase = find_row(log, LOG_EVENT, L"----");
    // Greater than 0 rules out both "not found", which is -1, and row 0, which START holds.
    ASSERT_GT(phase, 0);
    EXPECT_EQ(row_color(log, phase), ROW_GREY);
    // `loads` counts LOAD rows of every kind and is compared with the number in the status line at
    // the end; `statics` makes sure the check inside the loop was reached at all.
    int loads = 0, statics = 0;
    for (int i = 0; i < rows(log); i++) {
        if (cell(log, i, LOG_EVENT) != L"LOAD") continue;
        loads++;
        if (cell(log, i, LOG_KIND) == L"static") {
            statics++;
            EXPECT_LT(i, phase) << "static load after the phase line";
            // System DLLs plain, the program's own blue.
            int c = row_color(log, i);
            EXPECT_TRUE(c == ROW_DEFAULT || c == ROW_BLUE) << c;
        }
    }
    EXPECT_GT(statics, 0);
    // The loop does not stop at a match, so each index ends as the last such row. They start at
    // -1, and the comparisons with `phase` below fail for a row that was not found.
    int plug = -1, dep = -1, unload = -1;
    for (int i = 0; i < rows(log); i++) {
        std::wstring ev = cell(log, i, LOG_EVENT), mod = cell(log, i, LOG_MODULE);
        if (ev == L"LOAD" && !_wcsicmp(mod.c_str(), L"plug.dll")) plug = i;
        if (ev == L"LOAD" && !_wcsicmp(mod.c_str(), L"dep.dll")) dep = i;
        if (ev == L"UNLOAD" && !_wcsicmp(mod.c_str(), L"plug.dll")) unload = i;
    }
    ASSERT_GT(plug, phase);
    ASSERT_GT(dep, phase);
    EXPECT_EQ(cell(log, plug, LOG_KIND), L"dynamic");
    EXPECT_EQ(row_color(log, plug), ROW_SKY);
    EXPECT_EQ(row_color(log, dep), ROW_SKY);
    ASSERT_GT(unload, plug);
    EXPECT_EQ(row_color(log, unload), ROW_GREY);
    wchar_t title[64];
    TCITEMW ti = {};
    ti.mask = TCIF_TEXT;
    ti.pszText = title;
    ti.cchTextMax = 64;
    TabCtrl_GetItem(g_hTab, PAGE_LOG, &ti);
    EXPECT_EQ(std::wstring(title), L"Runtime log (" + std::to_wstring(rows(log)) + L")");

    // Modules: the static rows carry what the run did with them, the loaded-only DLLs
    // come as extra rows at the end; the process image never does.
    int k32 = find_row(g_hMods, MOD_NAME, L"kernel32.dll");
    ASSERT_GE(k32, 0);
    EXPECT_TRUE(starts_with(cell(g_hMods, k32, MOD_RUNTIME), L"static @ ")) << cell(g_hMods, k32, MOD_RUNTIME);
    EXPECT_TRUE(find_rows(g_hMods, MOD_NAME, L"kernel32.dll").size() == 1)
        << "a system DLL of the graph must not come back as a runtime-only row";
    int root = find_row(g_hMods, MOD_NAME, L"rt_app.exe");
    ASSERT_GE(root, 0);
    EXPECT_TRUE(starts_with(cell(g_hMods, root, MOD_RUNTIME), L"process @ ")) << cell(g_hMods, root, MOD_RUNTIME);
    EXPECT_EQ(find_rows(g_hMods, MOD_NAME, L"rt_app.exe").size(), 1u);
    int prow = find_row(g_hMods, MOD_NAME, L"plug.dll");
    ASSERT_GE(prow, 0);
    EXPECT_EQ(cell(g_hMods, prow, MOD_STATUS), L"runtime only");
    EXPECT_EQ(cell(g_hMods, prow, MOD_LOAD), L"dynamic");
    EXPECT_EQ(cell(g_hMods, prow, 1), L"-");
    EXPECT_TRUE(starts_with(cell(g_hMods, prow, MOD_RUNTIME), L"dynamic @ "));
    EXPECT_NE(cell(g_hMods, prow, MOD_RUNTIME).find(L" ms (unloaded)"), std::wstring::npos)
        << cell(g_hMods, prow, MOD_RUNTIME);
    EXPECT_EQ(row_color(g_hMods, prow), ROW_SKY);
    // The colour check above has shown that this row has an LvRow, so null here is its data field
    // and not a failed lookup.
    EXPECT_EQ(row_data(g_hMods, prow), nullptr);
    EXPECT_GE(find_row(g_hMods, MOD_NAME, L"dep.dll"), 0);
    // Nothing in the graph was left without a text.
    for (int i = 0; i < rows(g_hMods); i++) EXPECT_FALSE(cell(g_hMods, i, MOD_RUNTIME).empty()) << i;

    // Compares the whole text, so the load count must equal the LOAD rows counted above and no
    // runtime problem may have been recorded.
    EXPECT_EQ(std::wstring(g_statusText),
              L"Run finished - " + std::to_wstring(loads) + L" module load(s), 0 runtime problem(s)");
    EXPECT_TRUE(IsWindowEnabled(g_hRun));
    EXPECT_FALSE(IsWindowEnabled(g_hStop));
}

// delayapp.exe "summary" uses rtf_lib.dll and the system's version.dll through delay
// loads and never touches rtf_unused.dll or lm_absent.dll.
TEST_F(GuiRun, DelayLoadsShowTheirFateInTheRuntimeColumn) {
    analyze(fixture(L"runtime_fail\\delayapp.exe"));
    run_to_end(L"summary");
    int lib = find_row(g_hMods, MOD_NAME, L"rtf_lib.dll");
    ASSERT_GE(lib, 0);
    EXPECT_TRUE(starts_with(cell(g_hMods, lib, MOD_RUNTIME), L"delay-load @ ")) << cell(g_hMods, lib, MOD_RUNTIME);
    // A system DLL is matched by its name although Wine maps it from elsewhere.
    int ver = find_row(g_hMods, MOD_NAME, L"version.dll");
    ASSERT_GE(ver, 0);
    EXPECT_TRUE(starts_with(cell(g_hMods, ver, MOD_RUNTIME), L"delay-load @ ")) << cell(g_hMods, ver, MOD_RUNTIME);
    EXPECT_EQ(find_rows(g_hMods, MOD_NAME, L"version.dll").size(), 1u);
    for (const wchar_t *unused : {L"rtf_unused.dll", L"lm_absent.dll"}) {
        int r = find_row(g_hMods, MOD_NAME, unused);
        ASSERT_GE(r, 0) << unused;
        // lm_absent.dll cannot be loaded, yet it shows no failure here: a delay load is resolved
        // at the first call, and this run makes none.
        EXPECT_EQ(cell(g_hMods, r, MOD_RUNTIME), L"not used in this run") << unused;
    }
    int purple = 0;
    for (int i = 0; i < rows(log_list()); i++)
        if (cell(log_list(), i, LOG_KIND) == L"delay-load") {
            EXPECT_EQ(row_color(log_list(), i), ROW_PURPLE);
            purple++;
        }
    // At least two, one for rtf_lib.dll and one for version.dll.
    EXPECT_GE(purple, 2);
}

// delayapp.exe "tolerate" calls into lm_absent.dll, which exists nowhere, and
// survives the failure.
TEST_F(GuiRun, ToleratedDelayLoadFailureIsLoggedAndMergedIntoProblems) {
    analyze(fixture(L"runtime_fail\\delayapp.exe"));
    // Taken between analysis and run, this is the index at which runtime rows must start. With 2
    // static rows and n = 1, the runtime problem is row 2 and the list has 3 rows.
    int static_problems = rows(problems_list());
    run_to_end(L"tolerate");

    int failed = find_row(log_list(), LOG_EVENT, L"FAILED");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(row_color(log_list(), failed), ROW_RED);
    EXPECT_NE(cell(log_list(), failed, LOG_DETAILS).find(L"lm_absent.dll"), std::wstring::npos);

    HWND probs = problems_list();
    int n = runtime_problem_count();
    ASSERT_GE(n, 1);
    // An ASSERT, because the loop below indexes rows that exist only if this sum is right.
    ASSERT_EQ(rows(probs), static_problems + n);
    for (int i = 0; i < n; i++) {
        int r = static_problems + i;
        EXPECT_EQ(cell(probs, r, 0), L"Error");
        EXPECT_EQ(cell(probs, r, 1), L"runtime");
        EXPECT_EQ(cell(probs, r, 2), runtime_problem(i));
        EXPECT_EQ(row_color(probs, r), ROW_RED);
        EXPECT_EQ(row_data(probs, r), nullptr);
    }
    int absent = find_row(g_hMods, MOD_NAME, L"lm_absent.dll");
    ASSERT_GE(absent, 0);
    EXPECT_EQ(cell(g_hMods, absent, MOD_RUNTIME), L"FAILED at runtime");
    // Position 0 means that the text begins with the phrase.
    EXPECT_EQ(std::wstring(g_statusText).find(L"Run finished - "), 0u);
    EXPECT_NE(std::wstring(g_statusText).find(std::to_wstring(n) + L" runtime problem(s)"), std::wstring::npos);

    // The next run starts from the static lists again.
    run_to_end(L"summary");
    EXPECT_EQ(rows(probs), static_problems + runtime_problem_count());
    EXPECT_EQ(find_row(log_list(), LOG_EVENT, L"FAILED"), -1);
}

TEST_F(GuiRun, StopEndsAWaitingProgramAndDroppedFilesWaitMeanwhile) {
    const std::wstring app = fixture(L"runtime\\rt_app.exe");
    analyze(app);
    // With this argument the program stays up until it is stopped, so the test calls do_run
    // itself; run_to_end would wait for an end that does not come.
    SetWindowTextW(g_hArgs, L"wait");
    do_run();
    ASSERT_TRUE(g_running);
    EXPECT_FALSE(IsWindowEnabled(g_hRun));
    EXPECT_FALSE(IsWindowEnabled(g_hAnalyze));
    EXPECT_TRUE(IsWindowEnabled(g_hStop));
    // The phase line follows the static loads, so waiting for it makes Stop hit a program that is
    // really under way and not one still starting.
    ASSERT_TRUE(pump_until([] { return find_row(log_list(), LOG_EVENT, L"----") >= 0; }));
    EXPECT_TRUE(starts_with(g_statusText, L"Running - "));

    // A drop during the run is ignored.
    const std::wstring other = fixture(L"runtime_fail\\delayapp.exe");
    // Two extra characters: one ends the file name, the other ends the list of names. GHND zeroes
    // the block, so neither has to be written.
    size_t chars = other.size() + 2;
    HGLOBAL h = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
    auto *df = (DROPFILES *)GlobalLock(h);
    // Byte offset from the start of the structure to the first name; the names follow directly
    // after it.
    df->pFiles = sizeof(DROPFILES);
    df->fWide = TRUE;
    memcpy((char *)df + sizeof(DROPFILES), other.c_str(), other.size() * sizeof(wchar_t));
    GlobalUnlock(h);
    // SendMessage returns after the window has handled the drop, so the path can be checked
    // without pumping.
    SendMessageW(g_main, WM_DROPFILES, (WPARAM)h, 0);
    EXPECT_EQ(_wcsicmp(g_analyzedPath, app.c_str()), 0);

    SendMessageW(g_main, WM_COMMAND, MAKEWPARAM(ID_STOP, BN_CLICKED), (LPARAM)g_hStop);
    EXPECT_EQ(std::wstring(g_statusText), L"Stopping\u2026");
    // Stop is only a request. Nothing has been pumped since the click, so the run must still count
    // as running; the flag falls in the wait below.
    EXPECT_TRUE(g_running);
    ASSERT_TRUE(pump_until([] { return !g_running; }, 10000));
    pump_for(50);
    int info = find_row(log_list(), LOG_EVENT, L"INFO");
    ASSERT_GE(info, 0);
    EXPECT_EQ(cell(log_list(), info, LOG_DETAILS), L"Stopped - terminating the program.");
    EXPECT_EQ(row_color(log_list(), info), ROW_ORANGE);
    EXPECT_EQ(cell(log_list(), rows(log_list()) - 1, LOG_EVENT), L"EXIT");
    EXPECT_TRUE(starts_with(g_statusText, L"Run finished - "));
    EXPECT_TRUE(IsWindowEnabled(g_hRun));
}

TEST_F(GuiRun, RunOfADllShowsTheMessageAndStartsNothing) {
    analyze(fixture(L"runtime_fail\\rtf_lib.dll"));
    // The log may hold rows of an earlier test, since the window is shared. The count is a
    // baseline: a run that started would change the log.
    int log_rows = rows(log_list());
    do_run();
    EXPECT_FALSE(g_running);
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], L"Runtime analysis needs an executable (.exe), not a DLL.");
    EXPECT_EQ(rows(log_list()), log_rows);
}

TEST_F(GuiRun, RunAnalysesAChangedPathFirstAndAnUnchangedOneOnlyOnce) {
    analyze(fixture(L"runtime_fail\\rtf_lib.dll"));
    const std::wstring app = fixture(L"runtime\\rt_app.exe");
    // Only the box changes and do_analyze is not called, so do_run itself has to notice that the
    // path differs from the analysed one.
    SetWindowTextW(g_hPath, app.c_str());
    // Kept only to compare addresses. It must not be dereferenced after the run, which replaces
    // the graph.
    const DepGraph *before = g_graph;
    run_to_end(L"exit 4");
    EXPECT_NE(g_graph, before);
    EXPECT_EQ(_wcsicmp(g_analyzedPath, app.c_str()), 0);
    // The DLL analysed first would bring up the message box, so an empty list shows that the new
    // path was used for the run.
    EXPECT_TRUE(g_boxes.empty());
    EXPECT_NE(cell(log_list(), rows(log_list()) - 1, LOG_DETAILS).find(L"exit code 4 "), std::wstring::npos);

    const DepGraph *analysed = g_graph;
    run_to_end(L"exit 5");
    EXPECT_EQ(g_graph, analysed) << "an unchanged file was analysed again";
    EXPECT_NE(cell(log_list(), rows(log_list()) - 1, LOG_DETAILS).find(L"exit code 5 "), std::wstring::npos);
}

// A path box naming a missing file must not run the file analysed before.
TEST_F(GuiRun, RunAfterAFailedAnalysisStartsNothing) {
    analyze(fixture(L"runtime\\rt_app.exe"));
    int log_rows = rows(log_list());
    SetWindowTextW(g_hPath, fixture(L"runtime\\no_such_program.exe").c_str());
    do_run();
    EXPECT_FALSE(g_running);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], L"File not found.");
    EXPECT_EQ(rows(log_list()), log_rows);
    // An empty box must not fall back to the earlier program either. Whether a message appears in
    // this case is left unchecked.
    SetWindowTextW(g_hPath, L"");
    do_run();
    EXPECT_FALSE(g_running);
    EXPECT_EQ(rows(log_list()), log_rows);
}

// Runs the fixture with the given box text and returns the arguments it reports, one ODS row each,
// in brackets. The exit code must equal their number, which catches a report that got lost on the
// way to the log.
std::vector<std::wstring> reported_args(const std::wstring &box) {
    analyze(fixture(L"gui\\gui_args.exe"));
    // Ticked on each call, because the ODS rows collected below depend on this option; SetUp
    // clears it again for the next test.
    SendMessageW(g_hOds, BM_SETCHECK, BST_CHECKED, 0);
    run_to_end(box);
    std::vector<std::wstring> r;
    for (int i = 0; i < rows(log_list()); i++)
        if (cell(log_list(), i, LOG_EVENT) == L"ODS") r.push_back(cell(log_list(), i, LOG_DETAILS));
    std::wstring exit = cell(log_list(), rows(log_list()) - 1, LOG_DETAILS);
    EXPECT_NE(exit.find(L"exit code " + std::to_wstring(r.size()) + L" "), std::wstring::npos) << exit;
    return r;
}

// The last case reads, without C++ escapes, "a b"c \"q\" d\\"e f". A closing quote does not end a
// word, giving a bc. A backslash before a quote makes the quote literal, giving "q". Two
// backslashes before a quote become one and the quote opens a quoted part, giving d\e f.
TEST_F(GuiRun, ArgumentsBoxIsSplitByTheWindowsRules) {
    using V = std::vector<std::wstring>;
    EXPECT_EQ(reported_args(L""), V{});
    EXPECT_EQ(reported_args(L"   "), V{});
    EXPECT_EQ(reported_args(L"one \"two words\" three"), (V{L"[one]", L"[two words]", L"[three]"}));
    // The box's first word is an argument, not a program name: quotes and backslashes
    // follow the argument rules there too.
    EXPECT_EQ(reported_args(L"\"a b\"c \\\"q\\\" d\\\\\"e f\""),
              (V{L"[a bc]", L"[\"q\"]", L"[d\\e f]"}));
}

// ---- sorting ----

TEST_F(GuiRun, HeaderClicksSortNumbersAndTextsAndTheArrowFollows) {
    // The exports page is borrowed as a list with known rows; the test empties it again at its
    // end.
    HWND list = g_hPage[PAGE_EXPORTS];
    auto fill = [&] {
        ListView_DeleteAllItems(list);
        // Chosen so that number and text order differ: as text, column 0 would sort to 10, 100, 2,
        // 9, as numbers to 2, 9, 10, 100. Column 1 mixes upper and lower case for the same
        // purpose.
        const wchar_t *data[][2] = {{L"10", L"beta"}, {L"9", L"Alpha"}, {L"100", L"alpha"}, {L"2", L"Gamma"}};
        for (auto &d : data) {
            const wchar_t *cols[4] = {d[0], d[1], L"", L""};
            lv_add_row(list, ROW_DEFAULT, nullptr, 4, cols);
        }
    };
    auto column = [&](int col) {
        std::vector<std::wstring> r;
        for (int i = 0; i < rows(list); i++) r.push_back(cell(list, i, col));
        return r;
    };
    using V = std::vector<std::wstring>;
    fill();
    // Sends the main window the notification that a list view gives its parent for a header click,
    // so the window's own handler picks the list and the direction.
    auto click = [&](int col) {
        NMLISTVIEW nm = {};
        nm.hdr.hwndFrom = list;
        // A page's control id is ID_PAGE_FIRST plus its page index.
        nm.hdr.idFrom = (int)ID_PAGE_FIRST + (int)PAGE_EXPORTS;
        nm.hdr.code = LVN_COLUMNCLICK;
        nm.iItem = -1;
        nm.iSubItem = col;
        SendMessageW(g_main, WM_NOTIFY, nm.hdr.idFrom, (LPARAM)&nm);
    };
    click(0);
    EXPECT_EQ(column(0), (V{L"2", L"9", L"10", L"100"}));
    EXPECT_EQ(arrow(list, 0), 1);
    // A click on the column already sorted reverses it; a click on another column starts
    // ascending.
    click(0);
    EXPECT_EQ(column(0), (V{L"100", L"10", L"9", L"2"}));
    EXPECT_EQ(arrow(list, 0), -1);
    // The rows come in as 100 alpha, 10 beta, 9 Alpha, 2 Gamma. Sorting on the names moves only
    // beta behind Alpha.
    click(1);
    // Case-insensitive: "Alpha" and "alpha" are equal; the sort keeps their order
    // from the descending pass before.
    V names = column(1);
    EXPECT_EQ(_wcsicmp(names[0].c_str(), L"alpha"), 0);
    EXPECT_EQ(_wcsicmp(names[1].c_str(), L"alpha"), 0);
    EXPECT_EQ(names[2], L"beta");
    EXPECT_EQ(names[3], L"Gamma");
    EXPECT_EQ(arrow(list, 1), 1);
    EXPECT_EQ(arrow(list, 0), 0);

    // A refilled page shows insertion order; the arrow and the remembered column stay,
    // and the next click on it reverses.
    fill();
    EXPECT_EQ(column(0), (V{L"10", L"9", L"100", L"2"}));
    EXPECT_EQ(arrow(list, 1), 1);
    // The rows are in insertion order now, but the remembered state is column 1 ascending, so this
    // click sorts descending and puts Gamma first.
    click(1);
    EXPECT_EQ(column(1)[0], L"Gamma");
    EXPECT_EQ(arrow(list, 1), -1);
    ListView_DeleteAllItems(list);
}

TEST_F(GuiRun, AnalysisSortsModulesByNameWithTheArrow) {
    analyze(fixture(L"runtime_fail\\delayapp.exe"));
    ASSERT_GT(rows(g_hMods), 2);
    for (int i = 1; i < rows(g_hMods); i++)
        EXPECT_LE(_wcsicmp(cell(g_hMods, i - 1, 0).c_str(), cell(g_hMods, i, 0).c_str()), 0);
    EXPECT_EQ(arrow(g_hMods, 0), 1);
    // Sorting the column that is already ascending turns it descending. The analysis after it must
    // then reset the direction and not toggle it or keep it.
    lv_sort(g_hMods, 0);
    EXPECT_EQ(arrow(g_hMods, 0), -1);
    analyze(fixture(L"runtime_fail\\delayapp.exe"));
    EXPECT_EQ(arrow(g_hMods, 0), 1);
}

// ---- copy, select all, drop ----

TEST_F(GuiRun, CtrlCCopiesSelectedRowsAsTabbedLines) {
    // The runtime problem from this run joins the static ones, which provides the two rows
    // selected below.
    analyze(fixture(L"runtime_fail\\delayapp.exe"));
    run_to_end(L"tolerate");
    HWND probs = problems_list();
    ASSERT_GE(rows(probs), 2);
    show_tab(PAGE_PROBLEMS);

    // A known text on the clipboard lets the test tell "nothing copied" from "something empty
    // copied".
    set_clipboard(L"before");
    select_only(probs, {});
    ctrl_key(probs, 'C');
    EXPECT_EQ(clipboard_text(), L"before") << "nothing selected must leave the clipboard alone";

    select_only(probs, {0, 1});
    ctrl_key(probs, 'C');
    std::wstring want;
    // Cells are joined by tabs and every row ends in a line break, the last one too. Three columns
    // give two tabs per row, hence the 4 counted below.
    for (int r : {0, 1}) want += cell(probs, r, 0) + L"\t" + cell(probs, r, 1) + L"\t" + cell(probs, r, 2) + L"\r\n";
    std::wstring got = clipboard_text();
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::count(got.begin(), got.end(), L'\t'), 4);

    // Without Ctrl the key copies nothing.
    set_clipboard(L"kept");
    SendMessageW(probs, WM_KEYDOWN, 'C', 1);
    EXPECT_EQ(clipboard_text(), L"kept");

    // A clipboard held open elsewhere keeps its content.
    HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr), release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // `opened` tells the test that the other thread has the clipboard, `release` tells that thread
    // to let go. The structure lives on this stack, so the thread has to be finished before the
    // test leaves.
    struct Hold {
        HANDLE opened, release;
    } hold = {opened, release};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void *p) -> DWORD {
            auto *h = (Hold *)p;
            // While this thread has the clipboard open, the window's own attempt to open it fails.
            // The wait below is limited, so the clipboard is given back even if no release comes.
            OpenClipboard(nullptr);
            SetEvent(h->opened);
            WaitForSingleObject(h->release, 10000);
            CloseClipboard();
            return 0;
        },
        &hold, 0, nullptr);
    // Without this wait the key could arrive before the clipboard is taken, and the copy would
    // succeed.
    WaitForSingleObject(opened, 5000);
    ctrl_key(probs, 'C');
    SetEvent(release);
    // The clipboard must be closed by the other thread before clipboard_text can open it.
    WaitForSingleObject(t, 5000);
    CloseHandle(t);
    CloseHandle(opened);
    CloseHandle(release);
    EXPECT_EQ(clipboard_text(), L"kept");

    // Every list copies with all its columns, in creation order.
    HWND log = log_list();
    select_only(log, {0});
    ctrl_key(log, 'C');
    std::wstring line;
    // Seven columns, one more than the LOG_ names cover. The tab goes before every cell but the
    // first, so there is none at the end of the line.
    for (int c = 0; c < 7; c++) line += (c ? L"\t" : L"") + cell(log, 0, c);
    EXPECT_EQ(clipboard_text(), line + L"\r\n");
    select_only(g_hMods, {0});
    ctrl_key(g_hMods, 'C');
    EXPECT_EQ(std::count(clipboard_text().begin(), clipboard_text().end(), L'\t'), 6);

    // Ctrl+A selects every row of a page.
    select_only(log, {});
    ctrl_key(log, 'A');
    EXPECT_EQ(ListView_GetSelectedCount(log), (UINT)rows(log));
    select_only(log, {});
}

TEST_F(GuiRun, CtrlCInTheTreeCopiesTheSelectedItem) {
    analyze(fixture(L"runtime_fail\\delayapp.exe"));
    HTREEITEM root = TreeView_GetRoot(g_hTree);
    ASSERT_NE(root, nullptr);
    TreeView_SelectItem(g_hTree, root);
    wchar_t text[1024] = {};
    TVITEMW tv = {};
    tv.mask = TVIF_TEXT;
    tv.hItem = root;
    tv.pszText = text;
    tv.cchTextMax = 1024;
    TreeView_GetItem(g_hTree, &tv);
    set_clipboard(L"x");
    ctrl_key(g_hTree, 'C');
    // A tree item is copied as its bare text, without the line break that list rows get.
    EXPECT_EQ(clipboard_text(), std::wstring(text));
    EXPECT_TRUE(starts_with(text, L"delayapp.exe   ["));
}

TEST_F(GuiRun, DroppingThreeFilesAnalysesTheFirst) {
    std::vector<std::wstring> files = {fixture(L"runtime_fail\\rtf_lib.dll"), fixture(L"runtime_fail\\delayapp.exe"),
                                       fixture(L"runtime\\rt_app.exe")};
    std::wstring list;
    // Each name keeps its own terminator and one more ends the list. The terminators are part of
    // the string, so the copy below goes by size and not by the first null.
    for (auto &f : files) list += f + L'\0';
    list += L'\0';
    HGLOBAL h = GlobalAlloc(GHND, sizeof(DROPFILES) + list.size() * sizeof(wchar_t));
    auto *df = (DROPFILES *)GlobalLock(h);
    df->pFiles = sizeof(DROPFILES);
    df->fWide = TRUE;
    memcpy((char *)df + sizeof(DROPFILES), list.data(), list.size() * sizeof(wchar_t));
    GlobalUnlock(h);
    SendMessageW(g_main, WM_DROPFILES, (WPARAM)h, 0);
    EXPECT_EQ(_wcsicmp(g_analyzedPath, files[0].c_str()), 0);
    wchar_t box[260];
    GetWindowTextW(g_hPath, box, 260);
    EXPECT_EQ(_wcsicmp(box, files[0].c_str()), 0);
}

// The open-file dialog: the file chosen there is analysed; cancel changes nothing.
TEST_F(GuiRun, BrowseAnalysesTheChosenFile) {
    const std::wstring pick = fixture(L"runtime_fail\\rtf_unused.dll");
    // A different file from `pick`, so that both outcomes show: after cancel this one must still
    // be the analysed file, after OK it must have changed.
    analyze(fixture(L"runtime_fail\\delayapp.exe"));
    // `file` and `ok` go into the helper thread and `filter` comes back; the test reads it after
    // waiting for the thread.
    struct Pick {
        std::wstring file;
        std::wstring filter;
        bool ok;
    };
    // Runs on a second thread because browse() does not return while its modal dialog is open. It
    // looks for the dialog for up to 200 times 50 ms, about 10 s, and returns 1 if none appears.
    auto drive = [](void *p) -> DWORD {
        auto *pk = (Pick *)p;
        HWND dlg = nullptr;
        for (int i = 0; i < 200 && !dlg; i++) {
            HWND w = FindWindowW(L"#32770", nullptr);
            // The class is shared by all standard dialogs, so the owner decides whether this one
            // belongs to the window under test.
            if (w && GetWindow(w, GW_OWNER) == g_main) dlg = w;
            else Sleep(50);
        }
        if (!dlg) return 1;
        // The dialog window can be found before its controls are ready; the pause gives them time.
        Sleep(200);
        wchar_t filter[128] = {};
        HWND types = GetDlgItem(dlg, 0x470);  // cmb1, the file-type box
        if (types) SendMessageW(types, CB_GETLBTEXT, 0, (LPARAM)filter);
        pk->filter = filter;
        if (pk->ok) {
            // edt1 or cmb13, whichever the dialog has for the file name.
            if (!SetDlgItemTextW(dlg, 0x480, pk->file.c_str())) SetDlgItemTextW(dlg, 0x47c, pk->file.c_str());
            // Posted, so that this thread does not wait inside the dialog's closing.
            PostMessageW(dlg, WM_COMMAND, IDOK, 0);
        } else {
            PostMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
        }
        return 0;
    };
    Pick cancel = {pick, L"", false};
    // Started before browse(), which blocks this thread until the helper has closed the dialog.
    HANDLE t = CreateThread(nullptr, 0, drive, &cancel, 0, nullptr);
    browse();
    WaitForSingleObject(t, 15000);
    CloseHandle(t);
    EXPECT_NE(std::wstring(g_analyzedPath).find(L"delayapp.exe"), std::wstring::npos);
    EXPECT_EQ(cancel.filter.find(L"Executables and DLLs"), 0u) << cancel.filter;

    Pick ok = {pick, L"", true};
    t = CreateThread(nullptr, 0, drive, &ok, 0, nullptr);
    browse();
    WaitForSingleObject(t, 15000);
    CloseHandle(t);
    EXPECT_EQ(_wcsicmp(g_analyzedPath, pick.c_str()), 0) << g_analyzedPath;
}

// ---- closing during a run, with the real program ----

HWND find_main_of(DWORD pid) {
    // The search needs both process id and class name, since a process can own other top-level
    // windows. `found` stays null if none matches, and the caller polls until the window exists.
    struct Find {
        DWORD pid;
        HWND found;
    } f = {pid, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto *f = (Find *)p;
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            wchar_t cls[64] = {};
            GetClassNameW(w, cls, 64);
            if (owner == f->pid && !wcscmp(cls, L"LinkmoleGui")) {
                f->found = w;
                // Returning FALSE ends the enumeration at the first match.
                return FALSE;
            }
            return TRUE;
        },
        (LPARAM)&f);
    return f.found;
}

// Counts by file name across the whole system, so processes that have nothing to do with the test
// are included. Callers compare with a count taken earlier and not with zero.
int processes_named(const wchar_t *name) {
    int n = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W pe = {};
    // Process32FirstW fails if the size is not set beforehand.
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe))
        if (!_wcsicmp(pe.szExeFile, name)) n++;
    CloseHandle(snap);
    return n;
}

// Uses no fixture, because it starts the program as a separate process. The g_ variables of this
// process say nothing about that window, so its state is read through messages and process
// handles.
TEST(GuiClose, ClosingDuringARunEndsTheProgramWithinSeconds) {
    const std::wstring gui = test_build_path(L"linkmole-gui.exe");
    const std::wstring app = fixture(L"runtime\\rt_app.exe");
    int waiting_before = processes_named(L"rt_app.exe");
    // The command line repeats the program as its first word; the file to analyse is the first
    // real argument. CreateProcessW may write to this buffer, so it has to be a modifiable string.
    std::wstring cmd = quote_arg(gui) + L" " + quote_arg(app);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(gui.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    HWND main = nullptr;
    for (int i = 0; i < 200 && !main; i++) {
        main = find_main_of(pi.dwProcessId);
        if (!main) Sleep(50);
    }
    ASSERT_NE(main, nullptr);
    HWND log = GetDlgItem(main, (int)ID_PAGE_FIRST + (int)PAGE_LOG);
    SetDlgItemTextW(main, ID_ARGS, L"wait");
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(ID_RUN, BN_CLICKED), 0);
    // The waiting program is up once the log has its phase line and more.
    bool running = false;
    for (int i = 0; i < 300 && !running; i++) {
        // The item count passes no pointer, so it can be asked of a list in another process. The
        // process count is needed as well: rows alone would not show that the program is still
        // alive.
        running = SendMessageW(log, LVM_GETITEMCOUNT, 0, 0) > 3 && processes_named(L"rt_app.exe") > waiting_before;
        if (!running) Sleep(50);
    }
    ASSERT_TRUE(running);
    DWORD start = GetTickCount();
    PostMessageW(main, WM_CLOSE, 0, 0);
    DWORD waited = WaitForSingleObject(pi.hProcess, 10000);
    DWORD took = GetTickCount() - start;
    // Ends a window that did not close in time, so that a failed test leaves no process behind.
    // The check below still reports the failure.
    if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
    EXPECT_EQ(waited, (DWORD)WAIT_OBJECT_0);
    EXPECT_LT(took, 4000u);
    // A start value other than 0, so that a failed query cannot pass for a clean exit.
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // The monitored program may vanish a little after the window's process, so the count gets up
    // to 5 s to return to its earlier value before it is checked.
    for (int i = 0; i < 100 && processes_named(L"rt_app.exe") > waiting_before; i++) Sleep(50);
    EXPECT_EQ(processes_named(L"rt_app.exe"), waiting_before) << "the monitored program outlived the window";
}

}  // namespace
