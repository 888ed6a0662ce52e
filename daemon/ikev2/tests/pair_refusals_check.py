#!/usr/bin/env python3
"""Checks of the two-daemon refusal scenarios (pair_refusals.sh) on a capture and the daemons' event logs.

  pair_refusals_check.py retries PCAP INITIATOR TIMEOUT LOG_A LOG_B
      the initiator's CREATE_CHILD_SA requests each take a new message ID and are answered under it; the gaps between
      them follow the retry delays until TIMEOUT seconds after the first retry; each was refused with TEMPORARY_FAILURE
      alone, and the initiator's IKE SA ended as too meshed.
"""
import re
import subprocess
import sys

CREATE_CHILD_SA = 36
RESPONSE = 0x20
# The engine's delays before a refused request runs again, in seconds; the last one repeats.
DELAYS = [1, 1, 1, 1, 2, 2, 2, 3, 3, 5]


def ike_messages(pcap):
    """(time, source, exchange type, flags, message ID, initiator's SPI) of each IKE message of the capture."""
    out = subprocess.run(["tshark", "-r", pcap, "-Y", "isakmp", "-T", "fields", "-e", "frame.time_epoch", "-e",
                          "ip.src", "-e", "isakmp.exchangetype", "-e", "isakmp.flags", "-e", "isakmp.messageid", "-e",
                          "isakmp.ispi"], capture_output=True, text=True, check=True, timeout=60).stdout
    messages = []
    for line in out.splitlines():
        fields = line.split("\t")
        if len(fields) != 6 or not fields[2]:
            continue
        messages.append(
            (float(fields[0]), fields[1], int(fields[2], 0), int(fields[3], 0), int(fields[4], 0), fields[5]))
    return messages


def records(path):
    """The event log's records, each with its continuation lines (a line ending in a backslash goes on)."""
    out, current = [], ""
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f.read().splitlines():
            # Tabs inside a record are logged escaped.
            line = line.replace("\\x09", "\t")
            current += line.rstrip("\\").rstrip() + "\n" if line.endswith("\\") else line
            if not line.endswith("\\"):
                out.append(current)
                current = ""
    if current:
        out.append(current)
    return out


def count(path, text):
    return sum(1 for r in records(path) if text in r)


def create_child_records(path, text, spi):
    """Message ID -> the records of the IKE SA's CREATE_CHILD_SA messages or exchanges that contain text (the SA by
    its initiator's SPI)."""
    found = {}
    for r in records(path):
        if text not in r or spi.upper() not in r:
            continue
        m = re.search(r"\(Create Child SA\)\[(\d+)\]", r) or re.search(r"Message-ID:\s*([0-9A-F]{8})", r)
        if m:
            key = int(m.group(1)) if "Create Child SA)[" in r else int(m.group(1), 16)
            found.setdefault(key, []).append(r)
    return found


def expected_gaps(n, timeout):
    """The first n delays, the last ones cut at the deadline TIMEOUT seconds after the first retry was set."""
    gaps, total = [], 0
    for i in range(n):
        d = DELAYS[min(i, len(DELAYS) - 1)]
        d = min(d, timeout - total)
        if d <= 0:
            break
        gaps.append(d)
        total += d
    return gaps


def retries(pcap, initiator, timeout, log_a, log_b):
    ok = True

    def check(cond, what):
        nonlocal ok
        print(("ok: " if cond else "FAILED: ") + what)
        ok = ok and cond

    messages = [m for m in ike_messages(pcap) if m[2] == CREATE_CHILD_SA]
    # The Child SA rekey and its retries: the initiator's requests of this exchange type on its last IKE SA.
    mine = [m for m in messages if m[1] == initiator and not m[3] & RESPONSE]
    if not mine:
        print("FAILED: no CREATE_CHILD_SA request of %s" % initiator)
        return False
    spi = mine[-1][5]
    sent = [m for m in mine if m[5] == spi]
    answered_at = {}
    for m in messages:
        if m[1] != initiator and m[3] & RESPONSE and m[5] == spi:
            answered_at.setdefault(m[4], m[0])
    answers = set(answered_at)
    # Retransmission timers run on whole-second ticks, so a request whose answer is slow may be sent again within
    # the first second under the same ID. Such a repeat is no retry: it must precede the answer (the capture is the
    # responder's: allow for the answer crossing it), and the retries are counted by their first sends.
    requests, repeats, early = [], 0, True
    for m in sent:
        if requests and requests[-1][4] == m[4]:
            repeats += 1
            early = early and m[0] <= answered_at.get(m[4], m[0]) + 0.2
            continue
        requests.append(m)
    ids = [m[4] for m in requests]
    print("the initiator's CREATE_CHILD_SA requests: message IDs %s, %d sent again before their answer" %
          (ids, repeats))
    check(len(ids) >= 6 and ids[0] == 0, "at least six requests from ID 0 on: %d" % len(ids))
    check(early, "a request is sent again under its ID only while its answer is outstanding")
    check(len(set(ids)) == len(ids), "each request takes a message ID of its own")
    check(all(b == a + 1 for a, b in zip(ids, ids[1:])), "the IDs are consecutive")
    check(all(i in answers for i in ids), "each request is answered under its own ID")
    gaps = [round(b[0] - a[0], 2) for a, b in zip(requests, requests[1:])]
    want = expected_gaps(len(gaps), timeout)
    print("gaps %s, delays %s" % (gaps, want))
    check(len(gaps) == len(want), "the retries end at the deadline: %d gaps for %d delays" % (len(gaps), len(want)))
    # Timers fire on whole ticks: the first retry comes up to a second early; later ones are set on a tick and fire
    # on one. A loaded machine answers late, and a late tick makes the next gap shorter.
    for i, (got, d) in enumerate(zip(gaps, want)):
        low = d - 1.0 if i == 0 else d - 0.9
        check(low <= got <= d + 1.6, "gap %d: %.2f s for a delay of %d s" % (i + 1, got, d))
    if len(gaps) > 1:
        late = sum(gaps[1:]) - sum(want[1:len(gaps)])
        check(-1.5 <= late <= 2.5, "the retries after the first keep to the schedule (%.2f s off)" % late)
    # A fresh answer is a responder exchange of its own; a repeated one would come from the cache without one.
    started = create_child_records(log_b, "Exchange started (Create Child SA, Responder)", spi)
    check(all(len(started.get(i, [])) == 1 for i in ids), "b ran one responder exchange per request")
    answers_a = create_child_records(log_a, "I<=R(Create Child SA)", spi)
    only = True
    for i in ids:
        got = answers_a.get(i, [])
        notifies = re.findall(r"N\[\d+\]\(([^)]*)\)", got[0]) if len(got) == 1 else []
        payloads = re.findall(r"\b([A-Za-z]+)\[\d+\]", got[0].split(")[", 1)[-1]) if len(got) == 1 else []
        if notifies != ["TEMPORARY_FAILURE"] or sorted(set(payloads)) != ["E", "N"]:
            print("answer %d: %s" % (i, got))
            only = False
    check(only, "each answer holds TEMPORARY_FAILURE and nothing else")
    check(count(log_a, "IKE state got too meshed") >= 1, "a's IKE SA ended as too meshed")
    return ok


def main():
    if sys.argv[1] == "retries":
        return 0 if retries(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]) else 1
    return 1


if __name__ == "__main__":
    sys.exit(main())
