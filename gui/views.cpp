// The static analysis from the window: the dependency tree, the Modules list and the
// Imports, Exports and Problems pages, and the selection that keeps them in step.
#include "gui.h"

#include "cells.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>


enum {
    TEXT_MAX = 512,         // widened names and row cells
    TREE_TEXT_MAX = 1024,
    ROOT_TEXT_MAX = 324,
    FAIL_TEXT_MAX = 860,
    TITLE_PATH_MAX = 292,
};

static const wchar_t k_app[] = L"linkmole";

// Formats into buf; a text too long for it is cut, never left unterminated.
static void fmt(wchar_t *buf, size_t cap, const wchar_t *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vswprintf(buf, cap, format, ap);
    va_end(ap);
    if (n < 0) buf[cap - 1] = 0;
}

static void widen(const char *s, wchar_t *buf, size_t cap) {
    wchar_t *w = ansi_to_wide(s ? s : "");
    wcs_copy_cut(buf, cap, w);
    free(w);
}

static int checked(HWND h) { return SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED; }

static void redraw(HWND h, BOOL on) {
    SendMessageW(h, WM_SETREDRAW, on, 0);
    if (on) InvalidateRect(h, nullptr, TRUE);
}

static LvRow *row_of(HWND list, int index) {
    LVITEMW it = {};
    it.mask = LVIF_PARAM;
    it.iItem = index;
    if (!SendMessageW(list, LVM_GETITEMW, 0, (LPARAM)&it)) return nullptr;
    return (LvRow *)it.lParam;
}

static TreeNode *node_of(HTREEITEM item) {
    if (!item) return nullptr;
    TVITEMW it = {};
    it.mask = TVIF_PARAM | TVIF_HANDLE;
    it.hItem = item;
    if (!SendMessageW(g_ctl.tree, TVM_GETITEMW, 0, (LPARAM)&it)) return nullptr;
    return (TreeNode *)it.lParam;
}

static int list_count(HWND list) { return (int)SendMessageW(list, LVM_GETITEMCOUNT, 0, 0); }

// ---- locating the file ----

int locate_typed_target(const wchar_t *text, wchar_t *out) {
    wchar_t buf[GUI_PATH_MAX];
    wcs_copy_cut(buf, GUI_PATH_MAX, text);
    wchar_t *s = buf;
    while (*s == L' ' || *s == L'"') s++;
    size_t n = wcslen(s);
    while (n > 0 && (s[n - 1] == L' ' || s[n - 1] == L'"')) s[--n] = 0;
    wchar_t *full = n ? locate_target(s) : nullptr;
    int found = full && wcslen(full) < GUI_PATH_MAX;
    if (found) wcscpy(out, full);
    free(full);
    return found;
}

// ---- the tree ----

HTREEITEM tree_insert(HTREEITEM parent, const wchar_t *text, TreeNode *node) {
    TVINSERTSTRUCTW ins = {};
    ins.hParent = parent ? parent : TVI_ROOT;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_PARAM;
    ins.item.pszText = (wchar_t *)text;
    ins.item.lParam = (LPARAM)node;
    node->item = (HTREEITEM)SendMessageW(g_ctl.tree, TVM_INSERTITEMW, 0, (LPARAM)&ins);
    vec_push(&g_st.tnodes, node);
    return node->item;
}

void tree_add_children(HTREEITEM item, DepModule *module, ModuleSet *seen) {
    for (int i = 0; i < module->edges.count; i++) {
        DepEdge *e = (DepEdge *)module->edges.items[i];
        if (static_edge_shown(g_st.graph, module, e, g_opt.all)) tree_add_edge(item, module, e, seen);
    }
}

