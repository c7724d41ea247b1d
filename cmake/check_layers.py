#!/usr/bin/env python3
"""The layer rules, checked.

Includes are read as the compiler reads them: backslash line breaks joined, comments taken out
(`# /* note */ include` is an include), quoted or angle, and each is followed to the file it
reaches: a quoted name beside the including file first (`"../shell/host/loop_exit.hpp"`,
`"native/runtime_library.hpp"`), else through the include path, after taking out `.` and `..`; a
name that climbs out of the include folders is refused. Every source file is read (`.cpp`,
`.hpp`, `.inl`, … in ACCEPTED), and so is any other file an include reaches. An include through a
macro (`#include NAME`) is not followed here: the compiled check below sees it.

Libraries: a library includes only its own headers and the public ones (include/, testing/) of
the libraries below it, and nothing in libs/ includes the application's headers. Reads every file
of libs/*/include, libs/*/src and libs/*/testing; its include path is its own include/, src/ and
testing/include/, and `quorvel/<lib>/` of every library.

The application (apps/quorvel-studio): a folder of include/quorvel/studio/ and src/ includes its
own headers, those of the folders before it in APP_LAYERS (its own layer's earlier folders and
every lower layer's) and any library's public ones. Its include path is `quorvel/studio/<folder>/`,
`quorvel/<lib>/` and `<folder>/` of the private src/ headers. src/main.cpp may include every
folder. The layer targets of apps/quorvel-studio/CMakeLists.txt must list the same layers and
folders in the same order, every folder of src/ and include/quorvel/studio/ must be one of the
table, and no file sits beside the folders.

The page (ui/): its ES modules import one another in one direction, never round in a circle.
Reads every static import and re-export (`import ... from '...'`, `import '...'`,
`export ... from '...'`, each beginning a statement, after comments are taken out) of
ui/**/*.js and *.mjs whose specifier names a file under ui/: relative (`./`, `../`) or from the
page's root (`/console-status.js`, which the host serves from ui/), without its query or fragment
(`./x.js?v=2`); and names the files of each circle.

The compiled check (--compiled) takes the compiler's own word: the dependency records of a Ninja
build (`ninja -t deps`, the compiler's -MD output) list every header each object was compiled
from, however it was included. It fails on an object of an application folder or layer that
depends on a higher layer's header, and on a library's object that depends on a header of a
library not below it or on the application's, naming the object and the header.

Prints one line per include that breaks a rule (file:line, what it includes, why) and per import
circle of the page (the files round the circle, each with the line of its import). Exit status 1
when there is any, 2 when the tree does not look like ours (77: the build holds no records yet).

Usage: check_layers.py <source folder>
       check_layers.py --app <source folder>   (the application only: the build runs this before
                                                it compiles the application)
       check_layers.py --compiled <source folder> <build folder> <ninja>   (after the build)

LAYERS and APP_LAYERS below are the one statement of the layer order; docs/ARCHITECTURE.md states
the same.
"""
import bisect
import os
import pathlib
import posixpath
import re
import subprocess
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
APP_TESTING = APP_DIR / "testing/include"
PROGRAM = APP_DIR / "src/main.cpp"
CMAKE_LAYER = re.compile(r"^\s*studio_layer\(\s*([A-Za-z0-9_-]+)((?:\s+[A-Za-z0-9_-]+)*)\s*\)", re.M)

SCANNED = ("include", "src", "testing")
# The endings of the files read as source. Any other file an include reaches is read too.
ACCEPTED = {".h", ".hpp", ".hh", ".hxx", ".h++", ".c", ".cc", ".cpp", ".cxx", ".c++", ".inc",
            ".inl", ".ipp", ".tcc", ".tpp", ".ixx", ".mm"}

# A backslash line break, which joins two lines before anything else is read.
SPLICE = re.compile(r"\\[ \t]*\r?\n")
# Comments and raw string literals (blanked: neither holds a directive, though a line of either
# may look like one), and the other literals, which may hold what looks like a comment (kept).
LEXEME = re.compile(r"""//[^\n]*|/\*.*?(?:\*/|\Z)"""
                    r"""|(?<![0-9A-Za-z_])(?:u8|[uUL])?R"([^()\\\s"]{0,16})\(.*?\)\1\""""
                    r"""|"(?:\\.|[^"\\\n])*"|(?<![0-9A-Za-z_'])'(?:\\.|[^'\\\n])*'""", re.S)
