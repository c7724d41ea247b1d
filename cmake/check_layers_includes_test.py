#!/usr/bin/env python3
"""Table tests of how check_layers.py reads the application's includes: quoted, angle and relative
ones, found as the compiler finds them, each fault named with its file and line."""
import contextlib
import io
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers as cl  # noqa: E402

APP = "apps/quorvel-studio"

# The headers of a small application tree: one or two per folder the cases reach.
TREE = {
    "libs/quorvel-base/include/quorvel/base/json.hpp": "",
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


class Reading(unittest.TestCase):
    def test_cases(self):
        for what, rel, line, reason in CASES:
            with self.subTest(what):
                root = tree(self, {rel: f"// {what}\n\n{line}\n"})
                expected = [f"{rel}:3: {line.strip()}: {reason}"] if reason else []
                self.assertEqual(cl.check_app(root), expected)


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


if __name__ == "__main__":
    unittest.main()
