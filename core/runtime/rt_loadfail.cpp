// A watched load that failed: its report in the form of the loader-line reports, what
// the static analysis says caused it, and the records of the images the loader mapped
// on the way and gave up again.
#include <windows.h>
#include <psapi.h>

#include <stdlib.h>
#include <string.h>

#include "graph.h"
#include "host.h"
#include "pe_format.h"
#include "rt_internal.h"
#include "rt_parse.h"
#include "rt_text.h"
#include "winpath.h"

enum : uint32_t {
    EXPLAIN_MAX = 1024,
    // The static explanation of a failed load: its words, and a file's path it names.
    WHY_MAX = EXPLAIN_MAX + RT_PATH_MAX,
    MODULE_LIST_INITIAL = 512,
};

static DepGraph *g_runGraph;
static StaticJob *g_runJob;  // the graph, while it is still being built beside the run
// Static analyses of DLLs a failed call asked for, one per path and run.
struct Analysed {
    wchar_t *path;
    DepGraph *graph;  // null when the file could not be analysed
};
static Vec g_analysed;

void rt_explain_reset(DepGraph *graph, StaticJob *job) {
    g_runGraph = graph;
    g_runJob = job;
    for (int i = 0; i < g_analysed.count; i++) {
        free(((Analysed *)g_analysed.items[i])->path);
        free(g_analysed.items[i]);
    }
    g_analysed.count = 0;
}

static int fail_kind(uint32_t status) {
    switch (status) {
    case PE_STATUS_DLL_NOT_FOUND: return FAIL_NOT_FOUND;
    case PE_STATUS_INVALID_IMAGE_FORMAT: return FAIL_BAD_IMAGE;
    case PE_STATUS_ENTRYPOINT_NOT_FOUND: return FAIL_MISSING_EXPORT;
    default: return 0;
    }
}

// A failure is explained from the program's graph: one still being built is waited for
// here, which also keeps the analyses below off the caches while it is.
static void join_run_graph(void) {
    if (!g_runJob) return;
    g_runGraph = static_build_join(g_runJob);
    g_runJob = nullptr;
}

// " - static analysis: ..." or "".
static void explain(DepGraph *g, uint32_t status, wchar_t *out, size_t cap) {
    out[0] = 0;
    int kind = fail_kind(status);
    wchar_t *why = (wchar_t *)xmalloc(EXPLAIN_MAX * sizeof(wchar_t));
    if (g && kind && static_explain_load_failure(g, kind, why, EXPLAIN_MAX)) {
        RtText t = rt_text(out, cap);
        rt_text_cat(&t, {L" - static analysis: ", why});
    }
    free(why);
}

void rt_explain_exit(RtProcess *p, wchar_t *out, size_t cap) {
    out[0] = 0;
    join_run_graph();
    // The graph describes the program only; a loader that has reached the initial
    // breakpoint has loaded the static imports.
    if (!g_runGraph || !g_runGraph->root || !g_runGraph->root->path || p->bp_seen ||
        _wcsicmp(g_runGraph->root->path, p->image_path) != 0)
        return;
    explain(g_runGraph, p->exit_code, out, cap);
}

// The file a load of `name` means, by the program's own search order (owned, or null),
// and in *wrong_arch (owned, or null) a file for another machine that the search met.
static wchar_t *locate_requested(const wchar_t *name, wchar_t **wrong_arch) {
    *wrong_arch = nullptr;
    if (wcspbrk(name, L"\\/:")) {
        // The program started in the monitor's directory; a relative path may have
        // moved with it since, and is then not found here.
        wchar_t *path = host_full_path_dup(name);
        if (path && file_exists(path)) return path;
        free(path);
        return nullptr;
    }
    if (!g_runGraph) return nullptr;
    ResolveResult r;
    resolve_dll_w(&g_runGraph->resolver, name, g_runGraph->root ? g_runGraph->root->name : L"", &r);
    wchar_t *path = nullptr;
    if (r.status == RESOLVE_OK && r.path && r.path[0]) {
        path = r.path;
        r.path = nullptr;
    }
    if (r.status == RESOLVE_WRONG_ARCH && r.wrong_arch_path) {
        *wrong_arch = r.wrong_arch_path;
        r.wrong_arch_path = nullptr;
    }
    resolve_result_free(&r);
    return path;
}

