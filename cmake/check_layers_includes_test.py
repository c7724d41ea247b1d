#!/usr/bin/env python3
"""Table tests of check_layers.py over the libraries' and the application's includes: the layer
rules, asked by the text check and by the compiled check alike over one table of cases; the
include forms the text check reads (quoted, angle, relative, across comments, line breaks,
byte-order marks, digraphs and literals), found as the compiler finds them, each fault named with
its file and line; the table and the tree's shape; and the compiled check over a build's
dependency records, in a real CMake and Ninja build too."""
import contextlib
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers as cl  # noqa: E402

APP = "apps/quorvel-studio"

# The layer table these tests expect, their own: the tree's cmake/layers.txt must say the same
# (the real check of the tree, quorvel-layers, names a folder it does not hold).
LIBRARIES = [("base", 0), ("os", 1), ("brand", 1), ("engine", 2), ("rack", 2), ("hal", 2),
             ("goxlr", 3)]
APP_LAYERS = [
    ("base", ["records", "crypto", "core", "platform"]),
    ("parts", ["focus", "rack", "sampler", "icons", "plugins", "goxlr", "backup"]),
    ("session", ["session"]),
    ("cloud", ["cloud"]),
    ("shell", ["shell"]),
    ("commands", ["commands"]),
]
TABLE = ("# the layers\n" + "".join(f"library {name} {layer}\n" for name, layer in LIBRARIES)
         + "\n" + "".join(f"app {layer} {' '.join(folders)}\n" for layer, folders in APP_LAYERS))
FIRST_APP_ROW = len(LIBRARIES) + 3  # the line of `app base …` in TABLE

# The headers of a small application tree: one or two per folder the cases reach.
TREE = {
    "libs/quorvel-base/include/quorvel/base/json.hpp": "",
    "libs/quorvel-base/src/json_tokenizer.hpp": "",
    "libs/quorvel-engine/include/quorvel/engine/error.hpp": "",
    "libs/quorvel-hal/include/quorvel/hal/model.hpp": "",
    "libs/quorvel-goxlr/include/quorvel/goxlr/usb.hpp": "",
    "libs/quorvel-hal/src/private.hpp": "",
    f"{APP}/include/quorvel/studio/core/settings.hpp": "",
    f"{APP}/include/quorvel/studio/shell/lifecycle.hpp": "",
    f"{APP}/testing/include/quorvel/studio/testing/drives.hpp": "",
    f"{APP}/src/records/record.hpp": "",
    f"{APP}/src/core/native/core_platform.hpp": "",
    f"{APP}/src/focus/native/runtime_library.hpp": "",
    f"{APP}/src/backup/drives_native.hpp": "",
    f"{APP}/src/shell/host/loop_exit.hpp": "",
    f"{APP}/src/commands/bodies.hpp": "",
    "tools/helper.hpp": "",
}

SETTINGS = f"{APP}/src/core/settings.cpp"
LOOP = f"{APP}/src/shell/host/loop_exit.hpp"
LIFECYCLE = f"{APP}/include/quorvel/studio/shell/lifecycle.hpp"
DRIVES = f"{APP}/testing/include/quorvel/studio/testing/drives.hpp"
BODIES = f"{APP}/src/commands/bodies.hpp"
HEX = "libs/quorvel-base/src/hex.cpp"
ENGINE = "libs/quorvel-engine/src/wasapi.cpp"
RACK = "libs/quorvel-rack/src/module.cpp"
ENGINE_ERROR = "libs/quorvel-engine/include/quorvel/engine/error.hpp"
BASE_HIGHER = "shell (layer shell) is not below core (layer base)"
BASE_ENGINE = "engine (layer 2) is not below base (layer 0)"
SAME_LAYER = "hal (layer 2) is not below rack (layer 2)"
BASE_OWN = "it is base's own file, not one of its public headers"
NO_APP = "a library includes no application header"
NO_FOLDER = "testing/ is no application folder of the layer table"
TOOL = "tools/helper.hpp is no public header of a library nor a header of an application folder"

