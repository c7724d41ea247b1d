#!/usr/bin/env python3
"""The function length rule, checked: no C or C++ function body is longer than 80 lines.

A function's length is the number of lines from the line of its opening brace to the line of its
closing brace, both counted. Free functions, methods (also those defined inside a class body,
each on its own), lambdas outside any function, and the bodies of the gtest macros (TEST,
TEST_F, TEST_P, ...) are functions; a lambda or a local class inside a function counts as part of
the enclosing function. Comments, string literals (raw ones too), character literals and
preprocessor lines are read past, so braces inside them do not count. Of an `#if`/`#else`
pair the branches are read one after the other from the same starting state; an `#if 0`
branch is left out.

Prints one line per function over the limit (file:line: function: length) and exits 1 when there
is any, 2 when the tree does not look like ours.

Usage: check_function_length.py <source folder>
"""
import pathlib
import re
import sys

LIMIT = 80
SCANNED = ("libs", "apps", "tools")
SKIPPED_DIRS = {"build", "third-party", "node_modules", ".git"}
SOURCE_SUFFIXES = {".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp", ".mm"}

# (file, function) -> words its comment must hold to say why it may stay long. The comment is
# looked for in the lines just above the function's first line.
ALLOWED = {
    ("apps/quorvel-studio/src/focus/rnnoise/rnnoise_kernels.c", "quorvel_rnnoise_fft"):
        "order of operations",
}
COMMENT_WINDOW = 20

STRING_PREFIXES = {"L", "u", "U", "u8"}
RAW_PREFIXES = {"R", "LR", "uR", "UR", "u8R"}
CLASS_KEYS = {"class", "struct", "union", "enum"}
# Words before a parenthesis that do not name the function.
NOT_NAMES = {"decltype", "noexcept", "alignas", "requires", "sizeof", "alignof", "throw",
             "__attribute__", "__declspec", "static_assert"}
ACCESS = {"public", "private", "protected"}
PUNCT3 = {"->*", "<=>", "...", "<<=", ">>="}
PUNCT2 = {"::", "->", "++", "--", "&&", "||", "==", "!=", "<=", ">=", "+=", "-=", "*=", "/=",
          "%=", "&=", "|=", "^=", "<<", ".*"}
# `>>` is left as two tokens so that template argument lists close one at a time.

IDENT = re.compile(r"[A-Za-z_$][A-Za-z0-9_$]*")
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*")
IF_ZERO = re.compile(r"[ \t]*0[ \t]*(?://[^\n]*|/\*[^\n]*)?(?=\n|$)")
RAW_OPEN = re.compile(r'"([^ ()\\\t\n]{0,16})\(')


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind = kind  # "id", "num", "str", "chr", "punct", "pp"
        self.text = text
        self.line = line

    def __repr__(self):
        return f"{self.kind}:{self.text}@{self.line}"


def _skip_quoted(text, i, quote):
    """Index just past the literal that opens with `quote` at text[i]."""
    n = len(text)
    i += 1
    while i < n:
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == quote or c == "\n":
            return i + 1
        i += 1
    return n