static DepGraph *analysis_of(const wchar_t *path) {
    for (int i = 0; i < g_analysed.count; i++) {
        Analysed *a = (Analysed *)g_analysed.items[i];
        if (_wcsicmp(a->path, path) == 0) return a->graph;
    }
    Analysed *a = (Analysed *)xcalloc(1, sizeof(Analysed));
    a->path = xwcsdup(path);
    wchar_t err[RESOLVE_PATH_MAX];
    a->graph = static_build(path, err, RESOLVE_PATH_MAX);
    vec_push(&g_analysed, a);
    return a->graph;
}

// The explanation into out (WHY_MAX characters): EXPLAIN_MAX - 1 characters of its own
// words besides the path it names, whose length is the return value.
static size_t explain_load(const wchar_t *dll, uint32_t status, wchar_t *out) {
    out[0] = 0;
    if (!fail_kind(status)) return 0;
    join_run_graph();
    wchar_t *wrong = nullptr;
    size_t named = 0;
    if (wchar_t *path = locate_requested(dll, &wrong)) {
        explain(analysis_of(path), status, out, EXPLAIN_MAX);
        free(path);
    } else if (wrong && status == PE_STATUS_INVALID_IMAGE_FORMAT) {
        // The search found only a file for the other machine: that file is the cause.
        named = wcslen(wrong) < (size_t)RT_PATH_MAX ? wcslen(wrong) : (size_t)RT_PATH_MAX;
        RtText t = rt_text(out, EXPLAIN_MAX + named);
        rt_text_cat(&t, {L" - static analysis: ", path_basename(dll), L" wrong architecture (found ",
                         wrong, L")"});
    }
    free(wrong);
    return named;
}

// The loader gives up on the images a failed call mapped. Where the platform sends no
// unload event for them, its list of the process's modules says they are gone (the
// mapping itself may linger).
// The records the call made: those created since it began, or for a call through the
// stub (which has no beginning the monitor sees), those mapped inside its frame.
static int made_by(const RtModule *m, int i, const RtCall *c) {
    if (m->unloaded) return 0;
    if (c->modules_before >= 0) return i >= c->modules_before;
    return m->stub_key && m->stub_key == c->stub_key && m->stub_tid == c->tid;
}

static void drop_unmapped(RtProcess *p, const RtCall *c) {
    int from = c->modules_before >= 0 ? c->modules_before : 0;
    int pending = 0;
    for (int i = from; i < p->modules.count; i++)
        pending += made_by((RtModule *)p->modules.items[i], i, c);
    if (!pending) return;
    DWORD cap = MODULE_LIST_INITIAL, needed = 0;
    HMODULE *mods = nullptr;
    for (int attempt = 0; attempt < 4; attempt++) {
        free(mods);
        mods = (HMODULE *)xmalloc(cap * sizeof(HMODULE));
        if (!K32EnumProcessModulesEx(p->process, mods, cap * sizeof(HMODULE), &needed,
                                     LIST_MODULES_ALL)) {
            // No list to judge by: the records stay as the events left them.
            free(mods);
            return;
        }
        if (needed <= cap * sizeof(HMODULE)) break;
        cap = needed / sizeof(HMODULE) + MODULE_LIST_INITIAL;
    }
    DWORD n = needed / sizeof(HMODULE);
    if (n > cap) n = cap;
    for (int i = from; i < p->modules.count; i++) {
        RtModule *m = (RtModule *)p->modules.items[i];
        if (!made_by(m, i, c)) continue;
        int listed = 0;
        for (DWORD k = 0; k < n && !listed; k++) listed = (uint64_t)(uintptr_t)mods[k] == m->base;
        if (!listed) rt_module_gone(p, m);
    }
    free(mods);
}

static void free_pending(RtPending *d) {
    free(d->event_text);
    free(d->problem);
    free(d->dll);
    free(d->why);
    free(d);
}

// The texts were made within their bounds (the DLL's path whole): nothing is cut here.
static void report(RtProcess *p, uint32_t ms, const wchar_t *event_text, const wchar_t *problem) {
    uint32_t now = g_evMs;
    g_evMs = ms;
    emit_paths(p, RT_FAILED, nullptr, nullptr, nullptr, 0, 1, wcslen(event_text), L"%ls", event_text);
    g_evMs = now;
    add_problem_paths(wcslen(problem), L"%ls", problem);
}

