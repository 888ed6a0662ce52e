#!/usr/bin/env python3
"""Fails when a function that installs a service, hook, binding or callback has no caller in the product.

Every function declared in the product's headers whose name says it installs something (`*_set_*`, `*_install_*`,
`*_use_*`, `set_*`, `install_*`, `use_*`) must be referenced by product code other than its own declarations and
definitions. Code under tests/, doubles/, double/, fuzz/ and bench/ does not count, nor does a product function that
only such code (or another unreached function) reaches: a setter that only tests call is a service the daemon
forgets to install. Members named `set_*` count only where they take a hook, callback, binding or service.

Usage: check-wiring.py [--root DIR] [--report-only] [--list] [TOP ...]   (TOP: folders whose headers are checked)
VT_WIRING_REPORT_ONLY=1 in the environment has the effect of --report-only.
"""
import argparse
import os
import re
import sys

# kmods/ is left out: the packet engine's taps for its own tests (disp_set_event_tap, fwrap_set_tap,
# sadb_set_post_observer) are no service of the daemon's; `check-wiring.py kmods` lists them.
DEFAULT_TOPS = ["daemon", "platform", "lib", "include"]
SKIP_DIRS = {"tests", "doubles", "double", "fuzz", "bench", "testlib", "testdata", "build", ".git"}
SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp")

# Names that match the pattern but install nothing, each with why.
NOT_INSTALLERS = {
    "ike_proposal_set_clear": "empties a proposal set (a container)",
    "ike_proposal_set_copy": "copies a proposal set (a container)",
    "ike_proposal_set_move_if_changed": "moves a proposal set (a container)",
    "netrange_set_add_filter_peers": "adds addresses to a range set (a container)",
    "netrange_set_add_rule_peers": "adds addresses to a range set (a container)",
    "netrange_set_is_full": "asks whether a range set covers every address",
    "netrange_set_insert": "adds a range to a range set (a container)",
    "ike2_request_set_window_size": "returns the work request named after the SET_WINDOW_SIZE notification",
    "lp_set_string_locked": "assigns a settings text under its lock",
    "zp_vpn_app_set_dh_param": "hands a key-exchange parameter to a provider context (data, not a service)",
    "filt_proxy_filter_set_expiry": "releases a proxy filter: an operation of the proxy, a row the daemon has no "
                                    "subsystem for yet",
}

# Installers still without a product caller that are known and being converted (test taps and built-in defaults
# that tests replace), each with what is left. The check prints them and fails for any other offender, and for one
# of these that has a product caller now: then it leaves this list.
PENDING = {}

INSTALLER = re.compile(r"_(?:set|install|use)_|^(?:set|install|use)_")
# A `set_*` member is an installer when what it takes is a service: a hook, callback, binding, function, or a
# pointer or reference to an object that does work for the class.
SERVICE_PARAM = re.compile(
    r"hook|callback|binding|listener|observer|handler|sink|source|provider|service|clock|waker|function|"
    r"\(\s*\*|\bfn\b|_fn\b|Fn\b|Func|Callback|Hook|Binding|Listener|Observer|Handler|Sink|Source|Provider|Service",
)
KEYWORDS = {
    "return", "else", "new", "delete", "throw", "case", "co_return", "co_await", "co_yield", "sizeof", "decltype",
    "typeid", "do", "goto", "and", "or", "not", "alignof", "noexcept", "static_assert", "if", "while", "for",
    "switch", "catch",
}


def in_skipped(rel):
    parts = rel.split("/")
    return any(p in SKIP_DIRS for p in parts[:-1])


LEXEMES = re.compile(
    r'(?P<raw>\bR"(?P<delim>[^(\s"]{0,16})\((?:.|\n)*?\)(?P=delim)")'
    r'|(?P<line>//[^\n]*)'
    r'|(?P<block>/\*(?:.|\n)*?(?:\*/|\Z))'
    r'|(?P<str>"(?:\\.|[^"\\\n])*")'
    r"|(?P<chr>(?<![\w])'(?:\\.|[^'\\\n])*')"
    r'|(?P<pre>^[ \t]*#(?:[^\n]*\\\n)*[^\n]*)',
    re.M,
)


def _spaces(text):
    if "\n" not in text:
        return " " * len(text)
    return "\n".join(" " * len(part) for part in text.split("\n"))


