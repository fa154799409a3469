// The rules both front ends apply to a graph: a module's state and its label, when a
// failure is fatal at start, which edges a tree shows, the set a walk keeps. Pure.
#include <stdlib.h>

#include "graph.h"

int static_module_state(const DepModule *m) {
    if (m->status == RESOLVE_OK && !m->image && m->load_error) return STATE_INVALID_IMAGE;
    return m->status;
}

const wchar_t *static_state_label(int state) {
    switch (state) {
    case STATE_NOT_FOUND: return L"NOT FOUND";
    case STATE_WRONG_ARCH: return L"WRONG ARCHITECTURE";
    case STATE_APISET_NO_HOST: return L"API set without host";
    case STATE_APISET_UNKNOWN: return L"UNKNOWN API SET";
    case STATE_INVALID_IMAGE: return L"INVALID IMAGE";
    default: return nullptr;
    }
}

int static_edge_fails_at_load(const DepModule *importer, const DepEdge *e) {
    return importer->load_time && e->kind != EDGE_DELAY;
}

int static_edge_shown(const DepGraph *g, const DepModule *m, const DepEdge *e, int all) {
    if (m == g->root || !m->is_system || all) return 1;
    return e->kind == EDGE_FORWARD;
}

int modset_has(const ModuleSet *s, const DepModule *m) { return windex_get(&s->ix, m->key) != nullptr; }

void modset_add(ModuleSet *s, DepModule *m) { windex_put(&s->ix, m->key, m); }

void modset_free(ModuleSet *s) {
    free(s->ix.keys);
    free(s->ix.values);
    s->ix = WIndex{};
}