void tree_add_edge(HTREEITEM parent, DepModule *importer, DepEdge *edge, ModuleSet *seen) {
    DepModule *m = edge->module;
    int lt = static_edge_fails_at_load(importer, edge);
    int state = static_module_state(m);
    // A host-less API set is a problem only where the loader needs it at start.
    int bad = state == STATE_APISET_NO_HOST ? lt : state != STATE_OK;
    // Heap text: the recursion below is as deep as the longest import chain.
    wchar_t *text = (wchar_t *)xmalloc(TREE_TEXT_MAX * sizeof(wchar_t));
    if (m->status != RESOLVE_OK)
        fmt(text, TREE_TEXT_MAX, L"%ls", edge->name);
    else if (edge->is_apiset)
        fmt(text, TREE_TEXT_MAX, L"%ls \u2192 %ls", edge->name, m->name);
    else
        fmt(text, TREE_TEXT_MAX, L"%ls", m->name);
    size_t len = wcslen(text);
    auto append = [&](const wchar_t *format, ...) {
        if (len >= TREE_TEXT_MAX - 1) return;
        va_list ap;
        va_start(ap, format);
        int n = vswprintf(text + len, TREE_TEXT_MAX - len, format, ap);
        va_end(ap);
        if (n < 0) text[TREE_TEXT_MAX - 1] = 0;
        len = wcslen(text);
    };
    if (edge->kind == EDGE_DELAY) append(L"   [delay]");
    else if (edge->kind == EDGE_FORWARD) append(L"   [forward]");
    if (m->image && m->image->is_dotnet) append(L"   [.NET]");
    if (const wchar_t *marker = static_state_label(state)) append(L"   %ls", marker);
    // The file that was found, of the wrong machine, as the console tree names it.
    if (state == STATE_WRONG_ARCH && m->wrong_arch_path)
        append(L" (%ls: %ls)", machine_name(pe_peek_machine(m->wrong_arch_path)), m->wrong_arch_path);
    int missing = edge->missing.count;
    if (missing > 0) append(L"   (%d missing export%ls)", missing, missing >= 2 ? L"s" : L"");

    TreeNode *node = (TreeNode *)xcalloc(1, sizeof(TreeNode));
    node->module = m;
    node->importer = importer;
    node->edge = edge;
    node->dup = modset_has(seen, m);
    if (bad || missing > 0) {
        node->color = lt ? ROW_RED : ROW_ORANGE;
    } else if (node->dup) {
        node->color = ROW_GREY;
    } else {
        node->color = edge->kind == EDGE_DELAY ? ROW_PURPLE : m->is_system ? ROW_DEFAULT : ROW_BLUE;
    }
    HTREEITEM item = tree_insert(parent, text, node);
    free(text);
    if (node->dup) return;
    if (m->image) {
        modset_add(seen, m);
        tree_add_children(item, m, seen);
    }
}

void tree_select_module(DepModule *module) {
    TreeNode *pick = nullptr;
    for (int i = 0; i < g_st.tnodes.count && !pick; i++) {
        TreeNode *n = (TreeNode *)g_st.tnodes.items[i];
        if (n->module == module && !n->dup) pick = n;
    }
    for (int i = 0; i < g_st.tnodes.count && !pick; i++) {
        TreeNode *n = (TreeNode *)g_st.tnodes.items[i];
        if (n->module == module) pick = n;
    }
    if (!pick) return;
    SendMessageW(g_ctl.tree, TVM_ENSUREVISIBLE, 0, (LPARAM)pick->item);
    SendMessageW(g_ctl.tree, TVM_SELECTITEM, TVGN_CARET, (LPARAM)pick->item);
}

static void clear_tree(void) {
    // Deleting the items moves the selection; those notifications are ours, not the user's.
    g_st.syncing = 1;
    SendMessageW(g_ctl.tree, TVM_DELETEITEM, 0, (LPARAM)TVI_ROOT);
    g_st.syncing = 0;
    for (int i = 0; i < g_st.tnodes.count; i++) free(g_st.tnodes.items[i]);
    g_st.tnodes.count = 0;
}

// ---- the Modules list ----

// Arch and Status hold short texts that must not be cut ("WRONG ARCHITECTURE").
static const int k_fitModuleColumns[] = {1, 3};