def tokens(text):
    """The tokens of a C or C++ source text, comments left out, literals as one token each and a
    preprocessor directive as one "pp" token holding its keyword (if, else, endif, ...)."""
    n = len(text)
    i = 0
    line = 1
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and i + 1 < n and text[i + 1] == "\n":
            line += 1
            i += 2
            continue
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c == "#" and at_line_start:
            start_line = line
            i += 1
            word_m = re.compile(r"[ \t]*([A-Za-z_]*)").match(text, i)
            word = word_m.group(1)
            i = word_m.end()
            # The rest of the directive: up to an unescaped end of line, reading past comments
            # and literals (a block comment may carry the directive onto more lines).
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 2
                elif text.startswith("/*", i):
                    end = text.find("*/", i + 2)
                    end = n if end < 0 else end + 2
                    line += text.count("\n", i, end)
                    i = end
                elif text.startswith("//", i):
                    while i < n and text[i] != "\n":
                        i += 1
                elif text[i] in "\"'":
                    end = _skip_quoted(text, i, text[i])
                    line += text.count("\n", i, end)
                    i = end
                else:
                    i += 1
            if word == "if" and IF_ZERO.match(text, word_m.end()):
                word = "if 0"
            yield Token("pp", word, start_line)
            continue
        at_line_start = False
        m = IDENT.match(text, i)
        if m:
            word = m.group(0)
            j = m.end()
            if word in RAW_PREFIXES and j < n and text[j] == '"':
                raw = RAW_OPEN.match(text, j)
                if raw:
                    close = ")" + raw.group(1) + '"'
                    end = text.find(close, raw.end())
                    end = n if end < 0 else end + len(close)
                    yield Token("str", '""', line)
                    line += text.count("\n", i, end)
                    i = end
                    continue
            if word in STRING_PREFIXES and j < n and text[j] in "\"'":
                kind = "str" if text[j] == '"' else "chr"
                yield Token(kind, text[j] * 2, line)
                end = _skip_quoted(text, j, text[j])
                line += text.count("\n", j, end)
                i = end
                continue
            yield Token("id", word, line)
            i = j
            continue
        m = NUMBER.match(text, i)
        if m:
            yield Token("num", m.group(0), line)
            i = m.end()
            continue
        if c in "\"'":
            yield Token("str" if c == '"' else "chr", c * 2, line)
            end = _skip_quoted(text, i, c)
            line += text.count("\n", i, end)
            i = end
            continue
        for width, table in ((3, PUNCT3), (2, PUNCT2)):
            if text[i:i + width] in table:
                yield Token("punct", text[i:i + width], line)
                i += width
                break
        else:
            yield Token("punct", c, line)
            i += 1


# Kinds of brace scope. Declarations are read in TOP, NAMESPACE and CLASS; everything inside a
# FUNCTION belongs to it; INIT is a brace initializer met while reading a declaration.
TOP, NAMESPACE, CLASS, FUNCTION, INIT, BLOCK = "top", "namespace", "class", "function", "init", "block"
DECLARATION_SCOPES = {TOP, NAMESPACE, CLASS}


def _top_level(header):
    """(index, token) of the header's tokens outside any parentheses or brackets."""
    depth = 0
    for index, tok in enumerate(header):
        if tok.kind == "punct" and tok.text in "([":
            if depth == 0:
                yield index, tok
            depth += 1
        elif tok.kind == "punct" and tok.text in ")]":
            depth = max(0, depth - 1)
            if depth == 0:
                yield index, tok
        elif depth == 0:
            yield index, tok


def _strip_prefix(header):
    """The header without leading template parameter lists, attributes and storage words."""
    i = 0
    while i < len(header):
        t = header[i]
        if t.kind == "id" and t.text == "template" and i + 1 < len(header) \
                and header[i + 1].text == "<":
            depth = 0
            j = i + 1
            paren = 0
            while j < len(header):
                x = header[j].text
                if x in "([":
                    paren += 1
                elif x in ")]":
                    paren -= 1
                elif paren == 0 and x == "<":
                    depth += 1
                elif paren == 0 and x == ">":
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            i = j + 1
        elif t.text == "[" and i + 1 < len(header) and header[i + 1].text == "[":
            j = i + 2
            while j + 1 < len(header) and not (header[j].text == "]" and header[j + 1].text == "]"):
                j += 1
            i = j + 2
        elif t.kind == "id" and t.text in {"typedef", "export", "static", "inline", "constexpr",
                                           "const", "extern", "volatile"} \
                and i + 1 < len(header) and header[i + 1].kind == "id":
            i += 1
        else:
            break
    return header[i:]


def _is_class(header):
    rest = _strip_prefix(header)
    if not rest or rest[0].kind != "id" or rest[0].text not in CLASS_KEYS:
        return False
    depth = 0
    skip_parens_after = {"alignas", "__attribute__", "__declspec"}
    prev = None
    for tok in rest[1:]:
        x = tok.text
        if tok.kind == "punct" and x == "(":
            if depth == 0 and not (prev is not None and prev.text in skip_parens_after):
                return False  # `struct point make(void) {`: a function returning a struct
            depth += 1
        elif tok.kind == "punct" and x == ")":
            depth -= 1
        elif depth == 0 and (x == ":" or x == "final"):
            return True
        if depth == 0:
            prev = tok
    return True