# The rules, one table for both checks: (what, the source file, the file of the tree it includes
# or is compiled from, the reason it is refused or None). The text check reads the source with a
# quoted include of the file; the compiled check reads the source's object with the file among
# its headers.
RULE_CASES = [
    ("a higher layer's private header", SETTINGS, LOOP, BASE_HIGHER),
    ("a higher layer's public header", SETTINGS, LIFECYCLE, BASE_HIGHER),
    ("a later folder of the same layer", f"{APP}/src/focus/deep_filter.cpp",
     f"{APP}/src/backup/drives_native.hpp", "backup comes after focus in layer parts"),
    ("a library's own file in the application", SETTINGS, "libs/quorvel-hal/src/private.hpp",
     "it is hal's own file, not one of its public headers"),
    ("a tool's header in the application", SETTINGS, "tools/helper.hpp", TOOL),
    ("the program's own file in a folder", SETTINGS, f"{APP}/src/main.cpp",
     "it is the program's own file"),
    ("a test handle outside a simulation", f"{APP}/src/backup/backup.cpp", DRIVES, NO_FOLDER),
    ("a test handle in a native file that is no simulation",
     f"{APP}/src/backup/native/drives_posix.cpp", DRIVES, NO_FOLDER),
    ("a folder's file that is named as the program", f"{APP}/src/core/main.cpp", LOOP,
     BASE_HIGHER),
    ("a higher library", HEX, ENGINE_ERROR, BASE_ENGINE),
    ("a library of the same layer", RACK, "libs/quorvel-hal/include/quorvel/hal/model.hpp",
     SAME_LAYER),
    ("an application header in a library", ENGINE, f"{APP}/include/quorvel/studio/core/settings.hpp",
     NO_APP),
    ("a test handle of the application in a library", ENGINE, DRIVES, NO_APP),
    ("another library's own file in a library", ENGINE, "libs/quorvel-base/src/json_tokenizer.hpp",
     BASE_OWN),
    ("a tool's header in a library", ENGINE, "tools/helper.hpp", TOOL),
    ("a higher library in a library's test support", "libs/quorvel-base/testing/fake_clock.cpp",
     ENGINE_ERROR, BASE_ENGINE),
    ("a test handle in a simulation", f"{APP}/src/backup/native/drives_sim.cpp", DRIVES, None),
    ("the program includes every folder", f"{APP}/src/main.cpp", BODIES, None),
    ("a lower layer's private header", f"{APP}/src/shell/app.cpp", f"{APP}/src/records/record.hpp",
     None),
    ("its own folder's header", SETTINGS, f"{APP}/src/core/native/core_platform.hpp", None),
    ("a library's public header in the application", SETTINGS,
     "libs/quorvel-goxlr/include/quorvel/goxlr/usb.hpp", None),
    ("a lower library", ENGINE, "libs/quorvel-base/include/quorvel/base/json.hpp", None),
    ("a library's own file", HEX, "libs/quorvel-base/src/json_tokenizer.hpp", None),
]

# The forms of writing an include (the text check alone): (what, the file that includes, its
# include line, the reason it is refused or None).
CASES = [
    ("a relative include of a higher layer", SETTINGS,
     '#include "../shell/host/loop_exit.hpp"', BASE_HIGHER),
    ("an angle include of a higher layer", SETTINGS,
     "#include <shell/host/loop_exit.hpp>", BASE_HIGHER),
    ("a folder-qualified quoted include of a higher layer", SETTINGS,
     '#include "shell/host/loop_exit.hpp"', BASE_HIGHER),
    ("a relative include spaced out", SETTINGS,
     '  #  include   "../shell/host/loop_exit.hpp"', BASE_HIGHER),
    ("a comment between # and include", SETTINGS,
     '# /* the loop */ include "../shell/host/loop_exit.hpp"', BASE_HIGHER),
    ("a comment after the name", SETTINGS,
     '#include <shell/host/loop_exit.hpp>  // the loop', BASE_HIGHER),
    ("the digraph of #", SETTINGS, '%:include "../shell/host/loop_exit.hpp"', BASE_HIGHER),
    ("the digraph of #, spaced out", SETTINGS, "%:  include <shell/host/loop_exit.hpp>",
     BASE_HIGHER),
    ("a relative include of a higher layer's public header", SETTINGS,
     '#include "../../include/quorvel/studio/shell/lifecycle.hpp"', BASE_HIGHER),
    ("an angle include that climbs back into a higher layer", SETTINGS,
     "#include <records/../shell/host/loop_exit.hpp>", BASE_HIGHER),
    ("a public include that climbs into a higher layer", SETTINGS,
     "#include <quorvel/studio/core/../shell/lifecycle.hpp>", BASE_HIGHER),
    ("a relative include of a later folder of the same layer", f"{APP}/src/focus/deep_filter.cpp",
     '#include "../backup/drives_native.hpp"', "backup comes after focus in layer parts"),
    ("an angle name that climbs out of the include folders", SETTINGS,
     "#include <../shell/host/loop_exit.hpp>",
     "../shell/host/loop_exit.hpp climbs out of the include folders"),
    ("a relative include of a library's private header", SETTINGS,
     '#include "../../../../libs/quorvel-hal/src/private.hpp"',
     "it is hal's own file, not one of its public headers"),
    ("a test handle outside a simulation", f"{APP}/src/backup/backup.cpp",
     '#include "quorvel/studio/testing/drives.hpp"', NO_FOLDER),
    ("an application folder the table does not hold", SETTINGS,
     "#include <quorvel/studio/meters/meters.hpp>",
     "meters/ is no application folder of the layer table"),
    ("a library the table does not hold", SETTINGS, "#include <quorvel/audio/device.hpp>",
     "quorvel/audio/ is no library of the layer table"),
    ("a relative include within the same folder", SETTINGS,
     '#include "../core/native/core_platform.hpp"', None),
    ("a quoted include beside the file", SETTINGS, '#include "native/core_platform.hpp"', None),
    ("a relative include from a subfolder to its folder", f"{APP}/src/backup/native/drives_sim.cpp",
     '#include "../drives_native.hpp"', None),
    ("a relative include of a lower layer", f"{APP}/src/shell/app.cpp",
     '#include "../records/record.hpp"', None),
    ("a relative include of a lower layer's public header", f"{APP}/src/shell/app.cpp",
     '#include "../../include/quorvel/studio/core/settings.hpp"', None),
    ("an angle include of a lower layer", f"{APP}/src/shell/app.cpp",
     "#include <core/native/core_platform.hpp>", None),
    ("a relative include of a library's public header", SETTINGS,
     '#include "../../../../libs/quorvel-base/include/quorvel/base/json.hpp"', None),
    ("a test handle in a simulation", f"{APP}/src/backup/native/drives_sim.cpp",
     '#include "quorvel/studio/testing/drives.hpp"', None),
    ("the program includes every layer", f"{APP}/src/main.cpp",
     '#include "shell/host/loop_exit.hpp"', None),
    ("a third-party header", SETTINGS, "#include <fmt/format.h>", None),
    ("a generated header found on the include path", SETTINGS, '#include "wasm-rt.h"', None),
]

