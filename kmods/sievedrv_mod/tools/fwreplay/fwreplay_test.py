#!/usr/bin/env python3
"""fwreplay on captures made by scapy: verdicts, deciding procedures and the packets that leave.

Usage: fwreplay_test.py FWREPLAY. Exit status 0 when every case holds, 77 when scapy is missing (never under
CI=true), else 1.
"""
import os
import subprocess
import sys
import tempfile

try:
    from scapy.all import ICMP, IP, TCP, UDP, Ether, PcapReader, wrpcap
except ImportError:
    if os.environ.get("CI") == "true":
        print("python3-scapy is not installed (scripts/install-deps.sh installs it)")
        sys.exit(1)
    print("skipped: python3-scapy is not installed")
    sys.exit(77)

LOCAL = "10.0.0.1"
PEER = "192.0.2.1"
OTHER = "192.0.2.2"


def replay(tool, work, name, packets, procs, extra=(), ether=False):
    src = os.path.join(work, name + ".pcap")
    dst = os.path.join(work, name + ".out.pcap")
    if ether:
        packets = [Ether(src="02:00:00:00:00:02", dst="02:00:00:00:00:01") / p for p in packets]
    wrpcap(src, packets)
    args = [tool]
    for p in procs:
        args += ["--proc", p]
    run = subprocess.run(args + list(extra) + [src, dst], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError("%s: fwreplay failed (%d): %s" % (name, run.returncode, run.stderr))
    with PcapReader(dst) as r:
        left = [IP(bytes(p)) for p in r]
    return run.stdout.splitlines(), left


def check(name, got, want):
    if got != want:
        raise AssertionError("%s:\n  got  %r\n  want %r" % (name, got, want))


def main(tool):
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        cases = []

        # The dispatcher names the procedure by the form it runs in: sel_action on part of the selector.
        # A drop by destination: only what we send to the peer; replies from it and traffic elsewhere pass.
        def sel_action():
            packets = [
                IP(src=LOCAL, dst=PEER, ttl=64) / UDP(sport=1000, dport=53) / b"query",
                IP(src=PEER, dst=LOCAL, ttl=64) / UDP(sport=53, dport=1000) / b"reply",
                IP(src=LOCAL, dst=OTHER, ttl=64) / UDP(sport=1000, dport=53) / b"query",
            ]
            lines, left = replay(tool, work, "sel", packets, ["sel_action<ip_dst=192.0.2.1 match=DROP>"])
            check("sel_action verdicts", lines,
                  ["1 out DROP sel_action_partial_sel", "2 in PASS -", "3 out PASS -"])
            check("sel_action packets out", [(p.src, p.dst, bytes(p[UDP].payload)) for p in left],
                  [(PEER, LOCAL, b"reply"), (LOCAL, OTHER, b"query")])

        # The same the other way, from Ethernet frames: what the peer sends us is dropped.
        def sel_action_source():
            packets = [
                IP(src=PEER, dst=LOCAL) / UDP(sport=53, dport=1000) / b"reply",
                IP(src=LOCAL, dst=PEER) / UDP(sport=1000, dport=53) / b"query",
            ]
            lines, left = replay(tool, work, "selsrc", packets, ["sel_action<ip_src=192.0.2.1 match=DROP>"],
                                 ether=True)
            check("sel_action ip_src verdicts", lines, ["1 in DROP sel_action_partial_sel", "2 out PASS -"])
            check("sel_action ip_src packets out", [(p.src, p.dst) for p in left], [(LOCAL, PEER)])

        # A TTL of 1 dropped, other TTLs untouched; a drop filter whose procedure passes a TCP SYN only.
        def header_actions():
            packets = [
                IP(src=PEER, dst=LOCAL, ttl=1) / ICMP(type=8),
                IP(src=PEER, dst=LOCAL, ttl=2) / ICMP(type=8),
            ]
            lines, left = replay(tool, work, "ttl", packets, ["iph_action<ttl=1 match=DROP>"])
            check("iph_action verdicts", lines, ["1 in DROP iph_action", "2 in PASS -"])
            check("iph_action packets out", [p.ttl for p in left], [2])
            packets = [
                IP(src=PEER, dst=LOCAL) / TCP(sport=1000, dport=80, flags="S"),
                IP(src=PEER, dst=LOCAL) / TCP(sport=1000, dport=80, flags="A"),
            ]
            lines, left = replay(tool, work, "syn", packets, ["tcph_action<tcp_flags=SYN,ACK:SYN match=PASS>"],
                                 extra=["--drop"])
            check("tcph_action verdicts", lines, ["1 in PASS tcph_action", "2 in DROP -"])
            check("tcph_action packets out", [str(p[TCP].flags) for p in left], ["S"])

        # A whole connection through the tracker, our numbers starting just below the wrap: handshake, data both
        # ways across 2^32, our close first; a UDP packet between is not tracked.
        def track_tcp():
            isn, peer_isn, data = 0xFFFFFF00, 5000, 0x200

            def seg(out, flags, seq, ack, size=0):
                ends = (LOCAL, PEER) if out else (PEER, LOCAL)
                ports = (40000, 80) if out else (80, 40000)
                return (IP(src=ends[0], dst=ends[1]) / TCP(sport=ports[0], dport=ports[1], flags=flags,
                                                          seq=seq % 2**32, ack=ack % 2**32, window=65535) /
                        (b"d" * size))
            packets = [
                seg(True, "S", isn, 0),
                seg(False, "SA", peer_isn, isn + 1),
                seg(True, "A", isn + 1, peer_isn + 1),
                seg(True, "PA", isn + 1, peer_isn + 1, data),
                IP(src=LOCAL, dst=PEER) / UDP(sport=1000, dport=53) / b"query",
                seg(False, "PA", peer_isn + 1, isn + 1 + data, data),
                seg(True, "FA", isn + 1 + data, peer_isn + 1 + data),
                seg(False, "A", peer_isn + 1 + data, isn + 2 + data),
                seg(False, "FA", peer_isn + 1 + data, isn + 2 + data),
                seg(True, "A", isn + 2 + data, peer_isn + 2 + data),
            ]
            lines, _ = replay(tool, work, "track", packets, ["sel_action<match=NEXT>"], extra=["--track-tcp"])
            check("tracked states", [l for l in lines if " tcp " in l], [
                "1 tcp SYN_SENT CLOSED 120",
                "2 tcp SYN_SENT SYN_RCVD 60",
                "3 tcp ESTABLISHED SYN_RCVD 7200",
                "4 tcp ESTABLISHED ESTABLISHED 7200",
                "6 tcp ESTABLISHED ESTABLISHED 7200",
                "7 tcp FIN_WAIT ESTABLISHED 120",
                "8 tcp FIN_WAIT CLOSE_WAIT 1800",
                "9 tcp FIN_WAIT LAST_ACK 30",
                "10 tcp TIME_WAIT LAST_ACK 120",
            ])
            check("verdicts beside the states", [l for l in lines if " tcp " not in l][:5],
                  ["1 out PASS -", "2 in PASS -", "3 out PASS -", "4 out PASS -", "5 out PASS -"])

        # Procedures that follow a connection ask for dynamic filters (which expire on the timer wheel): a
        # connection through tcp<> and a translated one through basic_napt.
        def connection_procedures():
            packets = [
                IP(src=LOCAL, dst=PEER) / TCP(sport=1000, dport=80, flags="S"),
                IP(src=PEER, dst=LOCAL) / TCP(sport=80, dport=1000, flags="SA"),
            ]
            lines, left = replay(tool, work, "tcpconn", packets, ["tcp<>"])
            check("tcp<> verdicts", lines, ["1 out PASS -", "2 in PASS -"])
            check("tcp<> packets out", len(left), 2)
            lines, left = replay(tool, work, "napt", packets[:1], ["basic_napt<translated_ip=203.0.113.1>"])
            check("basic_napt verdicts", lines, ["1 out PASS -"])
            check("basic_napt source", [p.src for p in left], ["203.0.113.1"])

        # The legacy napt names its entries alike in both ICMP forms: a client's data connection before the
        # server's (an active transfer) is dropped by the same entry whichever form runs.
        def napt_entry_names():
            client, server = LOCAL, "198.51.100.9"
            packets = [
                IP(src=client, dst=server) / TCP(sport=40000, dport=21, seq=1000, flags="S"),
                IP(src=client, dst=server) / TCP(sport=40000, dport=21, seq=1001, ack=5001, flags="PA")
                / b"PORT 10,0,0,1,156,65\r\n",
                IP(src=client, dst=server) / TCP(sport=40001, dport=20, seq=3000, flags="S"),
            ]
            for form in ("", " icmp_unreach_set_outer_src=0"):
                lines, _ = replay(tool, work, "napt", packets, ["napt<translated_ip=203.0.113.1%s>" % form])
                check("napt%s verdicts" % form, lines[2:], ["3 out DROP napt:track_ftp_data_active"])

        # A packet looped back by loopback comes in again through a worker: what it becomes counts for it.
        def loopback():
            here = "192.168.1.5"
            packets = [
                IP(src=here, dst="93.1.1.1") / TCP(sport=50000, dport=80, flags="S"),
                IP(src=here, dst="93.1.1.1") / TCP(sport=8080, dport=50000, flags="SA"),
            ]
            lines, left = replay(tool, work, "loop", packets, ["loopback<port=8080>"], extra=["--local", here])
            check("loopback verdicts", lines, ["1 out PASS loopback", "2 out PASS loopback:loop"])
            check("loopback packets out", [(p.src, p[TCP].sport, p.dst, p[TCP].dport) for p in left],
                  [("93.1.1.1", 50000, here, 8080), ("93.1.1.1", 80, here, 50000)])

        cases = [sel_action, sel_action_source, header_actions, track_tcp, connection_procedures, napt_entry_names, loopback]
        for case in cases:
            try:
                case()
                print("ok   %s" % case.__name__)
            except AssertionError as e:
                failures += 1
                print("FAIL %s: %s" % (case.__name__, e))

        # Bad input: a clear error, no traceback, a failing status.
        bad = os.path.join(work, "bad.pcap")
        with open(bad, "wb") as f:
            f.write(b"not a capture file at all")
        run = subprocess.run([tool, "--proc", "iph_action<ttl=1 match=DROP>", bad, os.path.join(work, "x.pcap")],
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 1 or "not a capture file" not in run.stderr:
            failures += 1
            print("FAIL bad input: %d %r" % (run.returncode, run.stderr))
        # A file cut inside its last record: the packets before it are replayed, then a clear error.
        cut = os.path.join(work, "cut.pcap")
        with open(os.path.join(work, "sel.pcap"), "rb") as f:
            whole = f.read()
        with open(cut, "wb") as f:
            f.write(whole[:-10])
        run = subprocess.run([tool, "--proc", "iph_action<ttl=1 match=DROP>", cut, os.path.join(work, "x.pcap")],
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 1 or "cut inside a record" not in run.stderr or run.stdout.splitlines()[:1] != [
                "1 out PASS -"]:
            failures += 1
            print("FAIL cut file: %d %r %r" % (run.returncode, run.stdout, run.stderr))
        run = subprocess.run([tool, "--proc", "no_such_proc<>", os.path.join(work, "sel.pcap"),
                              os.path.join(work, "x.pcap")], capture_output=True, text=True, timeout=60)
        if run.returncode != 1 or "refused" not in run.stderr:
            failures += 1
            print("FAIL unknown procedure: %d %r" % (run.returncode, run.stderr))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
