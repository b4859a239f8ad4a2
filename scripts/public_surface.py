#!/usr/bin/env python3
"""Counts the public surface of one class in a header: public data members and
public methods (each overload, constructors and destructor included).

usage: public_surface.py HEADER CLASS [-v]
"""
import re
import sys


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return re.sub(r'"(\\.|[^"\\])*"', '""', text)


def class_body(text, name):
    m = re.search(r"\bclass\s+" + re.escape(name) + r"\b[^;{]*\{", text)
    if not m:
        sys.exit(f"class {name} not found")
    i, depth = m.end(), 1
    start = i
    while depth:
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        i += 1
    return text[start:i - 1]


def declarations(body):
    """Top-level statements of the class body with their access."""
    access, out, cur, depth, parens, i = "private", [], "", 0, 0, 0
    while i < len(body):
        c = body[i]
        if depth == 0:
            m = re.match(r"\s*(public|protected|private)\s*(Q_SLOTS|slots)?\s*:(?!:)", body[i:])
            if m and not cur.strip():
                access = m.group(1)
                i += m.end()
                continue
        if c in "()":
            parens += 1 if c == "(" else -1
        elif parens:
            pass
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                cur += c
                i += 1
                # a function body ends the statement unless ';' follows (aggregates, lambdas)
                rest = body[i:].lstrip()
                if "(" in cur.split("{")[0] and not rest.startswith(";") and "=" not in cur.split("(")[0]:
                    out.append((access, cur.strip()))
                    cur = ""
                continue
        elif c == ";" and depth == 0:
            out.append((access, cur.strip()))
            cur = ""
            i += 1
            continue
        cur += c
        i += 1
    return out


def classify(decl):
    d = decl.replace("Q_OBJECT", "").strip()
    if not d:
        return None
    if re.match(r"(using|typedef|friend|template|static_assert)\b", d):
        return None
    if re.match(r"(enum|struct|class)\b(\s+class)?\s+\w+\s*(final\s*)?([:{]|$)", d):
        return None
    head = d.split("{")[0]
    head = re.split(r"(?<![=!<>])=(?!=)", head)[0]  # drop initialisers
    if "(" in head and not re.search(r"\bstd::function\s*<", head.split("(")[0]):
        return "method"
    return "data"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    text = strip_comments(open(sys.argv[1], encoding="utf-8").read())
    body = re.sub(r"\bQ_(OBJECT|GADGET)\b", " ", class_body(text, sys.argv[2]))
    counts = {"data": 0, "method": 0}
    for access, decl in declarations(body):
        kind = classify(decl)
        if access != "public" or not kind:
            continue
        counts[kind] += 1
        if "-v" in sys.argv:
            print(f"  {kind:6} {' '.join(decl.split())[:100]}")
    print(f"{sys.argv[2]}: {counts['data']} public data members, {counts['method']} public methods")


if __name__ == "__main__":
    main()
