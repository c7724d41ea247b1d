#!/usr/bin/env python3
"""The layer rules, checked.

The table is cmake/layers.txt, read here alone (read_table): the build's configure step asks for
it (--table) and adds the libraries in its order (CMakeLists.txt) and one target per application
layer (apps/quorvel-studio/CMakeLists.txt). Its libraries each have a layer number; its
application layers each hold folders, in order.

The rules (refused(), the one statement of them, asked by the text check and the compiled check
alike):
  - A library depends on its own files and on the public headers (include/, testing/) of the
    libraries of a strictly lower layer; never on another library's other files (src/, tests/…),
    on an application header, or on any other file of the tree (tools/, tests/…).
  - A folder of the application (src/<folder>/, include/quorvel/studio/<folder>/) depends on its
    own files, on those of the folders before it in the table and on every library's public
    headers; a simulation (native/<facility>_sim.cpp) also on the test handles
    (testing/include/quorvel/studio/testing/), which it implements. src/main.cpp, the program,
    depends on every folder.
  - Files of the system, of third parties and of the build folder (generated) are free.

The text check (the default, and --app before the application compiles) reads every file of the
libraries' include/, src/ and testing/ and of the application's src/ and include/quorvel/studio/
whose ending is in ACCEPTED, and every other file of the tree an include of them reaches (any
ending; a file that belongs to no library or folder, as a test handle, is read as a part of the
file that includes it). In each it reads the directives `#include` and `%:include` with a quoted or
angle name: a UTF-8 byte-order mark at the start skipped, backslash line breaks joined, comments
and raw strings blanked, and the other literals (with their u8, u, U and L prefixes) and numbers
(with their digit separators) read as tokens, so that a quote inside them begins nothing. Each
name is found as the compiler finds it: a quoted name beside the including file first, then
through the include folders (the application's src/, include/ and testing/include/, each library's
include/ and testing/include/, and a library's own src/), after taking out `.` and `..`; a name
that climbs out of the include folders is refused, and a name found nowhere is judged by its shape
(`quorvel/<library>/…`, `quorvel/studio/<folder>/…`, `<folder>/…`). It does not read an include
whose name is a macro (`#include NAME`), GCC's `#include_next` and `#import` (which the warnings,
errors in every preset, refuse), nor does it know which branch of an `#if` is compiled (it reads
all). The compiled check is the final word.

The compiled check (--compiled) takes the compiler's own word: the dependency records of a Ninja
build (`ninja -t deps`, the compiler's -MD output) list every header each object was compiled
from, however it was included. It reads every object of a library's own target and of its
testing target, of an application folder (whichever target builds it) or layer target, and of the
program, finds each header's real file (through the build's link folders) and asks the same rules.

The page (ui/): its ES modules import one another in one direction, never round in a circle.
Reads every static import and re-export (`import ... from '...'`, `import '...'`,
`export ... from '...'`, each beginning a statement, after comments are taken out) of
ui/**/*.js and *.mjs whose specifier names a file under ui/: relative (`./`, `../`) or from the
page's root (`/console-status.js`, which the host serves from ui/), without its query or fragment
(`./x.js?v=2`); and names the files of each circle.

Prints one line per include that breaks a rule (file:line, what it includes, why), per object that
was compiled from a header it may not depend on (object: header: why) and per import circle of the
page (the files round the circle, each with the line of its import). Exit status 1 when there is
any, 2 when the tree does not look like ours (77: the build holds no records yet).

Usage: check_layers.py <source folder>
       check_layers.py --app <source folder>   (the application only: the build runs this before
                                                it compiles the application)
       check_layers.py --table <source folder>   (the table as CMake code, which the build's
                                                  configure step reads)
       check_layers.py --compiled <source folder> <build folder> <ninja>   (after the build)
"""
import bisect
import collections
import functools
import os
import pathlib
import posixpath
import re
import subprocess
import sys

TABLE = pathlib.PurePosixPath("cmake/layers.txt")
APP_DIR = pathlib.PurePosixPath("apps/quorvel-studio")
APP_HEADERS = APP_DIR / "include/quorvel/studio"
APP_TESTING = APP_DIR / "testing/include"
PROGRAM = APP_DIR / "src/main.cpp"
# The folder of include/quorvel/studio/ under testing/include: the application's test handles.
HANDLES = "testing"
NO_APP = "a library includes no application header"

