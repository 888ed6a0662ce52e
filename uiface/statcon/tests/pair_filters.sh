#!/usr/bin/env bash
# statcon -f on a daemon with a live tunnel to another (scripts/tunnel-pair.sh): the list counts what the daemon's
# filter statistics count, the filter that carries the tunnel's traffic shows its bytes growing in both
# directions, a delayed refresh shows rates, and its number shows its details.
#   pair_filters.sh BUILD
# Exit status 0, 77 when it cannot run here, else 1. PAIR_KEEP=1 keeps the work folder.
set -euo pipefail
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
command -v jq >/dev/null || skip "jq is not installed"
pair_make
pair_up KUZNECHIK-MGM

statcon() { with_root a "$build/bin/statcon" "$@"; }
r=$(root_of a)

# The sum of the counts on the filter summary of -s (the daemon's filter statistics).
filter_statistics() {
  statcon -s fcache 2>&1 | awk '/^FiltDB:/ { n = 0; s = $0; while (match(s, /: [0-9]+/)) { n += substr(s, RSTART + 2, RLENGTH - 2); s = substr(s, RSTART + RLENGTH) } print n }'
}

# The list's count equals the statistics' when nothing changed in between.
counted=""
for _ in 1 2 3 4 5; do
  before=$(filter_statistics)
  statcon -f -view count >"$r/count.out" 2>&1 || fail "statcon -f failed: $(cat "$r/count.out")"
  after=$(filter_statistics)
  if [ -n "$before" ] && [ "$before" = "$after" ]; then
    grep -qx "Filters count $before" "$r/count.out" || fail "statcon -f: $(cat "$r/count.out"), statistics: $before"
    counted=$before
    break
  fi
done
[ -n "$counted" ] || fail "the filter statistics kept changing"
[ "$counted" -gt 0 ] || fail "the policy gave no filters"
statcon -f >"$r/table.out" 2>&1 || fail "statcon -f failed: $(cat "$r/table.out")"
grep -q "^1 *|" "$r/table.out" || fail "no filter 1 in the table: $(cat "$r/table.out")"

pair_connect 40 || fail "no answer through the tunnel"

# Bytes in and out of each filter as "id name in out", from the JSON view.
bytes_of() {
  jq -r '.[] | [.filter_id, .name_flags, (.instats | capture("\\((?<b>[0-9 ]+)\\)").b | gsub(" "; "")),
    (.outstats | capture("\\((?<b>[0-9 ]+)\\)").b | gsub(" "; ""))] | @tsv' "$1"
}
statcon -f -view json >"$r/first.json" 2>/dev/null || fail "statcon -f -view json failed"
in_host a ping -c 5 -i 0.2 -W 2 "${inner[b]}" >/dev/null || fail "the tunnel does not carry pings"
statcon -f -view json >"$r/second.json" 2>/dev/null || fail "statcon -f -view json failed"
bytes_of "$r/first.json" >"$r/first.tsv"
bytes_of "$r/second.json" >"$r/second.tsv"
tunnel=$(awk -F'\t' 'NR == FNR { bin[$1 FS $2] = $3; bout[$1 FS $2] = $4; next }
  ($1 FS $2) in bin && $3 > bin[$1 FS $2] && $4 > bout[$1 FS $2] { print $1; exit }' "$r/first.tsv" "$r/second.tsv")
[ -n "$tunnel" ] || fail "no filter counted the pings both ways: $(cat "$r/first.tsv") / $(cat "$r/second.tsv")"
name=$(awk -F'\t' -v id="$tunnel" '$1 == id { print $2 }' "$r/second.tsv")

# Rates over a delay with traffic in it.
in_host a ping -c 12 -i 0.25 -W 2 "${inner[b]}" >/dev/null &
pinger=$!
statcon -f -delay 2 -view list >"$r/rates.out" 2>"$r/rates.err" || fail "statcon -f -delay 2 failed"
wait "$pinger" || true
grep -q "^Filter id:	$tunnel$" "$r/rates.out" || fail "filter $tunnel is missing: $(cat "$r/rates.out")"
grep -Eq "^In bytes per second:	[0-9]+\.[0-9]{2}$" "$r/rates.out" || fail "no rates: $(cat "$r/rates.out")"
grep -q "^Filters count " "$r/rates.err" || fail "no count line: $(cat "$r/rates.err")"

statcon -f -id "$tunnel" >"$r/details.out" 2>&1 || fail "statcon -f -id $tunnel failed"
grep -qF "Name:	$name" "$r/details.out" || fail "the details of $tunnel are not those of $name: $(cat "$r/details.out")"
grep -q "^In stats:	Pcap: " "$r/details.out" || fail "no counters in the details: $(cat "$r/details.out")"
echo "statcon -f lists $counted filters; filter $tunnel ($name) carries the tunnel"
