#!/usr/bin/python3
"""Fails when an include in src/ crosses a layer the wrong way.

    check-layers.py [SRC_DIR]      (default: the src/ beside scripts/)

Every file under src/ belongs to a layer (its first folder; common/ is split
into its GUI-free half and its widget half). A quoted include "x/..." must
name a layer the file's layer may use, and a Qt include <Q...> must come from
a Qt module the layer may use. Prints file:line for each offence.

The libraries of src/CMakeLists.txt must say the same: each layer's library
links exactly the libraries of the layers it may include, and a folder's
CMakeLists.txt adds its sources only to the libraries of its own layers.
"""
import os
import re
import sys

# Layer of a path below src/: the most specific prefix wins.
LAYER_OF = [
    ("common/ui_helpers.", "widgets"),
    ("common/message_box.", "widgets"),
    ("common/cached_row_delegate.", "widgets"),
    ("common/tunnel_forward_row.", "widgets"),
    ("common/", "common"),
    ("core/", "core"),
    ("protocols/serial/", "serial"),
    ("protocols/", "protocols"),
    ("storage/", "storage"),
    ("recycle_bin/", "recycle_bin"),
    ("sessions/", "sessions"),
    ("windows/", "windows"),
    ("app/", "app"),
    ("main.cpp", "app"),
]

# The layers each layer may include (itself always).
BELOW = {
    "core": {"common"},
    "common": set(),
    "protocols": {"core", "common"},
    "serial": {"protocols", "core", "common"},
    "storage": {"core", "common"},
    "recycle_bin": {"storage", "protocols", "serial", "core", "common"},
    "widgets": {"core", "common"},
    "sessions": {"recycle_bin", "storage", "protocols", "serial", "core", "common", "widgets"},
    "windows": {"recycle_bin", "storage", "protocols", "serial", "core", "common", "widgets"},
    "app": {"windows", "sessions", "recycle_bin", "storage", "protocols", "serial", "core",
            "common", "widgets"},
}

# Qt modules each layer may include; None: any.
QT_ALLOWED = {
    "core": set(),
    "common": {"QtCore"},
    "protocols": set(),
    "serial": {"QtCore", "QtSerialPort"},
    "storage": {"QtCore"},
    "recycle_bin": {"QtCore"},
    "widgets": None,
    "sessions": None,
    "windows": None,
    "app": None,
}

# The library of each layer (serial is built into the protocols library).
LIBRARY_OF = {
    "core": "tovarin_core",
    "common": "tovarin_common",
    "widgets": "tovarin_common_widgets",
    "protocols": "tovarin_protocols",
    "serial": "tovarin_protocols",
    "storage": "tovarin_storage",
    "recycle_bin": "tovarin_recycle_bin",
    "sessions": "tovarin_sessions",
    "windows": "tovarin_windows",
    "app": "tovarin_app",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def layer_of(rel):
    for prefix, layer in LAYER_OF:
        if rel.startswith(prefix):
            return layer
    return None


def qt_header_dirs():
    for base in ("/usr/include/x86_64-linux-gnu/qt6", "/usr/include/aarch64-linux-gnu/qt6",
                 "/usr/include/qt6"):
        if os.path.isdir(os.path.join(base, "QtCore")):
            return base
    multiarch = [d for d in (os.path.join("/usr/include", e, "qt6")
                             for e in sorted(os.listdir("/usr/include")))
                 if os.path.isdir(os.path.join(d, "QtCore"))]
    return multiarch[0] if multiarch else None


def qt_module(name, qt_root, cache):
    """The Qt module of an angle include, or None when it is not Qt."""
    if "/" in name:
        first = name.split("/", 1)[0]
        return first if re.fullmatch(r"Qt[A-Z]\w*", first) else None  # <QtWidgets/QLabel>
    if not re.fullmatch(r"Q[A-Z]\w*", name):
        return None
    if name not in cache:
        cache[name] = next((m for m in sorted(os.listdir(qt_root))
                            if os.path.isfile(os.path.join(qt_root, m, name))), "Qt?")
    return cache[name]


def cmake_calls(path, command):
    """(first argument, the other arguments) of each call of command in a CMake file."""
    if not os.path.isfile(path):
        return []
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", " ", f.read())
    return [(m.group(1), m.group(2).split())
            for m in re.finditer(command + r"\(\s*(\S+)([^)]*)\)", text)]


def check_libraries(src):
    """Faults where src/CMakeLists.txt and the folders' files disagree with the table."""
    faults = []
    top = os.path.join(src, "CMakeLists.txt")
    if not os.path.isfile(top):
        return faults
    linked = {}
    for target, args in cmake_calls(top, "target_link_libraries"):
        if target in LIBRARY_OF.values():
            linked.setdefault(target, set()).update(
                a for a in args if a in LIBRARY_OF.values() and a != target)
    for layer, library in sorted(LIBRARY_OF.items()):
        if library not in linked:
            faults.append(f"src/CMakeLists.txt: no target_link_libraries of {library} ({layer})")
    for library in sorted(set(LIBRARY_OF.values())):
        want = {LIBRARY_OF[b] for layer, lib in LIBRARY_OF.items() if lib == library
                for b in BELOW[layer]} - {library}
        got = linked.get(library, set())
        for extra in sorted(got - want):
            faults.append(f"src/CMakeLists.txt: {library} links {extra}, a layer it may not include")
        for missing in sorted(want - got):
            faults.append(f"src/CMakeLists.txt: {library} does not link {missing}, "
                          "a layer it may include")
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder, "CMakeLists.txt")
        own = {LIBRARY_OF[layer] for prefix, layer in LAYER_OF
               if prefix.startswith(folder + "/")}
        for target, _ in cmake_calls(path, "target_sources"):
            if target not in own:
                faults.append(f"src/{folder}/CMakeLists.txt: adds sources to {target}, "
                              f"not a library of {folder}/ ({', '.join(sorted(own)) or 'none'})")
    return faults


def check(src):
    qt_root = qt_header_dirs()
    if qt_root is None:
        print("check-layers: no Qt 6 headers found (qt6-base-dev)", file=sys.stderr)
        return 2
    cache = {}
    faults = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for fn in sorted(filenames):
            if not fn.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, fn)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            layer = layer_of(rel)
            if layer is None:
                faults.append(f"src/{rel}: in no layer; add its folder to check-layers.py")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, name = m.groups()
                    where = f"src/{rel}:{lineno}"
                    if kind == '"':
                        if "/" not in name:
                            continue  # beside the file (generated moc files and the like)
                        target = layer_of(name)
                        if target is None:
                            faults.append(f'{where}: "{name}" is in no layer')
                        elif target != layer and target not in BELOW[layer]:
                            faults.append(f'{where}: {layer} must not include "{name}" '
                                          f'({target}); {layer} may use: '
                                          f'{", ".join(sorted(BELOW[layer])) or "nothing"}')
                    else:
                        allowed = QT_ALLOWED[layer]
                        module = qt_module(name, qt_root, cache)
                        if module is None or allowed is None or module in allowed:
                            continue
                        faults.append(f"{where}: {layer} must not include <{name}> ({module}); "
                                      f"{layer} may use Qt: "
                                      f"{', '.join(sorted(allowed)) or 'none'}")
    link_faults = check_libraries(src)
    for fault in faults + link_faults:
        print(fault)
    if link_faults:
        print(f"check-layers: {len(link_faults)} library link(s) disagree with the layers")
    if faults:
        print(f"check-layers: {len(faults)} include(s) cross a layer the wrong way")
    return 1 if faults or link_faults else 0


if __name__ == "__main__":
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    sys.exit(check(os.path.normpath(root)))