// Some module delay-imports the DLL: the call may be its delay-load helper's, even where
// the stack walk cannot tell (a 32-bit helper without frame data).
static int delay_imported(RtProcess *p, const wchar_t *dll) {
    for (int i = 0; i < p->modules.count; i++) {
        RtModule *m = (RtModule *)p->modules.items[i];
        if (!m->unloaded && m->kind != LOAD_WOW64_NATIVE && module_imports(m, dll, 1)) return 1;
    }
    return 0;
}

void rt_load_call_failed(RtProcess *p, const RtCall *c, uint32_t status) {
    drop_unmapped(p, c);
    // The loader's own diagnostic lines already reported this failure.
    if (c->snap_failed) return;
    RtModule *trigger = nullptr;
    wchar_t first[RT_FRAME_MAX], app[RT_FRAME_MAX];
    // A call stopped in the stub is walked from its caller: the stub's own frame is
    // the monitor's, not the program's.
    RtWalkStart start = {c->walk_pc, c->walk_sp, c->walk_fp};
    find_trigger_from(p, c->tid, c->walk_pc ? &start : nullptr, &trigger, first, app);
    const wchar_t *base = path_basename(c->dll);
    const wchar_t *by = trigger && module_imports(trigger, base, 1) ? trigger->name : nullptr;

    // The name as the program asked for it, in the form paths are shown in; its length
    // is room the texts get on top of their own bounds, so that it is never what is cut.
    wchar_t *shown = xwcsdup(c->dll);
    winpath_strip_extended(shown);
    wchar_t *why = (wchar_t *)xmalloc(WHY_MAX * sizeof(wchar_t));
    size_t why_named = explain_load(c->dll, status, why);
    size_t room = wcslen(shown) + why_named;
    wchar_t *msg = (wchar_t *)xmalloc((RT_MSG_CAP + room) * sizeof(wchar_t));
    rt_load_failure_message(msg, RT_MSG_CAP + room, shown, L"(null)", status, status_name(status), by);
    free(shown);
    wchar_t *text = (wchar_t *)xmalloc((RT_TEXT_MAX + room) * sizeof(wchar_t));
    wchar_t *prob = (wchar_t *)xmalloc((RT_TEXT_MAX + room) * sizeof(wchar_t));
    rt_failure_event_text(text, RT_TEXT_MAX + room, msg, first, app);
    rt_failure_problem_text(prob, RT_TEXT_MAX + room, msg, first, p->pid);
    free(msg);
    RtText t = {text, RT_TEXT_MAX + room, wcslen(text)};
    rt_text_str(&t, why);
    RtText q = {prob, RT_TEXT_MAX + room, wcslen(prob)};
    rt_text_str(&q, why);

    RtThread *th = find_thread(p, c->tid);
    if ((by || delay_imported(p, base)) && th) {
        // The delay-load helper asked: it reports the failure itself next, as a
        // delay-load exception, unless the program's failure hook supplies a substitute.
        // Whichever comes first decides (rt_load_pending_settle).
        rt_load_pending_flush(p, th);
        RtPending *d = (RtPending *)xcalloc(1, sizeof(RtPending));
        d->ms = g_evMs;
        d->event_text = text;
        d->problem = prob;
        d->dll = xwcsdup(base);
        d->why = xwcsdup(why);
        d->why_named = why_named;
        th->pending = d;
        free(why);
        return;
    }
    report(p, g_evMs, text, prob);
    free(text);
    free(prob);
    free(why);
}

void rt_load_pending_flush(RtProcess *p, RtThread *t) {
    RtPending *d = t->pending;
    if (!d) return;
    t->pending = nullptr;
    report(p, d->ms, d->event_text, d->problem);
    free_pending(d);
}

void rt_load_pending_flush_all(RtProcess *p) {
    for (int i = 0; i < p->threads.count; i++)
        rt_load_pending_flush(p, (RtThread *)p->threads.items[i]);
}

int rt_load_pending_settle(RtProcess *p, uint32_t tid, const wchar_t *dll, wchar_t *why,
                           size_t cap, size_t *why_named) {
    why[0] = 0;
    *why_named = 0;
    RtThread *t = find_thread(p, tid);
    if (!t || !t->pending) return 0;
    if (_wcsicmp(t->pending->dll, path_basename(dll)) != 0) {
        rt_load_pending_flush(p, t);
        return 0;
    }
    wcs_copy_cut(why, cap, t->pending->why);
    *why_named = t->pending->why_named;
    free_pending(t->pending);
    t->pending = nullptr;
    return 1;
}

void rt_load_pending_free(RtThread *t) {
    if (t->pending) free_pending(t->pending);
    t->pending = nullptr;
}
