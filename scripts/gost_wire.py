#!/usr/bin/env python3
"""GOST ESP as it went over the wire between the two hosts of gost-tunnel.sh, stdlib only.

  gost_wire.py PCAP SRC DST IFACE

Checks the MGM key-tree fields of the ESP packets in PCAP (an Ethernet capture at DST); then resends the last
SRC -> DST ESP packet on IFACE (run it in SRC's network namespace) as it is, which the daemon of $VELTRAN_ROOT (DST's)
must count as DISP_IN_STAT_REPLY, and with its sequence number raised, which it must count as DISP_IN_STAT_AUTH.

The 8 bytes after the ESP header are the key-tree index (i1: 1 byte, i2 and i3: 2 bytes big-endian each) and the
packet number (3 bytes big-endian). Under one SA the sender's first packet carries index (0, 0, 0) and packet number
0; each packet raises the packet number by one (a new leaf key restarts it at 0 with the next index), so under one
index the packet number keeps a constant distance to the sequence number.
Exit status: 0 when the checks hold, else 1 with what failed.
"""
import json
import os
import socket
import struct
import sys
import time

ETH_IPV4 = 0x0800
PROTO_ESP = 50
PROTO_UDP = 17
NAT_T_PORT = 4500
LINKTYPE_ETHERNET = 1
# Packets each way that a round of pings gives at least.
MIN_PACKETS = 5