# An include once comments are blanked: its quote and the name it gives.
DIRECTIVE = re.compile(r'^[ \t\f\v]*#[ \t\f\v]*include[ \t\f\v]*([<"])([^">\n]*)[">]', re.M)


def blank_comments(text):
    """`text` with each comment and raw string turned into as many spaces (a comment is one space
    to the compiler, so a line of it joins the lines around it)."""
    def blank(m):
        return m.group(0) if m.group(0)[0] in "\"'" else " " * len(m.group(0))
    return LEXEME.sub(blank, text)


def includes(text):
    """(line, shown, quote, name) for every include of a C or C++ text: backslash line breaks
    joined, comments taken out, the line its `#` stands on, and that line as written."""
    pieces, marks, shifts, last, gone = [], [], [], 0, 0
    for m in SPLICE.finditer(text):
        pieces.append(text[last:m.start()])
        marks.append(m.start() - gone)  # where the break was, in the joined text
        gone += m.end() - m.start()
        shifts.append(gone)
        last = m.end()
    pieces.append(text[last:])
    joined = "".join(pieces)

    def original(pos):
        k = bisect.bisect_right(marks, pos)
        return pos + (shifts[k - 1] if k else 0)

    newlines = [m.start() for m in re.finditer("\n", text)]
    for m in DIRECTIVE.finditer(blank_comments(joined)):
        begin, end = original(m.start()), original(m.end() - 1)
        line = bisect.bisect_left(newlines, begin) + 1
        first = text.rfind("\n", 0, begin) + 1
        stop = text.find("\n", end)
        shown = SPLICE.sub("", text[first:len(text) if stop < 0 else stop]).strip()
        yield line, shown, m.group(1), m.group(2).strip()


def climbs(normal):
    return normal == ".." or normal.startswith("../") or posixpath.isabs(normal)


def existing(*paths):
    """The first of `paths` that is a file, resolved; None when none is."""
    for path in paths:
        if path.is_file():
            return path.resolve()
    return None


def under(path, home):
    """The parts of `path` below `home`, () when it is not below it."""
    return path.relative_to(home).parts if path.is_relative_to(home) else ()


def read_text(path):
    return path.read_text(encoding="utf-8", errors="replace")


# ---------------------------------------------------------------------------------------------
# The libraries


def library_files(lib_dir):
    for sub in SCANNED:
        root = lib_dir / sub
        if not root.is_dir():
            continue
        for path in sorted(root.rglob("*")):
            if path.is_file() and path.suffix in ACCEPTED:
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


def tree_file_home(source, target):
    """Whose file `target` (resolved) is: ("app", folder) for the application's (`testing` for its
    test handles), ("lib", lib) for a library's public header (include/, testing/), ("private",
    lib) for a library's own file (src/), ("file", None) for any other file of the tree; None
    outside the tree."""
    tree = source.resolve()
    app = tree / APP_DIR
    for home in (app / "src", tree / APP_HEADERS, tree / APP_TESTING / "quorvel/studio"):
        inside = under(target, home)
        if len(inside) > 1:
            return ("app", inside[0])
    inside = under(target, tree / "libs")
    if len(inside) > 2 and inside[0].startswith("quorvel-"):
        lib = inside[0].removeprefix("quorvel-")
        return ("lib" if inside[1] in ("include", "testing") else "private", lib)
    return ("file", None) if target.is_relative_to(tree) else None


def include_target(source, path, quote, name):
    """How the compiler finds an include: ("beside", home, file) for a quoted name found beside
    the including file (`home` as tree_file_home gives it), ("climbs", name, None) for a name that
    climbs out of the include folders, else ("path", the name without `.` and `..`, None), to be
    found through the include path."""
    if quote == '"' and (path.parent / name).is_file():
        target = (path.parent / name).resolve()
        return ("beside", tree_file_home(source, target), target)
    normal = posixpath.normpath(name)
    return ("climbs", name, None) if climbs(normal) else ("path", normal, None)


