#!/usr/bin/env python3
"""The daemon's SA report over its bridge (the daemon of $VELTRAN_ROOT), stdlib only.

  sa_report.py [MIN_PAIRS]

Prints the SA counts, one block per live SA pair (endpoints, selectors, SPIs, key exchange, packets and bytes each
way) and the packet dispatcher's counters that are not zero. Exits 1 when fewer than MIN_PAIRS ESP pairs are live
or the bridge does not answer.
"""
import json
import os
import socket
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "python"))
from bridge_client import connect, hello_payload, read_response, recv_exact, send_request  # noqa: E402

MODULE_IPSEC_SA = 3
MODULE_SNMP_IPSEC = 18


def request(s, module, command, payload=b""):
    send_request(s, module, command, payload)
    code, _, body = read_response(s)
    if code == 5:
        recv_exact(s, 8)
    return code, body


def text_of(body, at):
    (n,) = struct.unpack_from("<I", body, at)
    return body[at + 4:at + 4 + n].decode("utf-8", "replace")


def printable(text):
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) for c in text)


def column(s, pair, code):
    """One column of the SA table for the pair: (pair id, text), or None past the table."""
    status, body = request(s, MODULE_SNMP_IPSEC, code, struct.pack("<I", pair))
    if status != 0 or len(body) < 5 or body[4] != 0:
        return None
    return struct.unpack_from("<I", body, 0)[0], body[5:]


def main():
    wanted = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    try:
        s = connect(timeout=20)
    except OSError as e:
        print("the daemon's bridge does not answer: %s" % e)
        return 1
    code, _ = request(s, 0, 0, hello_payload(name="sa-report", exe=sys.executable))
    if code != 0:
        print("the bridge refused the session: %d" % code)
        return 1
    code, body = request(s, MODULE_IPSEC_SA, 5)
    if code != 0 or len(body) != 24:
        print("no SA counts: %d" % code)
        return 1
    esp, ah, ipcomp, bundles, created = struct.unpack("<4IQ", body)
    print("SAs: %d ESP pair(s), %d AH, %d IPComp; %d bundle(s) now, %d made" % (esp, ah, ipcomp, bundles, created))
    pair = 0
    while True:
        first = column(s, pair, 279)
        if first is None:
            break
        pair = first[0]

        def text(code):
            got = column(s, pair, code)
            return printable(text_of(got[1], 0)) if got else "?"

        def number(code):
            got = column(s, pair, code)
            if not got:
                return 0
            raw = got[1][4:4 + struct.unpack_from("<I", got[1], 0)[0]]
            return int.from_bytes(raw, "little")

        print("  SA pair %d: %s" % (pair, text(287)))
        print("    peer %s, local %s, IKE SA of %s" % (text(282), text(284), text(300)))
        print("    protects %s <-> %s" % (text(283), text(281)))
        print("    SPIs %s; key exchange: %s" % (text(286), text(280)))
        print("    out: %d packets, %d bytes; in: %d packets, %d bytes" %
              (number(289), number(291), number(290), number(292)))
        pair += 1
    code, body = request(s, MODULE_IPSEC_SA, 20)
    if code != 0:
        print("no dispatcher counters: %d" % code)
        return 1
    counters = json.loads(body.decode())["disp"]
    print("Packet counters (not zero):")
    for key, value in counters.items():
        if value:
            print("  %-32s %d" % (key, value))
    s.close()
    return 0 if esp >= wanted else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, EOFError, ValueError, struct.error, socket.timeout) as e:
        print("the SA report failed: %s" % e)
        sys.exit(1)
