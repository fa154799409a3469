#!/usr/bin/env python3
"""Host-side checks of the PE reader against independent object-file dumpers.

diff     pe_load's imports and exports (through the pe_dump tool under Wine) against
         llvm-readobj --coff-imports --coff-exports, and forwarder texts against
         llvm-objdump -p, on every PE file at the top of the Wine prefix's system32
         and syswow64 and on writer-made samples.
loadall  pe_load on every file below system32 and syswow64: no crash, every file with
         a PE signature loads, every other file is rejected with a header message,
         and the export lookups find every export of every image.

How the oracles print, and how that is mapped rather than loosened:
- llvm-readobj lists every export address table slot, zero slots included (RVA 0);
  the reader keeps only slots in use, so zero slots are dropped from its list.
- llvm-readobj gives each slot one name, the first in name-table order: that is what
  the reader's export records carry. Further names of a slot exist only in the
  reader's sorted name list ("A" lines), which is checked for consistency instead.
- llvm-readobj prints an import by ordinal as an empty name followed by the ordinal
  in parentheses, and an import by name as the name followed by its hint. Both are
  compared exactly, for normal and delay-load imports alike.
- llvm-readobj 14 shows a forwarded export as an RVA (inside the export directory),
  not as text; llvm-objdump -p shows the forwarder text, so the texts come from it.
- llvm-readobj reads delay-load descriptors as RVAs whatever their attributes, so
  old-style (virtual-address) descriptors cannot be checked here; none of the system
  files has one, and the writer-made samples use the new style.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

HEADER_MESSAGES = (
    "file too small", "not a PE file", "not a PE file (bad NT signature)",
    "truncated PE header", "truncated section table",
)
MIN_SYSTEM_PE_FILES = 620


def win_path(unix):
    return "Z:" + os.path.abspath(unix).replace("/", "\\")


def has_pe_signature(path):
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if len(head) < 64 or head[:2] != b"MZ":
                return False
            lfanew = struct.unpack_from("<i", head, 0x3C)[0]
            if lfanew <= 0:
                return False
            f.seek(lfanew)
            return f.read(4) == b"PE\0\0"
    except OSError:
        return False


def run_wine(args, prefix):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    # No pipes: a wine server started by this call must not hold our output open. Under
    # load the launcher sometimes fails before the program runs; that start is retried.
    pause = 0.2
    for attempt in range(5):
        with tempfile.TemporaryFile() as err:
            r = subprocess.run(["wine"] + args, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=err, timeout=800)
            err.seek(0)
            launcher_failed = b"ShellExecuteEx failed: Internal error" in err.read()
        if r.returncode == 0 or not launcher_failed or attempt == 4:
            return r.returncode
        time.sleep(pause)
        pause *= 2


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def parse_dump(text):
    """pe_dump output -> {windows path: (lines, all-name lines) or ('ERROR', msg)}."""
    files, cur, key = {}, None, None
    for line in text.split("\n"):
        if line.startswith("FILE "):
            key = line[5:]
            cur = files[key] = {"imports": [], "exports": [], "forwarders": {}, "names": [], "error": None}
        elif cur is None or not line:
            continue
        elif line.startswith("ERROR "):
            cur["error"] = line[6:]
        elif line[:2] in ("I ", "D "):
            cur["imports"].append(("delay " if line[0] == "D" else "") + line[2:])
        elif line.startswith("  O "):
            cur["imports"].append("    (%s)" % line[4:])
        elif line.startswith("  N "):
            name, hint = line[4:].rsplit(" ", 1)
            cur["imports"].append("    %s (%s)" % (name, hint))
        elif line.startswith("E "):
            ordinal, name = line[2:].split(" ", 1)
            cur["exports"].append("%s %s" % (ordinal, name))
        elif line.startswith("F "):
            ordinal, fwd = line[2:].split(" ", 1)
            cur["forwarders"][int(ordinal)] = fwd
        elif line.startswith("A "):
            ordinal, name = line[2:].split(" ", 1)
            cur["names"].append((int(ordinal), name))
    return files


def parse_readobj(text):
    """llvm-readobj output -> {unix path: {'imports': [...], 'exports': [...]}}."""
    files, cur = {}, None
    block, name, ordinal = None, None, None
    for raw in text.split("\n"):
        line = raw.strip()
        if raw.startswith("File: "):
            cur = files[raw[6:]] = {"imports": [], "exports": []}
            continue
        if cur is None:
            continue
        if raw.startswith("Import {"):
            block = "import"
        elif raw.startswith("DelayImport {"):
            block = "delay"
        elif raw.startswith("Export {"):
            block, name, ordinal = "export", None, None
        elif raw.startswith("}"):
            block = None
        elif block in ("import", "delay") and raw.startswith("  Name: "):
            cur["imports"].append(("delay " if block == "delay" else "") + raw[8:])
        elif block in ("import", "delay") and line.startswith("Symbol: "):
            m = re.match(r"Symbol: (.*) \((\d+)\)$", line)
            sym, num = m.group(1), m.group(2)
            cur["imports"].append("    %s (%s)" % (sym, num) if sym else "    (%s)" % num)
        elif block == "export" and line.startswith("Ordinal: "):
            ordinal = int(line[9:])
        elif block == "export" and line.startswith("Name:"):
            name = line[5:].strip()
        elif block == "export" and line.startswith("RVA: "):
            if int(line[5:], 16) != 0:  # zero slots are not exports
                cur["exports"].append("%d %s" % (ordinal, name or "-"))
    return files


def parse_objdump_exports(text):
    """llvm-objdump -p output -> {unix path: {'exports': [...], 'forwarders': {ordinal: text}}}.

    llvm-objdump ends an export line only after a name, so nameless exports run on
    in one line; the table is therefore read as a stream of tokens."""
    files, cur, table = {}, None, None
    def flush():
        if cur is None or table is None:
            return
        toks, i = table.split(), 0
        while i < len(toks):
            if not toks[i].isdigit():
                i += 1
                continue
            ordinal, rva, name, fwd = int(toks[i]), None, None, None
            i += 1
            if i < len(toks) and re.fullmatch(r"0x[0-9a-f]+|0", toks[i]):
                rva, i = int(toks[i], 16), i + 1
            if i < len(toks) and not toks[i].isdigit() and toks[i] != "(forwarded":
                name, i = toks[i], i + 1
            if i + 2 < len(toks) and toks[i] == "(forwarded" and toks[i + 1] == "to":
                fwd, i = toks[i + 2][:-1], i + 3
            if fwd is not None:
                cur["forwarders"][ordinal] = fwd
            if fwd is not None or rva:
                cur["exports"].append("%d %s" % (ordinal, name or "-"))
    for raw in text.split("\n"):
        m = re.match(r"^(.*):\s+file format ", raw)
        if m:
            flush()
            cur = files[m.group(1)] = {"exports": [], "forwarders": {}}
            table = None
        elif cur is None:
            continue
        elif raw.startswith(" Ordinal      RVA  Name"):
            table = ""
        elif table is not None and raw.startswith(" "):
            table += raw + "\n"
        elif table is not None:
            flush()
            table = None
    flush()
    return files


def run_tool_batches(tool, args, files, batch=100):
    """Runs the tool over the files in batches; a batch that fails (the tool stops at
    the first file it cannot read) is run again file by file. Returns the output and
    the files the tool failed on."""
    out, failed = "", []
    for i in range(0, len(files), batch):
        chunk = files[i:i + batch]
        r = subprocess.run([tool] + args + chunk, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL)
        if r.returncode == 0:
            out += r.stdout.decode("latin-1")
            continue
        for f in chunk:
            r = subprocess.run([tool] + args + [f], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
            out += r.stdout.decode("latin-1")
            if r.returncode != 0:
                failed.append(f)
    return out, failed


def system_pe_files(prefix):
    result = []
    for sub in ("system32", "syswow64"):
        d = os.path.join(prefix, "drive_c", "windows", sub)
        for name in sorted(os.listdir(d)):
            p = os.path.join(d, name)
            if os.path.isfile(p) and has_pe_signature(p):
                result.append((p, "C:\\windows\\%s\\%s" % (sub, name)))
    return result


def cmd_diff(a):
    os.makedirs(a.work, exist_ok=True)
    samples = os.path.join(a.work, "samples")
    os.makedirs(samples, exist_ok=True)
    if run_wine([a.dump, "samples", win_path(samples)], a.prefix) != 0:
        print("pe_dump samples failed")
        return 1
    files = system_pe_files(a.prefix)
    bits = {"system32": 0, "syswow64": 0}
    for _, w in files:
        bits[w.split("\\")[2]] += 1
    for name in sorted(os.listdir(samples)):
        p = os.path.join(samples, name)
        files.append((p, win_path(p)))
    print("comparing %d files (%d system32, %d syswow64, %d writer-made)" %
          (len(files), bits["system32"], bits["syswow64"], len(files) - bits["system32"] - bits["syswow64"]))
    if bits["system32"] < 50 or bits["syswow64"] < 50:
        print("too few system files of one width: is the prefix complete (wine32)?")
        return 1

    listing = os.path.join(a.work, "list.txt")
    dumped = os.path.join(a.work, "dump.txt")
    with open(listing, "w", encoding="utf-8") as f:
        f.write("".join(w + "\n" for _, w in files))
    if os.path.exists(dumped):
        os.remove(dumped)
    if run_wine([a.dump, "dump", win_path(dumped), win_path(listing)], a.prefix) != 0 or not os.path.exists(dumped):
        print("pe_dump dump failed")
        return 1
    ours = parse_dump(read_text(dumped))
    unix_files = [u for u, _ in files]
    readobj_text, readobj_failed = run_tool_batches(a.readobj, ["--coff-imports", "--coff-exports"], unix_files)
    theirs = parse_readobj(readobj_text)
    objdump_text, objdump_failed = run_tool_batches(a.objdump, ["-p"], unix_files)
    objdump = parse_objdump_exports(objdump_text)

    problems, compared, skipped, fallback = [], 0, [], []
    totals = {"imports": 0, "funcs": 0, "exports": 0, "forwarders": 0, "names": 0}
    for unix, win in files:
        mine = ours.get(win)
        if mine is None:
            problems.append("%s: missing from the dump" % win)
            continue
        if mine["error"]:
            problems.append("%s: pe_load failed: %s" % (win, mine["error"]))
            continue
        if unix not in theirs or unix in objdump_failed or unix not in objdump:
            skipped.append(unix)
            continue
        ref = dict(theirs[unix])
        if unix in readobj_failed:
            # llvm-readobj gives up on export tables without names after printing
            # the imports; llvm-objdump reads those tables.
            fallback.append(unix)
            ref["exports"] = objdump[unix]["exports"]
        compared += 1
        for part in ("imports", "exports"):
            if mine[part] != ref[part]:
                diff = [l for l in mine[part] if l not in ref[part]][:3] + \
                       ["(llvm) " + l for l in ref[part] if l not in mine[part]][:3]
                problems.append("%s: %s differ: %s" % (win, part, "; ".join(diff) or "order"))
        ref_fwd = objdump[unix]["forwarders"]
        if mine["forwarders"] != ref_fwd:
            keys = sorted(k for k in set(mine["forwarders"]) | set(ref_fwd)
                          if mine["forwarders"].get(k) != ref_fwd.get(k))[:3]
            problems.append("%s: forwarders differ at ordinals %s" % (win, keys))
        # Every named slot's name is among the sorted names, and they are in byte order.
        names = [n for _, n in mine["names"]]
        if names != sorted(names, key=lambda s: s.encode("latin-1")):
            problems.append("%s: names not in byte order" % win)
        named = {(int(e.split(" ", 1)[0]), e.split(" ", 1)[1]) for e in mine["exports"] if not e.endswith(" -")}
        if not named <= set(mine["names"]):
            problems.append("%s: a named export is missing from the name list" % win)
        totals["imports"] += sum(1 for l in mine["imports"] if not l.startswith("    "))
        totals["funcs"] += sum(1 for l in mine["imports"] if l.startswith("    "))
        totals["exports"] += len(mine["exports"])
        totals["forwarders"] += len(mine["forwarders"])
        totals["names"] += len(mine["names"])

    print("compared %d files: %d imported DLLs, %d imported functions, %d exports, %d forwarders, %d names" %
          (compared, totals["imports"], totals["funcs"], totals["exports"], totals["forwarders"], totals["names"]))
    if fallback:
        print("llvm-readobj stopped at the export table of %d files; their exports came from llvm-objdump: %s" %
              (len(fallback), ", ".join(os.path.basename(f) for f in fallback)))
    if skipped:
        print("neither dumper could read %d files (not compared): %s" % (len(skipped), ", ".join(skipped[:5])))
    for p in problems[:50]:
        print("DIFF " + p)
    if problems:
        print("%d differences" % len(problems))
        return 1
    if compared < 100 or len(skipped) > len(files) // 20:
        print("too few files compared")
        return 1
    return 0


def cmd_loadall(a):
    os.makedirs(a.work, exist_ok=True)
    out = os.path.join(a.work, "loadall.txt")
    if os.path.exists(out):
        os.remove(out)
    rc = run_wine([a.dump, "loadall", win_path(out), "C:\\windows\\system32", "C:\\windows\\syswow64"], a.prefix)
    if rc != 0 or not os.path.exists(out):
        print("pe_dump loadall ended with %d" % rc)
        return 1
    lines = read_text(out).split("\n")
    if not any(l.startswith("TOTAL ") for l in lines):
        print("pe_dump loadall did not finish")
        return 1
    results = {}
    for l in lines:
        if "\t" in l:
            path, rest = l.split("\t", 1)
            results[path.lower()] = rest
    windows = os.path.join(a.prefix, "drive_c", "windows")
    problems, pe_files, other = [], 0, 0
    for sub in ("system32", "syswow64"):
        for root, _, names in os.walk(os.path.join(windows, sub)):
            for name in names:
                p = os.path.join(root, name)
                if not os.path.isfile(p):
                    continue
                rel = os.path.relpath(p, windows)
                key = ("C:\\windows\\" + rel.replace("/", "\\")).lower()
                got = results.get(key)
                if got is None:
                    problems.append("%s: not visited" % key)
                elif has_pe_signature(p):
                    pe_files += 1
                    if not got.startswith("OK "):
                        problems.append("%s: %s" % (key, got))
                    elif "\tLOOKUP" in got:
                        problems.append("%s: lookup mismatch %s" % (key, got))
                else:
                    other += 1
                    if not (got.startswith("ERR ") and got[4:] in HEADER_MESSAGES):
                        problems.append("%s: non-PE file gave %s" % (key, got))
    print("loaded %d PE files; %d other files rejected by their headers" % (pe_files, other))
    for p in problems[:50]:
        print("FAIL " + p)
    if pe_files < MIN_SYSTEM_PE_FILES:
        print("expected at least %d PE files" % MIN_SYSTEM_PE_FILES)
        return 1
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("diff", "loadall"))
    ap.add_argument("--dump", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--readobj", default="llvm-readobj-14")
    ap.add_argument("--objdump", default="llvm-objdump-14")
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    return cmd_diff(a) if a.mode == "diff" else cmd_loadall(a)


if __name__ == "__main__":
    sys.exit(main())
