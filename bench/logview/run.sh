#!/bin/sh
# The log viewer's indexing of a large log: makes a log in the daemon's line format with awk (some records
# continued with a backslash), then checks and times the viewer's model against wc -l and awk on the same file.
# Usage: bench/logview/run.sh BUILD_DIR [MEGABYTES]  (BUILD_DIR: a Release tree with -DVT_BENCH=ON; 1024 MB by
# default). The file goes to $TMPDIR (or /tmp) and is removed at the end.
set -eu
build=${1:?usage: run.sh BUILD_DIR [MEGABYTES]}
megabytes=${2:-1024}
rows="$build/bench/logview_rows"
[ -x "$rows" ] || { echo "no $rows: build the target logview_rows in a VT_BENCH tree" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/logview_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
log="$dir/bin_log.txt"
small="$dir/small.txt"

# About 110 bytes a record; every 50th record is continued on a second line.
make_log() {
  awk -v bytes="$2" 'BEGIN {
    levels[0] = "INFO"; levels[1] = "ERROR"; levels[2] = "WARN"; levels[3] = "NOTICE"; levels[4] = "INFO"
    for (i = 0; size < bytes; i++) {
      line = sprintf("2026.12.17 %02d:%02d:%02d.%06d\t%08X%08X.%d\t\t%s\tIKE\tmessage %d of the benchmark log",
                     int(i / 3600000) % 24, int(i / 60000) % 60, int(i / 1000) % 60, i % 1000000,
                     i % 4099, 3 * (i % 257), i % 3, levels[i % 5], i)
      if (i % 50 == 0) line = line " continued\\\n  on a second line"
      print line
      size += length(line) + 1
    }
  }' > "$1"
}

logical() { awk '{ if (!c) n++; c = /\\$/ } END { print n + 0 }' "$1"; }
seconds() { # command...: the wall time in seconds
  start=$(date +%s.%N); "$@" > /dev/null; end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'; }

echo "making a log of $megabytes MB with awk..."
make_log "$log" $((megabytes * 1024 * 1024))
make_log "$small" 4096
lines=$(logical "$log")
echo "file: $(stat -c %s "$log") bytes, $(wc -l < "$log") physical lines, $lines logical lines"

got=$("$rows" "$log")
[ "$got" = "$lines" ] && echo "rows: $got, equal to awk's logical lines" || { echo "rows: $got, awk: $lines: MISMATCH"; exit 1; }
errors_awk=$(awk -F'\t' '{ if (!c && $4 == "ERROR") n++; c = /\\$/ } END { print n + 0 }' "$log")
errors=$("$rows" "$log" ERROR)
[ "$errors" = "$errors_awk" ] && echo "ERROR rows: $errors, equal to awk's" || { echo "ERROR rows: $errors, awk: $errors_awk: MISMATCH"; exit 1; }

big_kb=$(peak_kb "$rows" "$log")
small_kb=$(peak_kb "$rows" "$small")
echo "peak RSS: $big_kb kB for the log, $small_kb kB for a 4 kB log:" \
  "$(echo "($big_kb - $small_kb) * 1024 / $lines" | bc -l | cut -c1-5) bytes a line above the constant"

t_index=$(seconds "$rows" "$log")
t_wc=$(seconds wc -l "$log")
t_filter=$(seconds "$rows" "$log" ERROR)
t_awk=$(seconds awk -F'\t' '$4=="ERROR"' "$log")
echo "indexing: $t_index s, wc -l: $t_wc s, ratio $(echo "$t_index / $t_wc" | bc -l | cut -c1-5)"
echo "level filter: $t_filter s, awk: $t_awk s, ratio $(echo "$t_filter / $t_awk" | bc -l | cut -c1-5)"
