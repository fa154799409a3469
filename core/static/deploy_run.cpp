// The deploy command: the collected DLLs (and the program) copied into a folder, one
// report line per file; and the list of their sources for scripts.
#include <stdlib.h>
#include <wchar.h>

#include "deploy.h"
#include "out.h"

enum { DEPLOY_DIR_MAX = 32768, DEPLOY_ERR_MAX = 1024 };

struct DeployCounts {
    int copied, same, kept, missing, failed;
};

static void label(int color, const wchar_t *text) {
    col(color);
    outf(L"%ls", text);
    col(COL_RESET);
}

static void put_file(DeployCounts *c, const wchar_t *src, const wchar_t *dir, const wchar_t *name,
                     int force) {
    wchar_t err[DEPLOY_ERR_MAX];
    switch (deploy_copy_file(src, dir, name, force, err, DEPLOY_ERR_MAX)) {
    case DCOPY_COPIED:
        c->copied++;
        label(COL_GREEN, L"copied");
        outf(L": %ls (from %ls)\n", name, src);
        break;
    case DCOPY_REPLACED:
        c->copied++;
        label(COL_GREEN, L"replaced");
        outf(L": %ls (from %ls)\n", name, src);
        break;
    case DCOPY_SAME:
        c->same++;
        outf(L"already there: %ls\n", name);
        break;
    case DCOPY_KEPT:
        c->kept++;
        label(COL_YELLOW, L"kept");
        outf(L": %ls (the folder holds a different file of that name; --force replaces it)\n",
             name);
        break;
    default:
        c->failed++;
        label(COL_RED, L"failed");
        outf(L": %ls (from %ls): %ls\n", name, src, err);
        break;
    }
}

static void put_missing(const DepModule *m) {
    label(COL_RED, L"missing");
    if (m->status == RESOLVE_WRONG_ARCH && m->wrong_arch_path)
        outf(L": %ls (found only for another machine type: %ls)\n", m->name, m->wrong_arch_path);
    else
        outf(L": %ls (not found anywhere)\n", m->name);
}

static void free_items(Vec *items) {
    for (int i = 0; i < items->count; i++) free(items->items[i]);
    free(items->items);
    items->items = nullptr;
    items->count = items->cap = 0;
}

int static_deploy(DepGraph *g, const wchar_t *dir, int force) {
    wchar_t *full = (wchar_t *)xmalloc(DEPLOY_DIR_MAX * sizeof(wchar_t));
    wchar_t err[DEPLOY_ERR_MAX];
    if (!deploy_prepare_dir(dir, full, DEPLOY_DIR_MAX, err, DEPLOY_ERR_MAX)) {
        col(COL_RED);
        outf(L"error: ");
        col(COL_RESET);
        outf(L"%ls\n", err);
        free(full);
        return 2;
    }
    Vec items = {};
    deploy_collect(g, &items);
    DeployCounts c = {};
    // The program itself; in its own folder it is found to be there already.
    put_file(&c, g->root->path, full, path_basename(g->root->path), force);
    for (int i = 0; i < items.count; i++) {
        const DeployItem *it = (const DeployItem *)items.items[i];
        switch (it->kind) {
        case DEPLOY_FILE:
            put_file(&c, it->module->path, full, it->name, force);
            break;
        case DEPLOY_MISSING:
            c.missing++;
            put_missing(it->module);
            break;
        case DEPLOY_CLASH:
            c.failed++;
            label(COL_RED, L"not copied");
            outf(L": %ls (from %ls): the file of that name from %ls is deployed\n", it->name,
                 it->module->path, it->clash_with->path);
            break;
        default:
            c.failed++;
            label(COL_RED, L"not copied");
            outf(L": %ls (from %ls): not a plain file name\n", it->name, it->module->path);
            break;
        }
    }
    outf(L"%d copied, %d already there, %d kept, %d missing", c.copied, c.same, c.kept,
         c.missing);
    if (c.failed) outf(L", %d failed", c.failed);
    outf(L" (in %ls)\n", full);
    free_items(&items);
    free(full);
    return c.kept || c.missing || c.failed ? 1 : 0;
}

int static_deploy_list(DepGraph *g) {
    Vec items = {};
    deploy_collect(g, &items);
    int bad = 0;
    for (int i = 0; i < items.count; i++) {
        const DeployItem *it = (const DeployItem *)items.items[i];
        if (it->kind == DEPLOY_MISSING) {
            bad = 1;
            errf(L"missing: %ls\n", it->module->name);
        } else if (it->kind == DEPLOY_FILE) {
            outf(L"%ls\n", it->module->path);
        } else {
            bad = 1;
            errf(L"not copied: %ls (from %ls)\n", it->name, it->module->path);
        }
    }
    free_items(&items);
    return bad;
}
