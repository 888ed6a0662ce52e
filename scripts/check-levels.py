#!/usr/bin/env python3
"""Fails when a component folder includes a header of a folder on a higher level.

The levels are the list under "### Levels" in docs/development.md (lowest first): each numbered line names folders
in backticks. A file belongs to the longest listed folder its path starts with. An include is resolved to the folder
that provides the header: the including file's own folder first (relative path, then its src/, include/ and root),
then every folder's include/ trees, the root include/<name>/ entries, and the generated <library>/export.h of each
vt_add_library. Headers nobody in the tree provides are system headers and are ignored. Including a folder of the
same or a lower level is allowed. Tests, fuzz targets, benchmarks and doubles inside a folder may also include the
shared test support (tests/support). The top-level fuzz/, bench/ and tests/ trees are not checked.

Each violation is printed as `FILE:LINE: includes HEADER (folder X, level N) from level M`; the run fails on any that
is not in scripts/levels-allow.txt (`FILE -> HEADER  # why`, one a line); an allowlist line that no longer matches
is reported so it can go. A file whose folder has no level, and a component of the root CMakeLists.txt's list
without a level, are errors too.

Usage: check-levels.py [--root DIR] [--graph] [--self-test]
  --graph      prints the folder-to-folder include and link edges with their counts, and the cycles
  --self-test  runs the checker on a small fixture tree and exits
"""
import argparse
import os
import re
import sys
import tempfile

SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
SKIP_DIRS = {"build", ".git", "node_modules", "__pycache__"}
# Folders inside a component whose files are not product code: they may use the shared test support too.
TEST_DIRS = {"tests", "fuzz", "bench", "doubles", "double", "testlib", "testdata"}
TEST_SUPPORT = "tests/support"
# Top-level trees that are not components and are not checked.
UNCHECKED_TOPS = {"fuzz", "bench", "tests", "scripts", "build", "cmake", "docs", "packaging", ".ci"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LEVEL_LINE = re.compile(r"^\s*(\d+)\.\s+(.*)$")
BACKTICK = re.compile(r"`([^`]+)`")
LIBRARY_RE = re.compile(r"vt_add_library\(\s*([A-Za-z0-9_]+)\b([^)]*)\)", re.S)
ADD_TARGET_RE = re.compile(r"\b(?:add_library|add_executable|vt_add_executable|vt_add_module)\(\s*([A-Za-z0-9_]+)\b")
INCLUDE_DIRS_RE = re.compile(r"(?:target_include_directories\(\s*[A-Za-z0-9_]+|INCLUDES)\b([^)]*)\)", re.S)
LINK_RE = re.compile(r"target_link_libraries\(\s*([A-Za-z0-9_]+)\b([^)]*)\)", re.S)


def read_levels(root):
    """Returns ({folder: level}, error) from the "Levels" subsection of docs/development.md."""
    path = os.path.join(root, "docs", "development.md")
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        return {}, f"{path}: {e.strerror}"
    levels = {}
    inside = False
    level = None
    for n, line in enumerate(lines, 1):
        if line.startswith("#"):
            inside = line.strip() == "### Levels"
            continue
        if not inside:
            continue
        m = LEVEL_LINE.match(line)
        if m:
            level = int(m.group(1))
            text = m.group(2)
        elif level is not None and line.startswith("   ") and line.strip():
            text = line  # a list item continued on the next line
        else:
            level = None
            continue
        for folder in BACKTICK.findall(text):
            folder = folder.strip().rstrip("/")
            if folder in levels:
                return {}, f"{path}:{n}: {folder} is listed twice"
            levels[folder] = level
    if not levels:
        return {}, f"{path}: no \"### Levels\" list"
    return levels, None


def folder_of(rel, folders):
    """The longest listed folder that is a prefix of rel, or None."""
    parts = rel.split("/")
    for i in range(len(parts), 0, -1):
        candidate = "/".join(parts[:i])
        if candidate in folders:
            return candidate
    return None


def is_test_path(rel, folder):
    inner = rel[len(folder) + 1:].split("/")[:-1]
    return any(p in TEST_DIRS for p in inner)


def walk_files(root, exts):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(filenames):
            if name.endswith(exts):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def strip_cmake_comments(text):
    return "\n".join(line.split("#", 1)[0] if not line.lstrip().startswith("#") else "" for line in text.split("\n"))


class Tree:
    def __init__(self, root, levels):
        self.root = root
        self.levels = levels
        self.folders = set(levels) | {TEST_SUPPORT}
        self.files = set(walk_files(root, SOURCE_EXT))
        self.cmake_files = [f for f in walk_files(root, ("CMakeLists.txt", ".cmake")) if not f.startswith("cmake/")]
        # Include path (as written after include/) -> providing file, from every include/ tree.
        self.public = {}
        self.dup = {}
        for rel in sorted(self.files):
            parts = rel.split("/")
            for i, p in enumerate(parts[:-1]):
                if p != "include":
                    continue
                key = "/".join(parts[i + 1:])
                if key in self.public and self.public[key] != rel:
                    self.dup.setdefault(key, {self.public[key]}).add(rel)
                else:
                    self.public.setdefault(key, rel)
        # Headers in a folder of their own under src/ (<basekit/xmldocument.h>): libraries that give their users
        # src/ as well. Only after every include/ tree.
        for rel in sorted(self.files):
            parts = rel.split("/")
            if "src" in parts[:-2]:
                i = parts.index("src")
                self.public.setdefault("/".join(parts[i + 1:]), rel)
        # Generated export headers and the folder of each target.
        self.target_folder = {}
        self.library_deps = []  # (cmake file, line, target, [deps])
        # Folders a CMake file adds to the include path of its targets, by the folder of that CMake file.
        self.extra_dirs = {}
        self.resolved = {}
        self.cmake_dirs = {os.path.dirname(f) for f in self.cmake_files}
        for cm in self.cmake_files:
            d = os.path.dirname(cm)
            with open(os.path.join(root, cm), encoding="utf-8") as f:
                text = strip_cmake_comments(f.read())
            for m in LIBRARY_RE.finditer(text):
                name = m.group(1)
                self.target_folder[name] = d
                self.public.setdefault(f"{name}/export.h", f"{d}/include/{name}/export.h")
                self.files.add(f"{d}/include/{name}/export.h")
                deps = re.split(r"\s+", m.group(2).strip())
                keep = []
                collecting = False
                for tok in deps:
                    if tok in ("PUBLIC_DEPS", "PRIVATE_DEPS"):
                        collecting = True
                    elif tok.isupper() and tok.isalpha() or tok in ("SOURCES", "INCLUDES"):
                        collecting = False
                    elif collecting and tok:
                        keep.append(tok)
                line = text.count("\n", 0, m.start()) + 1
                self.library_deps.append((cm, line, name, keep))
                self.target_folder.setdefault(name + "_objects", d)
            for m in INCLUDE_DIRS_RE.finditer(text):
                for tok in re.split(r"\s+", m.group(1)):
                    tok = tok.replace("${CMAKE_SOURCE_DIR}/", "").replace("${VT_SRC}/", "")
                    tok = tok.replace("${CMAKE_CURRENT_SOURCE_DIR}", d)
                    tok = os.path.normpath(tok).replace(os.sep, "/")
                    if tok and "$" not in tok and os.path.isdir(os.path.join(root, tok)):
                        self.extra_dirs.setdefault(d, []).append(tok)
            for m in ADD_TARGET_RE.finditer(text):
                self.target_folder.setdefault(m.group(1), d)
            for m in LINK_RE.finditer(text):
                deps = [t for t in re.split(r"\s+", m.group(2).strip()) if t and not t.isupper()]
                line = text.count("\n", 0, m.start()) + 1
                self.library_deps.append((cm, line, m.group(1), deps))

    def resolve(self, rel, quote, header):
        """The file that provides header for the file rel, or None for a system header."""
        key = (os.path.dirname(rel), quote, header)
        if key not in self.resolved:
            self.resolved[key] = self._resolve(rel, quote, header)
        return self.resolved[key]

    def _resolve(self, rel, quote, header):
        own = folder_of(rel, self.folders)
        if quote == '"':
            here = os.path.normpath(os.path.join(os.path.dirname(rel), header)).replace(os.sep, "/")
            if here in self.files:
                return here
        if own:
            for sub in ("src", "include", "", "doubles", "tests"):
                cand = os.path.normpath(os.path.join(own, sub, header)).replace(os.sep, "/")
                if cand in self.files:
                    return cand
        if header in self.public:
            return self.public[header]
        for d in self.extra_dirs.get(self.cmake_folder(rel), []):
            cand = os.path.normpath(os.path.join(d, header)).replace(os.sep, "/")
            if cand in self.files:
                return cand
        if quote == '"':
            # A header named by a path below the tree's root or below a folder of another component.
            if header in self.files:
                return header
            ends = [f for f in self.files if f.endswith("/" + header)]
            if len(ends) == 1:
                return ends[0]
        return None

    def cmake_folder(self, rel):
        """The folder of the nearest CMake file above rel."""
        d = os.path.dirname(rel)
        while d:
            if d in self.cmake_dirs:
                return d
            d = os.path.dirname(d)
        return ""

    def target_of(self, provider):
        """The folder a providing file belongs to (a root include/<name>/ entry is its own folder)."""
        return folder_of(provider, self.folders)


def scan(tree):
    """Yields (file, line, header, own folder, own level, target folder, target level) for each include across
    folders, and errors for files without a level."""
    edges = []
    errors = []
    for rel in sorted(tree.files):
        top = rel.split("/", 1)[0]
        if top in UNCHECKED_TOPS:
            continue
        if "/" not in rel:
            continue
        own = folder_of(rel, tree.folders)
        if own is None:
            errors.append(f"{rel}: in no folder of the level list")
            continue
        path = os.path.join(tree.root, rel)
        if not os.path.exists(path):
            continue
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError:
            continue
        for n, line in enumerate(lines, 1):
            if "include" not in line:
                continue
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            header = m.group(2).strip()
            provider = tree.resolve(rel, m.group(1), header)
            if provider is None:
                continue
            target = tree.target_of(provider)
            if target is None or target == own:
                continue
            edges.append((rel, n, header, own, target))
    return edges, errors


def load_allow(root):
    path = os.path.join(root, "scripts", "levels-allow.txt")
    allow = {}
    if not os.path.exists(path):
        return allow, path
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            body = line.split("#", 1)[0].strip()
            if not body:
                continue
            if "->" not in body:
                raise SystemExit(f"{path}:{n}: expected `FILE -> HEADER  # why`")
            file_part, header = (s.strip() for s in body.split("->", 1))
            allow[(file_part, header)] = n
    return allow, path


def check(root, out=sys.stdout, err=sys.stderr):
    levels, problem = read_levels(root)
    if problem:
        print(problem, file=err)
        return 1
    failures = 0
    components = components_of(root)
    for c in components:
        if folder_of(c, set(levels)) is None:
            print(f"CMakeLists.txt: component {c} has no level in docs/development.md", file=err)
            failures += 1
    tree = Tree(root, levels)
    edges, errors = scan(tree)
    for e in errors:
        print(e, file=err)
        failures += 1
    allow, allow_path = load_allow(root)
    used = set()
    for rel, n, header, own, target in edges:
        if target == TEST_SUPPORT:
            if is_test_path(rel, own):
                continue
            print(f"{rel}:{n}: includes {header} (folder {target}, test support) from product code", file=out)
            failures += 1
            continue
        own_level = levels[own]
        target_level = levels[target]
        if target_level <= own_level:
            continue
        if (rel, header) in allow:
            used.add((rel, header))
            continue
        print(f"{rel}:{n}: includes {header} (folder {target}, level {target_level}) from level {own_level}",
              file=out)
        failures += 1
    for key, n in sorted(allow.items(), key=lambda kv: kv[1]):
        if key not in used:
            # A note only: the line goes when the move that removed the include is merged.
            print(f"{allow_path}:{n}: {key[0]} -> {key[1]} is no violation any more: remove the line", file=err)
    if failures:
        print(f"check-levels: {failures} problem(s); the levels are in docs/development.md (\"Levels\")",
              file=err)
        return 1
    return 0


def components_of(root):
    path = os.path.join(root, "CMakeLists.txt")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"set\(VT_COMPONENTS\s+([^)]*)\)", text)
    return m.group(1).split() if m else []


