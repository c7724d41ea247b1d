#!/usr/bin/env python3
"""The layer rules, checked.

Libraries: a library includes only its own headers and those of the libraries below it, and
nothing in libs/ includes the application's headers. Reads every `#include "quorvel/<lib>/..."`
and `#include <quorvel/<lib>/...>` in libs/*/include, libs/*/src and libs/*/testing.

The application (apps/quorvel-studio): a folder of include/quorvel/studio/ and src/ includes its
own headers, those of the folders before it in APP_LAYERS (its own layer's earlier folders and
every lower layer's) and any library's. Reads every include in include/ and src/, quoted or angle,
and finds the file it reaches as the compiler does: a quoted name beside the including file first
(`"../shell/host/loop_exit.hpp"`, `"native/runtime_library.hpp"`), else through the include path
(`quorvel/studio/<folder>/`, `quorvel/<lib>/`, `<folder>/` of the private src/ headers), after
taking out `.` and `..`; a name that climbs out of the include folders is refused. src/main.cpp
may include every folder. The layer targets of apps/quorvel-studio/CMakeLists.txt must list the
same layers and folders in the same order.

The page (ui/): its ES modules import one another in one direction, never round in a circle.
Reads every static import and re-export (`import ... from '...'`, `import '...'`,
`export ... from '...'`, each beginning a line) of ui/**/*.js and *.mjs whose specifier is a
relative path to a file under ui/, and names the files of each circle.

Prints one line per include that breaks a rule (file:line, what it includes, why) and per import
circle of the page (the files round the circle, each with the line of its import). Exit status 1
when there is any, 2 when the tree does not look like ours.

Usage: check_layers.py <source folder>
       check_layers.py --app <source folder>   (the application only: the build runs this before
                                                it compiles the application)

LAYERS and APP_LAYERS below are the one statement of the layer order; docs/ARCHITECTURE.md states
the same.
"""
import pathlib
import posixpath
import re
import sys

# Library -> layer. A library may include a library of a strictly lower layer (and itself);
# libraries of one layer do not include each other.
LAYERS = {
    "base": 0,
    "os": 1,
    "brand": 1,
    "engine": 2,
    "rack": 2,
    "hal": 2,
    "goxlr": 3,
}
# Header folders that no library may include at all.
APPLICATION = {"studio"}