void fill_modules(void) {
    redraw(g_ctl.mods, FALSE);
    SendMessageW(g_ctl.mods, LVM_DELETEALLITEMS, 0, 0);

    // Modules some importer misses functions from, found in one pass over the edges.
    WIndex short_of = {};
    for (int i = 0; i < g_st.graph->modules.count; i++) {
        DepModule *x = (DepModule *)g_st.graph->modules.items[i];
        for (int j = 0; j < x->edges.count; j++) {
            DepEdge *e = (DepEdge *)x->edges.items[j];
            if (e->missing.count > 0) windex_put(&short_of, e->module->key, e->module);
        }
    }

    for (int i = 0; i < g_st.graph->modules.count; i++) {
        DepModule *m = (DepModule *)g_st.graph->modules.items[i];
        int state = static_module_state(m);
        if (state == STATE_APISET_NO_HOST && !m->load_time) continue;
        const wchar_t *status = static_state_label(state);
        int problem = 1;
        if (!status && windex_get(&short_of, m->key)) {
            status = L"missing exports";
        } else if (!status) {
            status = L"OK";
            problem = 0;
        }
        int color;
        if (problem) color = m->load_time ? ROW_RED : ROW_ORANGE;
        else if (!m->is_system) color = ROW_BLUE;
        else color = m->load_time ? ROW_DEFAULT : ROW_PURPLE;

        const wchar_t *load = m == g_st.graph->root ? L"root" : m->load_time ? L"load-time" : L"delay-load";
        // A DLL found only for another machine keeps the facts of the file found.
        const wchar_t *arch = m->image ? machine_name(m->image->machine) : L"-";
        const wchar_t *path = m->path ? m->path : L"";
        if (state == STATE_WRONG_ARCH && m->wrong_arch_path) {
            arch = machine_name(pe_peek_machine(m->wrong_arch_path));
            path = m->wrong_arch_path;
        }
        const wchar_t *cols[7] = {
            m->name, arch, load, status, m == g_st.graph->root ? L"" : where_name(m->via), L"", path,
        };
        lv_add_row(g_ctl.mods, color, m, 7, cols);
    }
    free(short_of.keys);
    free(short_of.values);

    // Module-name order with the arrow on "Module", whatever the user sorted by before.
    g_st.sort_col[4] = -1;
    lv_sort(g_ctl.mods, 0);
    lv_fit_columns(g_ctl.mods, k_fitModuleColumns, 2);
    redraw(g_ctl.mods, TRUE);
}

// ---- the Imports page ----

void add_edge_imports(DepModule *importer, DepEdge *edge) {
    if (!edge->import) return;  // forwarder edges import nothing
    int lt = static_edge_fails_at_load(importer, edge);
    DepModule *m = edge->module;
    const PeImportModule *imp = edge->import;
    for (int i = 0; i < imp->func_count; i++) {
        const PeImportFunc *f = &imp->funcs[i];
        wchar_t func[TEXT_MAX], ord[32], fwd[TEXT_MAX] = L"";
        graph_func_text(f, func, TEXT_MAX);
        if (f->by_ordinal) fmt(ord, 32, L"%u", (unsigned)f->ordinal);
        else fmt(ord, 32, L"hint %u", (unsigned)f->ordinal);

        int is_missing = 0;
        for (int j = 0; j < edge->missing.count && !is_missing; j++)
            is_missing = wcscmp((const wchar_t *)edge->missing.items[j], func) == 0;
        if (is_missing) {
            const wchar_t *row[5] = {func, ord, importer->name, L"MISSING", L""};
            lv_add_row(g_ctl.page[PAGE_IMPORTS], lt ? ROW_RED : ROW_ORANGE, nullptr, 5, row);
            continue;
        }
        const wchar_t *status = L"?";
        if (m->image) {
            const PeExport *e = f->by_ordinal ? pe_find_export_ord(m->image, f->ordinal)
                                              : pe_find_export_name(m->image, f->name);
            if (e && e->forwarder) widen(e->forwarder, fwd, TEXT_MAX);
            status = L"OK";
        }
        const wchar_t *row[5] = {func, ord, importer->name, status, fwd};
        lv_add_row(g_ctl.page[PAGE_IMPORTS], fwd[0] ? ROW_GREY : ROW_DEFAULT, nullptr, 5, row);
    }
}

void show_imports(DepModule *module, DepModule *importer, DepEdge *edge) {
    HWND page = g_ctl.page[PAGE_IMPORTS];
    redraw(page, FALSE);
    SendMessageW(page, LVM_DELETEALLITEMS, 0, 0);
    if (edge) {
        add_edge_imports(importer, edge);
    } else if (module) {
        for (int i = 0; i < g_st.graph->modules.count; i++) {
            DepModule *x = (DepModule *)g_st.graph->modules.items[i];
            for (int j = 0; j < x->edges.count; j++) {
                DepEdge *e = (DepEdge *)x->edges.items[j];
                if (e->module == module) add_edge_imports(x, e);
            }
        }
    }
    redraw(page, TRUE);
    if (module) set_tab_title(PAGE_IMPORTS, L"Imports from %ls (%d)", module->name, list_count(page));
    else set_tab_title(PAGE_IMPORTS, L"Imports");
}

