// Deploy: the DLLs a program needs that the Windows it resolves against does not
// provide, and copying them next to it. What counts as "provided" comes from how each
// DLL was resolved, never from a list of names.
#pragma once
#include "graph.h"

enum DeployKind {
    DEPLOY_FILE = 0,      // a file to put into the folder
    DEPLOY_MISSING = 1,   // needed, but the search found no usable file
    DEPLOY_CLASH = 2,     // another needed file of the same name is deployed already
    DEPLOY_BAD_NAME = 3,  // the file name could address something other than a file in the folder
};

struct DeployItem {
    DepModule *module;
    int kind;              // DeployKind
    const wchar_t *name;   // file name in the folder; the requested name when missing
    DepModule *clash_with; // DEPLOY_CLASH: the module deployed under that name
};

// The edge's target comes with the system: an API set (with or without host, known to
// the schema or not: an API set is never a file of the program), a KnownDLL, a file of
// the system or Windows folder, or any file below the Windows folder (the side-by-side
// store, PATH entries inside it).
int deploy_provided_by_system(const DepEdge *e);

// The root's dependencies that are not provided by the system, reached through load-time
// and delay-load imports and forwarders, transitively; the system's own modules are not
// walked through. In module creation order, the root left out. Appends owned DeployItem
// records to `out`.
void deploy_collect(DepGraph *g, Vec *out);

// 1 when `name` names a plain file directly inside a folder: no separator, no stream or
// drive colon, not "." or "..", no trailing dot or blank (Windows drops them), and not
// a reserved device name (CON, NUL, COM1, ... with or without extension).
int deploy_name_is_safe(const wchar_t *name);

// Candidate runtime folders of a mingw-w64 compiler, from its answers: the folder the
// compiler itself lives in (Windows toolchains keep the runtime DLLs beside it), its
// sysroot's bin and lib (`sysroot` is the -print-sysroot answer, may be empty), and each
// folder of the "libraries:" line of `search_dirs` (the -print-search-dirs answer, entries
// separated by `sep`), followed by the bin folder beside it when it is a lib folder.
// Appends owned wide strings, in that order, without checking that they exist and
// without removing duplicates. Returns the number of library folders found.
int deploy_mingw_candidates(const wchar_t *compiler_dir, const wchar_t *sysroot,
                            const wchar_t *search_dirs, wchar_t sep, Vec *out);

// The cross compiler asked for a root of machine `machine`, without extension
// ("x86_64-w64-mingw32-gcc"), or null for a machine mingw-w64 does not target.
const wchar_t *deploy_mingw_compiler(uint16_t machine);

// ---- platform: the folder and the copies ----
enum DeployCopyResult {
    DCOPY_COPIED = 0,
    DCOPY_REPLACED = 1,  // a different file was there; replaced because of force
    DCOPY_SAME = 2,      // the folder holds this very file or one of the same content
    DCOPY_KEPT = 3,      // the folder holds a different file of that name; not forced
    DCOPY_FAILED = 4,    // `err` says why; the folder is as it was
};

// Makes `dir` (with its parents) when it is missing and checks that a file can be
// created in it. 1 with `full` (capacity `full_cap`) holding its full path; 0 with `err`.
int deploy_prepare_dir(const wchar_t *dir, wchar_t *full, size_t full_cap, wchar_t *err,
                       size_t err_cap);

// Puts `src` into `dir` as `name`: written under a temporary name in `dir`, given the
// source's modification time and renamed into place, so no half-written file ever has
// the final name. A file already there is replaced only when `force` is set and it
// differs. Nothing outside `dir` is written.
int deploy_copy_file(const wchar_t *src, const wchar_t *dir, const wchar_t *name, int force,
                     wchar_t *err, size_t err_cap);

// ---- the command ----
// What became of one file of a deployment.
enum DeployResult {
    DRES_COPIED = 0,
    DRES_REPLACED = 1,
    DRES_SAME = 2,      // already there
    DRES_KEPT = 3,
    DRES_FAILED = 4,
    DRES_MISSING = 5,
    DRES_CLASH = 6,
    DRES_BAD_NAME = 7,
    DRES_LISTED = 8,    // --deploy-list: would be copied
};
// The JSON name of a result ("copied", "already_there", ...).
const char *deploy_result_name(int result);

// Copies the root (unless `dir` is its folder) and every collected DLL into `dir` and
// prints one line per file. Returns the exit code: 0, 1 when something is still missing
// or a different file was kept, 2 when the folder cannot be used.
int static_deploy(DepGraph *g, const wchar_t *dir, int force);
// Prints the source path of every collected DLL, one per line; missing ones go to
// standard error. Returns 1 when something is missing, else 0.
int static_deploy_list(DepGraph *g);
// Either of the two as data: the key "deploy" with the folder (null when listing), one
// record per file and the counts, written into the open object of `w`. Same exit codes.
struct JsonWriter;
int static_deploy_write_json(JsonWriter *w, DepGraph *g, const wchar_t *dir, int force);
