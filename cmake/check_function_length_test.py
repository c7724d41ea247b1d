#!/usr/bin/env python3
"""Table tests of check_function_length.py: which bodies it finds, their names and lengths, on
inputs where a brace or a quote is not what it seems."""
import contextlib
import io
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_function_length as cfl  # noqa: E402


def body(lines):
    """`lines` lines of filler inside a function: opening and closing brace lines come on top."""
    return "\n".join(f"  x += {i};" for i in range(lines))


# (what, source, expected [(first line, name, length)])
CASES = [
    ("plain function", "void f() {\n  g();\n}\n", [(1, "f", 3)]),
    ("one line", "int f(int a) { return a; }\n", [(1, "f", 1)]),
    ("braces in strings and chars",
     'void f() {\n  s = "{{{";\n  c = \'{\';\n  t = "\\"}";\n}\nvoid g() {}\n',
     [(1, "f", 5), (6, "g", 1)]),
    ("braces in comments",
     "void f() {\n  // }\n  /* } { }\n  } */\n}\n", [(1, "f", 5)]),
    ("raw string with delimiter",
     'void f() {\n  s = R"x(\n}  )" }\n)x";\n}\n', [(1, "f", 5)]),
    ("raw string with prefix",
     'void f() {\n  s = u8R"(}})";\n}\n', [(1, "f", 3)]),
    ("digit separators are no char literal",
     "void f() {\n  n = 1'000'000;\n}\nvoid g() {\n}\n", [(1, "f", 3), (4, "g", 2)]),
    ("nested lambdas count for the enclosing function",
     "void f() {\n  auto a = [] {\n    auto b = [&](int) { return 1; };\n  };\n}\n",
     [(1, "f", 5)]),
    ("methods in a class count one by one",
     "class C : public B {\n public:\n  int a() const { return 1; }\n  void b() {\n  }\n};\n",
     [(3, "a", 1), (4, "b", 2)]),
    ("namespace and extern C are no functions",
     'namespace n {\nextern "C" {\nvoid f() {\n}\n}\n}\n', [(3, "f", 2)]),
    ("qualified name and trailing return type",
     "auto n::C::f() const -> std::vector<int> {\n  return {};\n}\n", [(1, "n::C::f", 3)]),
    ("constructor with brace member initializers",
     "C::C(int a) : a_{a}, b_(a), c_{} {\n  go();\n}\n", [(1, "C::C", 3)]),
    ("operator",
     "bool operator==(const A& a, const A& b) {\n  return true;\n}\n",
     [(1, "operator==", 3)]),
    ("gtest bodies are named by their macro",
     "TEST(Suite, Name) {\n  EXPECT_EQ(1, 1);\n}\nTEST_F(Fix, Other) {\n}\n",
     [(1, "TEST(Suite, Name)", 3), (4, "TEST_F(Fix, Other)", 2)]),
    ("tables are no functions",
     "const int table[] = {\n  1, 2,\n  3,\n};\nstd::vector<Row> rows{\n {1}, {2}};\n", []),
    ("braces inside a call at namespace scope",
     "INSTANTIATE_TEST_SUITE_P(A, B, testing::Values(Row{1}, Row{2}));\nvoid f() {}\n",
     [(2, "f", 1)]),
    ("a lambda at namespace scope",
     "const auto make = [](int a) {\n  return a;\n};\n", [(1, "make", 3)]),
    ("a function returning a struct in C",
     "struct point make(void) {\n  struct point p = {0};\n  return p;\n}\n",
     [(1, "make", 4)]),
    ("both branches of a preprocessor conditional",
     "#ifdef _WIN32\nvoid f() {\n  a();\n#else\nvoid f() {\n  b();\n#endif\n  c();\n}\n",
     [(2, "f", 8)]),
    ("an #if 0 branch is left out, its #else read",
     "#if 0 // old\nvoid f() {\n#else\nvoid g() {\n#endif\n}\n#if 0\n}}}\n#endif\nvoid h() {}\n",
     [(4, "g", 3), (10, "h", 1)]),
    ("a method defined inside a class and a lambda member",
     "struct S {\n  void operator()(int) {\n  }\n  std::function<void()> cb = [] {\n  };\n};\n",
     [(2, "operator()", 2), (4, "cb", 2)]),
    ("preprocessor lines hold braces",
     "#define OPEN {\n#define LONG(x) \\\n  { x }\nvoid f() {\n}\n", [(4, "f", 2)]),
    ("a template function",
     "template <class T, typename = std::enable_if_t<(sizeof(T) > 1)>>\nT f(T a) {\n  return a;\n}\n",
     [(2, "f", 3)]),
    ("a string continued over lines keeps the count",
     'void f() {\n  s = "a\\\nb";\n}\nvoid g() {\n}\n', [(1, "f", 4), (5, "g", 2)]),
]


class Functions(unittest.TestCase):
    def test_cases(self):
        for what, source, expected in CASES:
            with self.subTest(what):
                self.assertEqual(cfl.functions(source), expected)


class Check(unittest.TestCase):
    def tree(self, files):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        root = pathlib.Path(folder.name)
        (root / "libs").mkdir()
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return root

    def test_a_long_function_is_named_with_file_line_and_length(self):
        root = self.tree({
            "libs/a/src/ok.cpp": "void short_one() {\n" + body(78) + "\n}\n",
            "libs/a/src/long.cpp": "\n\nvoid long_one() {\n" + body(79) + "\n}\n",
        })
        files, faults = cfl.check(root)
        self.assertEqual(files, 2)
        self.assertEqual(faults, ["libs/a/src/long.cpp:3: long_one: 81 lines (limit 80)"])

    def test_build_and_third_party_folders_are_skipped(self):
        long_one = "void long_one() {\n" + body(90) + "\n}\n"
        root = self.tree({
            "libs/build/x.cpp": long_one,
            "apps/ui/node_modules/y.cpp": long_one,
            "tools/t/third-party/z.c": long_one,
        })
        self.assertEqual(cfl.check(root), (0, []))

    def test_the_allowed_exception_needs_its_comment(self):
        (rel, name), words = next(iter(cfl.ALLOWED.items()))
        long_one = f"void {name}(void) {{\n" + body(90) + "\n}\n"
        bare = self.tree({rel: long_one})
        _, faults = cfl.check(bare)
        self.assertEqual(len(faults), 1)
        self.assertIn(name, faults[0])
        words_split = words.split(" ", 1)
        commented = self.tree({rel: f"/* Long on purpose: it {words_split[0]}\n * "
                                    f"{words_split[1]}. */\n" + long_one})
        self.assertEqual(cfl.check(commented)[1], [])

    def test_the_exit_status_tells(self):
        ok = self.tree({"libs/a/ok.cpp": "void f() {}\n"})
        bad = self.tree({"libs/a/bad.cpp": "void f() {\n" + body(90) + "\n}\n"})
        empty = tempfile.TemporaryDirectory()
        self.addCleanup(empty.cleanup)
        with contextlib.redirect_stdout(io.StringIO()) as out, \
                contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(cfl.main(["x", str(ok)]), 0)
            self.assertEqual(cfl.main(["x", str(bad)]), 1)
            self.assertEqual(cfl.main(["x", empty.name]), 2)
        self.assertIn("libs/a/bad.cpp:1: f: 92 lines (limit 80)", out.getvalue())


if __name__ == "__main__":
    unittest.main()