SCANNED = ("include", "src", "testing")
# The endings of the files read as source. Any other file an include reaches is read too.
ACCEPTED = {".h", ".hpp", ".hh", ".hxx", ".h++", ".c", ".cc", ".cpp", ".cxx", ".c++", ".inc",
            ".inl", ".ipp", ".tcc", ".tpp", ".ixx", ".mm"}

# Who a file or object is judged as: kind "lib" (name: the library), "app" (name: the folder;
# simulation: a native/<facility>_sim file) or "program".
Owner = collections.namedtuple("Owner", "kind name simulation")


def read_text(path):
    """A file's text; a UTF-8 byte-order mark at its start is no part of it (nor to the compiler,
    nor to a browser)."""
    return pathlib.Path(path).read_text(encoding="utf-8-sig", errors="replace")


def under(path, home):
    """The parts of `path` below `home`, () when it is not below it."""
    return path.relative_to(home).parts if path.is_relative_to(home) else ()


# ---------------------------------------------------------------------------------------------
# The table


class Table:
    """cmake/layers.txt: `libraries` {library: layer}, `app_layers` [(layer, [folder, ...])],
    lowest first, and `order` {folder: (position in the whole order, layer)}."""

    def __init__(self, libraries, app_layers, rows):
        self.libraries = libraries
        self.app_layers = app_layers
        self.rows = rows  # {folder: where the table names it}
        self.order = {}
        for layer, folders in app_layers:
            for folder in folders:
                self.order[folder] = (len(self.order), layer)


# A name of the table: a library, a layer or a folder.
TABLE_NAME = re.compile(r"[A-Za-z0-9_-]+")


def table_row(words, where, libraries, app_layers, rows):
    """Adds one row of the table; its fault, or None."""
    kind, rest = words[0], words[1:]
    if not all(TABLE_NAME.fullmatch(w) for w in rest):
        kind = None
    if kind == "library" and len(rest) == 2 and rest[1].isdigit():
        name, layer = rest[0], int(rest[1])
        if name in libraries:
            return f"{where}: library {name} is listed twice"
        if libraries and layer < max(libraries.values()):
            return f"{where}: library {name} (layer {layer}) comes after a library of a higher layer"
        libraries[name] = layer
        return None
    if kind == "app" and len(rest) >= 2:
        layer, folders = rest[0], rest[1:]
        twice = [layer] * (layer in dict(app_layers)) + \
            [f for f in dict.fromkeys(folders) if f in rows or folders.count(f) > 1]
        if twice:
            return f"{where}: {', '.join(twice)} listed twice"
        app_layers.append((layer, folders))
        rows.update({f: where for f in folders})
        return None
    return (f"{where}: {' '.join(words)}: a row is `library <name> <layer>` or "
            "`app <layer> <folder>...`")


def read_table(source):
    """(the Table of the tree's cmake/layers.txt, its faults); (None, faults) when it cannot be
    read."""
    try:
        text = read_text(source / TABLE)
    except OSError as e:
        return None, [f"{TABLE}: the layer table cannot be read: {e.strerror}"]
    libraries, app_layers, rows, faults = {}, [], {}, []
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split()
        if words and not words[0].startswith("#"):
            fault = table_row(words, f"{TABLE}:{number}", libraries, app_layers, rows)
            faults += [fault] if fault else []
    return Table(libraries, app_layers, rows), faults


# ---------------------------------------------------------------------------------------------
# Reading C and C++: one lexer for C++ and the page's JavaScript, each with its own tokens

LITERAL_PREFIX = r"(?:u8|[uUL])?"
# C++: comments and raw strings (blanked: neither holds a directive, though a line of either may
# look like one), the other literals, numbers and names (kept: a quote or a comment opening inside
# them begins nothing).
CPP_TOKENS = re.compile(
    r"(?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))"
    rf'|(?P<raw>{LITERAL_PREFIX}R"(?P<delimiter>[^()\\\s"]{{0,16}})\(.*?\)(?P=delimiter)")'
    rf"""|(?P<literal>{LITERAL_PREFIX}(?:"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'))"""
    r"|(?P<word>\.?\d(?:[eEpP][+-]|'(?=\w)|[\w.])*|[^\W\d]\w*)", re.S)
# JavaScript: comments (blanked, their line breaks kept), string literals, templates, a `/` that
# may begin a regular expression, and the braces that end a template's `${…}`.
JS_TOKENS = re.compile(r"""(?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))"""
                       r"""|(?P<literal>'(?:\\.|[^'\\\n])*'?|"(?:\\.|[^"\\\n])*"?)"""
                       r"""|(?P<template>`)|(?P<slash>/)|(?P<brace>[{}])""", re.S)