// ---- the Exports page ----

static int cmp_u32(const void *a, const void *b) {
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? -1 : x > y;
}

static int cmp_str(const void *a, const void *b) {
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

void show_exports(DepModule *module) {
    HWND page = g_ctl.page[PAGE_EXPORTS];
    redraw(page, FALSE);
    SendMessageW(page, LVM_DELETEALLITEMS, 0, 0);
    if (!module) {
        redraw(page, TRUE);
        set_tab_title(PAGE_EXPORTS, L"Exports");
        return;
    }
    const PeImage *img = module->image;
    if (!img) {
        redraw(page, TRUE);
        set_tab_title(PAGE_EXPORTS, L"Exports of %ls (%d)", module->name, 0);
        return;
    }

    // What the tree imports from this module: ordinals and names, sorted for lookup.
    int nord = 0, nname = 0, cap = 0;
    for (int i = 0; i < g_st.graph->modules.count; i++) {
        DepModule *x = (DepModule *)g_st.graph->modules.items[i];
        for (int j = 0; j < x->edges.count; j++) {
            DepEdge *e = (DepEdge *)x->edges.items[j];
            if (e->module == module && e->import) cap += e->import->func_count;
        }
    }
    uint32_t *ords = (uint32_t *)xmalloc(((size_t)cap + 1) * sizeof(uint32_t));
    const char **names = (const char **)xmalloc(((size_t)cap + 1) * sizeof(char *));
    for (int i = 0; i < g_st.graph->modules.count; i++) {
        DepModule *x = (DepModule *)g_st.graph->modules.items[i];
        for (int j = 0; j < x->edges.count; j++) {
            DepEdge *e = (DepEdge *)x->edges.items[j];
            if (e->module != module || !e->import) continue;
            for (int k = 0; k < e->import->func_count; k++) {
                const PeImportFunc *f = &e->import->funcs[k];
                if (f->by_ordinal) ords[nord++] = f->ordinal;
                else if (f->name) names[nname++] = f->name;
            }
        }
    }
    qsort(ords, (size_t)nord, sizeof *ords, cmp_u32);
    qsort(names, (size_t)nname, sizeof *names, cmp_str);

    for (int i = 0; i < img->export_count; i++) {
        const PeExport *x = &img->exports[i];
        wchar_t ord[16], name[TEXT_MAX] = L"", fwd[TEXT_MAX] = L"";
        fmt(ord, 16, L"%lu", (unsigned long)x->ordinal);
        if (x->name) widen(x->name, name, TEXT_MAX);
        if (x->forwarder) widen(x->forwarder, fwd, TEXT_MAX);
        int used = bsearch(&x->ordinal, ords, (size_t)nord, sizeof *ords, cmp_u32) != nullptr ||
                   (x->name && bsearch(&x->name, names, (size_t)nname, sizeof *names, cmp_str));
        const wchar_t *row[4] = {ord, name, fwd, used ? L"yes" : L""};
        int color = used ? ROW_BLUE : fwd[0] ? ROW_GREY : ROW_DEFAULT;
        lv_add_row(page, color, nullptr, 4, row);
    }
    free(ords);
    free(names);
    redraw(page, TRUE);
    set_tab_title(PAGE_EXPORTS, L"Exports of %ls (%d)", module->name, img->export_count);
}

// ---- the Problems page ----

int fill_problems(int *warnings) {
    for (int i = 0; i < g_st.probs.count; i++) {
        StaticProblem *p = (StaticProblem *)g_st.probs.items[i];
        free(p->text);
        free(p);
    }
    g_st.probs.count = 0;
    HWND page = g_ctl.page[PAGE_PROBLEMS];
    // The page is usually on view; filling it row by row with redrawing on repaints it
    // for every row.
    redraw(page, FALSE);
    SendMessageW(page, LVM_DELETEALLITEMS, 0, 0);
    *warnings = 0;
    int errors = static_collect_problems(g_st.graph, &g_st.probs, warnings, nullptr);
    for (int i = 0; i < g_st.probs.count; i++) {
        StaticProblem *p = (StaticProblem *)g_st.probs.items[i];
        const wchar_t *row[3] = {p->is_error ? L"Error" : L"Warning", L"static", p->text};
        lv_add_row(page, p->is_error ? ROW_RED : ROW_ORANGE, p, 3, row);
    }
    redraw(page, TRUE);
    set_tab_title(PAGE_PROBLEMS, L"Problems (%d)", g_st.probs.count);
    return errors;
}

// ---- the analysis ----

// A failed analysis keeps the result on view, and the box, the title and the tree stay
// with it: the path that failed is named once in the message and the status line.
static void analysis_failed(const wchar_t *text, UINT icon) {
    g_msgBox(g_ctl.main, text, k_app, MB_OK | icon);
    if (g_st.graph) {
        SetWindowTextW(g_ctl.path, g_st.analyzed_path);
        set_status(L"%ls (still showing %ls)", text, path_basename(g_st.analyzed_path));
    } else {
        set_status(L"%ls", text);
    }
}

// Why a typed path leads to no file: a folder, or nothing there.
static void locate_failed(const wchar_t *typed) {
    wchar_t buf[GUI_PATH_MAX], full[GUI_PATH_MAX], text[FAIL_TEXT_MAX];
    wcs_copy_cut(buf, GUI_PATH_MAX, typed);
    wchar_t *s = buf;
    while (*s == L' ' || *s == L'"') s++;
    size_t n = wcslen(s);
    while (n > 0 && (s[n - 1] == L' ' || s[n - 1] == L'"')) s[--n] = 0;
    DWORD got = GetFullPathNameW(s, GUI_PATH_MAX, full, nullptr);
    if (got == 0 || got >= GUI_PATH_MAX) wcs_copy_cut(full, GUI_PATH_MAX, s);
    DWORD attr = GetFileAttributesW(full);
    int folder = attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
    cell_failure_text(folder ? CELL_FAIL_FOLDER : CELL_FAIL_NOT_FOUND, full, nullptr, text, FAIL_TEXT_MAX);
    analysis_failed(text, MB_ICONWARNING);
}

void do_analyze(void) {
    if (g_st.running) return;
    wchar_t text[GUI_PATH_MAX], full[GUI_PATH_MAX];
    GetWindowTextW(g_ctl.path, text, GUI_PATH_MAX);
    if (!locate_typed_target(text, full)) {
        int blank = 1;
        for (const wchar_t *c = text; *c && blank; c++) blank = *c == L' ' || *c == L'"';
        if (!blank) locate_failed(text);
        return;
    }
    SetWindowTextW(g_ctl.path, full);
    g_opt.all = checked(g_ctl.all);
    g_opt.forwards = checked(g_ctl.fwd);

    HCURSOR old = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    set_status(L"Analyzing %ls\u2026", full);
    wchar_t err[512] = L"";
    DepGraph *graph = static_build(full, err, 512);
    if (!graph) {
        SetCursor(old);
        wchar_t msg[FAIL_TEXT_MAX];
        cell_failure_text(CELL_FAIL_READ, full, err, msg, FAIL_TEXT_MAX);
        analysis_failed(msg, MB_ICONERROR);
        return;
    }
    // Another file's run says nothing about this one; F5 on the same file keeps it.
    if (_wcsicmp(full, g_st.analyzed_path) != 0) run_clear_log();
    g_st.graph = graph;
    wcscpy(g_st.analyzed_path, full);

    redraw(g_ctl.tree, FALSE);
    clear_tree();
    DepModule *root = graph->root;
    const PeImage *img = root->image;
    wchar_t rootText[ROOT_TEXT_MAX];
    fmt(rootText, ROOT_TEXT_MAX, L"%ls   [%ls %ls %ls%ls]", root->name, machine_name(img->machine),
        subsystem_name(img->subsystem), img->is_dll ? L"DLL" : L"EXE", img->is_dotnet ? L", .NET" : L"");
    TreeNode *rootNode = (TreeNode *)xcalloc(1, sizeof(TreeNode));
    rootNode->module = root;
    rootNode->color = ROW_BLUE;
    HTREEITEM rootItem = tree_insert(nullptr, rootText, rootNode);
    // Each module's children show once, under the first item of it.
    ModuleSet seen = {};
    modset_add(&seen, root);
    tree_add_children(rootItem, root, &seen);
    modset_free(&seen);
    SendMessageW(g_ctl.tree, TVM_EXPAND, TVE_EXPAND, (LPARAM)rootItem);
    for (int i = 0; i < g_st.tnodes.count; i++) {
        TreeNode *n = (TreeNode *)g_st.tnodes.items[i];
        if (n->color == ROW_RED || n->color == ROW_ORANGE)
            SendMessageW(g_ctl.tree, TVM_ENSUREVISIBLE, 0, (LPARAM)n->item);
    }
    SendMessageW(g_ctl.tree, TVM_SELECTITEM, TVGN_CARET, (LPARAM)rootItem);
    SendMessageW(g_ctl.tree, TVM_ENSUREVISIBLE, 0, (LPARAM)rootItem);
    redraw(g_ctl.tree, TRUE);

    fill_modules();
    int warnings = 0;
    int errors = fill_problems(&warnings);
    show_imports(nullptr, nullptr, nullptr);
    show_exports(root);

    int nonsys = 0;
    for (int i = 0; i < graph->modules.count; i++) {
        DepModule *m = (DepModule *)graph->modules.items[i];
        if (m->path && !m->is_system) nonsys++;
    }
    wchar_t title[TITLE_PATH_MAX];
    fmt(title, TITLE_PATH_MAX, L"linkmole - %ls", full);
    SetWindowTextW(g_ctl.main, title);
    set_status(L"%d modules (%d non-system) - %d error(s), %d warning(s)", graph->modules.count, nonsys,
               errors, warnings);
    if (errors || warnings) show_tab(PAGE_PROBLEMS);
    SetCursor(old);
}

// ---- selection and navigation ----

static void select_module_row(DepModule *module) {
    int n = list_count(g_ctl.mods);
    for (int i = 0; i < n; i++) {
        LvRow *row = row_of(g_ctl.mods, i);
        if (!row || row->data != module) continue;
        LVITEMW st = {};
        st.stateMask = LVIS_SELECTED;
        SendMessageW(g_ctl.mods, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&st);
        st.state = LVIS_SELECTED | LVIS_FOCUSED;
        st.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(g_ctl.mods, LVM_SETITEMSTATE, (WPARAM)i, (LPARAM)&st);
        SendMessageW(g_ctl.mods, LVM_ENSUREVISIBLE, (WPARAM)i, FALSE);
        return;
    }
}

void on_tree_selchanged(const NMTREEVIEWW *nm) {
    if (g_st.syncing || !g_st.graph) return;
    TreeNode *node = node_of(nm->itemNew.hItem);
    if (!node) return;
    g_st.syncing = 1;
    if (node->edge) show_imports(node->module, node->importer, node->edge);
    else show_imports(nullptr, nullptr, nullptr);
    show_exports(node->module);
    select_module_row(node->module);
    g_st.syncing = 0;
}

void on_mods_itemchanged(const NMLISTVIEW *nm) {
    if (g_st.syncing || nm->iItem < 0 || !(nm->uChanged & LVIF_STATE)) return;
    if (!(nm->uNewState & LVIS_SELECTED) || (nm->uOldState & LVIS_SELECTED)) return;
    LvRow *row = row_of(g_ctl.mods, nm->iItem);
    if (!row || !row->data) return;
    DepModule *module = (DepModule *)row->data;
    g_st.syncing = 1;
    show_imports(module, nullptr, nullptr);
    show_exports(module);
    g_st.syncing = 0;
}

void on_list_dblclk(HWND list, const NMITEMACTIVATE *nm) {
    if (nm->iItem < 0) return;
    LvRow *row = row_of(list, nm->iItem);
    if (!row || !row->data) return;
    if (list == g_ctl.mods) {
        g_st.syncing = 1;
        tree_select_module((DepModule *)row->data);
        g_st.syncing = 0;
        SetFocus(g_ctl.tree);
    } else if (list == g_ctl.page[PAGE_PROBLEMS]) {
        tree_select_module(((StaticProblem *)row->data)->module);
        SetFocus(g_ctl.tree);
    }
}