def library_reach(source, lib_dir, path, quote, name):
    """What an include of library file `path` reaches, found as the compiler finds it:
    (kind, what, file) with kind "lib" (a library's public header, `what` the library; "studio"
    for the application's), "private" (a library's own src/ file), "own" (a header of this
    library found through its own include path), "file" (any other file of the tree) or "climbs";
    `file` the file reached when it is in the tree. None for a header of the system or a third
    party."""
    how, found, target = include_target(source, path, quote, name)
    if how == "beside":
        if found is None:
            return None
        kind, what = found
        if kind == "app":
            return ("lib", "studio", target)
        return (kind, what if kind != "file" else name, target)
    if how == "climbs":
        return (how, name, None)
    normal = found
    parts = normal.split("/")
    if len(parts) > 2 and parts[0] == "quorvel":
        other = source / "libs" / f"quorvel-{parts[1]}"
        return ("lib", parts[1], existing(other / "include" / normal,
                                          other / "testing/include" / normal))
    own = existing(lib_dir / "src" / normal, lib_dir / "include" / normal,
                   lib_dir / "testing/include" / normal)
    return ("own", name, own) if own else None


def library_reach_refused(lib, reach):
    """The reason library `lib` may not include what it reaches, or None when it may."""
    if reach is None:
        return None
    kind, what, _ = reach
    if kind == "lib":
        return why_refused(lib, what)
    if kind == "private":
        return None if what == lib else f"it is {what}'s own file, not one of its public headers"
    if kind == "climbs":
        return f"{what} climbs out of the include folders"
    if kind == "file":
        return f"{what} is no library's header"
    return None


def check_library(source, lib_dir, lib):
    """The faults of one library's includes: its files, and any other file of it they reach."""
    faults = []
    queue = list(library_files(lib_dir))
    seen = set(p.resolve() for p in queue)
    while queue:
        path = queue.pop(0)
        for number, shown, quote, name in includes(read_text(path)):
            reach = library_reach(source, lib_dir, path, quote, name)
            reason = library_reach_refused(lib, reach)
            if reason:
                faults.append(f"{path.relative_to(source)}:{number}: {shown}: {reason}")
            reached = reach[2] if reach else None
            if reached and reached not in seen and reached.is_relative_to(lib_dir.resolve()):
                seen.add(reached)
                queue.append(source / reached.relative_to(source.resolve()))
    return faults


def check_libraries(source, lib_dirs):
    faults = []
    for lib_dir in lib_dirs:
        lib = lib_dir.name.removeprefix("quorvel-")
        if lib not in LAYERS:
            faults.append(f"{lib_dir.relative_to(source)}: library {lib} has no layer in the table")
            continue
        faults += check_library(source, lib_dir, lib)
    return faults


# ---------------------------------------------------------------------------------------------
# The application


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


def app_folder_of(source, path):
    """The folder application file `path` belongs to: None for main.cpp, "" for a file beside
    the folders, False for a file outside src/ and include/quorvel/studio/."""
    if path == source / PROGRAM:
        return None
    for root in (source / APP_HEADERS, source / APP_DIR / "src"):
        if path.is_relative_to(root):
            rel = path.relative_to(root)
            return rel.parts[0] if len(rel.parts) > 1 else ""
    return False


def app_files(source):
    """(path, folder) for every source file of the application; folder None for main.cpp."""
    for root in (source / APP_HEADERS, source / APP_DIR / "src"):
        for path in sorted(root.rglob("*")):
            if path.is_file() and path.suffix in ACCEPTED:
                yield path, app_folder_of(source, path)


def is_simulation(path):
    """A simulation adapter: `native/<facility>_sim.cpp`, built only where the real facility is not."""
    return path.parent.name == "native" and path.stem.endswith("_sim")


def app_structure_faults(source, order):
    """The layer list of the CMake file against the table, and the folders the table lacks."""
    faults = []
    cmake = source / APP_DIR / "CMakeLists.txt"
    built = [(m.group(1), m.group(2).split()) for m in CMAKE_LAYER.finditer(cmake.read_text())]
    if built != APP_LAYERS:
        faults.append(f"{cmake.relative_to(source)}: its layers {built} are not the table's "
                      f"{APP_LAYERS}")
    for root in (source / APP_HEADERS, source / APP_DIR / "src"):
        for folder in sorted(p for p in root.iterdir() if p.is_dir()):
            if folder.name not in order:
                faults.append(f"{folder.relative_to(source)}: application folder {folder.name} "
                              "has no layer in the table")
    return faults