JS_REGEX = re.compile(r"/(?:\\.|\[(?:\\.|[^\]\\\n])*\]|[^/\\\n\[])+/[A-Za-z]*")
# After these a `/` begins a regular expression, not a division.
JS_BEFORE_REGEX = re.compile(r"(?:^|[(,=:\[!&|?{};~^+\-*%<>]|(?<![\w$])(?:return|typeof|case|do|"
                             r"else|in|of|void|yield|await|delete|instanceof|new|throw))\s*$")


def lex(text, tokens):
    """`text` with its comments (and C++ raw strings) blanked, of the same length, and the spans
    of its other literals (start, end). A C++ comment's line breaks go too: to the compiler a
    comment is one space, so a `#` after a comment over lines stands on the line the comment
    began on."""
    out, spans = [], []
    scan(text, tokens, 0, out, spans, False)
    return "".join(out), spans


def scan(text, tokens, i, out, spans, in_braces):
    """Copies code from `i` into `out` up to the end (or, `in_braces`, the `}` that closes a
    template's `${`); returns where it stopped."""
    depth = 0
    while True:
        m = tokens.search(text, i)
        if not m:
            out.append(text[i:])
            return len(text)
        out.append(text[i:m.start()])
        kind, token, j, i = m.lastgroup, m.group(0), m.start(), m.end()
        if kind in ("comment", "raw"):
            keep = r"[^\n]" if tokens is JS_TOKENS else r"."
            out.append(re.sub(keep, " ", token, flags=re.S))
        elif kind in ("literal", "word"):
            out.append(token)
            spans += [(j, i)] if kind == "literal" else []
        elif kind == "template":
            i = js_template(text, j, out, spans)
        elif kind == "slash":
            after = "".join(out[-8:])[-64:]
            regex = JS_REGEX.match(text, j) if JS_BEFORE_REGEX.search(after) else None
            i = regex.end() if regex else i
            out.append(text[j:i])
        elif token == "}" and in_braces and depth == 0:
            out.append(token)
            return i
        else:
            depth += 1 if token == "{" else -1
            out.append(token)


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
            i = scan(text, JS_TOKENS, i + 2, out, spans, True)
            j = i
            continue
        else:
            i += 1
    i = min(i, len(text))
    out.append(text[j:i])
    spans.append((j, i))
    return i


# A backslash line break, which joins two lines before anything else is read.
SPLICE = re.compile(r"\\[ \t]*\r?\n")
# An include once comments are blanked (`%:` is `#`): its quote and the name it gives.
DIRECTIVE = re.compile(r'^[ \t\f\v]*(#|%:)[ \t\f\v]*include[ \t\f\v]*([<"])([^">\n]*)[">]',
                       re.M)


def includes(text):
    """(line, shown, quote, name) for every include of a C or C++ text: backslash line breaks
    joined, comments taken out, the line its `#` stands on, and that line (with the lines a
    backslash joins to it) as written."""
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
    for m in DIRECTIVE.finditer(lex(joined, CPP_TOKENS)[0]):
        begin, end = original(m.start(1)), original(m.end() - 1)
        line = bisect.bisect_left(newlines, begin) + 1
        first = text.rfind("\n", 0, begin) + 1
        stop = text.find("\n", end)
        shown = SPLICE.sub("", text[first:len(text) if stop < 0 else stop]).strip()
        yield line, shown, m.group(2), m.group(3).strip()


# ---------------------------------------------------------------------------------------------
# Whose file a file is, who a file or object is judged as, and what an include reaches


def home_of(tree, build, real):
    """Whose file `real` (a resolved path) is: ("app", folder) for a file of an application folder
    (`testing` for the test handles), ("program", None) for src/main.cpp, ("lib", lib) for a
    library's public header (include/, testing/), ("private", lib) for a library's other files,
    ("file", path) for any other file of the tree, ("built", None) for a file of the build
    folder; None outside both (the system's, a third party's)."""
    if build is not None and real.is_relative_to(build):
        return ("built", None)
    if not real.is_relative_to(tree):
        return None
    rel = real.relative_to(tree)
    if rel == PROGRAM:
        return ("program", None)
    for home in (APP_DIR / "src", APP_HEADERS, APP_TESTING / "quorvel/studio"):
        inside = under(rel, home)
        if len(inside) > 1:
            return ("app", inside[0])
    inside = under(rel, "libs")
    if len(inside) > 2 and inside[0].startswith("quorvel-"):
        lib = inside[0].removeprefix("quorvel-")
        return ("lib" if inside[1] in ("include", "testing") else "private", lib)
    return ("file", rel.as_posix())


