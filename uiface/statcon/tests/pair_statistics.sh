#!/usr/bin/env bash
# statcon -s on two daemons with a live tunnel between them (scripts/tunnel-pair.sh): on each host the JSON view is
# valid JSON, its ESP pair count and dispatcher counters agree with the SA report read just before and just after it,
# the IKE messages and the bundle of the tunnel are counted, and the event manager shows its four numbers; then a clear and a restore by another user (nobody), who is asked for
# the administrator login on a terminal: the IPsec counters start again at 0 after the clear and come back with the
# restore.
#   pair_statistics.sh BUILD
# Exit status 0, 77 when it cannot run here, else 1. PAIR_KEEP=1 keeps the work folder.
set -euo pipefail
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
command -v jq >/dev/null || skip "jq is not installed"
# shellcheck source=uiface/statcon/tests/pair_login.sh
. "$(dirname "$0")/pair_login.sh"
pair_make
pair_login_setup
pair_up KUZNECHIK-MGM
pair_connect 40 || fail "no answer through the tunnel"
in_host a ping -c 3 -i 0.2 -W 2 "${inner[b]}" >/dev/null || fail "the tunnel does not carry pings"

statcon() { with_root "$1" "$build/bin/statcon" "${@:2}"; }
# A counter of the SA report's dispatcher lines (the report leaves out those at zero), or its ESP pair count.
counter_of() { awk -v k="$2" '$1 == k { n = $2 } END { print n + 0 }' "$1"; }
esp_of() { sed -n 's/^SAs: \([0-9]*\) ESP pair(s).*/\1/p' "$1"; }

# The JSON view's figures as "KEY VALUE" lines: the first number of each dispatcher line (digits grouped), the
# event manager's four, and the ESP pair count of the summary on standard error.
figures() {
  python3 - "$1" "$2" <<'PY'
import json, re, sys
doc = json.load(open(sys.argv[1]))
fields = {}
for item in doc:
    if isinstance(item, dict):
        fields.update(item)
for key in ("received", "sent", "decapsulated", "encapsulated"):
    first = str(fields.get(key, "")).split("(")[0]
    print(key, re.sub(r"[^0-9]", "", first) or "none")
for key in ("task_queue", "udp_queue", "timer_queue", "wait_timers"):
    value = str(fields.get(key, ""))
    print(key, value if re.fullmatch(r"[0-9]+", value) else "none")
# The IKE SAs created and the IKE_SA_INIT and IKE_AUTH exchanges, initiated plus responded.
for key in ("ike_sas_created", "ike_sa_init", "ike_sa_auth"):
    numbers = [int(n) for n in re.findall(r"[0-9]+", str(fields.get(key, "")))]
    # "done (failed) / done (failed)": initiated, then responded.
    print(key, numbers[0] + numbers[2] if len(numbers) == 4 else "none")
# The IKE messages sent and received (totals, before the slash) and the IPsec SA bundles the IKE SAs created.
for key in ("messages_sent", "messages_received", "ipsec_sas_created"):
    first = str(fields.get(key, "")).split("/")[0].strip()
    print(key, first if re.fullmatch(r"[0-9]+", first) else "none")
esp = re.search(r"^IPsec:.*\bESP: ([0-9]+)", open(sys.argv[2]).read(), re.M)
print("esp", esp.group(1) if esp else "none")
PY
}

# $1 <= $2 <= $3 for the named figure.
between() {
  if [ "$2" = none ] || [ "$1" -gt "$2" ] || [ "$2" -gt "$3" ]; then
    fail "host $h: $4 is $2, the SA report read $1 then $3"
  fi
}

