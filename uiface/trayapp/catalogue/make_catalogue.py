#!/usr/bin/env python3
"""Builds the front end's text catalogue and its language sources in one step.

make_catalogue.py <texts.txt> <output folder> [<language>=<translations.txt> ...]

Writes into the output folder:
  catalogue.h / catalogue.cpp   the text objects (namespace tt), the table in catalogue order and its record;
  trayapp.eng.txt               the English source for lngwrite;
  trayapp.<language>.txt        each translation as a full lngwrite source (texts it lacks stay English).
The stamp is the CRC-32 of the catalogue's names and texts in order, so it changes whenever a text or the order
does. A translation naming a text that is not in the catalogue fails the build.
"""
import os
import re
import sys
import zlib

NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def read_source(path):
    entries = []
    names = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n").rstrip("\r")
            if not line or line.startswith("#"):
                continue
            at = line.find(" = ")
            if at <= 0:
                sys.exit(f"{path}:{number}: expected 'Name = text'")
            name, text = line[:at], line[at + 3:]
            if not NAME.match(name):
                sys.exit(f"{path}:{number}: bad name {name!r}")
            if name in names:
                sys.exit(f"{path}:{number}: duplicate name {name}")
            if re.search(r"\\[^nt\\]|\\$", text.replace("\\\\", "")):
                sys.exit(f"{path}:{number}: bad escape sequence")
            names.add(name)
            entries.append((name, text))
    return entries


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 1
            out.append({"n": "\n", "t": "\t", "\\": "\\"}[text[i]])
        else:
            out.append(c)
        i += 1
    return "".join(out)


def c_literal(text):
    data = unescape(text).encode("utf-8")
    out = []
    for b in data:
        ch = chr(b)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif 32 <= b < 127:
            out.append(ch)
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def write(path, text):
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temp, path)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: make_catalogue.py <texts.txt> <output folder> [<language>=<translations.txt> ...]")
    source, folder = sys.argv[1], sys.argv[2]
    entries = read_source(source)
    stamp = zlib.crc32("".join(f"{n} = {t}\n" for n, t in entries).encode("utf-8")) & 0xFFFFFFFF
    os.makedirs(folder, exist_ok=True)

    header = [
        "// Generated from the catalogue's text list: the front end's texts, English until a language file replaces",
        "// them at start-up.",
        "#pragma once",
        "",
        "#include <widgetlib/qtloc.h>",
        "",
        "#include <QString>",
        "",
        "#include <cstdint>",
        "",
        "namespace tt {",
        "",
        f"constexpr int32_t kCount = {len(entries)};",
        f"constexpr uint32_t kStamp = 0x{stamp:08X}u;",
        "",
    ]
    header += [f"extern QString {n};" for n, _ in entries]
    header += [
        "",
        "// The record handed to the localization loader (module \"trayapp\").",
        "QTLocLoader::Localization& localization();",
        "",
        "}  // namespace tt",
        "",
    ]
    body = [
        "// Generated from the catalogue's text list.",
        '#include "catalogue.h"',
        "",
        "namespace tt {",
        "",
    ]
    body += [f"QString {n} = QString::fromUtf8({c_literal(t)});" for n, t in entries]
    body += ["", "namespace {", "", "QString* kTable[] = {"]
    body += [f"    &{n}," for n, _ in entries]
    body += [
        "};",
        "",
        "}  // namespace",
        "",
        "QTLocLoader::Localization& localization() {",
        "  static QTLocLoader::Localization record{kCount, 8, kStamp, kTable};",
        "  return record;",
        "}",
        "",
        "}  // namespace tt",
        "",
    ]
    write(os.path.join(folder, "catalogue.h"), "\n".join(header))
    write(os.path.join(folder, "catalogue.cpp"), "\n".join(body))

    def lng_source(texts, title):
        lines = [f"# {title}: written at build time from the catalogue.", f"stamp = 0x{stamp:08X}"]
        lines += [f"{n} = {texts.get(n, t)}" for n, t in entries]
        return "\n".join(lines) + "\n"

    write(os.path.join(folder, "trayapp.eng.txt"), lng_source({}, "English"))
    known = {n for n, _ in entries}
    for argument in sys.argv[3:]:
        language, _, path = argument.partition("=")
        if not re.match(r"^[a-z]{2,8}$", language) or not path:
            sys.exit(f"bad language argument {argument!r}")
        translated = dict(read_source(path))
        unknown = sorted(set(translated) - known)
        if unknown:
            sys.exit(f"{path}: texts not in the catalogue: {', '.join(unknown)}")
        write(os.path.join(folder, f"trayapp.{language}.txt"), lng_source(translated, language))


if __name__ == "__main__":
    main()