def is_simulation(path):
    """A simulation adapter: `native/<facility>_sim.cpp`, built only where the real facility is not."""
    return path.parent.name == "native" and path.stem.endswith("_sim")


def owner_of(tree, table, real):
    """Who a file of the tree (resolved) is judged as on its own: a file of a library's include/,
    src/ or testing/, of an application folder of the table, or the program; None for any other
    (it is judged as the file that includes it)."""
    rel = real.relative_to(tree)
    if rel == PROGRAM:
        return Owner("program", None, False)
    inside = under(rel, "libs")
    if len(inside) > 2 and inside[0].startswith("quorvel-") and inside[1] in SCANNED:
        return Owner("lib", inside[0].removeprefix("quorvel-"), False)
    for root in (APP_HEADERS, APP_DIR / "src"):
        inside = under(rel, root)
        if len(inside) > 1 and inside[0] in table.order:
            return Owner("app", inside[0], is_simulation(rel))
    return None


@functools.lru_cache(maxsize=None)
def on_include_path(tree, table, lib, normal):
    """The file name `normal` is found as through the include path of a file of library `lib`
    (None: of the application), resolved; None when it is found nowhere. The path holds every
    layer's and library's folders, so that the check names what the compiler would refuse."""
    libs = [tree / "libs" / f"quorvel-{other}" for other in table.libraries]
    public = [d / sub for d in libs for sub in ("include", "testing/include")]
    app = [tree / APP_DIR / "src", tree / APP_DIR / "include", tree / APP_TESTING]
    if lib is not None:
        own = tree / "libs" / f"quorvel-{lib}"
        folders = [own / "src", own / "include", own / "testing/include"] + public + app[1:]
    else:
        folders = app + public
    return next(((f / normal).resolve() for f in folders if (f / normal).is_file()), None)


def home_by_name(table, owner, normal):
    """The home a name found nowhere would have, by its shape; None for any other name."""
    parts = normal.split("/")
    if len(parts) > 3 and parts[:2] == ["quorvel", "studio"]:
        return ("app", parts[2])
    if len(parts) > 2 and parts[0] == "quorvel":
        return ("lib", parts[1])
    if owner.kind != "lib" and len(parts) > 1 and parts[0] in table.order:
        return ("app", parts[0])
    return None


def resolve(tree, table, owner, path, quote, name):
    """What include `name` of file `path` reaches, found as the compiler finds it: (home, the
    resolved file or None). home ("climbs", name) for a name that climbs out of the include
    folders."""
    if quote == '"' and (path.parent / name).is_file():
        real = (path.parent / name).resolve()
        return home_of(tree, None, real), real
    normal = posixpath.normpath(name)
    if normal == ".." or normal.startswith("../") or posixpath.isabs(normal):
        return ("climbs", name), None
    real = on_include_path(tree, table, owner.name if owner.kind == "lib" else None, normal)
    if real is not None:
        return home_of(tree, None, real), real
    return home_by_name(table, owner, normal), None


# ---------------------------------------------------------------------------------------------
# The rules


def library_refused(table, lib, other):
    if other == lib:
        return None
    if lib not in table.libraries:
        return f"library {lib} has no layer in the table"
    if table.libraries[other] >= table.libraries[lib]:
        return (f"{other} (layer {table.libraries[other]}) is not below {lib} "
                f"(layer {table.libraries[lib]})")
    return None


def folder_refused(table, owner, target):
    """The reason an application file or object of `owner` may not depend on folder `target`."""
    if target == owner.name:
        return None
    if target not in table.order:
        return f"{target}/ is no application folder of the layer table"
    if owner.kind == "program":
        return None
    (mine, my_layer), (theirs, their_layer) = table.order[owner.name], table.order[target]
    if theirs < mine:
        return None
    if their_layer == my_layer:
        return f"{target} comes after {owner.name} in layer {my_layer}"
    return f"{target} (layer {their_layer}) is not below {owner.name} (layer {my_layer})"