# The libraries, read as the application is: (what, the file that includes, its include line, the
# reason it is refused or None).
LIB_CASES = [
    ("a relative include of a higher library", HEX,
     '#include "../../quorvel-engine/include/quorvel/engine/error.hpp"', BASE_ENGINE),
    ("an angle include of a higher library", HEX, "#include <quorvel/engine/error.hpp>",
     BASE_ENGINE),
    ("a quoted include of a higher library", HEX, '#include "quorvel/engine/error.hpp"',
     BASE_ENGINE),
    ("a comment between # and include", HEX,
     "#/**/include <quorvel/engine/error.hpp>", BASE_ENGINE),
    ("the digraph of #", HEX, "%:include <quorvel/engine/error.hpp>", BASE_ENGINE),
    ("a library of the same layer", RACK, '#include "quorvel/hal/model.hpp"', SAME_LAYER),
    ("a relative include of a library of the same layer", RACK,
     '#include "../../quorvel-hal/include/quorvel/hal/model.hpp"', SAME_LAYER),
    ("an application header", ENGINE, "#include <quorvel/studio/core/settings.hpp>", NO_APP),
    ("a relative include of an application header", ENGINE,
     f'#include "../../../{APP}/include/quorvel/studio/core/settings.hpp"', NO_APP),
    ("another library's own file", ENGINE, '#include "../../quorvel-base/src/json_tokenizer.hpp"',
     BASE_OWN),
    ("a public include that climbs out", ENGINE,
     "#include <quorvel/engine/../../../quorvel-base/src/json_tokenizer.hpp>",
     "quorvel/engine/../../../quorvel-base/src/json_tokenizer.hpp climbs out of the include "
     "folders"),
    ("a library the table does not hold", ENGINE, "#include <quorvel/audio/device.hpp>",
     "quorvel/audio/ is no library of the layer table"),
    ("a file of the tree that is no library's", ENGINE, '#include "../../../tools/helper.hpp"',
     TOOL),
    ("a lower library", ENGINE, "#include <quorvel/base/json.hpp>", None),
    ("a lower library, relative", "libs/quorvel-goxlr/src/usb.cpp",
     '#include "../../quorvel-hal/include/quorvel/hal/model.hpp"', None),
    ("its own public header", HEX, '#include "quorvel/base/json.hpp"', None),
    ("its own file beside it", HEX, '#include "json_tokenizer.hpp"', None),
    ("its own file through its include path", "libs/quorvel-base/src/native/thread_posix.cpp",
     '#include "json_tokenizer.hpp"', None),
    ("a third-party header", HEX, "#include <fmt/format.h>", None),
]

