// The run as data: each event as one JSON object, and the end-of-run summary with the
// same facts as the printed one.
#include <windows.h>

#include <wchar.h>

#include "graph.h"
#include "json.h"
#include "resolve.h"
#include "rt_internal.h"
#include "rt_parse.h"

static const char *event_token(uint32_t kind) {
    static const char *const names[] = {"start", "load", "unload", "phase", "failed", "loader",
                                         "crash", "exit", "ods", "snap", "info"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "unknown";
}

void runtime_write_event_json(JsonWriter *w, const RtEvent *ev) {
    json_begin_object(w);
    json_kv_string(w, "event", event_token(ev->kind));
    json_kv_int(w, "ms", ev->ms);
    json_kv_int(w, "pid", ev->pid);
    json_kv_string_w(w, "load_kind", ev->load_kind);
    json_kv_string_w(w, "module", ev->module);
    json_kv_string_w(w, "path", ev->path);
    json_kv_string_w(w, "text", ev->text);
    json_kv_bool(w, "system", ev->is_system);
    json_kv_bool(w, "error", ev->is_error);
    if (ev->kind == RT_CRASH) {
        // The stack walk, innermost frame first, one string each.
        json_key(w, "frames");
        json_begin_array(w);
        for (const wchar_t *f = ev->frames; f && *f;) {
            const wchar_t *nl = wcschr(f, L'\n');
            size_t n = nl ? (size_t)(nl - f) : wcslen(f);
            json_string_wn(w, f, n);
            f = nl ? nl + 1 : f + n;
        }
        json_end_array(w);
    }
    json_end_object(w);
}

static const RtModule *loaded_as(RtProcess *p, const DepModule *d) {
    for (int i = 0; i < p->modules.count; i++) {
        const RtModule *m = (const RtModule *)p->modules.items[i];
        if (rt_dep_matches(d->name, d->path, d->is_system, m->name, m->path,
                           rt_is_system(p, m->path)))
            return m;
    }
    return nullptr;
}

static void write_delay_deps(JsonWriter *w, RtProcess *p, DepGraph *graph) {
    json_key(w, "delay_load_dependencies");
    json_begin_array(w);
    for (int i = 0; i < graph->modules.count; i++) {
        const DepModule *d = (const DepModule *)graph->modules.items[i];
        if (d->load_time || d->status == RESOLVE_APISET_NO_HOST) continue;
        const RtModule *m = loaded_as(p, d);
        json_begin_object(w);
        json_kv_string_w(w, "name", d->name);
        json_kv_string(w, "outcome", m ? "loaded" : d->status != RESOLVE_OK ? "not_found" : "not_used");
        if (m) json_kv_int(w, "load_ms", m->load_ms);
        json_end_object(w);
    }
    json_end_array(w);
}

void runtime_write_summary_json(JsonWriter *w, DepGraph *graph) {
    json_key(w, "processes");
    json_begin_array(w);
    for (int i = 0; i < g_procs.count; i++) {
        RtProcess *p = (RtProcess *)g_procs.items[i];
        int s = 0, d = 0, y = 0;
        for (int k = 0; k < p->modules.count; k++) {
            uint32_t kind = ((const RtModule *)p->modules.items[k])->kind;
            s += kind == LOAD_STATIC;
            d += kind == LOAD_DELAY;
            y += kind == LOAD_DYNAMIC;
        }
        json_begin_object(w);
        json_kv_int(w, "pid", p->pid);
        json_kv_string_w(w, "path", p->image_path ? p->image_path : L"");
        json_kv_bool(w, "root", p->is_root);
        json_key(w, "exit_code");
        if (p->exited)
            json_int(w, p->exit_code);
        else
            json_null(w);
        json_key(w, "modules_loaded");
        json_begin_object(w);
        json_kv_int(w, "total", s + d + y + 1);
        json_kv_int(w, "static", s);
        json_kv_int(w, "delay_load", d);
        json_kv_int(w, "dynamic", y);
        json_end_object(w);
        json_key(w, "loaded_after_startup");
        json_begin_array(w);
        for (int k = 0; k < p->modules.count; k++) {
            const RtModule *m = (const RtModule *)p->modules.items[k];
            if (m->kind != LOAD_DYNAMIC && m->kind != LOAD_DELAY) continue;
            json_begin_object(w);
            json_kv_string_w(w, "name", m->name);
            json_kv_string_w(w, "path", m->path);
            json_kv_string_w(w, "load_kind", rt_load_kind_text(m->kind));
            json_kv_int(w, "load_ms", m->load_ms);
            json_key(w, "unload_ms");
            if (m->unloaded)
                json_int(w, m->unload_ms);
            else
                json_null(w);
            json_kv_bool(w, "system", rt_is_system(p, m->path));
            json_kv_string_w(w, "trigger", m->trigger);
            json_end_object(w);
        }
        json_end_array(w);
        if (p->is_root && graph) write_delay_deps(w, p, graph);
        json_end_object(w);
    }
    json_end_array(w);
    json_key(w, "problems");
    json_begin_array(w);
    for (int i = 0; i < g_problems.count; i++) json_string_w(w, (const wchar_t *)g_problems.items[i]);
    json_end_array(w);
}

void runtime_print_summary(DepGraph *graph) { print_runtime_summary(graph); }