def refused(table, owner, home):
    """The reason a file or object of `owner` may not include, or be compiled from, a file of
    `home` (as home_of gives it, or ("climbs", name)); None when it may."""
    if home is None or home[0] == "built":
        return None
    kind, name = home
    if kind == "climbs":
        return f"{name} climbs out of the include folders"
    if kind == "program":
        return None if owner.kind == "program" else "it is the program's own file"
    if kind == "private":
        if owner.kind == "lib" and owner.name == name:
            return None
        return f"it is {name}'s own file, not one of its public headers"
    if kind == "lib":
        if name not in table.libraries:
            return f"quorvel/{name}/ is no library of the layer table"
        return library_refused(table, owner.name, name) if owner.kind == "lib" else None
    if kind == "app":
        if owner.kind == "lib":
            return NO_APP
        if name == HANDLES and owner.simulation:
            return None  # a simulation implements the test handle it is driven by
        return folder_refused(table, owner, name)
    return f"{name} is no public header of a library nor a header of an application folder"


# ---------------------------------------------------------------------------------------------
# The text check


def files_of(root):
    return (p for p in sorted(root.rglob("*")) if p.is_file() and p.suffix in ACCEPTED)


def library_files(tree, table, faults):
    """(file, owner) of every library of the table; a library the table lacks is a fault."""
    for lib_dir in sorted(p for p in (tree / "libs").glob("quorvel-*") if p.is_dir()):
        lib = lib_dir.name.removeprefix("quorvel-")
        if lib not in table.libraries:
            faults.append(f"libs/{lib_dir.name}: library {lib} has no layer in the table")
            continue
        for sub in SCANNED:
            if (lib_dir / sub).is_dir():
                yield from ((p, Owner("lib", lib, False)) for p in files_of(lib_dir / sub))


def app_files(tree, table, faults):
    """(file, owner) of every folder of the application; a folder the table lacks, a folder of
    the table that is not there and a file beside the folders are faults."""
    roots = (tree / APP_HEADERS, tree / APP_DIR / "src")
    there = {p.name for root in roots if root.is_dir() for p in root.iterdir() if p.is_dir()}
    for folder in table.order:
        if folder not in there:
            faults.append(f"{table.rows[folder]}: folder {folder} of the table is in neither "
                          f"{APP_DIR}/src nor {APP_HEADERS}")
    for root in roots:
        for folder in sorted(p for p in root.iterdir() if p.is_dir()) if root.is_dir() else []:
            if folder.name not in table.order:
                faults.append(f"{folder.relative_to(tree)}: application folder {folder.name} "
                              "has no layer in the table")
        for path in files_of(root) if root.is_dir() else []:
            owner = owner_of(tree, table, path)
            if owner is not None:
                yield path, owner
            elif path.parent == root:
                faults.append(f"{path.relative_to(tree)}: a file outside the folders of the table")


def check_files(tree, table, files):
    """The text check of `files` ((file, owner)) and of every file of the tree they reach."""
    faults, queue = [], list(files)
    seen = {(p.resolve(), owner) for p, owner in queue}
    while queue:
        path, owner = queue.pop(0)
        for number, shown, quote, name in includes(read_text(path)):
            home, real = resolve(tree, table, owner, path, quote, name)
            reason = refused(table, owner, home)
            if reason:
                faults.append(f"{path.relative_to(tree)}:{number}: {shown}: {reason}")
            if real is None or not real.is_relative_to(tree):
                continue
            mine = owner_of(tree, table, real)
            if mine is not None and (mine.kind == "lib") != (owner.kind == "lib"):
                continue  # the other part's file, read as that part is (or refused above)
            key = (real, mine or owner)
            if key not in seen:
                seen.add(key)
                queue.append(key)
    return list(dict.fromkeys(faults))  # a file read as two owners may break a rule twice


def check_sources(source, libraries=True):
    """The faults of the table and of the includes of the libraries (when `libraries`) and of the
    application."""
    tree = source.resolve()
    table, faults = read_table(tree)
    if table is None:
        return faults
    files = list(library_files(tree, table, faults)) if libraries else []
    if (tree / APP_DIR).is_dir():
        files += list(app_files(tree, table, faults))
    return faults + check_files(tree, table, files)


# ---------------------------------------------------------------------------------------------
# The page

PAGE_DIR = pathlib.Path("ui")
PAGE_SUFFIXES = {".js", ".mjs"}
# A static import or re-export beginning a statement (a line, or after `;` or `}`); the `from`
# clause may span lines. Read from the text with its comments blanked.
PAGE_IMPORT = re.compile(r"""(?:^|(?<=[;}]))[ \t]*(?:import|export)\b(?:[^'"`;]*?\bfrom)?\s*"""
                         r"""(['"])([^'"\n]+)\1""", re.M)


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
        text = read_text(path)
        code, spans = lex(text, JS_TOKENS)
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