# Files written the ways a pattern over single lines does not read, and the shape of the tree:
# (what, files, the whole check's lines).
FILE_CASES = [
    ("a backslash line break after #include",
     {SETTINGS: '#include \\\n  "../shell/host/loop_exit.hpp"\n'},
     [f'{SETTINGS}:1: #include   "../shell/host/loop_exit.hpp": {BASE_HIGHER}']),
    ("a backslash line break inside #include, after a comment over lines",
     {SETTINGS: '/* one\n   two */ int x;\n#inc\\\nlude <shell/host/loop_exit.hpp>\n'},
     [f"{SETTINGS}:3: #include <shell/host/loop_exit.hpp>: {BASE_HIGHER}"]),
    ("a # after a comment over lines that began its line",
     {SETTINGS: 'int x;\n/* one\n   two */ #include <shell/host/loop_exit.hpp>\n'},
     [f"{SETTINGS}:3: two */ #include <shell/host/loop_exit.hpp>: {BASE_HIGHER}"]),
    ("a byte-order mark before an include of the application",
     {SETTINGS: '\ufeff#include "../shell/host/loop_exit.hpp"\n'},
     [f'{SETTINGS}:1: #include "../shell/host/loop_exit.hpp": {BASE_HIGHER}']),
    ("a byte-order mark before an include of a library",
     {HEX: "\ufeff#include <quorvel/engine/error.hpp>\n"},
     [f"{HEX}:1: #include <quorvel/engine/error.hpp>: {BASE_ENGINE}"]),
    ("a u'\"' character literal earlier, then a string that holds /*",
     {SETTINGS: ("char16_t q = u'\"'; const char* s = \"/*\";\n"
                 '#include "../shell/host/loop_exit.hpp"\nconst char* t = "*/";\n')},
     [f'{SETTINGS}:2: #include "../shell/host/loop_exit.hpp": {BASE_HIGHER}']),
    ("an L'\"' character literal earlier, then a string that holds /*",
     {HEX: ("wchar_t q = L'\"'; const char* s = \"/*\";\n"
            "#include <quorvel/engine/error.hpp>\nconst char* t = \"*/\";\n")},
     [f"{HEX}:2: #include <quorvel/engine/error.hpp>: {BASE_ENGINE}"]),
    ("a u8'\"' literal and numbers with digit separators earlier",
     {SETTINGS: ("auto q = u8'\"'; int n = 0x1'ff + 1'0e5; const char* s = \"/*\";\n"
                 '#include "../shell/host/loop_exit.hpp"\nconst char* t = "*/";\n')},
     [f'{SETTINGS}:2: #include "../shell/host/loop_exit.hpp": {BASE_HIGHER}']),
    ("what only looks like an include",
     {SETTINGS: ('// #include "../shell/host/loop_exit.hpp"\n'
                 '/*\n#include <shell/host/loop_exit.hpp>\n*/\n'
                 'const char* a = "/*";\n#include "native/core_platform.hpp"\n'
                 'const char* b = R"(*/ #include <shell/host/loop_exit.hpp>)";\n'
                 'const char* c = u8R"x(\n#include <shell/host/loop_exit.hpp>\n)x";\n'
                 "int c = 1'000'000; // '\n"
                 "int d; /* one\n */ #include <shell/host/loop_exit.hpp>\n")},
     []),
    ("an .inl file included from a layer's .cpp",
     {SETTINGS: '#include "settings_table.inl"\n',
      f"{APP}/src/core/settings_table.inl": '\n#include "../shell/host/loop_exit.hpp"\n'},
     [f'{APP}/src/core/settings_table.inl:2: #include "../shell/host/loop_exit.hpp": '
      f"{BASE_HIGHER}"]),
    ("a file of any ending that an include reaches",
     {SETTINGS: '#include "native/settings.def"\n',
      f"{APP}/src/core/native/settings.def": "#include <shell/host/loop_exit.hpp>\n"},
     [f"{APP}/src/core/native/settings.def:1: #include <shell/host/loop_exit.hpp>: "
      f"{BASE_HIGHER}"]),
    ("a library's file of any ending that an include reaches",
     {HEX: '#include "hex_table.inl"\n',
      "libs/quorvel-base/src/hex_table.inl": "#include <quorvel/engine/error.hpp>\n"},
     [f"libs/quorvel-base/src/hex_table.inl:1: #include <quorvel/engine/error.hpp>: "
      f"{BASE_ENGINE}"]),
    ("a test handle that a simulation includes is read as the simulation's folder",
     {f"{APP}/src/backup/native/drives_sim.cpp": '#include "quorvel/studio/testing/drives.hpp"\n',
      DRIVES: ('#include "quorvel/studio/core/settings.hpp"\n'
               '#include "../../../../../src/backup/drives_native.hpp"\n'
               '#include "quorvel/studio/shell/lifecycle.hpp"\n')},
     [f'{DRIVES}:3: #include "quorvel/studio/shell/lifecycle.hpp": '
      "shell (layer shell) is not below backup (layer parts)"]),
    ("a new application folder",
     {f"{APP}/src/meters/meters.cpp": '#include "quorvel/studio/core/settings.hpp"\n'},
     [f"{APP}/src/meters: application folder meters has no layer in the table"]),
    ("a new folder of public headers",
     {f"{APP}/include/quorvel/studio/meters/meters.hpp": ""},
     [f"{APP}/include/quorvel/studio/meters: application folder meters has no layer in the table"]),
    ("a file beside the folders",
     {f"{APP}/src/meters.cpp": '#include "quorvel/studio/core/settings.hpp"\n'},
     [f"{APP}/src/meters.cpp: a file outside the folders of the table"]),
    ("a library without a layer", {"libs/quorvel-meters/src/meters.cpp": ""},
     ["libs/quorvel-meters: library meters has no layer in the table"]),
    ("a folder of the table misspelt",
     {"cmake/layers.txt": TABLE.replace(" crypto ", " crytpo ")},
     [f"cmake/layers.txt:{FIRST_APP_ROW}: folder crytpo of the table is in neither {APP}/src nor "
      f"{APP}/include/quorvel/studio",
      f"{APP}/src/crypto: application folder crypto has no layer in the table"]),
    ("a row of the table that is no row",
     {"cmake/layers.txt": TABLE.replace("library os 1", "libary os 1")},
     ["cmake/layers.txt:3: libary os 1: a row is `library <name> <layer>` or "
      "`app <layer> <folder>...`"]),
    ("a library of a lower layer after a higher one's",
     {"cmake/layers.txt": TABLE.replace("library os 1\n", "") + "library os 1\n"},
     [f"cmake/layers.txt:{len(TABLE.splitlines())}: library os (layer 1) comes after a library "
      "of a higher layer"]),
    ("a folder of the table listed twice",
     {"cmake/layers.txt": TABLE + "app meters core\n"},
     [f"cmake/layers.txt:{len(TABLE.splitlines()) + 1}: core listed twice"]),
    ("the table missing", {"cmake/layers.txt": None},
     ["cmake/layers.txt: the layer table cannot be read: No such file or directory"]),
]


