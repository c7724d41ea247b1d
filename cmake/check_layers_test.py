#!/usr/bin/env python3
"""Table tests of check_layers.py's import circles of the page: which imports it reads, which
circles it names and how, and which one-way shapes it lets pass."""
import contextlib
import io
import pathlib
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers as cl  # noqa: E402


def imp(*names):
    """A module importing each of `names` from the same folder, one line each."""
    return "".join(f"import {{ x }} from './{n}';\n" for n in names)


# (what, files under ui/, expected lines)
CASES = [
    ("two files importing each other",
     {"a.js": imp("b.js"), "b.js": "// b\n" + imp("a.js")},
     ["ui/a.js: import circle ui/a.js -> ui/b.js -> ui/a.js "
      "(ui/a.js:1 imports ui/b.js, ui/b.js:2 imports ui/a.js)"]),
    ("a file importing itself",
     {"a.js": "const y = 1;\nimport './a.js';\n"},
     ["ui/a.js: import circle ui/a.js -> ui/a.js (ui/a.js:2 imports ui/a.js)"]),
    ("a circle of three over a bare import, a re-export and an import over several lines",
     {"a.js": "import './b.js'; // runs first\n",
      "b.js": "export { x } from './c.js';\n",
      "c.js": "import {\n  x,\n  y,\n} from \"./a.js\";\n"},
     ["ui/a.js: import circle ui/a.js -> ui/b.js -> ui/c.js -> ui/a.js "
      "(ui/a.js:1 imports ui/b.js, ui/b.js:1 imports ui/c.js, ui/c.js:4 imports ui/a.js)"]),
    ("the shortest circle is named, the rest of its knot beside it",
     {"a.js": imp("b.js", "c.js"), "b.js": imp("a.js"), "c.js": imp("d.js"), "d.js": imp("a.js")},
     ["ui/a.js: import circle ui/a.js -> ui/b.js -> ui/a.js "
      "(ui/a.js:1 imports ui/b.js, ui/b.js:1 imports ui/a.js); in the same knot: ui/c.js, ui/d.js"]),
    ("two circles apart, each named",
     {"a.js": imp("b.js"), "b.js": imp("a.js", "c.js"), "c.js": imp("d.js"), "d.js": imp("c.js")},
     ["ui/a.js: import circle ui/a.js -> ui/b.js -> ui/a.js "
      "(ui/a.js:1 imports ui/b.js, ui/b.js:1 imports ui/a.js)",
      "ui/c.js: import circle ui/c.js -> ui/d.js -> ui/c.js "
      "(ui/c.js:1 imports ui/d.js, ui/d.js:1 imports ui/c.js)"]),
    ("a circle through a sub-folder and an .mjs file",
     {"top.js": "import { s } from './parts/side.mjs';\n",
      "parts/side.mjs": "export * from '../top.js';\n"},
     ["ui/parts/side.mjs: import circle ui/parts/side.mjs -> ui/top.js -> ui/parts/side.mjs "
      "(ui/parts/side.mjs:1 imports ui/top.js, ui/top.js:1 imports ui/parts/side.mjs)"]),
    ("an import from the page's root, which the host serves as the same file",
     {"console-status.js": "import { a } from '/app.js';\n",
      "app.js": "import './console-status.js';\n"},
     ["ui/app.js: import circle ui/app.js -> ui/console-status.js -> ui/app.js "
      "(ui/app.js:1 imports ui/console-status.js, ui/console-status.js:1 imports ui/app.js)"]),
    ("imports with a query and a fragment",
     {"a.js": "import { x } from './x.js?v=2';\n", "x.js": "export * from './a.js#top';\n"},
     ["ui/a.js: import circle ui/a.js -> ui/x.js -> ui/a.js "
      "(ui/a.js:1 imports ui/x.js, ui/x.js:1 imports ui/a.js)"]),
    ("an import after another statement and one after a comment, on the same line",
     {"a.js": "const y = 1; import './b.js';\n",
      "b.js": "/* the floor */ import { a } from './c.js';\n",
      "c.js": "export function f() {} export { z } from './a.js';\n"},
     ["ui/a.js: import circle ui/a.js -> ui/b.js -> ui/c.js -> ui/a.js "
      "(ui/a.js:1 imports ui/b.js, ui/b.js:1 imports ui/c.js, ui/c.js:1 imports ui/a.js)"]),
    ("a byte-order mark before an import",
     {"a.js": "\ufeffimport './b.js';\n", "b.js": imp("a.js")},
     ["ui/a.js: import circle ui/a.js -> ui/b.js -> ui/a.js "
      "(ui/a.js:1 imports ui/b.js, ui/b.js:1 imports ui/a.js)"]),
    ("an import after a regular expression that follows return",
     {"a.js": imp("b.js"),
      "b.js": "export function q(s) { return /'/.test(s); } import './a.js';\n"},
     ["ui/a.js: import circle ui/a.js -> ui/b.js -> ui/a.js "
      "(ui/a.js:1 imports ui/b.js, ui/b.js:1 imports ui/a.js)"]),
    ("a diamond is one way",
     {"top.js": imp("left.js", "right.js"), "left.js": imp("floor.js"), "right.js": imp("floor.js"),
      "floor.js": "export const x = 1;\n"},
     []),
    ("a chain with imports repeated and the page's own order is one way",
     {"goxlr.js": imp("view.js", "base.js", "view.js"), "view.js": imp("base.js", "shared.js"),
      "base.js": imp("shared.js"), "shared.js": "export const x = 'import';\n"},
     []),
    ("what is no import of a page file makes no circle",
     {"a.js": imp("b.js"),
      "b.js": ("// import { x } from './a.js';\n"
               "/*\n * import './a.js';\n */\n"
               "const t = \"see import { x } from './a.js'\";\n"
               "export const u = 'from', v = './a.js';\n"
               "import { w } from 'a.js';\n"
               "import { z } from './gone.js';\n"
               "import { g } from '/gone.js';\n"
               "const s = \"x; import './a.js'\"; const r = /['\"]/g;\n"
               "const q = `${`; import './a.js'`}`; /* ; import './a.js' */\n"
               "const d = 4 / 2; const e = `a ${ {k: 1}.k } b`; // ; import './a.js'\n"
               "const h = '/* ; import \\'./a.js\\' */';\n"
               "const r2 = /\"/; const s2 = \"; import './a.js'\";\n"),
      "a.css": "@import './b.js';\n"},
     []),
]


class PageCircles(unittest.TestCase):
    def tree(self, files, libs=False):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        root = pathlib.Path(folder.name)
        if libs:
            (root / "libs" / "quorvel-base").mkdir(parents=True)
            (root / "cmake").mkdir()
            (root / "cmake" / "layers.txt").write_text("library base 0\n", encoding="utf-8")
        for rel, text in files.items():
            path = root / "ui" / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return root

    def test_cases(self):
        for what, files, expected in CASES:
            with self.subTest(what):
                self.assertEqual(cl.check_page(self.tree(files)), expected)

    def test_a_circle_fails_the_whole_check_and_is_printed(self):
        bad = self.tree({"a.js": imp("b.js"), "b.js": imp("a.js")}, libs=True)
        good = self.tree({"a.js": imp("b.js"), "b.js": ""}, libs=True)
        with contextlib.redirect_stdout(io.StringIO()) as out, \
                contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(cl.check(good), 0)
            self.assertEqual(out.getvalue(), "")
            self.assertEqual(cl.check(bad), 1)
        self.assertIn("ui/a.js -> ui/b.js -> ui/a.js", out.getvalue())


if __name__ == "__main__":
    unittest.main()
