#!/usr/bin/env python3
"""Table tests of how check_layers.py reads the libraries' and the application's includes: quoted,
angle and relative ones, across comments and line breaks, found as the compiler finds them, each
fault named with its file and line; the rules on the tree's shape (the layer list, folders, stray
files); and the compiled check over a build's dependency records."""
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
}

SETTINGS = f"{APP}/src/core/settings.cpp"
BASE_HIGHER = "shell (layer shell) is not below core (layer base)"

# (what, the file that includes, its include line, the reason it is refused or None)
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
     "../../../../libs/quorvel-hal/src/private.hpp is no header of an application folder nor a "
     "library's public one"),
    ("a test handle outside a simulation", f"{APP}/src/backup/backup.cpp",
     '#include "quorvel/studio/testing/drives.hpp"',
     "testing/ is no application folder of the layer table"),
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

HEX = "libs/quorvel-base/src/hex.cpp"
ENGINE = "libs/quorvel-engine/src/wasapi.cpp"
RACK = "libs/quorvel-rack/src/module.cpp"
BASE_ENGINE = "engine (layer 2) is not below base (layer 0)"
NO_APP = "a library includes no application header"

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
    ("a library of the same layer", RACK, '#include "quorvel/hal/model.hpp"',
     "hal (layer 2) is not below rack (layer 2)"),
    ("a relative include of a library of the same layer", RACK,
     '#include "../../quorvel-hal/include/quorvel/hal/model.hpp"',
     "hal (layer 2) is not below rack (layer 2)"),
    ("an application header", ENGINE, "#include <quorvel/studio/core/settings.hpp>", NO_APP),
    ("a relative include of an application header", ENGINE,
     f'#include "../../../{APP}/include/quorvel/studio/core/settings.hpp"', NO_APP),
    ("another library's own file", ENGINE, '#include "../../quorvel-base/src/json_tokenizer.hpp"',
     "it is base's own file, not one of its public headers"),
    ("a public include that climbs out", ENGINE,
     "#include <quorvel/engine/../../../quorvel-base/src/json_tokenizer.hpp>",
     "quorvel/engine/../../../quorvel-base/src/json_tokenizer.hpp climbs out of the include "
     "folders"),
    ("a library the table does not hold", ENGINE, "#include <quorvel/audio/device.hpp>",
     "quorvel/audio/ is no library of the layer table"),
    ("a file of the tree that is no library's", ENGINE, '#include "../../../tools/helper.hpp"',
     "../../../tools/helper.hpp is no library's header"),
    ("a lower library", ENGINE, "#include <quorvel/base/json.hpp>", None),
    ("a lower library, relative", "libs/quorvel-goxlr/src/usb.cpp",
     '#include "../../quorvel-hal/include/quorvel/hal/model.hpp"', None),
    ("its own public header", HEX, '#include "quorvel/base/json.hpp"', None),
    ("its own file beside it", HEX, '#include "json_tokenizer.hpp"', None),
    ("its own file through its include path", "libs/quorvel-base/src/native/thread_posix.cpp",
     '#include "json_tokenizer.hpp"', None),
    ("a third-party header", HEX, "#include <fmt/format.h>", None),
]

LOOP = f"{APP}/src/shell/host/loop_exit.hpp"

