// placeholder until the graph builder lands
#include <wchar.h>
#include "graph.h"
DepGraph *static_build(const wchar_t *path, wchar_t *err, size_t err_count) {
    swprintf(err, err_count, L"file not found: %ls", path);
    return nullptr;
}
DepModule *graph_find_by_name(DepGraph *, const wchar_t *) { return nullptr; }
void static_print_tree(DepGraph *) {}
void static_print_flat(DepGraph *) {}
int static_collect_problems(DepGraph *, Vec *, int *, int *) { return 0; }
int static_print_problems(DepGraph *, int *) { return 0; }