def tree(test, extra):
    """A source tree of TREE, the tests' own layer table and `extra` ({path: text}; None takes
    the file away), with a folder of src/ for every folder of the table."""
    folder = tempfile.TemporaryDirectory()
    test.addCleanup(folder.cleanup)
    root = pathlib.Path(folder.name)
    files = {**TREE, "cmake/layers.txt": TABLE, **extra}
    for rel, text in files.items():
        if text is None:
            continue
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    for _, folders in APP_LAYERS:
        for name in folders:
            (root / APP / "src" / name).mkdir(parents=True, exist_ok=True)
    return root


class Planting:
    """One tree for many cases: `with planting(files) as root:` writes `files` into it (None takes
    a file away) and puts the tree back as it was afterwards."""

    def __init__(self, test):
        self.root = tree(test, {})

    @contextlib.contextmanager
    def __call__(self, files):
        saved, made = {}, []
        for rel, text in files.items():
            path = self.root / rel
            saved[path] = path.read_bytes() if path.exists() else None
            missing = [d for d in path.parents if not d.exists()]
            made += reversed(missing)
            path.parent.mkdir(parents=True, exist_ok=True)
            if text is None:
                path.unlink()
            else:
                path.write_text(text, encoding="utf-8")
        try:
            yield self.root
        finally:
            for path, data in saved.items():
                if data is None:
                    path.unlink(missing_ok=True)
                else:
                    path.write_bytes(data)
            for folder in reversed(made):
                folder.rmdir()


def whole_check(root):
    """The lines the whole check prints, and its exit status."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        status = cl.check(root)
    return out.getvalue().splitlines(), status


def object_of(source):
    """The object the build makes of `source`, from the build folder, as Ninja names it."""
    parts = pathlib.PurePosixPath(source).parts
    if parts[0] == "libs":
        target = parts[1] + ("-testing" if parts[2] == "testing" else "")
        return f"libs/{parts[1]}/CMakeFiles/{target}.dir/{'/'.join(parts[2:])}.o"
    layer = next((layer for layer, folders in APP_LAYERS if parts[3] in folders), None)
    target = f"quorvel-studio-{layer}" if layer and parts[3:] != ("main.cpp",) else "quorvel-studio"
    return f"{APP}/CMakeFiles/{target}.dir/{'/'.join(parts[2:])}.o"


def record(obj, *headers, state="VALID"):
    """One object's record as `ninja -t deps` prints it, from the build folder: its source (a
    batch of a unity build is the build's own file), then `headers`."""
    folder, source = obj.removesuffix(".o").removesuffix(".obj").split(".dir/")
    source = (f"{folder}.dir/{source}" if source.startswith("Unity/")
              else f"../{folder.split('/CMakeFiles/')[0]}/{source}")
    lines = "".join(f"    {h}\n" for h in (source,) + headers)
    return f"{obj}: #deps {len(headers) + 1}, deps mtime 1797562026190431621 ({state})\n{lines}\n"


class Rules(unittest.TestCase):
    """One rule set: every case, through the text check and through the compiled check."""

    def test_the_text_check(self):
        planting = Planting(self)
        for what, source, header, reason in RULE_CASES:
            line = f'#include "{os.path.relpath(header, os.path.dirname(source))}"'
            files = {source: f"// {what}\n\n{line}\n", f"{APP}/src/main.cpp": ""}
            with self.subTest(what), planting(files) as root:
                expected = [f"{source}:3: {line}: {reason}"] if reason else []
                self.assertEqual(whole_check(root), (expected, 1 if reason else 0))

    def test_the_compiled_check(self):
        root = tree(self, {f"{APP}/src/main.cpp": ""})
        for what, source, header, reason in RULE_CASES:
            with self.subTest(what):
                obj = object_of(source)
                faults, checked = cl.compiled_faults(root, root / "build",
                                                     record(obj, f"../{header}"))
                expected = [f"{obj}: {header}: {reason}"] if reason else []
                self.assertEqual((faults, checked), (expected, 1))


