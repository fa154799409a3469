// Console entry: command line, target lookup, the static report and the hand-over
// to the runtime monitor.
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>
#include <wchar.h>

#include "graph.h"
#include "options.h"
#include "out.h"
#include "runtime.h"
#include "util.h"

enum { TARGET_MAX = 260, STATIC_ERR_MAX = 512 };

static const wchar_t *const k_usage[] = {
    L"linkmole 1.0.0 - DLL dependency analyzer (static + runtime)",
    L"",
    L"Usage:",
    L"  linkmole [options] <file.exe|file.dll>                 static analysis",
    L"  linkmole -r [options] <program.exe> [program args...]  run + monitor DLL loads",
    L"",
    L"Static options:",
    L"  -a, --all          also expand dependencies of system DLLs (Windows dir)",
    L"  -i, --imports      list imported functions for every dependency",
    L"  -f, --forwards     follow export forwarders (e.g. kernel32 -> kernelbase)",
    L"  -l, --flat         print a flat module list instead of the tree",
    L"  -d, --depth N      limit the printed tree depth",
    L"  -p, --path DIR     extra DLL search directory (repeatable; searched after app dir)",
    L"",
    L"Runtime options (-r):",
    L"  -r, --run          start the program under a debugger and log every DLL load,",
    L"                     including delay-loaded and LoadLibrary'd DLLs and failures",
    L"  -t, --timeout SEC  terminate the program after SEC seconds",
    L"  -c, --children     also monitor child processes",
    L"      --tree         also print the static tree before running",
    L"      --snaps        print raw loader snaps (very verbose)",
    L"      --no-snaps     do not enable loader snaps (no failed-LoadLibrary detection)",
    L"      --ods          print the program's OutputDebugString output",
    L"      --new-console  run the program in its own console window",
    L"",
    L"General:",
    L"      --no-color     disable colors",
    L"  -h, --help         this help",
    L"",
    L"Exit code: 0 = no problems, 1 = problems found, 2 = usage/fatal error",
};

static void usage(void) {
    for (const wchar_t *line : k_usage) outf(L"%ls\n", line);
}

static void print_error_prefix(void) {
    col(COL_RED);
    outf(L"error: ");
    col(COL_RESET);
}

struct FlagOption {
    const wchar_t *short_form;
    const wchar_t *long_form;
    int *field;
};

// Full path of a "-p" directory; a directory whose full path does not fit is refused.
static int add_extra_dir(const wchar_t *arg) {
    wchar_t full[TARGET_MAX];
    DWORD n = GetFullPathNameW(arg, TARGET_MAX, full, nullptr);
    if (n == 0 || n >= TARGET_MAX) return 0;
    vec_push(&g_opt.paths, xwcsdup(full));
    return 1;
}

// Run mode: the static graph goes to the monitor with the program's own arguments,
// exactly as the splitter produced them; static problems shown by --tree do not count.
static int run_report(DepGraph *g, const wchar_t *target, int tree, int argc,
                      const wchar_t *const *argv) {
    if (tree) {
        static_print_tree(g);
        int warnings = 0;
        static_print_problems(g, &warnings);
        outf(L"\n");
    }
    return runtime_run(g, target, argc, argv) != 0 ? 1 : 0;
}

static int static_report(const wchar_t *target, int tree, int argc, const wchar_t *const *argv) {
    wchar_t err[STATIC_ERR_MAX];
    err[0] = 0;
    DepGraph *g = static_build(target, err, STATIC_ERR_MAX);
    if (!g) {
        print_error_prefix();
        outf(L"%ls: %ls\n", target, err);
        return 2;
    }
    if (g_opt.run) return run_report(g, target, tree, argc, argv);
    if (g_opt.flat)
        static_print_flat(g);
    else
        static_print_tree(g);
    int warnings = 0;
    int errors = static_print_problems(g, &warnings);
    return errors > 0 ? 1 : 0;
}

int wmain(void) {
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) util_oom();

    int color = 1;
    for (int i = 1; i < argc; i++)
        if (wcscmp(argv[i], L"--no-color") == 0) color = 0;
    out_init(color);

    const FlagOption flags[] = {
        {L"-a", L"--all", &g_opt.all},          {L"-i", L"--imports", &g_opt.imports},
        {L"-f", L"--forwards", &g_opt.forwards}, {L"-l", L"--flat", &g_opt.flat},
        {L"-r", L"--run", &g_opt.run},          {L"-c", L"--children", &g_opt.children},
    };
    int tree = 0;  // --tree: print the static tree before a run
    int target = -1;
    for (int i = 1; i < argc && target < 0; i++) {
        const wchar_t *a = argv[i];
        if (a[0] != L'-' || a[1] == 0) {
            target = i;
            break;
        }
        if (wcscmp(a, L"--") == 0) {
            if (i + 1 < argc) target = i + 1;
            break;
        }
        int matched = 0;
        for (const FlagOption &f : flags) {
            if (wcscmp(a, f.short_form) == 0 || wcscmp(a, f.long_form) == 0) {
                *f.field = 1;
                matched = 1;
                break;
            }
        }
        if (matched) continue;
        if (wcscmp(a, L"--tree") == 0) {
            tree = 1;
        } else if (wcscmp(a, L"--snaps") == 0) {
            g_opt.snaps = 1;
        } else if (wcscmp(a, L"--no-snaps") == 0) {
            g_opt.no_snaps = 1;
        } else if (wcscmp(a, L"--ods") == 0) {
            g_opt.ods = 1;
        } else if (wcscmp(a, L"--new-console") == 0) {
            g_opt.new_console = 1;
        } else if (wcscmp(a, L"--no-color") == 0) {
            // handled by the first scan
        } else if (wcscmp(a, L"-h") == 0 || wcscmp(a, L"--help") == 0 || wcscmp(a, L"-?") == 0) {
            usage();
            return 0;
        } else if ((wcscmp(a, L"-d") == 0 || wcscmp(a, L"--depth") == 0) && i + 1 < argc) {
            g_opt.depth = _wtoi(argv[++i]);
        } else if ((wcscmp(a, L"-t") == 0 || wcscmp(a, L"--timeout") == 0) && i + 1 < argc) {
            g_opt.timeout = _wtoi(argv[++i]);
        } else if ((wcscmp(a, L"-p") == 0 || wcscmp(a, L"--path") == 0) && i + 1 < argc) {
            if (!add_extra_dir(argv[++i])) {
                print_error_prefix();
                outf(L"invalid search directory: %ls\n", argv[i]);
                return 2;
            }
        } else {
            outf(L"Unknown option: %ls\n\n", a);
            usage();
            return 2;
        }
    }
    if (target < 0) {
        usage();
        return 2;
    }

    wchar_t full[TARGET_MAX];
    if (!locate_target(argv[target], full, TARGET_MAX)) {
        print_error_prefix();
        outf(L"file not found: %ls\n", argv[target]);
        return 2;
    }
    return static_report(full, tree, argc - target - 1, argv + target + 1);
}
