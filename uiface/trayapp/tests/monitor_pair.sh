#!/usr/bin/env bash
# The monitor window's Statistics tab on host a of a live tunnel pair (scripts/tunnel-pair.sh), beside statcon -s all
# -view json read just before and just after it: every page statcon prints is in the window with the same rows, each
# value equal to one of statcon's or, number by number, between them (the event manager's queues within a few);
# then the tab's Clear statistics zeroes the IPsec counters on the next tick and Restore statistics brings them back.
# Last the "Filters list" page with pings crossing the tunnel: the filters statcon -f lists, in the same tree, and
# the tunnel's filter counting the pings with its rate columns filled.
#   monitor_pair.sh BUILD PROBE
# Exit status 0, 77 when it cannot run here, else 1. PAIR_KEEP=1 keeps the work folder.
set -euo pipefail
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
probe=$2
[ -x "$probe" ] || skip "the monitor probe is missing: $probe"
pair_make
pair_up KUZNECHIK-MGM
pair_connect 40 || fail "no answer through the tunnel"
in_host a ping -c 3 -i 0.2 -W 2 "${inner[b]}" >/dev/null || fail "the tunnel does not carry pings"

r=$(root_of a)
statcon() { with_root a "$build/bin/statcon" -s all -view json >"$r/$1.json" 2>"$r/$1.err" || fail "statcon -s all: $(cat "$r/$1.err")"; }
window() {
  with_root a env QT_QPA_PLATFORM=offscreen "$probe" "${@:2}" >"$r/$1.json" 2>"$r/$1.err" ||
    fail "the monitor window ($1): $(tail -20 "$r/$1.err")"
}

statcon before
window shown
statcon after

python3 - "$r/before.json" "$r/shown.json" "$r/after.json" <<'PY' || fail "the window differs from statcon (files in $r)"
import json, re, sys

def sections(path):
    """statcon's fields split at their headings (the fields without a value)."""
    out = []
    for item in json.load(open(path)):
        for key, value in item.items():
            if value == "":
                out.append((key, []))
            elif out:
                out[-1][1].append((key, value))
    return out

before, after = sections(sys.argv[1]), sections(sys.argv[3])
shown = [g for g in json.load(open(sys.argv[2])) if g["group"] != "FiltDB Cache"]
numbers = lambda text: [int(n.replace(" ", "")) for n in re.findall(r"\d[\d ]*\d|\d", text)]
problems = []
if [s[0] for s in before] != ["ipsec", "ikev2", "ikev2_exchanges", "ike_messages", "ike_exchange_errors", "em"]:
    problems.append("statcon's sections: %s" % [s[0] for s in before])
if len(shown) != len(before):
    problems.append("the window has %d pages for statcon's %d" % (len(shown), len(before)))
for (name, first), (_, last), group in zip(before, after, shown):
    rows = group["rows"]
    if len(rows) != len(first):
        problems.append("%s: %d rows, statcon %d" % (name, len(rows), len(first)))
        continue
    for (key, a), (_, b), (title, value) in zip(first, last, rows):
        if value in (a, b):
            continue
        va, vb, vw = numbers(a), numbers(b), numbers(value)
        slack = 3 if name == "em" else 0
        if len(va) == len(vb) == len(vw) and all(min(x, y) - slack <= w <= max(x, y) + slack
                                                for x, y, w in zip(va, vb, vw)):
            continue
        problems.append("%s %s (%s): window %r, statcon %r then %r" % (name, key, title, value, a, b))
if not any(n > 0 for _, v in before[0][1][:4] for n in numbers(v)):
    problems.append("no IPsec traffic counted: %s" % before[0][1][:4])
print("\n".join(problems), file=sys.stderr)
sys.exit(1 if problems else 0)
PY

# The window's own commands: Clear zeroes the IPsec counters on the next tick, Restore brings the earlier ones back.
ipsec_numbers() {
  python3 -c 'import json,re,sys; g=json.load(open(sys.argv[1]))[0]; assert g["group"]=="IPsec"
print(" ".join(re.sub(r"[^0-9]", "", v.split("(")[0]) for _, v in g["rows"][:4]))' "$1"
}
window cleared clear
[ "$(ipsec_numbers "$r/cleared.json")" = "0 0 0 0" ] ||
  fail "Clear statistics left the IPsec counters at $(ipsec_numbers "$r/cleared.json")"
window restored restore
read -r -a was <<<"$(ipsec_numbers "$r/shown.json")"
read -r -a now <<<"$(ipsec_numbers "$r/restored.json")"
for i in 0 1 2 3; do
  [ "${now[$i]}" -ge "${was[$i]}" ] || fail "Restore statistics gave ${now[*]}, before the clear ${was[*]}"
done

with_root a "$build/bin/statcon" -f -view json >"$r/filters.json" 2>"$r/filters.err" ||
  fail "statcon -f: $(cat "$r/filters.err")"
in_host a ping -c 16 -i 0.5 -W 2 "${inner[b]}" >/dev/null 2>&1 &
pinger=$!
window filter_rows filters
wait "$pinger" || true
python3 - "$r/filters.json" "$r/filter_rows.json" <<'PY' || fail "the Filters list differs from statcon -f (files in $r)"
import json, re, sys
listed = json.load(open(sys.argv[1]))
shown = json.load(open(sys.argv[2]))
fields = ("name_flags", "srcsel_as_str", "dstsel_as_str", "action", "log_level")
want = sorted((f["filter_id"].count("."),) + tuple(f[k] for k in fields) for f in listed)
have = sorted(tuple(row[:6]) for row in shown["last"])
problems = []
if not want:
    problems.append("statcon -f lists no filter")
if want != have:
    problems.append("statcon -f: %s\nwindow:    %s" % (want, have))
packets = lambda text: int(re.sub(r"[^0-9]", "", text.split("(")[0]))
first = {row[1]: row for row in shown["first"]}
tunnel = [row for row in shown["last"] if row[4].startswith("APPLY")]
if not tunnel:
    problems.append("no APPLY filter in the window")
for row in tunnel:
    before = first.get(row[1])
    if before is None or packets(row[6]) <= packets(before[6]) or packets(row[7]) <= packets(before[7]):
        problems.append("the pings were not counted by %r: %s then %s" % (row[1], before and before[6:8], row[6:8]))
    if any(not re.fullmatch(r"[0-9]+\.[0-9]{2}", row[c]) for c in (8, 9, 10, 11)):
        problems.append("the rates of %r: %s" % (row[1], row[8:12]))
print("\n".join(problems), file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "the monitor window's statistics agree with statcon -s; Clear and Restore work from the window; its Filters list is statcon -f's"
