#!/usr/bin/env bash
# Formats the tree's C and C++ sources with clang-format and the root .clang-format; with --check, changes nothing
# and fails when a file is not formatted. Generated sources keep their generator's layout.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
generated='^app/logsink/src/catalogue_(english|russian)\.cpp$'
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | grep -Ev "$generated")
if [ "${1:-}" = "--check" ]; then
  # In batches on every core; any file out of format fails the check.
  printf '%s\0' "${files[@]}" | xargs -0 -n 100 -P "$(nproc)" "$clang_format" --dry-run --Werror
  echo "Format check: ${#files[@]} files formatted."
else
  "$clang_format" -i "${files[@]}"
fi