def check_app(source):
    order = app_order()
    faults = app_structure_faults(source, order)
    queue = list(app_files(source))
    seen = set(p.resolve() for p, _ in queue)
    while queue:
        path, folder = queue.pop(0)
        if folder == "":
            faults.append(f"{path.relative_to(source)}: a file outside the folders of the table")
            continue
        if folder is not None and folder not in order:
            continue  # its folder is named above
        for number, shown, quote, name in includes(read_text(path)):
            reach = app_include_reach(source, order, path, quote, name)
            reason = app_reach_refused(order, path, folder, reach)
            if reason:
                faults.append(f"{path.relative_to(source)}:{number}: {shown}: {reason}")
            reached = reach[2] if reach else None
            if reached and reached not in seen:
                seen.add(reached)
                inside = source / reached.relative_to(source.resolve())
                if app_folder_of(source, inside) not in (False, ""):
                    queue.append((inside, app_folder_of(source, inside)))
    return faults


def app_include_reach(source, order, path, quote, name):
    """What an include of application file `path` reaches, found as the compiler finds it:
    (kind, what, file) with ("app", folder) for a header of an application folder (`testing` for
    the test handles), ("lib", lib) for a library's public header, ("file", name) for any other
    file of the tree, ("climbs", name) for a name that climbs out of the include folders; `file`
    the application's file reached, when known. None for a header of the system or a third
    party."""
    app = source / APP_DIR
    how, found, target = include_target(source, path, quote, name)
    if how == "beside":
        if found is None:
            return None
        kind, what = found
        return (kind, what, target) if kind in ("app", "lib") else ("file", name, None)
    if how == "climbs":
        return (how, name, None)
    normal = found
    parts = normal.split("/")
    if len(parts) > 3 and parts[:2] == ["quorvel", "studio"]:
        return ("app", parts[2], existing(source / APP_HEADERS / "/".join(parts[2:]),
                                          source / APP_TESTING / normal))
    if len(parts) > 2 and parts[0] == "quorvel":
        return ("lib", parts[1], None)
    if len(parts) > 1 and parts[0] in order:  # a private header of another folder, through src/
        return ("app", parts[0], existing(app / "src" / normal))
    return None


def app_reach_refused(order, path, folder, reach):
    """The reason application file `path` (of `folder`) may not include what it reaches."""
    if reach is None:
        return None
    kind, name, _ = reach
    if kind == "app":
        if name == "testing" and is_simulation(path):
            return None  # a simulation implements the test handle it is driven by
        return app_why_refused(order, folder, name)
    if kind == "lib":
        return None if name in LAYERS else f"quorvel/{name}/ is no library of the table"
    if kind == "climbs":
        return f"{name} climbs out of the include folders"
    return f"{name} is no header of an application folder nor a library's public one"


# ---------------------------------------------------------------------------------------------
# The page

PAGE_DIR = pathlib.Path("ui")
PAGE_SUFFIXES = {".js", ".mjs"}
# A static import or re-export beginning a statement (a line, or after `;` or `}`); the `from`
# clause may span lines. Read from the text with its comments blanked.
PAGE_IMPORT = re.compile(r"""(?:^|(?<=[;}]))[ \t]*(?:import|export)\b(?:[^'"`;]*?\bfrom)?\s*"""
                         r"""(['"])([^'"\n]+)\1""", re.M)
# Where a comment, a literal or a regular expression may begin.
JS_START = re.compile(r"//|/\*|[`'\"/{}]")
JS_QUOTED = {"'": re.compile(r"'(?:\\.|[^'\\\n])*'?"), '"': re.compile(r'"(?:\\.|[^"\\\n])*"?')}
JS_REGEX = re.compile(r"/(?:\\.|\[(?:\\.|[^\]\\\n])*\]|[^/\\\n\[])+/[A-Za-z]*")
# After these a `/` begins a regular expression, not a division.
JS_BEFORE_REGEX = re.compile(r"(?:^|[(,=:\[!&|?{};~^+\-*%<>]|(?<![\w$])(?:return|typeof|case|do|"
                             r"else|in|of|void|yield|await|delete|instanceof|new|throw))\s*$")