# The application's layers, lowest first, each with its folders in order. A folder may include a
# folder listed before it (in its own layer or a lower one), never one after it.
APP_LAYERS = [
    ("base", ["records", "crypto", "core", "platform"]),
    ("parts", ["focus", "rack", "sampler", "icons", "plugins", "goxlr", "backup"]),
    ("session", ["session"]),
    ("cloud", ["cloud"]),
    ("shell", ["shell"]),
    ("commands", ["commands"]),
]
APP_DIR = pathlib.Path("apps/quorvel-studio")
APP_HEADERS = APP_DIR / "include/quorvel/studio"
PROGRAM = APP_DIR / "src/main.cpp"
# Any include, quoted or angle: its quote and the name it gives.
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]*)[">]')
CMAKE_LAYER = re.compile(r"^\s*studio_layer\(\s*([A-Za-z0-9_-]+)((?:\s+[A-Za-z0-9_-]+)*)\s*\)", re.M)

SCANNED = ("include", "src", "testing")
SOURCE_SUFFIXES = {".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp", ".mm"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]quorvel/([A-Za-z0-9_-]+)/')


def library_files(lib_dir):
    for sub in SCANNED:
        root = lib_dir / sub
        if not root.is_dir():
            continue
        for path in sorted(root.rglob("*")):
            if path.is_file() and path.suffix in SOURCE_SUFFIXES:
                yield path


def why_refused(lib, target):
    """The reason `lib` may not include `quorvel/<target>/`, or None when it may."""
    if target == lib:
        return None
    if target in APPLICATION:
        return "a library includes no application header"
    if target not in LAYERS:
        return f"quorvel/{target}/ is no library of the layer table"
    if LAYERS[target] >= LAYERS[lib]:
        return (f"{target} (layer {LAYERS[target]}) is not below {lib} (layer {LAYERS[lib]})")
    return None


def app_order():
    """Folder -> (position in the whole order, layer name)."""
    order = {}
    for layer, folders in APP_LAYERS:
        for folder in folders:
            order[folder] = (len(order), layer)
    return order


def app_why_refused(order, folder, target):
    """The reason app folder `folder` may not include app folder `target`, or None when it may."""
    if target == folder:
        return None
    if target not in order:
        return f"{target}/ is no application folder of the layer table"
    if folder is None:  # the program's main.cpp stands above every layer
        return None
    (mine, my_layer), (theirs, their_layer) = order[folder], order[target]
    if theirs < mine:
        return None
    if their_layer == my_layer:
        return f"{target} comes after {folder} in layer {my_layer}"
    return f"{target} (layer {their_layer}) is not below {folder} (layer {my_layer})"


def app_files(source):
    """(path, folder) for every source file of the application; folder None for main.cpp."""
    app = source / APP_DIR
    for root in (source / APP_HEADERS, app / "src"):
        for path in sorted(root.rglob("*")):
            if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
                continue
            rel = path.relative_to(root)
            if path == source / PROGRAM:
                yield path, None
            elif len(rel.parts) > 1:
                yield path, rel.parts[0]
            else:
                yield path, ""  # a file beside the folders belongs to none of them


def is_simulation(path):
    """A simulation adapter: `native/<facility>_sim.cpp`, built only where the real facility is not."""
    return path.parent.name == "native" and path.stem.endswith("_sim")


def check_app(source):
    faults = []
    order = app_order()
    cmake = source / APP_DIR / "CMakeLists.txt"
    built = [(m.group(1), m.group(2).split()) for m in CMAKE_LAYER.finditer(cmake.read_text())]
    if built != APP_LAYERS:
        faults.append(f"{cmake.relative_to(source)}: its layers {built} are not the table's "
                      f"{APP_LAYERS}")
    folders = {p.name for p in (source / APP_HEADERS).iterdir() if p.is_dir()}
    folders |= {p.name for p in (source / APP_DIR / "src").iterdir() if p.is_dir()}
    for folder in sorted(folders - order.keys()):
        faults.append(f"{APP_DIR}/{folder}: application folder {folder} has no layer in the table")
    for path, folder in app_files(source):
        if folder == "":
            faults.append(f"{path.relative_to(source)}: a file outside the folders of the table")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            reach = app_include_reach(source, order, path, line)
            reason = app_reach_refused(order, path, folder, reach)
            if reason:
                faults.append(f"{path.relative_to(source)}:{number}: {line.strip()}: {reason}")
    return faults


PAGE_DIR = pathlib.Path("ui")
PAGE_SUFFIXES = {".js", ".mjs"}
# A static import or re-export at the start of a line; the `from` clause may span lines.
PAGE_IMPORT = re.compile(r"""^[ \t]*(?:import|export)\b(?:[^'"`;]*?\bfrom)?\s*(['"])([^'"\n]+)\1""",
                         re.M)


def page_imports(source):
    """Module (path from the source folder) -> {imported module: line of its first import}."""
    root = (source / PAGE_DIR).resolve()
    graph = {}
    for path in sorted(root.rglob("*")):
        if not path.is_file() or path.suffix not in PAGE_SUFFIXES:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        edges = {}
        for m in PAGE_IMPORT.finditer(text):
            spec = m.group(2)
            if not spec.startswith(("./", "../")):
                continue  # not a file of the page
            target = (path.parent / spec).resolve()
            if target.is_file() and target.is_relative_to(root):
                line = text.count("\n", 0, m.start(2)) + 1
                edges.setdefault(target.relative_to(source.resolve()).as_posix(), line)
        graph[path.relative_to(source.resolve()).as_posix()] = edges
    return graph


def knots(graph):
    """The strongly connected groups of `graph` that hold a circle (Tarjan), each sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, {})):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1 or node in graph.get(node, {}):
                found.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(found)


def circle_through(graph, group):
    """The shortest circle from the group's first file back to it, inside the group."""
    start, members = group[0], set(group)
    came_from = {start: None}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for nxt in sorted(graph[node]):
                if nxt == start:
                    path = [node]
                    while came_from[path[-1]] is not None:
                        path.append(came_from[path[-1]])
                    return path[::-1] + [start]
                if nxt in members and nxt not in came_from:
                    came_from[nxt] = node
                    following.append(nxt)
        frontier = following
    raise AssertionError("a strongly connected group without a circle")


def check_page(source):
    """One line per import circle of the page's modules."""
    graph = page_imports(source)
    faults = []
    for group in knots(graph):
        circle = circle_through(graph, group)
        steps = ", ".join(f"{a}:{graph[a][b]} imports {b}" for a, b in zip(circle, circle[1:]))
        line = f"{circle[0]}: import circle {' -> '.join(circle)} ({steps})"
        others = [m for m in group if m not in circle]
        if others:
            line += f"; in the same knot: {', '.join(others)}"
        faults.append(line)
    return faults


def app_include_reach(source, order, path, line):
    """What the include on `line` of application file `path` reaches, found as the compiler finds
    it: ("app", folder) for a header of an application folder (`testing` for the test handles),
    ("lib", lib) for a library's public header, ("file", name) for any other file of the tree,
    ("climbs", name) for a name that climbs out of the include folders; None for a line that is no
    include and for a header of the system or a third party."""
    m = ANY_INCLUDE.match(line)
    if not m:
        return None
    quoted, name = m.group(1) == '"', m.group(2).strip()
    if quoted and (path.parent / name).is_file():
        return reached_file(source, (path.parent / name).resolve(), name)
    normal = posixpath.normpath(name)
    if normal == ".." or normal.startswith("../") or posixpath.isabs(normal):
        return ("climbs", name)
    parts = normal.split("/")
    if len(parts) > 3 and parts[:2] == ["quorvel", "studio"]:
        return ("app", parts[2])
    if len(parts) > 2 and parts[0] == "quorvel":
        return ("lib", parts[1])
    if len(parts) > 1 and parts[0] in order:  # a private header of another folder, through src/
        return ("app", parts[0])
    return None


def reached_file(source, target, name):
    """The reach of an include `name` that finds the file `target` beside the including file."""
    tree = source.resolve()
    app = tree / APP_DIR
    for home in (app / "src", tree / APP_HEADERS, app / "testing/include/quorvel/studio"):
        inside = target.relative_to(home).parts if target.is_relative_to(home) else ()
        if len(inside) > 1:
            return ("app", inside[0])
    libs = tree / "libs"
    inside = target.relative_to(libs).parts if target.is_relative_to(libs) else ()
    if len(inside) > 4 and inside[1:3] == ("include", "quorvel"):
        return ("lib", inside[3])
    return ("file", name) if target.is_relative_to(tree) else None


def app_reach_refused(order, path, folder, reach):
    """The reason application file `path` (of `folder`) may not include what it reaches."""
    if reach is None:
        return None
    kind, name = reach
    if kind == "app":
        if name == "testing" and is_simulation(path):
            return None  # a simulation implements the test handle it is driven by
        return app_why_refused(order, folder, name)
    if kind == "lib":
        return None if name in LAYERS else f"quorvel/{name}/ is no library of the table"
    if kind == "climbs":
        return f"{name} climbs out of the include folders"
    return f"{name} is no header of an application folder nor a library's public one"


def check_application(source):
    """The application's part of the check, alone: what the build runs before it compiles it."""
    if not (source / APP_DIR).is_dir():
        print(f"check_layers: no application under {source / APP_DIR}", file=sys.stderr)
        return 2
    faults = check_app(source)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: the application's includes break the layer order in {len(faults)} "
              "place(s); nothing of it is compiled until they are mended", file=sys.stderr)
    return 1 if faults else 0


def check(source):
    libs = source / "libs"
    lib_dirs = sorted(p for p in libs.glob("quorvel-*") if p.is_dir())
    if not lib_dirs:
        print(f"check_layers: no libraries under {libs}", file=sys.stderr)
        return 2
    faults = []
    for lib_dir in lib_dirs:
        lib = lib_dir.name.removeprefix("quorvel-")
        if lib not in LAYERS:
            faults.append(f"{lib_dir.relative_to(source)}: library {lib} has no layer in the table")
            continue
        for path in library_files(lib_dir):
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), start=1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                reason = why_refused(lib, m.group(1))
                if reason:
                    faults.append(f"{path.relative_to(source)}:{number}: {line.strip()}: {reason}")
    if (source / APP_DIR).is_dir():
        faults += check_app(source)
    if (source / PAGE_DIR).is_dir():
        faults += check_page(source)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} place(s) break the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--app":
        sys.exit(check_application(pathlib.Path(sys.argv[2]).resolve()))
    if len(sys.argv) != 2:
        print("usage: check_layers.py [--app] <source folder>", file=sys.stderr)
        sys.exit(2)
    sys.exit(check(pathlib.Path(sys.argv[1]).resolve()))