def _blank(m):
    text = m.group(0)
    if m.group("str") or m.group("raw"):
        return '""' + _spaces(text[2:])
    return _spaces(text)


def strip(text):
    """Blanks comments, string and character literals and preprocessor lines, keeping offsets and line breaks."""
    return LEXEMES.sub(_blank, text)


def word_before(text, pos):
    """The token just before pos (skipping blanks): (token, its start)."""
    j = pos - 1
    while j >= 0 and text[j] in " \t\r\n":
        j -= 1
    if j < 0:
        return "", 0
    if text[j].isalnum() or text[j] == "_":
        k = j
        while k >= 0 and (text[k].isalnum() or text[k] == "_"):
            k -= 1
        return text[k + 1:j + 1], k + 1
    if text[j] == ":" and j > 0 and text[j - 1] == ":":
        return "::", j - 1
    return text[j], j


def is_declaration(text, pos):
    """Whether the name at pos is declared or defined there (a return type or a class qualifier before it)."""
    tok, start = word_before(text, pos)
    while tok == "::":  # Class::name or ns::name: look before the whole qualifier
        tok, start = word_before(text, start)
        if tok and (tok[0].isalnum() or tok[0] == "_") or tok == ">":
            tok, start = word_before(text, start)
        else:
            break
    if not tok:
        return False
    if tok in ("*", "&", ">"):
        # `a * f(` is rare in product code; `Type* f(`, `Type& f(`, `std::vector<T> f(` are declarations.
        return True
    if tok[0].isalnum() or tok[0] == "_":
        return tok not in KEYWORDS
    return tok == "~"


TOKEN = re.compile(r"[A-Za-z_]\w*")
BRACES = re.compile(r"[{}]")
PARENS = re.compile(r"[()]")


def matching(text, pos, open_c, close_c):
    depth = 0
    for m in (BRACES if open_c == "{" else PARENS).finditer(text, pos):
        if m.group(0) == open_c:
            depth += 1
        else:
            depth -= 1
            if depth == 0:
                return m.start()
    return len(text) - 1


def find_installers(root, tops):
    found = {}
    for top in tops:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
            for f in sorted(filenames):
                if not f.endswith((".h", ".hpp")):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, f), root)
                text = strip(open(os.path.join(dirpath, f), errors="replace").read())
                for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", text):
                    name = m.group(1)
                    if not INSTALLER.search(name) or not is_declaration(text, m.start()):
                        continue
                    if name in NOT_INSTALLERS or name in found:
                        continue
                    tok, _ = word_before(text, m.start())
                    if tok in ("::",):
                        continue
                    close = matching(text, m.end() - 1, "(", ")")
                    params = text[m.end():close]
                    if name.startswith(("set_", "use_", "install_")) and not (
                            SERVICE_PARAM.search(params) or SERVICE_PARAM.search(name)):
                        continue
                    found[name] = rel
    return found


class Source:
    """One source file: where each name occurs, and which top-level function encloses each place."""

    def __init__(self, rel, text):
        self.rel = rel
        self.text = text
        self.functions = []  # (start, end, name) of free-function bodies at namespace level
        self._scan()

    def _scan(self):
        text = self.text
        stack = []  # kinds of the open braces: "ns" or "other"
        skip_to = -1
        for m in BRACES.finditer(text):
            i = m.start()
            if i <= skip_to:
                continue
            if text[i] == "}":
                if stack:
                    stack.pop()
                continue
            if stack and stack[-1] != "ns":
                stack.append("other")
            elif re.search(r'(\bnamespace\b[\w:\s]*|\bextern\s+""\s*)$', text[max(0, i - 200):i]):
                stack.append("ns")
            else:
                name = self._function_name(text, i)
                if name:
                    end = matching(text, i, "{", "}")
                    self.functions.append((i, end, name))
                    skip_to = end
                    continue
                stack.append("other")

    @staticmethod
    def _function_name(text, brace):
        """The name of the free function whose body opens at brace, or None (members, classes, lambdas...)."""
        j = brace - 1
        head = text[max(0, brace - 300):brace]
        m = re.search(r"\)\s*(?:const\s*|noexcept\s*(?:\([^)]*\)\s*)?|override\s*|final\s*|->\s*[\w:<>,\s\*&]+)*$",
                      head)
        if not m:
            return None
        close = brace - (len(head) - m.start())
        depth = 0
        j = close
        while j >= 0:
            if text[j] == ")":
                depth += 1
            elif text[j] == "(":
                depth -= 1
                if depth == 0:
                    break
            j -= 1
        tok, start = word_before(text, j)
        if not tok or not (tok[0].isalpha() or tok[0] == "_") or tok in KEYWORDS:
            return None
        before, _ = word_before(text, start)
        if before == "::" or not (before and (before[0].isalnum() or before[0] == "_" or before in "*&>")):
            return None
        if before in KEYWORDS:
            return None
        # Entry points that a loader finds by symbol count as reached: treated like members, not followed.
        stmt = max(text.rfind(";", 0, start), text.rfind("}", 0, start), text.rfind("{", 0, start))
        if re.search(r"\bextern\b|__attribute__|\bmain\b", text[stmt + 1:start + len(tok)]):
            return None
        return tok

    def enclosing(self, pos):
        for start, end, name in self.functions:
            if start <= pos <= end:
                return name
        return None


