#!/usr/bin/env python3
"""ESP packets with SPIs no SA has, written straight onto a link as a stranger on it would send them.

    esp_flood.py IFACE DEST_MAC SOURCE DEST COUNT [SECONDS]

IPv4 datagrams of protocol 50 (and every fourth one as ESP in UDP to port 4500) from SOURCE to DEST through a packet
socket on IFACE, so that no firewall or packet engine of the sending host sees them. The SPIs run through a range far
above the ones the SA database hands out; the payload is junk. With SECONDS the packets are spread evenly over that
time, else they go as fast as the socket takes them. Prints how many were sent and in how many seconds.
"""
import socket
import struct
import sys
import time


def checksum(header: bytes) -> int:
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def datagram(source: bytes, dest: bytes, ident: int, spi: int, udp: bool) -> bytes:
    esp = struct.pack("!II", spi, 1) + bytes(48)
    if udp:
        payload = struct.pack("!HHHH", 4500, 4500, 8 + len(esp), 0) + esp
        protocol = 17
    else:
        payload = esp
        protocol = 50
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident & 0xFFFF, 0, 64, protocol, 0, source,
                         dest)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def main() -> int:
    if len(sys.argv) not in (6, 7):
        print(__doc__, file=sys.stderr)
        return 2
    iface, mac_text, source_text, dest_text, count_text = sys.argv[1:6]
    seconds = float(sys.argv[6]) if len(sys.argv) == 7 else 0.0
    mac = bytes(int(part, 16) for part in mac_text.split(":"))
    source, dest = socket.inet_aton(source_text), socket.inet_aton(dest_text)
    count = int(count_text)
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    address = (iface, 0x0800, 0, 0, mac)
    start = time.monotonic()
    sent = 0
    batch = 1000
    while sent < count:
        for i in range(sent, min(count, sent + batch)):
            packet = datagram(source, dest, i, 0xE0000000 + (i & 0xFFFFFF), i % 4 == 3)
            while True:
                try:
                    sock.sendto(packet, address)
                    break
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError as e:
                    if e.errno != 105:  # ENOBUFS: the queue is full, try again
                        raise
                    time.sleep(0.001)
        sent = min(count, sent + batch)
        if seconds:
            ahead = start + seconds * sent / count - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
    print("sent %d in %.2f s" % (sent, time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
