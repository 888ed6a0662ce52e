#!/usr/bin/env python3
"""fwreplay with tos_modify and ipopt_sec on packets made by scapy: the TOS byte rewritten on outgoing packets
only (with a valid header checksum), and the verdicts of RFC 1108 security labels.

Usage: fwreplay_fwmisc_test.py FWREPLAY. Exit status 0 when every case holds, 77 when scapy is missing (never
under CI=true), else 1.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fwreplay_test import LOCAL, PEER, check, replay  # noqa: E402  (exits 77 without scapy)
from scapy.all import IP, UDP, IPOption  # noqa: E402


def header_sum_ok(p):
    """The packet's IPv4 header checksum holds: its words sum to 0xFFFF."""
    raw = bytes(p)
    total = sum(int.from_bytes(raw[i:i + 2], "big") for i in range(0, (raw[0] & 0x0F) * 4, 2))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return total == 0xFFFF


def main(tool):
    failures = 0
    with tempfile.TemporaryDirectory() as work:

        # DSCP 46 on outgoing packets only: TOS 0x01 becomes 0xB9, incoming packets keep theirs.
        def tos_modify():
            packets = [
                IP(src=LOCAL, dst=PEER, tos=0x01) / UDP(sport=1000, dport=53) / b"out",
                IP(src=PEER, dst=LOCAL, tos=0x01) / UDP(sport=53, dport=1000) / b"in",
                IP(src=LOCAL, dst=PEER, tos=0xB9) / UDP(sport=1000, dport=53) / b"already",
            ]
            lines, left = replay(tool, work, "tos", packets, ["tos_modify<dscp_out=46>"])
            check("tos_modify verdicts", lines, ["1 out PASS -", "2 in PASS -", "3 out PASS -"])
            check("tos_modify bytes", [(p.tos, bytes(p[UDP].payload)) for p in left],
                  [(0xB9, b"out"), (0x01, b"in"), (0xB9, b"already")])
            check("tos_modify header checksums", [header_sum_ok(p) for p in left], [True, True, True])

        # RFC 1108 labels (type 130, classification 0xAB, one authority byte: the level in bits 1 to 7).
        def ipopt_sec():
            def labelled(opt, payload):
                return IP(src=PEER, dst=LOCAL, options=[IPOption(opt)] if opt else []) / UDP(sport=53, dport=1000) / payload

            packets = [
                labelled(bytes([130, 4, 0xAB, 15 << 1]), b"level15"),
                labelled(bytes([130, 4, 0xAB, 25 << 1]), b"level25"),
                labelled(bytes([130, 4, 0x3D, 15 << 1]), b"secret"),
                labelled(b"", b"nolabel"),
                labelled(bytes([0x44, 1, 0, 0]), b"badlen"),
            ]
            lines, left = replay(tool, work, "bso", packets, ["ipopt_sec<level=10..20>"])
            check("ipopt_sec verdicts", lines, ["1 in PASS -", "2 in DROP ipopt_sec", "3 in DROP ipopt_sec",
                                                "4 in DROP ipopt_sec", "5 in DROP ipopt_sec"])
            check("ipopt_sec packets out", [bytes(p[UDP].payload) for p in left], [b"level15"])

        for case in [tos_modify, ipopt_sec]:
            try:
                case()
                print("ok   %s" % case.__name__)
            except AssertionError as e:
                failures += 1
                print("FAIL %s: %s" % (case.__name__, e))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