def js_code(text):
    """`text` with its comments blanked (their line breaks kept), and the spans of its string and
    template literals (start, end)."""
    out, spans = [], []
    js_scan(text, 0, out, spans, False)
    return "".join(out), spans


def js_scan(text, i, out, spans, in_braces):
    """Copies code from `i` into `out` up to the end (or, `in_braces`, the `}` that closes a
    template's `${`); returns where it stopped."""
    depth = 0
    while True:
        m = JS_START.search(text, i)
        if not m:
            out.append(text[i:])
            return len(text)
        out.append(text[i:m.start()])
        j, token = m.start(), m.group(0)
        if token in ("{", "}"):
            if token == "}" and in_braces and depth == 0:
                out.append("}")
                return j + 1
            depth += 1 if token == "{" else -1
            out.append(token)
            i = j + 1
        elif token == "//":
            end = text.find("\n", j)
            end = len(text) if end < 0 else end
            out.append(" " * (end - j))
            i = end
        elif token == "/*":
            end = text.find("*/", j + 2)
            end = len(text) if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[j:end]))
            i = end
        elif token == "`":
            i = js_template(text, j, out, spans)
        elif token == "/":
            after = "".join(out[-8:])[-64:]
            regex = JS_REGEX.match(text, j) if JS_BEFORE_REGEX.search(after) else None
            end = regex.end() if regex else j + 1
            out.append(text[j:end])
            i = end
        else:
            end = JS_QUOTED[token].match(text, j).end()
            out.append(text[j:end])
            spans.append((j, end))
            i = end


def js_template(text, j, out, spans):
    """Copies the template literal at `j`, with the code of its `${…}`; returns its end."""
    i = j + 1
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
        elif c == "`":
            i += 1
            break
        elif text.startswith("${", i):
            out.append(text[j:i + 2])
            spans.append((j, i + 2))
            i = js_scan(text, i + 2, out, spans, True)
            j = i
            continue
        else:
            i += 1
    i = min(i, len(text))
    out.append(text[j:i])
    spans.append((j, i))
    return i


def page_target(root, path, specifier):
    """The file of the page that import `specifier` of `path` names, or None: relative, or from
    the page's root, which the host serves from ui/; its query and fragment do not count."""
    specifier = re.split(r"[?#]", specifier, maxsplit=1)[0]
    if specifier.startswith("/") and not specifier.startswith("//"):
        target = root / specifier.lstrip("/")
    elif specifier.startswith(("./", "../")):
        target = path.parent / specifier
    else:
        return None
    target = target.resolve()
    return target if target.is_file() and target.is_relative_to(root) else None


def page_imports(source):
    """Module (path from the source folder) -> {imported module: line of its first import}."""
    root = (source / PAGE_DIR).resolve()
    graph = {}
    for path in sorted(root.rglob("*")):
        if not path.is_file() or path.suffix not in PAGE_SUFFIXES:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        code, spans = js_code(text)
        starts = [s for s, _ in spans]
        edges = {}
        for m in PAGE_IMPORT.finditer(code):
            keyword = m.start() + len(m.group(0)) - len(m.group(0).lstrip())
            k = bisect.bisect_right(starts, keyword) - 1
            if k >= 0 and spans[k][0] <= keyword < spans[k][1]:
                continue  # inside a string or a template
            target = page_target(root, path, m.group(2))
            if target:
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




# ---------------------------------------------------------------------------------------------
# The compiler's word: the build's dependency records

# An object's record in `ninja -t deps`, its headers on the indented lines after it.
DEPS_RECORD = re.compile(r"^(\S.*): #deps \d+, deps mtime \d+ \((?:VALID|STALE)\)$")
# An object of ours, from the build folder: where its target is, the target, its source.
OBJECT = re.compile(r"^(?:apps/quorvel-studio|libs/quorvel-([a-z0-9_]+))/CMakeFiles/"
                    r"([^/]+)\.dir/(.+)\.(?:o|obj)$")