def load_sources(root):
    sources = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("."))
        for f in sorted(filenames):
            if f.endswith(SOURCE_EXT):
                rel = os.path.relpath(os.path.join(dirpath, f), root)
                sources.append(Source(rel, strip(open(os.path.join(dirpath, f), errors="replace").read())))
    return sources


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--report-only", action="store_true", help="print the offenders but succeed")
    ap.add_argument("--list", action="store_true", help="print every installer with where the product reaches it")
    ap.add_argument("tops", nargs="*")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    if os.environ.get("VT_WIRING_REPORT_ONLY") == "1":
        args.report_only = True
    installers = find_installers(root, args.tops or [t for t in DEFAULT_TOPS if os.path.isdir(os.path.join(root, t))])
    product = [s for s in load_sources(root) if not in_skipped(s.rel)]

    # Every non-declaring reference of a name in the product, looked up when first needed.
    memo = {}

    def refs_of(name):
        if name not in memo:
            word = re.compile(r"\b" + re.escape(name) + r"\b(\s*\()?")
            found = []
            for s in files_with.get(name, []):
                for m in word.finditer(s.text):
                    if m.group(1) and is_declaration(s.text, m.start()):
                        continue
                    found.append((s, m.start()))
            memo[name] = found
        return memo[name]

    files_with = {}
    for s in product:
        for token in set(TOKEN.findall(s.text)):
            files_with.setdefault(token, []).append(s)

    defined = set()
    for s in product:
        defined.update(name for _, _, name in s.functions)

    reached_memo = {}

    def reached(name, path):
        """Whether product code reaches the free function name: any reference from outside it that is reached."""
        if name in reached_memo:
            return reached_memo[name]
        if name == "main" or name not in defined:
            return True
        if name in path:
            return False
        path = path | {name}
        ok = False
        for s, pos in refs_of(name):
            host = s.enclosing(pos)
            if host == name:
                continue
            if host is None or reached(host, path):
                ok = True
                break
        if not path - {name}:
            reached_memo[name] = ok
        return ok

    offenders = []
    listing = []
    for name, header in sorted(installers.items(), key=lambda kv: (kv[1], kv[0])):
        callers = []
        for s, pos in refs_of(name):
            host = s.enclosing(pos)
            if host == name:
                continue
            if host is None or reached(host, {name}):
                callers.append(s.rel)
        listing.append((header, name, sorted(set(callers))))
        if not callers:
            offenders.append((header, name))
    if args.list:
        for header, name, callers in listing:
            print(f"{header}: {name}: {', '.join(callers) if callers else '-'}")
    failing = []
    for header, name in offenders:
        if name in PENDING:
            print(f"wiring: {header}: {name} has no caller in the product (pending: {PENDING[name]})", file=sys.stderr)
        else:
            print(f"wiring: {header}: {name} has no caller in the product", file=sys.stderr)
            failing.append(name)
    offender_names = {name for _, name in offenders}
    for name in sorted(PENDING):
        if name in installers and name not in offender_names:
            print(f"wiring: {name} has a product caller now: take it off the pending list", file=sys.stderr)
            failing.append(name)
    pending = len(offender_names & PENDING.keys())
    print(f"Wiring check: {len(installers)} installers, {len(offenders)} without a product caller ({pending} pending).")
    return 1 if failing and not args.report_only else 0


if __name__ == "__main__":
    sys.exit(main())