class Reading(unittest.TestCase):
    def test_cases(self):
        planting = Planting(self)
        for what, rel, line, reason in CASES:
            with self.subTest(what), planting({rel: f"// {what}\n\n{line}\n"}) as root:
                expected = [f"{rel}:3: {line.strip()}: {reason}"] if reason else []
                self.assertEqual(cl.check_sources(root, libraries=False), expected)

    def test_library_cases(self):
        planting = Planting(self)
        for what, rel, line, reason in LIB_CASES:
            with self.subTest(what), planting({rel: f"// {what}\n\n{line}\n"}) as root:
                expected = [f"{rel}:3: {line.strip()}: {reason}"] if reason else []
                self.assertEqual(whole_check(root), (expected, 1 if reason else 0))

    def test_file_cases(self):
        planting = Planting(self)
        for what, files, expected in FILE_CASES:
            with self.subTest(what), planting(files) as root:
                self.assertEqual(whole_check(root), (expected, 1 if expected else 0))


class Build(unittest.TestCase):
    """What the build runs before it compiles the application: `check_layers.py --app`."""

    def run_app_check(self, root):
        script = pathlib.Path(cl.__file__).resolve()
        return subprocess.run([sys.executable, str(script), "--app", str(root)],
                              capture_output=True, text=True, check=False)

    def test_the_planted_includes_fail_naming_file_and_line(self):
        root = tree(self, {SETTINGS: '#include "quorvel/studio/core/settings.hpp"\n'
                                     '#include "../shell/host/loop_exit.hpp"\n'
                                     "#include <shell/host/loop_exit.hpp>\n"})
        done = self.run_app_check(root)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout.splitlines(), [
            f'{SETTINGS}:2: #include "../shell/host/loop_exit.hpp": {BASE_HIGHER}',
            f"{SETTINGS}:3: #include <shell/host/loop_exit.hpp>: {BASE_HIGHER}",
        ])

    def test_a_new_folder_is_named(self):
        root = tree(self, {f"{APP}/src/meters/meters.cpp":
                           '#include "quorvel/studio/core/settings.hpp"\n'})
        done = self.run_app_check(root)
        self.assertEqual((done.returncode, done.stdout.splitlines()),
                         (1, [f"{APP}/src/meters: application folder meters has no layer in the "
                              "table"]))

    def test_a_tree_in_order_passes(self):
        root = tree(self, {SETTINGS: '#include "../core/native/core_platform.hpp"\n'})
        done = self.run_app_check(root)
        self.assertEqual((done.returncode, done.stdout), (0, ""))

    def test_the_build_gets_the_table(self):
        """What the configure step reads (--table): the tests' table as CMake code, or nothing
        and the faults of a table that has some."""
        script = pathlib.Path(cl.__file__).resolve()
        expected = [f"set(QUORVEL_LIBRARIES {' '.join(name for name, _ in LIBRARIES)})",
                    f"set(QUORVEL_APP_LAYERS {' '.join(layer for layer, _ in APP_LAYERS)})"] + \
            [f"set(QUORVEL_APP_LAYER_{layer} {' '.join(folders)})" for layer, folders in APP_LAYERS]
        planting = Planting(self)
        for table, output in ((TABLE, (0, expected, "")),
                              (TABLE.replace("app cloud cloud", "app cloud cloud)"),
                               (1, [], f"cmake/layers.txt:{FIRST_APP_ROW + 3}: app cloud cloud): "
                                "a row is `library <name> <layer>` or `app <layer> <folder>...`\n"))):
            with planting({"cmake/layers.txt": table}) as root:
                done = subprocess.run([sys.executable, str(script), "--table", str(root)],
                                      capture_output=True, text=True, check=False)
                self.assertEqual((done.returncode, done.stdout.splitlines(), done.stderr), output)

    def test_the_whole_check_reports_the_same(self):
        root = tree(self, {SETTINGS: "#include <shell/host/loop_exit.hpp>\n"})
        self.assertEqual(whole_check(root),
                         ([f"{SETTINGS}:1: #include <shell/host/loop_exit.hpp>: {BASE_HIGHER}"], 1))


STUDIO_OBJECTS = f"{APP}/CMakeFiles"
BASE_OBJECT = f"{STUDIO_OBJECTS}/quorvel-studio-base.dir/src/core/settings.cpp.o"
PARTS = f"{STUDIO_OBJECTS}/quorvel-studio-parts.dir/src"
HEX_OBJECT = "libs/quorvel-base/CMakeFiles/quorvel-base.dir/src/hex.cpp.o"
# The build's folders of links, as CMake makes them.
LINKED = f"{APP}/layer-include/base/quorvel/studio/core"
LINKED_SRC = f"{APP}/layer-src/base/records"