def frames(path):
    """(frame bytes) of a classic pcap file with Ethernet frames."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise ValueError("%s: no pcap header" % path)
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        order = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        order = ">"
    else:
        raise ValueError("%s: not a pcap file" % path)
    (linktype,) = struct.unpack_from(order + "I", data, 20)
    if linktype != LINKTYPE_ETHERNET:
        raise ValueError("%s: link type %d, not Ethernet" % (path, linktype))
    at = 24
    while at + 16 <= len(data):
        caplen = struct.unpack_from(order + "I", data, at + 8)[0]
        at += 16
        if at + caplen > len(data):
            break
        yield data[at:at + caplen]
        at += caplen


def esp_of(frame):
    """(source, destination, offset of the ESP header in the frame) or None."""
    if len(frame) < 34 or struct.unpack_from("!H", frame, 12)[0] != ETH_IPV4:
        return None
    ihl = (frame[14] & 0x0F) * 4
    if frame[14] >> 4 != 4 or ihl < 20 or len(frame) < 14 + ihl:
        return None
    src = socket.inet_ntoa(frame[26:30])
    dst = socket.inet_ntoa(frame[30:34])
    at = 14 + ihl
    if frame[23] == PROTO_UDP:
        # ESP in UDP: port 4500 and not the four zero bytes of IKE.
        if len(frame) < at + 12 or struct.unpack_from("!H", frame, at + 2)[0] != NAT_T_PORT:
            return None
        at += 8
        if frame[at:at + 4] == b"\0\0\0\0":
            return None
    elif frame[23] != PROTO_ESP:
        return None
    if len(frame) < at + 16:
        return None
    return src, dst, at


def fields(frame, at):
    spi, seq = struct.unpack_from("!II", frame, at)
    i1 = frame[at + 8]
    i2, i3 = struct.unpack_from("!HH", frame, at + 9)
    pnum = int.from_bytes(frame[at + 13:at + 16], "big")
    return spi, seq, (i1, i2, i3), pnum


def check(path, src, dst):
    """The last SRC -> DST ESP frame, or None after printing what failed."""
    by_spi = {}
    last = None
    for frame in frames(path):
        esp = esp_of(frame)
        if not esp:
            continue
        spi, seq, index, pnum = fields(frame, esp[2])
        by_spi.setdefault((esp[0], esp[1], spi), []).append((seq, index, pnum))
        if esp[0] == src and esp[1] == dst:
            last = frame
    faults = []
    each_way = {(src, dst): 0, (dst, src): 0}
    for (a, b, spi), packets in sorted(by_spi.items()):
        if (a, b) in each_way:
            each_way[(a, b)] += len(packets)
        packets.sort()
        first = packets[0]
        print("%s -> %s SPI 0x%08x: %d packets, seq %d..%d, index %s..%s, packet number %d..%d" %
              (a, b, spi, len(packets), first[0], packets[-1][0], first[1], packets[-1][1], first[2], packets[-1][2]))
        if first[0] == 1 and (first[1] != (0, 0, 0) or first[2] != 0):
            faults.append("SPI 0x%08x: the first packet carries index %s, packet number %d" % (spi, first[1], first[2]))
        for before, now in zip(packets, packets[1:]):
            if now[0] == before[0]:
                faults.append("SPI 0x%08x: sequence number %d twice" % (spi, now[0]))
            elif now[1] == before[1]:
                if now[2] - before[2] != now[0] - before[0]:
                    faults.append("SPI 0x%08x: seq %d -> %d but packet number %d -> %d under index %s" %
                                  (spi, before[0], now[0], before[2], now[2], now[1]))
            elif now[1] < before[1] or now[2] > now[0] - before[0] - 1:
                faults.append("SPI 0x%08x: seq %d -> %d moves index %s -> %s with packet number %d" %
                              (spi, before[0], now[0], before[1], now[1], now[2]))
    for (a, b), count in each_way.items():
        if count < MIN_PACKETS:
            faults.append("%d ESP packets %s -> %s, wanted at least %d" % (count, a, b, MIN_PACKETS))
    if last is None:
        faults.append("no ESP packet %s -> %s to resend" % (src, dst))
    for fault in faults:
        print("FAULT: " + fault)
    return None if faults else last


def send(frame, iface, raise_by):
    frame = bytearray(frame)
    esp = esp_of(bytes(frame))
    spi, seq, _, _ = fields(frame, esp[2])
    if raise_by:
        seq = (seq + raise_by) & 0xFFFFFFFF
        struct.pack_into("!I", frame, esp[2] + 4, seq)
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
        s.bind((iface, 0))
        s.send(bytes(frame))
    print("sent SPI 0x%08x seq %d on %s" % (spi, seq, iface))


class Counters:
    """The packet dispatcher's counters of the daemon of $VELTRAN_ROOT, over its bridge."""

    def __init__(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from sa_report import MODULE_IPSEC_SA, hello_payload, request  # noqa: E402
        from bridge_client import connect  # noqa: E402
        self.module, self.request = MODULE_IPSEC_SA, request
        self.s = connect(timeout=20)
        code, _ = request(self.s, 0, 0, hello_payload(name="gost-wire", exe=sys.executable))
        if code != 0:
            raise ValueError("the bridge refused the session: %d" % code)

    def get(self, name):
        code, body = self.request(self.s, self.module, 20)
        if code != 0:
            raise ValueError("no dispatcher counters: %d" % code)
        value = json.loads(body.decode())["disp"].get(name)
        if value is None:
            raise ValueError("no counter %s" % name)
        return value

    def wait(self, name, wanted, seconds=10):
        """Waits until the counter reaches WANTED; False when it does not within SECONDS."""
        deadline = time.monotonic() + seconds
        while True:
            value = self.get(name)
            if value >= wanted or time.monotonic() >= deadline:
                print("%s %d" % (name, value))
                return value >= wanted
            time.sleep(0.05)


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 1
    path, src, dst, iface = argv
    frame = check(path, src, dst)
    if frame is None:
        return 1
    counters = Counters()
    # Far past the replay window: a forged packet that moved the window would make the next real one a replay.
    for raise_by, name in ((0, "DISP_IN_STAT_REPLY"), (100000, "DISP_IN_STAT_AUTH")):
        before = counters.get(name)
        send(frame, iface, raise_by)
        if not counters.wait(name, before + 1):
            print("FAULT: the resent packet did not count %s" % name)
            return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (OSError, EOFError, ValueError, struct.error, socket.timeout) as e:
        print("gost_wire: %s" % e)
        sys.exit(1)