def _function_name(header):
    """The name a function's header declares: the word before its parameter list."""
    name = None
    paren_open = None
    for index, tok in _top_level(header):
        if tok.text == "(":
            paren_open = index
        elif tok.text == ")" and paren_open is not None:
            before = header[paren_open - 1] if paren_open > 0 else None
            if before is not None and before.kind == "id" and before.text not in NOT_NAMES:
                name = _qualified(header, paren_open - 1)
                qualified = paren_open > 1 and header[paren_open - 2].text == "::"
                if re.fullmatch(r"[A-Z][A-Z0-9_]+", before.text) and not qualified:
                    # A macro that opens a function, like the gtest ones: its arguments name it.
                    inner = " ".join(t.text for t in header[paren_open + 1:index])
                    name = f"{before.text}({inner.replace(' ,', ',')})"
            elif before is not None and (before.text == "operator" or
                                         _operator_start(header, paren_open) is not None):
                start = _operator_start(header, paren_open)
                name = _qualified(header, start) + "".join(
                    t.text for t in header[start + 1:paren_open])
            paren_open = None
    return name


def _operator_start(header, paren_open):
    for j in range(paren_open - 1, max(-1, paren_open - 4), -1):
        if header[j].kind == "id" and header[j].text == "operator":
            return j
    return None


def _qualified(header, index):
    parts = [header[index].text]
    j = index - 1
    while j >= 1 and header[j].text == "::" and header[j - 1].kind == "id":
        parts.insert(0, "::")
        parts.insert(0, header[j - 1].text)
        j -= 2
    if j >= 0 and header[j].text == "~":
        parts.insert(0, "~")
    return "".join(parts)


def _has_parameter_list(header):
    return any(tok.text == ")" for _, tok in _top_level(header))


def _ctor_initializer(header):
    """The index of the single colon that opens a constructor's member initializer list (after
    the parameter list's closing parenthesis), or None."""
    seen_close = False
    for index, tok in _top_level(header):
        if tok.text == ")":
            seen_close = True
        elif seen_close and tok.text == ":":
            return index
    return None


def _assignment(header):
    """The index just after a top-level `=` of a variable's initializer, or None."""
    if any(t.kind == "id" and t.text == "operator" for t in header):
        return None
    for index, tok in _top_level(header):
        if tok.kind == "punct" and tok.text == "=":
            return index + 1
    return None


def classify(header, paren_depth):
    """What a `{` met while reading a declaration opens, and the function's name if one."""
    if paren_depth > 0:
        return INIT, None
    words = [t for t in header if t.kind == "id"]
    if any(t.text == "namespace" for t in words):
        return NAMESPACE, None
    if len(header) == 2 and header[0].text == "extern" and header[1].kind == "str":
        return NAMESPACE, None
    if _is_class(header):
        return CLASS, None
    header = _strip_prefix(header)
    after = _assignment(header)
    if after is not None:
        if after < len(header) and header[after].text == "[":
            lhs = [t for t in header[:after - 1] if t.kind == "id"]
            return FUNCTION, (lhs[-1].text if lhs else "lambda")
        return INIT, None
    if not header:
        return INIT, None
    last = header[-1]
    colon = _ctor_initializer(header)
    if colon is not None and (last.kind == "id" or last.text == ">"):
        if last.text not in {"const", "noexcept", "override", "final", "try", "mutable"}:
            return INIT, None  # `: member_{value}` in a constructor's initializer list
    if _has_parameter_list(header):
        declarator = header[:colon] if colon is not None else header
        return FUNCTION, _function_name(declarator) or "?"
    return INIT, None


