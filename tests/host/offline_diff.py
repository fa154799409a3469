#!/usr/bin/env python3
"""The offline analysis against the one under Wine: the same answers.

The native linkmole analyses against the test prefix's drive_c (--windows); linkmole.exe
runs under Wine on the same prefix. For every fixture program and DLL of the build, a
few folders made here for the cases that matter, and the first files of the prefix's
system32, both print the tree (or the flat list) and the problems; the outputs must be
the same once the native program's host paths are written as Wine shows them (the
tree's root is C:, every other folder is below Z:). The file part of a path may differ
in letter case only: the native program shows the file's name as it is on disk (so it
can be pasted into a shell), Wine the name as it was asked for.

The Wine side runs in one Wine process (batch_run.exe starts linkmole.exe for every
case), on a private copy of the prefix's registry (its drive_c is the shared one), so
that the KnownDLLs key it adds and the registry file the native side reads are its
own; its wine server writes that file when it ends.

Cases made here:
  known/     a copy of examples/first with kernel32.dll beside the program: the
             KnownDLL in system32 is taken, not the copy (KnownDLLs key added)
  mixed/     off_mixed64.exe importing MiXeD.dll, the file on disk named mixed.DLL
  priv/      off_priv64.exe with its private assembly linkmole.sxs.priv in a folder
  shared/    off_shared64.exe needing linkmole.sxs.shared 1.2.3.4, with versions
             1.2.3.4, 1.2.3.5, 1.2.2.0 and 1.3.0.0 in the store: chosen by version
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

OPTION_SETS = [[], ["-a", "-f", "-i"], ["-l", "-a", "-f"]]
SYSTEM_OPTIONS = [["-a", "-f", "-i"], ["-l", "-a", "-f"]]
KNOWN_DLLS = ["kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "ole32.dll", "shell32.dll"]
SHARED_VERSIONS = [("1.2.3.4", "1a2b0001"), ("1.2.3.5", "1a2b0002"), ("1.2.2.0", "1a2b0003"), ("1.3.0.0", "1a2b0004")]
SHARED_ID = "linkmole.sxs.shared_1234567890abcdef"
MIN_SYSTEM_FILES = 200


def win_path(unix):
    return "Z:" + os.path.abspath(unix).replace("/", "\\")


def wine_env(prefix):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def run(cmd, env, **kw):
    return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, **kw)


def private_prefix(shared, work):
    """A prefix with its own registry files and the shared drive_c."""
    p = os.path.join(work, "prefix")
    if os.path.exists(p):
        shutil.rmtree(p)
    os.makedirs(os.path.join(p, "dosdevices"))
    for f in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
        if os.path.exists(os.path.join(shared, f)):
            shutil.copy2(os.path.join(shared, f), os.path.join(p, f))
    os.symlink(os.path.join(shared, "drive_c"), os.path.join(p, "drive_c"))
    os.symlink("../drive_c", os.path.join(p, "dosdevices", "c:"))
    os.symlink("/", os.path.join(p, "dosdevices", "z:"))
    return p


def make_cases(fixtures, system32, work):
    cases = os.path.join(work, "cases")
    if os.path.exists(cases):
        shutil.rmtree(cases)
    first = os.path.join(fixtures, "examples", "first")
    known = os.path.join(cases, "known")
    shutil.copytree(first, known)
    shutil.copy2(os.path.join(system32, "kernel32.dll"), os.path.join(known, "kernel32.dll"))
    off = os.path.join(fixtures, "offline")
    mixed = os.path.join(cases, "mixed")
    os.makedirs(mixed)
    shutil.copy2(os.path.join(off, "off_mixed64.exe"), mixed)
    shutil.copy2(os.path.join(off, "MiXeD.dll"), os.path.join(mixed, "mixed.DLL"))
    priv = os.path.join(cases, "priv")
    asm = os.path.join(priv, "linkmole.sxs.priv")
    os.makedirs(asm)
    shutil.copy2(os.path.join(off, "off_priv64.exe"), priv)
    shutil.copy2(os.path.join(off, "sxspriv.dll"), asm)
    shared = os.path.join(cases, "shared")
    os.makedirs(shared)
    shutil.copy2(os.path.join(off, "off_shared64.exe"), shared)
    return [os.path.join(known, "app.exe"), os.path.join(mixed, "off_mixed64.exe"),
            os.path.join(priv, "off_priv64.exe"), os.path.join(shared, "off_shared64.exe")]


def store_entries(windows):
    sxs = os.path.join(windows, "winsxs")
    for version, h in SHARED_VERSIONS:
        name = "amd64_%s_%s_none_%s" % (SHARED_ID, version, h)
        yield (os.path.join(sxs, "manifests", name + ".manifest"), os.path.join(sxs, name), version)


def install_store(windows, source, dll):
    text = open(source, encoding="utf-8").read()
    for manifest, folder, version in store_entries(windows):
        with open(manifest, "w", encoding="utf-8") as f:
            f.write(text.replace('version="1.2.3.4"', 'version="%s"' % version))
        os.makedirs(folder, exist_ok=True)
        shutil.copy2(dll, os.path.join(folder, "sxsshared.dll"))


def remove_store(windows):
    for manifest, folder, _ in store_entries(windows):
        if os.path.exists(manifest):
            os.remove(manifest)
        shutil.rmtree(folder, ignore_errors=True)


def copy_manifest_into(priv_dir, source):
    shutil.copy2(source, os.path.join(priv_dir, "linkmole.sxs.priv", "linkmole.sxs.priv.manifest"))


PATH_TOKEN = re.compile(r"(?<![\w:])(/[^\s()]*)")


def as_wine_shows(text, tree_root):
    """Host paths in the native output written as Wine shows them."""
    def repl(m):
        p = m.group(1)
        if p == tree_root or p.startswith(tree_root + "/"):
            w = "C:" + p[len(tree_root):]
            if w == "C:":
                w = "C:\\"
        else:
            w = "Z:" + p
        return w.replace("/", "\\")
    return PATH_TOKEN.sub(repl, text)


def same_but_case_of_paths(a, b):
    """Equal, or equal when path-like words are compared without regard to case."""
    if a == b:
        return True
    la, lb = a.split("\n"), b.split("\n")
    if len(la) != len(lb):
        return False
    for x, y in zip(la, lb):
        if x == y:
            continue
        wx, wy = re.split(r"(\s+)", x), re.split(r"(\s+)", y)
        if len(wx) != len(wy):
            return False
        for p, q in zip(wx, wy):
            if p != q and not (("\\" in p or "." in p) and p.lower() == q.lower()):
                return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--native", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--batch", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--sxs-source", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--system-files", type=int, default=220)
    a = ap.parse_args()
    if not os.access(a.native, os.X_OK):
        print("native linkmole not built: %s (scripts/setup.sh builds it)" % a.native)
        return 1
    os.makedirs(a.work, exist_ok=True)
    shared_windows = os.path.join(a.prefix, "drive_c", "windows")
    system32 = os.path.join(shared_windows, "system32")

    # What this test adds to the shared prefix's store goes again on every way out.
    try:
        return run_and_compare(a, shared_windows, system32)
    finally:
        remove_store(shared_windows)


def run_and_compare(a, shared_windows, system32):
    prefix = private_prefix(a.prefix, a.work)
    env = wine_env(prefix)
    tree = os.path.join(prefix, "drive_c")
    cases = make_cases(a.fixtures, system32, a.work)
    copy_manifest_into(os.path.dirname(cases[2]), os.path.join(a.sxs_source, "linkmole.sxs.priv.manifest"))
    install_store(shared_windows, os.path.join(a.sxs_source, "linkmole.sxs.shared.manifest"),
                  os.path.join(a.fixtures, "offline", "sxsshared.dll"))
    server = subprocess.Popen(["wineserver", "-f", "-p"], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        key = r"HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs"
        for dll in KNOWN_DLLS:
            run(["wine", "reg", "add", key, "/v", dll[:-4], "/t", "REG_SZ", "/d", dll, "/f"], env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wine_path = run(["wine", "cmd", "/c", "echo %PATH%"], env, capture_output=True).stdout
        wine_path = wine_path.decode("utf-8", "replace").strip()

        # What to analyse: every fixture program and DLL, the cases, system files.
        targets = []
        for root, _, files in os.walk(a.fixtures):
            for f in sorted(files):
                if f.lower().endswith((".exe", ".dll")):
                    targets.append(os.path.join(root, f))
        targets.sort()
        targets += cases
        runs = [(t, o) for t in targets for o in OPTION_SETS]
        names = sorted(f for f in os.listdir(system32)
                       if f.lower().endswith((".dll", ".exe")) and os.path.isfile(os.path.join(system32, f)))
        system_files = names[:a.system_files]
        for f in system_files:
            for o in SYSTEM_OPTIONS:
                runs.append((os.path.join(tree, "windows", "system32", f), o))

        out_dir = os.path.join(a.work, "wine_out")
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        lst = os.path.join(a.work, "runs.txt")
        with open(lst, "w", encoding="utf-8") as f:
            for t, o in runs:
                wt = t if not t.startswith(tree) else "C:" + t[len(tree):].replace("/", "\\")
                if not wt.startswith("C:"):
                    wt = win_path(t)
                f.write("\t".join(["--no-color"] + o + [wt]) + "\n")
        r = run(["wine", a.batch, win_path(a.exe), win_path(lst), win_path(out_dir)], env, cwd=a.work,
                capture_output=True)
        if r.returncode != 0:
            print("batch run failed:", r.returncode, r.stdout[-2000:], r.stderr[-2000:])
            return 1
    finally:
        run(["wineserver", "-k"], env)
        server.wait()
    return compare(a, runs, targets, system_files, tree, out_dir, wine_path)


def compare(a, runs, targets, system_files, tree, out_dir, wine_path):
    native_env = dict(os.environ)
    native_env["LINKMOLE_WINDOWS_PATH"] = wine_path

    def native(item):
        t, o = item
        p = subprocess.run([a.native, "--no-color", "--windows", tree] + o + [t], cwd=a.work, env=native_env,
                           stdin=subprocess.DEVNULL, capture_output=True)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        native_results = list(pool.map(native, runs))

    failures = exact = 0
    for i, ((t, o), (nrc, nout)) in enumerate(zip(runs, native_results)):
        wout = open(os.path.join(out_dir, "%d.out" % i), "rb").read().decode("utf-8", "replace")
        wrc = open(os.path.join(out_dir, "%d.rc" % i)).read().strip()
        shown = as_wine_shows(nout, tree)
        if shown == wout:
            exact += 1
        if str(nrc) != wrc or not same_but_case_of_paths(shown, wout):
            failures += 1
            if failures <= 5:
                print("DIFFERENT: %s %s (exit %s under Wine, %d native)" % (" ".join(o), t, wrc, nrc))
                wl, nl = wout.split("\n"), shown.split("\n")
                for k in range(max(len(wl), len(nl))):
                    x = wl[k] if k < len(wl) else "<none>"
                    y = nl[k] if k < len(nl) else "<none>"
                    if not same_but_case_of_paths(x, y):
                        print("  line %d\n    wine:   %s\n    native: %s" % (k + 1, x, y))
                        break
    print("%d runs (%d fixture files and cases x %d option sets, %d system32 files x %d), "
          "%d identical, %d equal up to the case of file names, %d different"
          % (len(runs), len(targets), len(OPTION_SETS), len(system_files), len(SYSTEM_OPTIONS), exact,
             len(runs) - exact - failures, failures))
    if len(system_files) < min(MIN_SYSTEM_FILES, a.system_files):
        print("too few system files: %d" % len(system_files))
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