# The compiled check alone: (what, object, header as the record names it from the build folder,
# the header's file in the tree and the reason, or None).
COMPILED_CASES = [
    ("a higher layer's public header, absolute", BASE_OBJECT, "{root}/" + LIFECYCLE,
     (LIFECYCLE, BASE_HIGHER)),
    ("a higher layer's header through a lower layer's link and ..", BASE_OBJECT,
     f"{LINKED_SRC}/../shell/host/loop_exit.hpp", (LOOP, BASE_HIGHER)),
    ("a batched source of a layer",
     f"{STUDIO_OBJECTS}/quorvel-studio-base.dir/Unity/unity_0_cxx.cxx.o",
     f"../{APP}/src/focus/native/runtime_library.hpp",
     (f"{APP}/src/focus/native/runtime_library.hpp",
      "focus (layer parts) is not below platform (layer base)")),
    ("a layer's folder built into another target",
     f"{STUDIO_OBJECTS}/quorvel-gtk-host.dir/src/shell/host/native/gtk_host_posix.cpp.o",
     f"../{BODIES}", (BODIES, "commands (layer commands) is not below shell (layer shell)")),
    ("a library's object on Windows", HEX_OBJECT.replace(".o", ".obj"), f"../{ENGINE_ERROR}",
     (ENGINE_ERROR, BASE_ENGINE)),
    ("a lower layer's header through the build's link", f"{STUDIO_OBJECTS}/quorvel-studio-shell.dir"
     "/src/shell/app.cpp.o", f"{LINKED}/settings.hpp", None),
    ("a header the build made", BASE_OBJECT, f"{APP}/generated/rnnoise/wasm-rt.h", None),
    ("a test", f"{STUDIO_OBJECTS}/quorvel-studio-tests.dir/tests/core_settings_test.cpp.o",
     f"../{BODIES}", None),
    ("the application's test support", f"{STUDIO_OBJECTS}/quorvel-studio-testing.dir/testing/"
     "headless_host.cpp.o", f"../{BODIES}", None),
    ("a library's test", "libs/quorvel-base/CMakeFiles/quorvel-base-tests.dir/tests/hex_test.cpp.o",
     f"../{BODIES}", None),
    ("a system header", BASE_OBJECT, "/usr/include/stdio.h", None),
]