for h in "${hosts[@]}"; do
  r=$(root_of "$h")
  statcon "$h" -s all -view json 2>/dev/null | jq -e . >/dev/null || fail "host $h: the JSON view does not parse"

  report "$h" 1 >"$r/before.txt" || fail "host $h: $(cat "$r/before.txt")"
  statcon "$h" -s all -view json >"$r/stats.json" 2>"$r/stats.err" || fail "host $h: statcon -s all failed"
  report "$h" 1 >"$r/after.txt" || fail "host $h: $(cat "$r/after.txt")"
  figures "$r/stats.json" "$r/stats.err" >"$r/figures.txt" || fail "host $h: $(cat "$r/stats.json")"
  shown() { awk -v k="$1" '$1 == k { print $2 }' "$r/figures.txt"; }

  between "$(esp_of "$r/before.txt")" "$(shown esp)" "$(esp_of "$r/after.txt")" "the ESP pair count"
  for pair in received:DISP_IN_STAT_CNT sent:DISP_OUT_STAT_CNT decapsulated:DISP_IN_STAT_DECAP \
    encapsulated:DISP_OUT_STAT_ENCAP; do
    between "$(counter_of "$r/before.txt" "${pair#*:}")" "$(shown "${pair%%:*}")" \
      "$(counter_of "$r/after.txt" "${pair#*:}")" "${pair%%:*}"
  done
  [ "$(counter_of "$r/after.txt" DISP_OUT_STAT_ENCAP)" -ge 3 ] ||
    fail "host $h: no packets encapsulated: $(cat "$r/after.txt")"
  # The tunnel's IKE SA was created here, by its two exchanges, on the initiator as on the responder.
  for key in ike_sas_created ike_sa_init ike_sa_auth; do
    { [ "$(shown "$key")" != none ] && [ "$(shown "$key")" -ge 1 ]; } ||
      fail "host $h: $key counts nothing: $(jq -c '.' "$r/stats.json")"
  done
  # IKE_SA_INIT and IKE_AUTH went each way (a request and an answer), and the tunnel's bundle was made here.
  for pair in messages_sent:2 messages_received:2 ipsec_sas_created:1; do
    { [ "$(shown "${pair%%:*}")" != none ] && [ "$(shown "${pair%%:*}")" -ge "${pair#*:}" ]; } ||
      fail "host $h: ${pair%%:*} is below ${pair#*:}: $(jq -c '.' "$r/stats.json")"
  done
  for key in task_queue udp_queue timer_queue wait_timers; do
    [ "$(shown "$key")" != none ] || fail "host $h: the event manager's $key is not a number: $(cat "$r/stats.json")"
  done

  # The clear counts from now on (the figures shown are those before it); the restore counts from the start again.
  # Nothing crosses the tunnel meanwhile.
  encapsulated=$(counter_of "$r/after.txt" DISP_OUT_STAT_ENCAP)
  statcon_by_nobody "$h" -s all -cmd clear >"$r/clear.out" 2>&1 ||
    fail "host $h: the clear failed: $(cat "$r/clear.out")"
  asked_login "$r/clear.out" || fail "host $h: the clear did not ask for the login as it should: $(cat "$r/clear.out")"
  report "$h" 1 >"$r/cleared.txt" || fail "host $h: $(cat "$r/cleared.txt")"
  for counter in DISP_IN_STAT_CNT DISP_OUT_STAT_CNT DISP_IN_STAT_DECAP DISP_OUT_STAT_ENCAP; do
    [ "$(counter_of "$r/cleared.txt" "$counter")" -eq 0 ] ||
      fail "host $h: $counter was not cleared: $(cat "$r/cleared.txt")"
  done
  statcon_by_nobody "$h" -s all -cmd restore >"$r/restore.out" 2>&1 ||
    fail "host $h: the restore failed: $(cat "$r/restore.out")"
  asked_login "$r/restore.out" || fail "host $h: the restore did not ask for the login: $(cat "$r/restore.out")"
  report "$h" 1 >"$r/restored.txt" || fail "host $h: $(cat "$r/restored.txt")"
  [ "$(counter_of "$r/restored.txt" DISP_OUT_STAT_ENCAP)" -ge "$encapsulated" ] ||
    fail "host $h: the counters were not restored: $(cat "$r/restored.txt")"
done
echo "statcon -s agrees with the SA report on both hosts"