# An object's record in `ninja -t deps`, its headers on the indented lines after it. A stale
# record (its object written after it) is still what the object was last compiled from.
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


def object_owner(table, obj):
    """Who an object of the build is judged as: a library's, of its own or its testing target;
    an application folder's (its source under src/<folder>/, whichever target builds it; any
    other source of a layer's target, generated or batched, as the layer's last folder); the
    program's. None for any other (tests, tools, benchmarks, test support)."""
    m = OBJECT.match(obj)
    if not m:
        return None
    lib, target, source = m.groups()
    if lib:
        mine = target in (f"quorvel-{lib}", f"quorvel-{lib}-testing")
        return Owner("lib", lib, False) if mine else None
    path = pathlib.PurePosixPath(source)
    if path == PROGRAM.relative_to(APP_DIR):
        return Owner("program", None, False)
    if len(path.parts) > 2 and path.parts[0] == "src" and path.parts[1] in table.order:
        return Owner("app", path.parts[1], is_simulation(path))
    layers = dict(table.app_layers)
    layer = target.removeprefix("quorvel-studio-")
    if target.startswith("quorvel-studio-") and layer in layers:
        return Owner("app", layers[layer][-1], False)
    return None


def compiled_faults(source, build, text):
    """(faults, objects checked) of the dependency records `text` of the build in `build`."""
    tree, build = source.resolve(), build.resolve()
    table, faults = read_table(tree)
    if table is None:
        return faults, 0
    checked, homes = 0, {}
    for obj, headers in deps_records(text):
        owner = object_owner(table, obj)
        if owner is None:
            continue
        checked += 1
        for header in headers:
            if header not in homes:
                real = pathlib.Path(os.path.realpath(build / header))
                homes[header] = (real, home_of(tree, build, real))
            real, home = homes[header]
            reason = refused(table, owner, home)
            if reason:
                shown = real.relative_to(tree) if real.is_relative_to(tree) else real
                faults.append(f"{obj}: {shown}: {reason}")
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
    if not checked and not faults:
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


def report(faults, summary):
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {summary.format(len(faults))}", file=sys.stderr)
    return 1 if faults else 0


def print_table(source):
    """The table for the build, as CMake code: QUORVEL_LIBRARIES (lowest layer first),
    QUORVEL_APP_LAYERS (the application's, lowest first) and QUORVEL_APP_LAYER_<layer> (its
    folders in order). A table with faults gives none."""
    table, faults = read_table(source)
    if faults:
        print("\n".join(faults), file=sys.stderr)
        return 1
    print(f"set(QUORVEL_LIBRARIES {' '.join(table.libraries)})")
    print(f"set(QUORVEL_APP_LAYERS {' '.join(layer for layer, _ in table.app_layers)})")
    for layer, folders in table.app_layers:
        print(f"set(QUORVEL_APP_LAYER_{layer} {' '.join(folders)})")
    return 0


def check_application(source):
    """The application's part of the check, alone: what the build runs before it compiles it."""
    if not (source / APP_DIR).is_dir():
        print(f"check_layers: no application under {source / APP_DIR}", file=sys.stderr)
        return 2
    return report(check_sources(source, libraries=False),
                  "the application's includes break the layer order in {} place(s); nothing of "
                  "it is compiled until they are mended")


def check(source):
    libs = source / "libs"
    if not any(p.is_dir() for p in libs.glob("quorvel-*")):
        print(f"check_layers: no libraries under {libs}", file=sys.stderr)
        return 2
    faults = check_sources(source)
    if (source / PAGE_DIR).is_dir():
        faults += check_page(source)
    return report(faults, "{} place(s) break the layer order")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--table":
        sys.exit(print_table(pathlib.Path(sys.argv[2]).resolve()))
    if len(sys.argv) == 3 and sys.argv[1] == "--app":
        sys.exit(check_application(pathlib.Path(sys.argv[2]).resolve()))
    if len(sys.argv) == 5 and sys.argv[1] == "--compiled":
        sys.exit(check_compiled(pathlib.Path(sys.argv[2]).resolve(),
                                pathlib.Path(sys.argv[3]).resolve(), sys.argv[4]))
    if len(sys.argv) != 2:
        print("usage: check_layers.py [--app | --table] <source folder>\n"
              "       check_layers.py --compiled <source folder> <build folder> <ninja>",
              file=sys.stderr)
        sys.exit(2)
    sys.exit(check(pathlib.Path(sys.argv[1]).resolve()))