class Scanner:
    def __init__(self):
        self.stack = [(TOP, 0, None)]
        self.header = []
        self.paren = 0
        self.found = []  # (line, name, length)
        # Per open #if: [state at the #if, state at the end of its first branch, whether the
        # branch being read is an `#if 0` one, left out].
        self.pp = []

    def state(self):
        return (list(self.stack), list(self.header), self.paren)

    def restore(self, st):
        self.stack, self.header, self.paren = list(st[0]), list(st[1]), st[2]

    def directive(self, word):
        if word in {"if", "ifdef", "ifndef", "if 0"}:
            self.pp.append([self.state(), None, word == "if 0"])
        elif word in {"elif", "else", "elifdef", "elifndef"} and self.pp:
            frame = self.pp[-1]
            if frame[2]:
                # After a left-out `#if 0`, the next branch is the one that counts.
                frame[2] = False
                frame[1] = False
            elif frame[1] is None:
                frame[1] = self.state()
            self.restore(frame[0])
        elif word == "endif" and self.pp:
            frame = self.pp.pop()
            if frame[1]:
                self.restore(frame[1])

    def feed(self, tok):
        if tok.kind == "pp":
            self.directive(tok.text)
            return
        if any(frame[2] for frame in self.pp):
            return
        kind = self.stack[-1][0]
        reading = kind in DECLARATION_SCOPES
        if tok.kind == "punct" and tok.text == "{":
            if reading:
                new_kind, name = classify(self.header, self.paren)
            else:
                new_kind, name = BLOCK, None
            self.stack.append((new_kind, tok.line, name))
            if new_kind != INIT:
                self.header = []
                self.paren = 0
            return
        if tok.kind == "punct" and tok.text == "}":
            if len(self.stack) == 1:
                return  # unbalanced: ignore
            closed_kind, start, name = self.stack.pop()
            if closed_kind == FUNCTION:
                self.found.append((start, name, tok.line - start + 1))
            if closed_kind == INIT and self.stack[-1][0] in DECLARATION_SCOPES:
                self.header.append(Token("punct", "}", tok.line))
            elif self.stack[-1][0] in DECLARATION_SCOPES:
                self.header = []
                self.paren = 0
            return
        if not reading:
            return
        if tok.kind == "punct" and tok.text == ";" and self.paren == 0:
            self.header = []
            return
        if tok.kind == "punct" and tok.text == ":" and self.header \
                and len(self.header) == 1 and self.header[0].text in ACCESS:
            self.header = []
            return
        if tok.kind == "punct" and tok.text in "([":
            self.paren += 1
        elif tok.kind == "punct" and tok.text in ")]":
            self.paren = max(0, self.paren - 1)
        self.header.append(tok)


def functions(text):
    """(first line, name, length) of every function body in a source text."""
    scanner = Scanner()
    for tok in tokens(text):
        scanner.feed(tok)
    return scanner.found


def source_files(source):
    for top in SCANNED:
        root = source / top
        if not root.is_dir():
            continue
        for path in sorted(root.rglob("*")):
            rel = path.relative_to(source)
            if any(part in SKIPPED_DIRS for part in rel.parts[:-1]):
                continue
            if path.is_file() and path.suffix in SOURCE_SUFFIXES:
                yield path, rel.as_posix()


def explained(lines, first_line, words):
    """True when a comment in the lines just above `first_line` holds `words`."""
    start = max(0, first_line - 1 - COMMENT_WINDOW)
    above = " ".join(re.sub(r"^\s*(//+|/\*+|\*+)|\*/", " ", line) for line in lines[start:first_line])
    return words in " ".join(above.split())


def check(source, limit=LIMIT):
    faults = []
    files = 0
    for path, rel in source_files(source):
        files += 1
        text = path.read_text(encoding="utf-8", errors="replace")
        lines = text.splitlines()
        for line, name, length in functions(text):
            if length <= limit:
                continue
            why = ALLOWED.get((rel, name))
            if why is not None:
                if explained(lines, line, why):
                    continue
                faults.append(f"{rel}:{line}: {name}: {length} lines (allowed long only with a "
                              f"comment above it saying it keeps the {why})")
                continue
            faults.append(f"{rel}:{line}: {name}: {length} lines (limit {limit})")
    return files, faults


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source = pathlib.Path(argv[1]).resolve()
    if not (source / "libs").is_dir():
        print(f"check_function_length: no libs/ under {source}", file=sys.stderr)
        return 2
    files, faults = check(source)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_function_length: {len(faults)} function(s) over {LIMIT} lines "
              f"in {files} files", file=sys.stderr)
        return 1
    print(f"check_function_length: {files} files, no function over {LIMIT} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