def graph(root):
    """Prints the folder edges (include and link) so levels can be assigned from the real graph."""
    components = components_of(root)
    levels, _ = read_levels(root)
    folders = set(components) | set(levels)
    for top in ("include",):
        base = os.path.join(root, top)
        if os.path.isdir(base):
            folders |= {f"{top}/{d}" for d in os.listdir(base) if os.path.isdir(os.path.join(base, d))}
    tree = Tree(root, {f: levels.get(f, 0) for f in folders})
    edges, _ = scan(tree)
    counts = {}
    for rel, n, header, own, target in edges:
        kind = "test" if is_test_path(rel, own) else "include"
        counts.setdefault((own, target, kind), []).append(f"{rel}:{n} {header}")
    for cm, line, name, deps in tree.library_deps:
        own = folder_of(cm, folders)
        for dep in deps:
            t = tree.target_folder.get(dep)
            if t and own and folder_of(t, folders) not in (None, own):
                counts.setdefault((own, folder_of(t, folders), "link"), []).append(f"{cm}:{line} {name}->{dep}")
    for (a, b, kind), where in sorted(counts.items()):
        print(f"{a} -> {b} [{kind}] x{len(where)}  e.g. {where[0]}")


SELF_TEST_DOC = """# Development

## Layout

### Levels

1. `lib/low`, `include/shared`
2. `mid`
3. `top`, `top/inner`
"""