# Files written the ways a pattern over single lines does not read, and the shape of the tree:
# (what, files, the whole check's lines).
FILE_CASES = [
    ("a backslash line break after #include",
     {SETTINGS: '#include \\\n  "../shell/host/loop_exit.hpp"\n'},
     [f'{SETTINGS}:1: #include   "../shell/host/loop_exit.hpp": {BASE_HIGHER}']),
    ("a backslash line break inside #include, after a comment over lines",
     {SETTINGS: '/* one\n   two */ int x;\n#inc\\\nlude <shell/host/loop_exit.hpp>\n'},
     [f"{SETTINGS}:3: #include <shell/host/loop_exit.hpp>: {BASE_HIGHER}"]),
    ("what only looks like an include",
     {SETTINGS: ('// #include "../shell/host/loop_exit.hpp"\n'
                 '/*\n#include <shell/host/loop_exit.hpp>\n*/\n'
                 'const char* a = "/*";\n#include "native/core_platform.hpp"\n'
                 'const char* b = R"(*/ #include <shell/host/loop_exit.hpp>)";\n'
                 'const char* c = u8R"x(\n#include <shell/host/loop_exit.hpp>\n)x";\n'
                 "int c = 1'000'000; // '\n")},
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
    ("a new application folder",
     {f"{APP}/src/meters/meters.cpp": '#include "quorvel/studio/core/settings.hpp"\n'},
     [f"{APP}/src/meters: application folder meters has no layer in the table"]),
    ("a new folder of public headers",
     {f"{APP}/include/quorvel/studio/meters/meters.hpp": ""},
     [f"{APP}/include/quorvel/studio/meters: application folder meters has no layer in the table"]),
    ("a file beside the folders",
     {f"{APP}/src/meters.cpp": '#include "quorvel/studio/core/settings.hpp"\n'},
     [f"{APP}/src/meters.cpp: a file outside the folders of the table"]),
    ("a layer list that is not the table's",
     {f"{APP}/CMakeLists.txt": "studio_layer(base records crypto core platform)\n"},
     [f"{APP}/CMakeLists.txt: its layers [('base', ['records', 'crypto', 'core', 'platform'])] "
      f"are not the table's {cl.APP_LAYERS}"]),
    ("a library without a layer", {"libs/quorvel-meters/src/meters.cpp": ""},
     ["libs/quorvel-meters: library meters has no layer in the table"]),
]


def tree(test, extra):
    """A source tree of TREE and `extra` ({path: text}) with the layer list of the table."""
    folder = tempfile.TemporaryDirectory()
    test.addCleanup(folder.cleanup)
    root = pathlib.Path(folder.name)
    layers = "".join(f"studio_layer({layer} {' '.join(folders)})\n"
                     for layer, folders in cl.APP_LAYERS)
    files = {**TREE, f"{APP}/CMakeLists.txt": layers, **extra}
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    for _, folders in cl.APP_LAYERS:
        for name in folders:
            (root / APP / "src" / name).mkdir(parents=True, exist_ok=True)
    return root


def whole_check(root):
    """The lines the whole check prints, and its exit status."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        status = cl.check(root)
    return out.getvalue().splitlines(), status


class Reading(unittest.TestCase):
    def test_cases(self):
        for what, rel, line, reason in CASES:
            with self.subTest(what):
                root = tree(self, {rel: f"// {what}\n\n{line}\n"})
                expected = [f"{rel}:3: {line.strip()}: {reason}"] if reason else []
                self.assertEqual(cl.check_app(root), expected)

    def test_library_cases(self):
        for what, rel, line, reason in LIB_CASES:
            with self.subTest(what):
                root = tree(self, {rel: f"// {what}\n\n{line}\n", "tools/helper.hpp": ""})
                expected = [f"{rel}:3: {line.strip()}: {reason}"] if reason else []
                self.assertEqual(whole_check(root), (expected, 1 if reason else 0))

    def test_file_cases(self):
        for what, files, expected in FILE_CASES:
            with self.subTest(what):
                self.assertEqual(whole_check(tree(self, files)), (expected, 1 if expected else 0))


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

    def test_the_whole_check_reports_the_same(self):
        root = tree(self, {SETTINGS: "#include <shell/host/loop_exit.hpp>\n"})
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(cl.check(root), 1)
        self.assertEqual(out.getvalue().splitlines(),
                         [f"{SETTINGS}:1: #include <shell/host/loop_exit.hpp>: {BASE_HIGHER}"])


STUDIO_OBJECTS = f"{APP}/CMakeFiles"
BASE_OBJECT = f"{STUDIO_OBJECTS}/quorvel-studio-base.dir/src/core/settings.cpp.o"
PARTS = f"{STUDIO_OBJECTS}/quorvel-studio-parts.dir/src"
ENGINE_OBJECT = "libs/quorvel-engine/CMakeFiles/quorvel-engine.dir/src/wasapi.cpp.o"
HEX_OBJECT = "libs/quorvel-base/CMakeFiles/quorvel-base.dir/src/hex.cpp.o"
BODIES = f"{APP}/src/commands/bodies.hpp"
DRIVES = f"{APP}/testing/include/quorvel/studio/testing/drives.hpp"
LINKED = f"{APP}/layer-include/base/quorvel/studio/core"  # in the build folder, as CMake makes it
SAME_LAYER = "hal (layer 2) is not below rack (layer 2)"
BASE_OWN = "it is base's own file, not one of its public headers"

# The compiled check: (what, object, header as the record names it from the build folder, the
# header's file in the tree and the reason, or None).
COMPILED_CASES = [
    ("a higher layer's private header", BASE_OBJECT, f"../{LOOP}", (LOOP, BASE_HIGHER)),
    ("a higher layer's public header, absolute", BASE_OBJECT,
     "{root}/" + f"{APP}/include/quorvel/studio/shell/lifecycle.hpp",
     (f"{APP}/include/quorvel/studio/shell/lifecycle.hpp", BASE_HIGHER)),
    ("a later folder of the same layer", f"{PARTS}/focus/a.cpp.o",
     f"../{APP}/src/backup/drives_native.hpp",
     (f"{APP}/src/backup/drives_native.hpp", "backup comes after focus in layer parts")),
    ("a batched source of a layer",
     f"{STUDIO_OBJECTS}/quorvel-studio-base.dir/Unity/unity_0_cxx.cxx.o",
     f"../{APP}/src/focus/native/runtime_library.hpp",
     (f"{APP}/src/focus/native/runtime_library.hpp",
      "focus (layer parts) is not below platform (layer base)")),
    ("a layer's folder built into another target",
     f"{STUDIO_OBJECTS}/quorvel-gtk-host.dir/src/shell/host/native/gtk_host_posix.cpp.o",
     f"../{BODIES}", (BODIES, "commands (layer commands) is not below shell (layer shell)")),
    ("a test handle outside a simulation", f"{PARTS}/backup/backup.cpp.o", f"../{DRIVES}",
     (DRIVES, "testing/ is no application folder of the layer table")),
    ("a library's header of a higher library", HEX_OBJECT,
     "../libs/quorvel-engine/include/quorvel/engine/error.hpp",
     ("libs/quorvel-engine/include/quorvel/engine/error.hpp", BASE_ENGINE)),
    ("a library's header of the same layer",
     "libs/quorvel-rack/CMakeFiles/quorvel-rack.dir/src/module.cpp.o",
     "../libs/quorvel-hal/include/quorvel/hal/model.hpp",
     ("libs/quorvel-hal/include/quorvel/hal/model.hpp", SAME_LAYER)),
    ("an application header in a library", ENGINE_OBJECT,
     f"../{APP}/include/quorvel/studio/core/settings.hpp",
     (f"{APP}/include/quorvel/studio/core/settings.hpp", NO_APP)),
    ("another library's own file in a library", ENGINE_OBJECT,
     "../libs/quorvel-base/src/json_tokenizer.hpp",
     ("libs/quorvel-base/src/json_tokenizer.hpp", BASE_OWN)),
    ("a lower layer's header through the build's link",
     f"{STUDIO_OBJECTS}/quorvel-studio-shell.dir/src/shell/app.cpp.o", f"{LINKED}/settings.hpp",
     None),
    ("its own folder's header", BASE_OBJECT, f"../{APP}/src/core/native/core_platform.hpp", None),
    ("a test handle in a simulation", f"{PARTS}/backup/native/drives_sim.cpp.o", f"../{DRIVES}",
     None),
    ("a lower library in a library", ENGINE_OBJECT,
     "../libs/quorvel-base/include/quorvel/base/json.hpp", None),
    ("a library's own file", HEX_OBJECT, "../libs/quorvel-base/src/json_tokenizer.hpp", None),
    ("the program", f"{STUDIO_OBJECTS}/quorvel-studio.dir/src/main.cpp.o", f"../{BODIES}", None),
    ("a test", f"{STUDIO_OBJECTS}/quorvel-studio-tests.dir/tests/core_settings_test.cpp.o",
     f"../{BODIES}", None),
    ("a library's test", "libs/quorvel-base/CMakeFiles/quorvel-base-tests.dir/tests/hex_test.cpp.o",
     f"../{BODIES}", None),
    ("a system header", BASE_OBJECT, "/usr/include/stdio.h", None),
]


class Compiled(unittest.TestCase):
    """The compiled check over the records of `ninja -t deps`."""

    def test_cases(self):
        for what, obj, header, fault in COMPILED_CASES:
            with self.subTest(what):
                root = tree(self, {f"{APP}/src/commands/bodies.hpp": "",
                                   f"{APP}/src/core/native/core_platform.hpp": ""})
                build = root / "build"
                (build / LINKED).parent.mkdir(parents=True)
                (build / LINKED).symlink_to(root / APP / "include/quorvel/studio/core")
                header = header.replace("{root}", str(root))
                text = (f"{obj}: #deps 2, deps mtime 1797562026190431621 (VALID)\n"
                        f"    ../{obj.split('.dir/')[1].removesuffix('.o')}\n    {header}\n\n")
                expected = [f"{obj}: {fault[0]}: {fault[1]}"] if fault else []
                self.assertEqual(cl.compiled_faults(root, build, text)[0], expected)

    def test_planted_forms_in_a_real_build(self):
        """A small tree built with CMake and Ninja: the includes no reading of the text follows
        (a macro) and those the reading sees (a line break, a comment, an .inl) are named by the
        compiler's records alike."""
        tools = [shutil.which(t) for t in ("cmake", "ninja")]
        if not all(tools):
            self.skipTest("cmake or ninja is missing")
        forms = {
            "macro.cpp": '#define LOOP "../shell/host/loop_exit.hpp"\n#include LOOP\n',
            "line_break.cpp": '#include \\\n  "../shell/host/loop_exit.hpp"\n',
            "comment.cpp": '# /* the loop */ include "../shell/host/loop_exit.hpp"\n',
            "inl.cpp": '#include "table.inl"\n',
            "in_order.cpp": '#include "native/core_platform.hpp"\n',
        }
        files = {f"{APP}/src/core/{name}": text for name, text in forms.items()}
        files[f"{APP}/src/core/table.inl"] = '#include "../shell/host/loop_exit.hpp"\n'
        files["libs/quorvel-base/src/hex.cpp"] = ('#define ERROR_HPP <quorvel/engine/error.hpp>\n'
                                                  "#include ERROR_HPP\n")
        files["CMakeLists.txt"] = ("cmake_minimum_required(VERSION 3.25)\nproject(planted CXX)\n"
                                   "add_subdirectory(libs/quorvel-base)\n"
                                   f"add_subdirectory({APP})\n")
        files["libs/quorvel-base/CMakeLists.txt"] = (
            "add_library(quorvel-base STATIC src/hex.cpp)\n"
            "target_include_directories(quorvel-base PRIVATE ../quorvel-engine/include)\n")
        sources = " ".join(f"src/core/{name}" for name in forms)
        files[f"{APP}/CMakeLists.txt"] = f"add_library(quorvel-studio-base STATIC {sources})\n"
        root = tree(self, files)
        build = root / "build"
        env = {k: v for k, v in os.environ.items() if not k.startswith("CCACHE")}
        for command in ([tools[0], "-G", "Ninja", "-S", str(root), "-B", str(build)],
                        [tools[0], "--build", str(build)]):
            subprocess.run(command, capture_output=True, check=True, env=env)
        done = subprocess.run([sys.executable, cl.__file__, "--compiled", str(root), str(build),
                               tools[1]], capture_output=True, text=True, check=False)
        objects = f"{APP}/CMakeFiles/quorvel-studio-base.dir/src/core"
        self.assertEqual((done.returncode, sorted(done.stdout.splitlines())), (1, sorted(
            [f"{objects}/{name}.o: {LOOP}: {BASE_HIGHER}"
             for name in ("macro.cpp", "line_break.cpp", "comment.cpp", "inl.cpp")]
            + ["libs/quorvel-base/CMakeFiles/quorvel-base.dir/src/hex.cpp.o: "
               f"libs/quorvel-engine/include/quorvel/engine/error.hpp: {BASE_ENGINE}"])))
        # The macro's source leaves the build: ninja keeps no record of it for the check to read.
        kept = sources.replace("src/core/macro.cpp", "")
        (root / APP / "CMakeLists.txt").write_text(
            f"add_library(quorvel-studio-base STATIC {kept})\n")
        subprocess.run([tools[0], "--build", str(build)], capture_output=True, check=True, env=env)
        done = subprocess.run([sys.executable, cl.__file__, "--compiled", str(root), str(build),
                               tools[1]], capture_output=True, text=True, check=False)
        self.assertEqual((done.returncode, len(done.stdout.splitlines())), (1, 4))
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
