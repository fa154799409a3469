// Records and internal calls shared by the files of the runtime monitor.
#pragma once
#include <windows.h>

#include "rt_format.h"
#include "runtime.h"
#include "util.h"

enum {
    RT_LINE_MAX = 4096,     // debug-output line buffer of a process
    RT_FRAME_MAX = 512,     // one formatted code location
    RT_MODPATH_MAX = 520,   // path of a loaded image
    RT_ATTR_MAX = 1600,     // attribution text of a load
    RT_MAX_FRAMES = 128,    // stack walk bound per event
    RT_WAIT_MS = 100,
    RT_TERMINATE_CODE = 220,
};

struct RtThread {
    uint32_t tid;
    HANDLE thread;  // owned by the debugging interface
};

struct RtModule {
    uint64_t base;
    uint32_t size;
    uint16_t machine;
    wchar_t *path;
    wchar_t *name;
    uint32_t load_ms;
    uint32_t unload_ms;
    int unloaded;
    uint32_t kind;              // RtLoadKind
    wchar_t *trigger;
    wchar_t *trigger_app;
    wchar_t *importer;
    wchar_t *delay_importer;
    int sym_state;              // symbol handler: 0 not asked yet, 1 registered, -1 refused
    uint32_t pdata_rva;         // x64 function table (exception directory), 0 when none
    uint32_t pdata_size;
    int targets_ready;          // import targets below computed (once per record)
    Vec import_targets[2];      // owned: DLL file names of the normal [0] and delay [1] imports
};

struct RtProcess {
    uint32_t pid;
    HANDLE process;             // owned by the debugging interface
    int is_wow64;
    int ready;
    int bp_seen;
    int is_root;
    int exited;
    uint32_t exit_code;
    uint32_t start_ms;
    const wchar_t *image_path;  // the path of the LOAD_PROCESS module
    Vec modules;                // RtModule*, load order, unloaded ones kept
    Vec threads;                // RtThread*, live threads
    Vec system_dirs;            // owned: directories ntdll.dll was mapped from
    int sym_ok;                 // SymInitializeW succeeded
    wchar_t line[RT_LINE_MAX];  // debug-output line being assembled
    size_t line_len;
};

// ---- module statics (rt_events.cpp) ----
extern RtSink g_sink;
extern void *g_sinkCtx;
extern uint32_t g_evMs;
extern uint32_t g_t0;
extern uint32_t g_curTid;
extern volatile LONG g_stop;
extern Vec g_problems;   // wchar_t*
extern Vec g_procs;      // RtProcess*

// ---- delivery and problems (rt_events.cpp) ----
void emit_ex(RtProcess *proc, uint32_t kind, const wchar_t *load_kind, const wchar_t *module,
             const wchar_t *path, int is_system, int is_error, const wchar_t *fmt, ...);
void add_problem(const wchar_t *fmt, ...);
// Empties the problem and process lists for a new run.
void rt_reset_run(void);

// ---- processes and threads (rt_loop.cpp) ----
RtProcess *find_process(uint32_t pid);
RtThread *find_thread(RtProcess *p, uint32_t tid);
BOOL WINAPI ctrl_handler(DWORD control_type);

// ---- module records and load kinds (rt_modules.cpp) ----
RtModule *add_module(RtProcess *p, uint64_t base, HANDLE file);
// Newest live record containing addr, or null.
RtModule *find_module_at(RtProcess *p, uint64_t addr);
void handle_load_dll(RtProcess *p, const LOAD_DLL_DEBUG_INFO *info);
void handle_unload_dll(RtProcess *p, const UNLOAD_DLL_DEBUG_INFO *info);

// ---- module paths (rt_paths.cpp) ----
// The drive-letter path of the image mapped at base (RT_MODPATH_MAX characters), from
// the load event's file handle when there is one, else from the mapping.
void rt_image_path(RtProcess *p, uint64_t base, HANDLE file, wchar_t *path);
// Remembers the directory the process's ntdll.dll came from as a system directory.
void rt_note_system_dir(RtProcess *p, const RtModule *m);
// System module test for a module path of this process: under the Windows directory,
// or in a directory the process's own ntdll.dll was mapped from.
int rt_is_system(RtProcess *p, const wchar_t *path);

// ---- symbols (rt_symbols.cpp) ----
void format_addr(RtProcess *p, uint64_t addr, RtModule *m, wchar_t *out);
// Registers the module with the symbol handler on first need (stack walks and address
// formatting ask for it; most loaded modules never appear on a stack).
void rt_sym_register(RtProcess *p, RtModule *m);

// ---- the stack walk (rt_stackwalk.cpp) ----
void find_trigger(RtProcess *p, uint32_t tid, RtModule **module_out, wchar_t *first, wchar_t *app);
// Forgets the target memory the stack walk kept: of one module (unmapped), of one
// process (m null: exited), or everything (both null: a new run).
void rt_walk_forget(RtProcess *p, RtModule *m);

// ---- import attribution (rt_attrib.cpp) ----
int module_imports(RtModule *m, const wchar_t *dll_name, int delay);
const wchar_t *find_static_importer(RtProcess *p, RtModule *m);
void import_target_name(const char *import_name, const wchar_t *importer_name, wchar_t *out);

// ---- exceptions (rt_exceptions.cpp) ----
// Returns the continue status for the event.
DWORD handle_exception(RtProcess *p, const DEBUG_EVENT *ev);

// ---- reports made for exceptions (rt_crash.cpp) ----
// First chance of a delay-load failure code (0xC06D007E, 0xC06D007F).
void report_delay_load(RtProcess *p, const DEBUG_EVENT *ev);
// Second chance of any exception.
void report_crash(RtProcess *p, const DEBUG_EVENT *ev);

// ---- loader snaps and debug output (rt_snaps.cpp) ----
// Sets the loader-snap flag in the new process's PEBs; failures are ignored.
void enable_snaps(RtProcess *p);
void handle_debug_string(RtProcess *p, const OUTPUT_DEBUG_STRING_INFO *info);
void handle_debug_line(RtProcess *p, wchar_t *line);
void read_cstr(HANDLE process, uint64_t addr, wchar_t *out);

// ---- end of a console run (rt_summary.cpp) ----
void print_runtime_summary(DepGraph *graph);