class Compiled(unittest.TestCase):
    """The compiled check over the records of `ninja -t deps`."""

    def build_tree(self):
        root = tree(self, {})
        build = root / "build"
        for link, home in ((LINKED, "include/quorvel/studio/core"), (LINKED_SRC, "src/records")):
            (build / link).parent.mkdir(parents=True, exist_ok=True)
            (build / link).symlink_to(root / APP / home)
        return root, build

    def test_cases(self):
        root, build = self.build_tree()
        for what, obj, header, fault in COMPILED_CASES:
            with self.subTest(what):
                text = record(obj, header.replace("{root}", str(root)))
                expected = [f"{obj}: {fault[0]}: {fault[1]}"] if fault else []
                self.assertEqual(cl.compiled_faults(root, build, text)[0], expected)

    def test_a_stale_record_is_read(self):
        root, build = self.build_tree()
        text = record(BASE_OBJECT, f"../{LOOP}", state="STALE")
        self.assertEqual(cl.compiled_faults(root, build, text),
                         ([f"{BASE_OBJECT}: {LOOP}: {BASE_HIGHER}"], 1))

    def test_planted_forms_in_a_real_build(self):
        """A small tree built with CMake and Ninja: the includes no reading of the text follows
        (a macro) and those the text check reads (a line break, a comment, an .inl, a
        byte-order mark, the digraph, a literal before, a test handle a simulation includes) are
        named by the compiler's records alike."""
        tools = [shutil.which(t) for t in ("cmake", "ninja")]
        if not all(tools):
            self.skipTest("cmake or ninja is missing")
        loop = '"../shell/host/loop_exit.hpp"'
        forms = {
            "macro.cpp": f"#define LOOP {loop}\n#include LOOP\n",
            "line_break.cpp": f"#include \\\n  {loop}\n",
            "comment.cpp": f"# /* the loop */ include {loop}\n",
            "inl.cpp": '#include "table.inl"\n',
            "bom.cpp": f"\ufeff#include {loop}\n",
            "digraph.cpp": f"%:include {loop}\n",
            "literal.cpp": (f"char16_t q = u'\"'; const char* s = \"/*\";\n#include {loop}\n"
                            "const char* t = \"*/\";\n"),
            "in_order.cpp": '#include "native/core_platform.hpp"\n',
        }
        files = {f"{APP}/src/core/{name}": text for name, text in forms.items()}
        files[f"{APP}/src/core/table.inl"] = f"#include {loop}\n"
        files[f"{APP}/src/backup/native/drives_sim.cpp"] = (
            '#include "quorvel/studio/testing/drives.hpp"\n')
        files[DRIVES] = '#include "../../../../../src/shell/host/loop_exit.hpp"\n'
        error = '"../../quorvel-engine/include/quorvel/engine/error.hpp"'
        files["libs/quorvel-base/src/hex.cpp"] = (
            "#define ERROR_HPP <quorvel/engine/error.hpp>\n#include ERROR_HPP\n")
        files["libs/quorvel-base/src/bom.cpp"] = f"\ufeff#include {error}\n"
        files["libs/quorvel-base/src/wide.cpp"] = (
            f"wchar_t q = L'\"'; const char* s = \"/*\";\n#include {error}\nconst char* t = \"*/\";\n")
        files["CMakeLists.txt"] = ("cmake_minimum_required(VERSION 3.25)\nproject(planted CXX)\n"
                                   "add_subdirectory(libs/quorvel-base)\n"
                                   f"add_subdirectory({APP})\n")
        files["libs/quorvel-base/CMakeLists.txt"] = (
            "add_library(quorvel-base STATIC src/hex.cpp src/bom.cpp src/wide.cpp)\n"
            "target_include_directories(quorvel-base PRIVATE ../quorvel-engine/include)\n")
        sources = " ".join(f"src/core/{name}" for name in forms)
        files[f"{APP}/CMakeLists.txt"] = (
            f"add_library(quorvel-studio-base STATIC {sources})\n"
            "add_library(quorvel-studio-parts STATIC src/backup/native/drives_sim.cpp)\n"
            "target_include_directories(quorvel-studio-parts PRIVATE testing/include)\n")
        root = tree(self, files)
        build = root / "build"
        env = {k: v for k, v in os.environ.items() if not k.startswith("CCACHE")}
        for command in ([tools[0], "-G", "Ninja", "-S", str(root), "-B", str(build)],
                        [tools[0], "--build", str(build)]):
            subprocess.run(command, capture_output=True, check=True, env=env)
        done = subprocess.run([sys.executable, cl.__file__, "--compiled", str(root), str(build),
                               tools[1]], capture_output=True, text=True, check=False)
        objects = f"{APP}/CMakeFiles/quorvel-studio-base.dir/src/core"
        base = "libs/quorvel-base/CMakeFiles/quorvel-base.dir/src"
        planted = [name for name in forms if name != "in_order.cpp"]
        self.assertEqual((done.returncode, sorted(done.stdout.splitlines())), (1, sorted(
            [f"{objects}/{name}.o: {LOOP}: {BASE_HIGHER}" for name in planted]
            + [f"{PARTS}/backup/native/drives_sim.cpp.o: {LOOP}: "
               "shell (layer shell) is not below backup (layer parts)"]
            + [f"{base}/{name}.cpp.o: {ENGINE_ERROR}: {BASE_ENGINE}"
               for name in ("hex", "bom", "wide")])))
        # The text check names every one of them but the macros, with its file and line.
        lines, status = whole_check(root)
        self.assertEqual((status, sorted(line.split(":")[0] for line in lines)), (1, sorted(
            [f"{APP}/src/core/{name}" for name in planted if name not in ("macro.cpp", "inl.cpp")]
            + [f"{APP}/src/core/table.inl", DRIVES]
            + ["libs/quorvel-base/src/bom.cpp", "libs/quorvel-base/src/wide.cpp"])))
        # The macro's source leaves the build: ninja keeps no record of it for the check to read.
        kept = sources.replace("src/core/macro.cpp", "")
        (root / APP / "CMakeLists.txt").write_text(
            f"add_library(quorvel-studio-base STATIC {kept})\n")
        subprocess.run([tools[0], "--build", str(build)], capture_output=True, check=True, env=env)
        done = subprocess.run([sys.executable, cl.__file__, "--compiled", str(root), str(build),
                               tools[1]], capture_output=True, text=True, check=False)
        self.assertEqual((done.returncode, len(done.stdout.splitlines())), (1, len(planted) + 2))
        self.assertNotIn("macro.cpp", done.stdout)

    def test_a_build_without_records_is_skipped(self):
        root = tree(self, {"CMakeLists.txt":
                           "cmake_minimum_required(VERSION 3.25)\nproject(none NONE)\n"})
        ninja = shutil.which("ninja")
        if not ninja or not shutil.which("cmake"):
            self.skipTest("cmake or ninja is missing")
        subprocess.run(["cmake", "-G", "Ninja", "-S", str(root), "-B", str(root / "build")],
                       capture_output=True, check=True)
        done = subprocess.run([sys.executable, cl.__file__, "--compiled", str(root),
                               str(root / "build"), ninja], capture_output=True, text=True,
                              check=False)
        self.assertEqual((done.returncode, done.stdout), (77, ""))


if __name__ == "__main__":
    unittest.main()
