#!/usr/bin/env python3
"""Summarises the samples of bench/profile.exe for one program.

    profile_report.py <samples file> <program.exe> [--top N]

Each sample stands for the time the thread ran before it. Frames of the program
itself are named with the program's symbol table (nm); frames of system DLLs carry
the export names that dbghelp gave them. Prints:
  - time by the program function that is on the stack, inclusive;
  - time by the system call the program made: the outermost system frame above the
    innermost program frame, with that program function;
  - time by the innermost frame (self time).
"""
import bisect
import collections
import os
import re
import subprocess
import sys


def tool(name):
    for prefix in ("x86_64-w64-mingw32-", ""):
        for p in os.environ.get("PATH", "").split(os.pathsep):
            if os.path.exists(os.path.join(p, prefix + name)):
                return prefix + name
    sys.exit("profile_report: %s not found" % name)


def symbols(exe):
    head = subprocess.run([tool("objdump"), "-p", exe], capture_output=True, text=True).stdout
    m = re.search(r"^ImageBase\s+([0-9a-fA-F]+)", head, re.M)
    base = int(m.group(1), 16) if m else 0x140000000
    out = subprocess.run([tool("nm"), "-C", "--defined-only", exe],
                         capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "Tt":
            syms.append((int(parts[0], 16) - base, parts[2]))
    syms.sort()
    return [a for a, _ in syms], [n for _, n in syms]


def main():
    args = sys.argv[1:]
    top = 25
    if "--top" in args:
        i = args.index("--top")
        top = int(args[i + 1])
        del args[i:i + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    samples, exe = args
    main_mod = os.path.splitext(os.path.basename(exe))[0].lower()
    addrs, names = symbols(exe)

    def name_of(frame):
        mod, sep, off = frame.partition("+0x")
        if sep and mod.lower() == main_mod:
            i = bisect.bisect_right(addrs, int(off, 16)) - 1
            return names[i] if i >= 0 else frame
        return frame

    def is_main(frame):
        return frame.lower().startswith(main_mod + "+") or frame.lower().startswith(main_mod + "!")

    inclusive = collections.Counter()
    calls = collections.Counter()
    self_time = collections.Counter()
    total = 0.0
    count = 0
    with open(samples, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 4 or parts[0] != "S":
                continue
            ran = float(parts[2]) / 1000.0
            frames = parts[4:]
            total += ran
            count += 1
            if not frames:
                self_time["(no frames)"] += ran
                continue
            self_time[name_of(frames[0])] += ran
            for fn in {name_of(fr) for fr in frames if is_main(fr)}:
                inclusive[fn] += ran
            k = next((i for i, fr in enumerate(frames) if is_main(fr)), None)
            if k is None:
                calls["(outside the program) " + frames[-1]] += ran
            elif k == 0:
                calls["(own code) " + name_of(frames[0])] += ran
            else:
                api = frames[k - 1]
                calls["%s -> %s" % (name_of(frames[k]), api)] += ran

    def show(title, counter):
        print("\n%s" % title)
        for key, ms in counter.most_common(top):
            print("  %9.1f ms %5.1f%%  %s" % (ms, 100.0 * ms / total if total else 0, key))

    print("%d samples, %.1f ms of run time" % (count, total))
    show("inclusive time by program function:", inclusive)
    show("time by call into the system (program function -> what it called):", calls)
    show("self time by innermost frame:", self_time)


if __name__ == "__main__":
    main()
