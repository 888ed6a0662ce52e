#!/usr/bin/env python3
"""Builds the message catalogue's data.

  generate.py english ROWS      reads the catalogue rows in their Markdown table form
                                ("| id | tag | cat | severity | class | "text" |") from the file ROWS (or "-" for
                                standard input) and writes messages.en.tsv beside this script.
  generate.py sources           reads messages.en.tsv and messages.ru.tsv, checks that the two tables agree, and writes
                                ../src/catalogue_english.cpp and ../src/catalogue_russian.cpp.
  generate.py check             the checks of "sources" without writing anything.

The TSV files have one header line, then one message per line: id, tag, category, severity name, verbosity class and the
text after the tag's TAB, with backslash escapes (\\\\ backslash, \\t TAB, \\n line feed, \\r carriage return). The
built text of a message is the tag, a TAB and the unescaped text. logcat-dump prints a built table in the same form.
"""
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SRC = HERE.parent / "src"
COUNT = 780
SEVERITIES = ["ERROR", "WARN", "NOTICE", "INFO"]
HEADER = "id\ttag\tcategory\tseverity\tclass\ttext"

# Rows whose text in the source table is not English (a Russian text, a Cyrillic letter in an English word): the
# English table carries these texts instead. Every other row is taken as it stands. 122 and 417 keep the English
# wording these messages have elsewhere in the system, spelling included: the IKE engine hands 122's text to its own
# log hook as well, and one message should read the same on both paths.
ENGLISH_OVERRIDES = {
    122: "Cannot initiane exchange - Initiator role is disabled",
    180: "Certificate deleted: %s \\\n\tToken: %s \\\n\tInitiated by: %s",
    417: "Failed to load IPsec SA to kernel. Rule: %s, %s",
}

ROW = re.compile(r'^\| (\d+) \| ([A-Z0-9_]+) \| (\d) \| (ERROR|WARN|NOTICE|INFO) \| (\d) \| "(.*)" \|\s*$')
CONVERSION = re.compile(r"%(?:%|0?\d*(?:ll|l)?[diouxXs])")


