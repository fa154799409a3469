// Files in folders nested past MAX_PATH, opened in each way the window opens a file:
// analysed and shown as the same files in a short folder are, the path whole and
// never in its "\\?\" form.
#include "gui_harness.h"

#include <functional>
#include <string>
#include <vector>

#include "testenv.h"

namespace {

// Files copied into a folder nested past 300 characters, removed with its temporary
// folder.
struct DeepFolder {
    TempDir tmp;
    std::wstring dir;
    bool made = false;
    DeepFolder(const std::wstring &from_dir, std::initializer_list<const wchar_t *> names) {
        dir = tmp.path;
        for (int i = 0; dir.size() <= 300; i++) dir += L"\\nested folder " + std::to_wstring(i) + L" of a deep install";
        made = test_make_dirs(dir);
        for (const wchar_t *n : names) made = made && copy_file_to(from_dir + L"\\" + n, dir + L"\\" + n);
    }
};

std::wstring folder_of(const std::wstring &file) { return file.substr(0, file.rfind(L'\\')); }

// The first example: app.exe beside its engine.dll.
struct DeepCopy : DeepFolder {
    std::wstring app;
    DeepCopy() : DeepFolder(folder_of(gh_example(L"first")), {L"app.exe", L"engine.dll"}) { app = dir + L"\\app.exe"; }
};

std::wstring replace_all(std::wstring s, const std::wstring &from, const std::wstring &to) {
    for (size_t at = s.find(from); at != std::wstring::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Everything the window shows of a result, one line per item, row and text.
std::vector<std::wstring> shown() {
    std::vector<std::wstring> lines = {L"title " + gh_text(g_ctl.main), L"box " + gh_text(g_ctl.path),
                                       L"status " + std::wstring(g_st.status_text)};
    for (const TreeLine &t : gh_tree())
        lines.push_back(L"tree " + std::to_wstring(t.depth) + L" " + std::to_wstring(t.color) + L" " + t.text);
    for (int list : {(int)LIST_MODS, (int)PAGE_IMPORTS, (int)PAGE_EXPORTS, (int)PAGE_PROBLEMS}) {
        for (const ListRow &r : gh_rows(list_window(list))) {
            std::wstring line = L"list " + std::to_wstring(list) + L" " + std::to_wstring(r.color);
            for (const std::wstring &c : r.cells) line += L" | " + c;
            lines.push_back(line);
        }
    }
    for (int i = 0; i < PAGE_COUNT; i++) lines.push_back(L"tab " + gh_tab_title(i));
    return lines;
}

std::wstring joined(const std::vector<std::wstring> &lines) {
    std::wstring all;
    for (const std::wstring &l : lines) all += l + L"\n";
    return all;
}

std::wstring clipboard_text() { return gh_clipboard_text(); }

bool starts_with_run_finished_3() {
    return std::wstring(g_st.status_text).find(L"Run finished - exit code 3 - ") == 0;
}

class GuiLongPaths : public GuiTest {
protected:
    static DeepCopy *deep;
    static std::vector<std::wstring> expected;

    // What the window shows for the example in its own folder, with the deep folder
    // in place of that one: what it must show for the deep copy.
    static void SetUpTestSuite() {
        deep = new DeepCopy;
        gh_open();
        std::wstring app = gh_example(L"first");
        gh_analyze(app);
        std::wstring folder = folder_of(app);
        expected.clear();
        for (const std::wstring &l : shown()) expected.push_back(replace_all(l, folder, deep->dir));
    }
    static void TearDownTestSuite() {
        gh_open();  // nothing of the window points into the copy any more
        delete deep;
        deep = nullptr;
    }

    void SetUp() override {
        GuiTest::SetUp();
        ASSERT_TRUE(deep->made) << wide_to_utf8(deep->dir);
        ASSERT_GT(deep->app.size(), 300u);
    }

    void expect_shown(const char *how) {
        SCOPED_TRACE(how);
        ASSERT_TRUE(g_st.graph);
        EXPECT_TRUE(g_shownBoxes.empty()) << wide_to_utf8(g_shownBoxes.empty() ? L"" : g_shownBoxes[0].text);
        EXPECT_EQ(std::wstring(g_st.analyzed_path), deep->app);
        std::vector<std::wstring> got = shown();
        EXPECT_EQ(joined(got), joined(expected));
        EXPECT_EQ(joined(got).find(L"\\\\?\\"), std::wstring::npos);
    }
};

DeepCopy *GuiLongPaths::deep;
std::vector<std::wstring> GuiLongPaths::expected;

TEST_F(GuiLongPaths, TheDeepCopyShowsAsTheOriginal) {
    // The reference itself names the deep folder: the DLL found beside the program.
    bool engine_row = false;
    for (const std::wstring &l : expected) engine_row |= l.find(deep->dir + L"\\engine.dll") != std::wstring::npos;
    EXPECT_TRUE(engine_row) << wide_to_utf8(joined(expected));
    EXPECT_NE(joined(expected).find(L"title linkmole - " + deep->app + L"\n"), std::wstring::npos);
}

TEST_F(GuiLongPaths, CommandLine) {
    gui_open_command_line((L"linkmole-gui.exe " + quote_arg(deep->app)).c_str());
    gh_settle();
    expect_shown("command line");
    // F5 analyses the same file again and keeps it on view.
    gh_key(g_ctl.tree, VK_F5);
    expect_shown("F5");
}

TEST_F(GuiLongPaths, TypedAndDropped) {
    gh_analyze(L"  \"" + deep->app + L"\" ");
    expect_shown("typed");
    gh_open();
    gh_analyze(L"\\\\?\\" + deep->app);
    expect_shown("typed with the prefix");
    gh_open();
    gh_drop({deep->app, gh_example(L"second")});
    expect_shown("dropped");
}

// The dialog comes up for the deep file shown, and starts in its folder.
TEST_F(GuiLongPaths, OpenFileDialogStartsInTheDeepFolder) {
    gh_analyze(deep->app);
    GhOpenDialog seen = gh_browse(L"");
    ASSERT_TRUE(seen.shown) << "the dialog did not come up";
    // Wine 8's dialog opens a folder past MAX_PATH in the current folder instead.
    if (!gh_on_wine()) {
        EXPECT_EQ(_wcsicmp(seen.folder.c_str(), deep->dir.c_str()), 0) << wide_to_utf8(seen.folder);
    }
    expect_shown("after a cancelled dialog");
}

TEST_F(GuiLongPaths, OpenFileDialogTakesADeepName) {
    if (gh_on_wine()) GTEST_SKIP() << "Wine 8's open-file dialog crashes on a typed name past MAX_PATH";
    GhOpenDialog seen = gh_browse(deep->app);
    ASSERT_TRUE(seen.shown) << "the dialog did not come up";
    ASSERT_EQ(seen.refused, L"") << wide_to_utf8(seen.refused);
    expect_shown("open-file dialog");
}

// The context menu of the deep DLL's tree item: its whole path, copied and analysed.
TEST_F(GuiLongPaths, ContextMenuOnTheDeepDll) {
    gh_analyze(deep->app);
    const std::wstring dll = deep->dir + L"\\engine.dll";
    HTREEITEM item = nullptr;
    for (const TreeLine &t : gh_tree())
        if (t.text.find(L"engine.dll") == 0) item = t.item;
    ASSERT_TRUE(item);
    RECT r;
    TreeView_GetItemRect(g_ctl.tree, item, &r, TRUE);
    wchar_t *path = nullptr, *name = nullptr;
    ASSERT_EQ(context_target(g_ctl.tree, (r.left + r.right) / 2, (r.top + r.bottom) / 2, &path, &name), 1);
    const std::wstring target = path;
    free(path);
    free(name);
    EXPECT_EQ(target, dll);
    context_command(ID_CTX_COPY_PATH, target.c_str());
    EXPECT_EQ(clipboard_text(), dll);

    context_command(ID_CTX_ANALYZE, target.c_str());
    gh_settle();
    ASSERT_TRUE(g_st.graph);
    EXPECT_EQ(std::wstring(g_st.analyzed_path), dll);
    EXPECT_EQ(gh_text(g_ctl.main), L"linkmole - " + dll);
    EXPECT_EQ(gh_tree()[0].text.find(L"engine.dll   [x64 "), 0u) << wide_to_utf8(gh_tree()[0].text);
}

// Ctrl+C copies a row with its path cell whole, however long.
TEST_F(GuiLongPaths, CopiedRowsKeepTheWholePath) {
    std::wstring path = L"C:";
    while (path.size() < 5000) path += L"\\a folder of a very deep tree";
    path += L"\\x.dll";
    HWND log = g_ctl.page[PAGE_LOG];
    const wchar_t *cols[7] = {L"12", L"", L"LOAD", L"static", L"x.dll", L"", path.c_str()};
    lv_add_row(log, ROW_DEFAULT, nullptr, 7, cols);
    list_refresh(log);
    ListView_SetItemState(log, 0, LVIS_SELECTED, LVIS_SELECTED);
    gh_key(log, 'C', true);
    EXPECT_EQ(clipboard_text(), L"12\t\tLOAD\tstatic\tx.dll\t\t" + path + L"\r\n");
}

// A deep path that names nothing, or a folder: the message names it whole, even past
// what the status line holds.
TEST_F(GuiLongPaths, FailuresNameTheWholePath) {
    std::wstring deeper = deep->dir;
    while (deeper.size() <= 1100) deeper += L"\\deeper still";
    ASSERT_TRUE(test_make_dirs(deeper));
    struct Case {
        std::wstring typed, message;
    } cases[] = {
        {deep->dir + L"\\nothing here.exe", deep->dir + L"\\nothing here.exe: not found"},
        {deep->dir, deep->dir + L" is a folder"},
        {L"\"" + deeper + L"\"", deeper + L" is a folder"},
        {L"\\\\?\\" + deep->dir + L"\\nothing here.exe", deep->dir + L"\\nothing here.exe: not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(wide_to_utf8(c.typed));
        gh_open();
        gh_analyze(c.typed);
        EXPECT_FALSE(g_st.graph);
        ASSERT_EQ(g_shownBoxes.size(), 1u);
        EXPECT_EQ(g_shownBoxes[0].text, c.message);
        EXPECT_EQ(std::wstring(g_st.status_text), c.message.substr(0, GUI_STATUS_MAX - 1));
    }
}

// rt_app.exe "plugin 3" loads plug.dll (which brings dep.dll) with LoadLibrary and exits
// with 3: run from the window out of a deep folder, the log and the lists name the files
// there whole.
TEST_F(GuiLongPaths, RunFromTheWindow) {
    DeepFolder d(folder_of(gh_fixture(L"runtime\\rt_app.exe")), {L"rt_app.exe", L"plug.dll", L"dep.dll", L"dep2.dll"});
    ASSERT_TRUE(d.made);
    gh_analyze(d.dir + L"\\rt_app.exe");
    ASSERT_TRUE(g_st.graph);
    HWND log = g_ctl.page[PAGE_LOG];
    auto pump_until = [](const std::function<bool()> &done) {
        for (DWORD start = GetTickCount(); GetTickCount() - start < 120000;) {
            gh_pump();
            if (done()) return true;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
        return false;
    };
    // A busy machine now and then fails a process start: that run is tried again.
    std::vector<ListRow> rows;
    for (int attempt = 0; attempt < 4; attempt++) {
        gh_set_text(g_ctl.args, L"plugin 3");
        set_status(L"");
        do_run();
        ASSERT_TRUE(pump_until([] { return !g_st.running && wcsncmp(g_st.status_text, L"Run finished", 12) == 0; }));
        rows = gh_rows(log);
        bool start_failed = rows.size() == 1 && rows[0].cells[5].find(L"CreateProcess failed") == 0;
        if (!start_failed) break;
        Sleep(200);
    }
    ASSERT_GT(rows.size(), 2u);
    enum { EVENT = 2, MODULE = 4, PATH = 6 };
    EXPECT_EQ(rows.front().cells[EVENT], L"START");
    EXPECT_EQ(_wcsicmp(rows.front().cells[PATH].c_str(), (d.dir + L"\\rt_app.exe").c_str()), 0)
        << wide_to_utf8(rows.front().cells[PATH]);
    EXPECT_EQ(rows.back().cells[EVENT], L"EXIT");
    EXPECT_TRUE(starts_with_run_finished_3());
    for (const wchar_t *dll : {L"plug.dll", L"dep.dll"}) {
        SCOPED_TRACE(wide_to_utf8(dll));
        std::wstring path;
        for (const ListRow &r : rows)
            if (r.cells[EVENT] == L"LOAD" && !_wcsicmp(r.cells[MODULE].c_str(), dll)) path = r.cells[PATH];
        EXPECT_EQ(_wcsicmp(path.c_str(), (d.dir + L"\\" + dll).c_str()), 0) << wide_to_utf8(path);
        // The run's row in the Modules list: the same file.
        std::wstring mod_path;
        for (const ListRow &r : gh_rows(g_ctl.mods))
            if (!_wcsicmp(r.cells[0].c_str(), dll)) mod_path = r.cells[6];
        EXPECT_EQ(_wcsicmp(mod_path.c_str(), (d.dir + L"\\" + dll).c_str()), 0) << wide_to_utf8(mod_path);
    }
    std::wstring all = joined(shown());
    for (const ListRow &r : rows)
        for (const std::wstring &c : r.cells) all += c + L"\n";
    EXPECT_EQ(all.find(L"\\\\?\\"), std::wstring::npos) << wide_to_utf8(all);
    gh_open();  // the run's files are let go before the folder goes
}

}  // namespace