def self_test():
    """Builds a small tree with one allowed and one forbidden include each way and checks the verdicts."""
    import io

    files = {
        "docs/development.md": SELF_TEST_DOC,
        "CMakeLists.txt": "set(VT_COMPONENTS\n  lib/low mid top\n)\n",
        "lib/low/CMakeLists.txt": "vt_add_library(low SOURCES src/low.cpp)\n",
        "lib/low/include/low/low.h": "#pragma once\n",
        "lib/low/src/low.cpp": '#include "low/low.h"\n#include <mid/mid.h>\n#include <vector>\n',
        "include/shared/shared.h": "#pragma once\n",
        "mid/include/mid/mid.h": '#pragma once\n#include <shared/shared.h>\n#include "low/export.h"\n',
        "mid/src/mid.cpp": '#include "mid/mid.h"\n#include "priv.h"\n#include <top/inner/x.h>\n',
        "mid/src/priv.h": "#pragma once\n",
        "mid/tests/mid_test.cpp": '#include "mid/mid.h"\n#include <support/waiting.h>\n',
        "mid/src/bad_support.cpp": "#include <support/waiting.h>\n",
        "tests/support/include/support/waiting.h": "#pragma once\n",
        "top/include/top/top.h": "#pragma once\n#include <mid/mid.h>\n",
        "top/inner/include/top/inner/x.h": "#pragma once\n#include <top/top.h>\n",
        "top/src/top.cpp": '#include "top/inner/x.h"\n',
    }
    expected_out = sorted([
        "lib/low/src/low.cpp:2: includes mid/mid.h (folder mid, level 2) from level 1",
        "mid/src/mid.cpp:3: includes top/inner/x.h (folder top/inner, level 3) from level 2",
        "mid/src/bad_support.cpp:1: includes support/waiting.h (folder tests/support, test support) from product "
        "code",
    ])
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        out, err = io.StringIO(), io.StringIO()
        rc = check(root, out, err)
        got = sorted(out.getvalue().splitlines())
        problems = []
        if rc != 1 or got != expected_out:
            problems.append(f"violations: rc {rc}, got {got}, expected {expected_out}")
        # The allowlist hides a listed violation and names a stale line without failing.
        os.makedirs(os.path.join(root, "scripts"))
        with open(os.path.join(root, "scripts", "levels-allow.txt"), "w", encoding="utf-8") as f:
            f.write("# temporary\nlib/low/src/low.cpp -> mid/mid.h  # being moved\n"
                    "mid/src/mid.cpp -> top/inner/x.h  # being moved\n"
                    "mid/src/bad_support.cpp -> nothing.h  # stale\n")
        os.remove(os.path.join(root, "mid/src/bad_support.cpp"))
        out, err = io.StringIO(), io.StringIO()
        rc = check(root, out, err)
        if rc != 0 or out.getvalue() or "nothing.h is no violation any more" not in err.getvalue():
            problems.append(f"allowlist: rc {rc}, out {out.getvalue()!r}, err {err.getvalue()!r}")
        with open(os.path.join(root, "scripts", "levels-allow.txt"), "w", encoding="utf-8") as f:
            f.write("lib/low/src/low.cpp -> mid/mid.h  # being moved\n"
                    "mid/src/mid.cpp -> top/inner/x.h  # being moved\n")
        out, err = io.StringIO(), io.StringIO()
        rc = check(root, out, err)
        if rc != 0:
            problems.append(f"clean tree: rc {rc}, out {out.getvalue()!r}, err {err.getvalue()!r}")
        # A component without a level is an error.
        with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write("set(VT_COMPONENTS\n  lib/low mid top other\n)\n")
        out, err = io.StringIO(), io.StringIO()
        if check(root, out, err) != 1 or "component other has no level" not in err.getvalue():
            problems.append(f"missing level: err {err.getvalue()!r}")
    for p in problems:
        print("self-test: " + p, file=sys.stderr)
    if not problems:
        print("self-test: passed")
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--graph", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if args.graph:
        graph(args.root)
        return 0
    return check(args.root)


if __name__ == "__main__":
    sys.exit(main())