def unescape_table_text(text):
    """Undoes the table's escapes: \\t \\n \\\\ \\" \\|."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text):
                raise ValueError("dangling backslash")
            n = text[i + 1]
            mapped = {"t": "\t", "n": "\n", "\\": "\\", '"': '"', "|": "|"}.get(n)
            if mapped is None:
                raise ValueError("unknown escape \\" + n)
            out.append(mapped)
            i += 2
        elif c == '"':
            raise ValueError("bare double quote")
        else:
            out.append(c)
            i += 1
    return "".join(out)


def escape_tsv(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def unescape_tsv(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            mapped = {"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}.get(text[i + 1] if i + 1 < len(text) else "")
            if mapped is None:
                raise ValueError("bad escape in TSV text: " + text)
            out.append(mapped)
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_table_rows(lines):
    rows = {}
    for number, line in enumerate(lines, 1):
        m = ROW.match(line)
        if not m:
            continue
        ident, tag, cat, sev, cls, text = m.groups()
        ident = int(ident)
        if ident in rows:
            sys.exit(f"line {number}: id {ident} appears twice")
        try:
            text = unescape_table_text(text)
        except ValueError as e:
            sys.exit(f"line {number}: id {ident}: {e}")
        if ident in ENGLISH_OVERRIDES:
            text = ENGLISH_OVERRIDES[ident]
        elif not text.isascii():
            sys.exit(f"line {number}: id {ident}: the text is not English; add it to ENGLISH_OVERRIDES")
        rows[ident] = (tag, int(cat), sev, int(cls), text)
    if sorted(rows) != list(range(COUNT)):
        missing = sorted(set(range(COUNT)) - set(rows))
        sys.exit(f"expected ids 0..{COUNT - 1}; missing {missing[:10]}, extra {sorted(set(rows) - set(range(COUNT)))}")
    return rows


def write_tsv(path, rows):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(HEADER + "\n")
        for ident in range(COUNT):
            tag, cat, sev, cls, text = rows[ident]
            f.write(f"{ident}\t{tag}\t{cat}\t{sev}\t{cls}\t{escape_tsv(text)}\n")


def read_tsv(path):
    lines = path.read_text(encoding="utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != HEADER:
        sys.exit(f"{path.name}: missing header line")
    rows = {}
    for number, line in enumerate(lines[1:], 2):
        fields = line.split("\t")
        if len(fields) != 6:
            sys.exit(f"{path.name}:{number}: expected 6 fields, found {len(fields)}")
        ident, tag, cat, sev, cls, text = fields
        if int(ident) != len(rows) or sev not in SEVERITIES or not (0 <= int(cat) <= 5) or not (0 <= int(cls) <= 2):
            sys.exit(f"{path.name}:{number}: bad id, category, severity or class")
        rows[int(ident)] = (tag, int(cat), sev, int(cls), unescape_tsv(text))
    if len(rows) != COUNT:
        sys.exit(f"{path.name}: {len(rows)} messages, expected {COUNT}")
    return rows


def skeleton(text):
    """What a translation must keep: the conversions in order and every backslash, line feed and TAB in order."""
    return [t for t in re.findall(r"%(?:%|0?\d*(?:ll|l)?[diouxXs])|[\\\n\t]", text)]


def check(english, russian):
    bad = []
    for ident in range(COUNT):
        e, r = english[ident], russian[ident]
        if e[:4] != r[:4]:
            bad.append(f"{ident}: tag, category, severity or class differ")
        elif skeleton(e[4]) != skeleton(r[4]):
            bad.append(f"{ident}: conversions or line structure differ:\n  en {e[4]!r}\n  ru {r[4]!r}")
    if bad:
        sys.exit("\n".join(bad))


def c_literal(text):
    out = ['"']
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append('\\n"\n     "')  # a new source line after each line feed keeps long texts readable
        elif ch == "\r":
            out.append("\\r")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write_source(path, rows, language, symbol):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(f"// {language} texts of the message catalogue. Generated by catalogue/generate.py from\n")
        f.write(f"// catalogue/messages.{'en' if symbol == 'english' else 'ru'}.tsv; edit the TSV file and regenerate.\n")
        f.write("#include <logsink/catalogue.h>\n\nnamespace elog {\nnamespace {\n\n")
        f.write("// make_flags(id, category, severity, verbosity class)\n")
        f.write(f"constexpr catalogue_entry_t k_{symbol}_entries[] = {{\n")
        for ident in range(COUNT):
            tag, cat, sev, cls, text = rows[ident]
            f.write(f"    {{{c_literal(tag + chr(9) + text)},\n     make_flags({ident}, {cat}, {SEVERITIES.index(sev)}, {cls})}},\n")
        f.write("};\n\n")
        f.write(f"static_assert(sizeof(k_{symbol}_entries) / sizeof(k_{symbol}_entries[0]) == kCatalogueSize);\n\n")
        f.write("}  // namespace\n\n")
        f.write(f"const language_table_t {symbol}_table = {{k_{symbol}_entries, kCatalogueSize}};\n\n")
        f.write("}  // namespace elog\n")


def main(argv):
    if len(argv) == 3 and argv[1] == "english":
        source = sys.stdin if argv[2] == "-" else open(argv[2], encoding="utf-8")
        write_tsv(HERE / "messages.en.tsv", read_table_rows(source.read().split("\n")))
        return
    if len(argv) == 2 and argv[1] in ("sources", "check"):
        english = read_tsv(HERE / "messages.en.tsv")
        russian = read_tsv(HERE / "messages.ru.tsv")
        check(english, russian)
        if argv[1] == "sources":
            write_source(SRC / "catalogue_english.cpp", english, "English", "english")
            write_source(SRC / "catalogue_russian.cpp", russian, "Russian", "russian")
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
