#!/usr/bin/python3
"""Fails when code in src/ hands work to a pool by calling its submit( itself.

    check-pool-hops.py [SRC_DIR] [ALLOWED_FILE]

Every hop off the UI thread goes through the helpers of
src/common/worker_pool.h (run_guarded, run_guarded_with, run_unowned), which
check the owner on the UI thread; only src/common/worker_pool.* calls a
pool's submit(. ALLOWED_FILE (default: pool-hops-allowed.txt beside this
script) names files still being converted, each with the most raw calls it
may keep. Prints file:line for each offence.
"""
import os
import re
import sys

HOME = ("common/worker_pool.h", "common/worker_pool.cpp")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
# A member call on a pool (pool.submit(, pool->submit() or a pointer to it.
CALL = re.compile(r"(?:\.|->)\s*submit\s*\(|&\s*WorkerPool\s*::\s*submit\b")
# Comments and literals, replaced by blanks that keep the line numbers.
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank(m):
    return re.sub(r"[^\n]", " ", m.group(0))


def read_allowed(path):
    """{src-relative path: most calls kept}; faults for lines it cannot read."""
    allowed, faults = {}, []
    if not os.path.exists(path):
        return allowed, faults
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or not parts[0].startswith("src/") or not parts[1].isdigit():
                faults.append(f"{os.path.basename(path)}:{lineno}: want 'src/<file> <count>'")
                continue
            allowed[parts[0][len("src/"):]] = int(parts[1])
    return allowed, faults


def sites(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = NOISE.sub(blank, f.read())
    return [text.count("\n", 0, m.start()) + 1 for m in CALL.finditer(text)]


def check(src, allowed_path):
    allowed, faults = read_allowed(allowed_path)
    notes = []
    found = {}
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for fn in sorted(filenames):
            if not fn.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, fn)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if rel in HOME:
                continue
            lines = sites(path)
            if lines:
                found[rel] = lines
    for rel, lines in sorted(found.items()):
        limit = allowed.get(rel, 0)
        if len(lines) <= limit:
            continue
        for lineno in lines:
            faults.append(f"src/{rel}:{lineno}: a pool's submit( called directly; use "
                          "run_guarded, run_guarded_with or run_unowned (common/worker_pool.h)")
        if limit:
            faults.append(f"src/{rel}: {len(lines)} direct calls, "
                          f"{os.path.basename(allowed_path)} allows {limit}")
    for rel, limit in sorted(allowed.items()):
        left = len(found.get(rel, []))
        if left < limit:
            notes.append(f"src/{rel}: {left} direct call(s) left, {limit} allowed; "
                         f"lower or remove its line in {os.path.basename(allowed_path)}")
    for note in notes:
        print(f"note: {note}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-pool-hops: {len(faults)} fault(s)")
        return 1
    return 0


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "src")
    allowed_file = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "pool-hops-allowed.txt")
    sys.exit(check(os.path.normpath(root), allowed_file))