def deps_records(text):
    """[(object, [header, ...])] of the output of `ninja -t deps`."""
    records = []
    for line in text.splitlines():
        m = DEPS_RECORD.match(line)
        if m:
            records.append((m.group(1), []))
        elif line.startswith(" ") and line.strip() and records:
            records[-1][1].append(line.strip())
    return records


def object_owner(order, obj):
    """("app", folder, source) for an object of an application folder (its source under
    src/<folder>/, or any source of a layer's target, then held to its layer's last folder),
    ("lib", lib, source) for an object of a library's own target; None for any other (the
    program, tests, tools, benchmarks)."""
    m = OBJECT.match(obj)
    if not m:
        return None
    lib, target, source = m.groups()
    if lib:
        return ("lib", lib, source) if target == f"quorvel-{lib}" else None
    parts = source.split("/")
    if len(parts) > 2 and parts[0] == "src" and parts[1] in order:
        return ("app", parts[1], source)
    layers = dict(APP_LAYERS)
    layer = target.removeprefix("quorvel-studio-")
    if target.startswith("quorvel-studio-") and layer in layers:
        return ("app", layers[layer][-1], source)  # a generated or batched source of the layer
    return None


def compiled_refused(order, owner, home):
    """The reason an object of `owner` may not depend on a header of `home`, or None."""
    kind, name, source = owner
    their_kind, theirs = home
    if their_kind == "file":
        return None  # generated in the build folder, or a tool's
    if kind == "app":
        if their_kind == "app":
            if theirs == "testing" and is_simulation(pathlib.PurePosixPath(source)):
                return None
            return app_why_refused(order, name, theirs)
        if their_kind == "private":
            return f"it is {theirs}'s own file, not one of its public headers"
        return None if theirs in LAYERS else f"{theirs} is no library of the table"
    if their_kind == "app":
        return "a library includes no application header"
    if their_kind == "private":
        return None if theirs == name else (f"it is {theirs}'s own file, not one of its public "
                                            "headers")
    return why_refused(name, theirs)


def compiled_faults(source, build, text):
    """(faults, objects checked) of the dependency records `text` of the build in `build`."""
    order, faults, checked, homes = app_order(), [], 0, {}
    tree = source.resolve()
    for obj, headers in deps_records(text):
        owner = object_owner(order, obj)
        if owner is None:
            continue
        checked += 1
        for header in headers:
            if header not in homes:
                real = pathlib.Path(os.path.realpath(build / header))
                homes[header] = (real, tree_file_home(source, real))
            real, home = homes[header]
            reason = compiled_refused(order, owner, home) if home else None
            if reason:
                faults.append(f"{obj}: {real.relative_to(tree)}: {reason}")
    return faults, checked


def check_compiled(source, build, ninja):
    """The compiled check: what each object of the build was compiled from."""
    try:
        done = subprocess.run([ninja, "-C", str(build), "-t", "deps"], capture_output=True,
                              text=True, check=False)
    except OSError as e:
        print(f"check_layers: cannot run {ninja}: {e}", file=sys.stderr)
        return 2
    if done.returncode != 0:
        print(f"check_layers: {ninja} -t deps in {build} failed: {done.stderr.strip()}",
              file=sys.stderr)
        return 2
    faults, checked = compiled_faults(source, build, done.stdout)
    if not checked:
        print(f"check_layers: {build} holds no dependency record of a library or of the "
              "application yet (nothing of them is built)", file=sys.stderr)
        return 77
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} header(s) compiled into objects of a layer they are "
              f"not below ({checked} objects read)", file=sys.stderr)
    return 1 if faults else 0


# ---------------------------------------------------------------------------------------------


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
    faults = check_libraries(source, lib_dirs)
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
    if len(sys.argv) == 5 and sys.argv[1] == "--compiled":
        sys.exit(check_compiled(pathlib.Path(sys.argv[2]).resolve(),
                                pathlib.Path(sys.argv[3]).resolve(), sys.argv[4]))
    if len(sys.argv) != 2:
        print("usage: check_layers.py [--app] <source folder>\n"
              "       check_layers.py --compiled <source folder> <build folder> <ninja>",
              file=sys.stderr)
        sys.exit(2)
    sys.exit(check(pathlib.Path(sys.argv[1]).resolve()))
