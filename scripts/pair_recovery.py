#!/usr/bin/env python3
"""IKE messages of a capture between the two hosts of pair-recovery.sh, stdlib only.

  pair_recovery.py qcd PCAP RESPONDER SECRETS
      The unprotected INVALID_IKE_SPI answers from RESPONDER: each must carry one 28-byte QUICK_CRASH_DETECTION
      notification per secret of SECRETS (QCD_SECRET's form, at most four), whose token is SHA-1 over the secret and
      the message's SPI pair. Prints one line per answer; exit status 1 when there is none or one is wrong.
  pair_recovery.py invalid-spi PCAP HOST
      The INVALID_SPI notifications HOST sent outside any IKE SA (all-ones IKE SPIs): each must name, as its data,
      the SPI of an ESP packet HOST received, as that packet's header carries it. Prints one line per notification;
      exit status 1 when there is none or one names another SPI.
  pair_recovery.py sync-requests PCAP SRC DST
      The message-ID synchronisation requests (INFORMATIONAL, message ID 0, SK payload first) SRC sent to DST's IKE
      over TCP port, oldest first, one hex line each as framed on the stream (length and non-ESP marker included).
  pair_recovery.py replay HEX SRC DST
      Opens a TCP connection from SRC to DST's IKE over TCP port and sends the framed message HEX as it is; prints
      what came back within 3 s.
"""
import hashlib
import os
import socket
import struct
import sys
import time

sys.dont_write_bytecode = True  # nothing is left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gost_wire import frames  # noqa: E402

ETH_IPV4 = 0x0800
PROTO_TCP = 6
PROTO_UDP = 17
IKE_PORTS = (500, 4500)
TCP_PORT = 4500
EXCHANGE_INFORMATIONAL = 37
PAYLOAD_SK = 46
PAYLOAD_NOTIFY = 41
NOTIFY_INVALID_IKE_SPI = 4
NOTIFY_INVALID_SPI = 11
PROTO_ESP = 50
NOTIFY_QCD = 16419
FLAG_RESPONSE = 0x20
QCD_LENGTH = 28
STREAM_PREFIX = b"IKETCP"


def ipv4(frame):
    """(src, dst, protocol, transport offset) of an IPv4 frame, or None."""
    if len(frame) < 34 or struct.unpack_from("!H", frame, 12)[0] != ETH_IPV4 or frame[14] >> 4 != 4:
        return None
    ihl = (frame[14] & 0x0F) * 4
    if ihl < 20 or len(frame) < 14 + ihl:
        return None
    return socket.inet_ntoa(frame[26:30]), socket.inet_ntoa(frame[30:34]), frame[23], 14 + ihl


def udp_ike(frame):
    """(src, dst, IKE message) of an IKE message over UDP, or None."""
    ip = ipv4(frame)
    if not ip or ip[2] != PROTO_UDP or len(frame) < ip[3] + 8:
        return None
    at = ip[3]
    sport, dport = struct.unpack_from("!HH", frame, at)
    body = frame[at + 8:]
    if sport == 4500 or dport == 4500:
        if body[:4] != b"\0\0\0\0":
            return None
        body = body[4:]
    elif sport not in IKE_PORTS and dport not in IKE_PORTS:
        return None
    return (ip[0], ip[1], body) if len(body) >= 28 else None


def notifications(message):
    """(notify type, protocol, SPI size, data) of the unprotected payload chain."""
    found = []
    next_payload = message[16]
    at = 28
    end = min(len(message), struct.unpack_from("!I", message, 24)[0])
    while next_payload != 0 and at + 4 <= end:
        length = struct.unpack_from("!H", message, at + 2)[0]
        if length < 4 or at + length > end:
            break
        if next_payload == PAYLOAD_NOTIFY and length >= 8:
            protocol, spi_size = message[at + 4], message[at + 5]
            (kind,) = struct.unpack_from("!H", message, at + 6)
            found.append((kind, protocol, spi_size, message[at + 8 + spi_size:at + length], length))
        next_payload = message[at]
        at += length
    return found


def secrets_of(text):
    out = []
    for word in text.split(":")[:4]:
        if len(word) < 8 or len(word) % 2 or any(c not in "0123456789abcdefABCDEF" for c in word):
            break
        out.append(bytes.fromhex(word[:40]))
    return out


def check_qcd(path, responder, secrets_text):
    secrets = secrets_of(secrets_text)
    answers = 0
    faults = []
    for frame in frames(path):
        ike = udp_ike(frame)
        if not ike or ike[0] != responder:
            continue
        message = ike[2]
        if message[18] != EXCHANGE_INFORMATIONAL or not message[19] & FLAG_RESPONSE:
            continue
        notes = notifications(message)
        if not any(n[0] == NOTIFY_INVALID_IKE_SPI for n in notes):
            continue
        answers += 1
        tokens = [n for n in notes if n[0] == NOTIFY_QCD]
        expected = [hashlib.sha1(s + message[:16]).digest() for s in secrets]
        lengths = [n[4] for n in tokens]
        print("INVALID_IKE_SPI from %s, SPIs %s/%s: %d QCD token(s), lengths %s" %
              (responder, message[:8].hex(), message[8:16].hex(), len(tokens), lengths))
        if lengths != [QCD_LENGTH] * len(secrets):
            faults.append("%d tokens of lengths %s, not %d of %d bytes" % (len(tokens), lengths, len(secrets),
                                                                          QCD_LENGTH))
        elif [n[3] for n in tokens] != expected:
            faults.append("tokens %s, not %s" % ([n[3].hex() for n in tokens], [e.hex() for e in expected]))
    if answers == 0:
        faults.append("no INVALID_IKE_SPI answer from %s" % responder)
    for fault in faults:
        print("FAULT: " + fault)
    return 1 if faults else 0


def esp_spi(frame, host):
    """The SPI field of an ESP packet to HOST (plain or in UDP on port 4500), or None."""
    ip = ipv4(frame)
    if not ip or ip[1] != host:
        return None
    at = ip[3]
    if ip[2] == PROTO_UDP and len(frame) >= at + 12 and struct.unpack_from("!H", frame, at + 2)[0] == 4500:
        at += 8
        if frame[at:at + 4] == b"\0\0\0\0":
            return None
    elif ip[2] != PROTO_ESP:
        return None
    return frame[at:at + 4] if len(frame) >= at + 8 else None


def check_invalid_spi(path, host):
    received = set()
    hints = 0
    faults = []
    for frame in frames(path):
        spi = esp_spi(frame, host)
        if spi is not None:
            received.add(spi)
            continue
        ike = udp_ike(frame)
        if not ike or ike[0] != host:
            continue
        message = ike[2]
        if message[:16] != b"\xff" * 16 or message[18] != EXCHANGE_INFORMATIONAL:
            continue
        for kind, protocol, spi_size, data, _ in notifications(message):
            if kind != NOTIFY_INVALID_SPI:
                continue
            hints += 1
            print("INVALID_SPI from %s: SPI %s (protocol %d, SPI size %d)" % (host, data.hex(), protocol, spi_size))
            if data not in received:
                faults.append("SPI %s, not one of the received ESP packets' %s" %
                              (data.hex(), sorted(s.hex() for s in received)))
    if hints == 0:
        faults.append("no INVALID_SPI notification from %s" % host)
    for fault in faults:
        print("FAULT: " + fault)
    return 1 if faults else 0


def tcp_segments(path, src, dst):
    """{source port: {"isn": first sequence number, "data": {sequence number: payload}}} of SRC's segments to
    DST's IKE over TCP port."""
    streams = {}
    for frame in frames(path):
        ip = ipv4(frame)
        if not ip or ip[2] != PROTO_TCP or ip[0] != src or ip[1] != dst or len(frame) < ip[3] + 20:
            continue
        at = ip[3]
        sport, dport, seq = struct.unpack_from("!HHI", frame, at)
        if dport != TCP_PORT:
            continue
        flags = frame[at + 13]
        if flags & 0x02:
            streams[sport] = {"isn": seq + 1, "data": {}}
            continue
        total = struct.unpack_from("!H", frame, 16)[0]
        payload = frame[at + (frame[at + 12] >> 4) * 4:14 + total]
        if payload and sport in streams:
            streams[sport]["data"].setdefault(seq, payload)
    return streams


def framed_messages(stream):
    """The records of one IKE over TCP stream (2-byte length included), in order."""
    data = b""
    expect = stream["isn"]
    for seq in sorted(stream["data"]):
        if seq != expect:
            break
        data += stream["data"][seq]
        expect = seq + len(stream["data"][seq])
    if not data.startswith(STREAM_PREFIX):
        return []
    data = data[len(STREAM_PREFIX):]
    out = []
    while len(data) >= 2:
        (length,) = struct.unpack_from("!H", data, 0)
        if length < 2 or length > len(data):
            break
        out.append(data[:length])
        data = data[length:]
    return out


def sync_requests(path, src, dst):
    streams = tcp_segments(path, src, dst)
    count = 0
    for sport in sorted(streams, key=lambda p: min(streams[p]["data"] or [0])):
        for record in framed_messages(streams[sport]):
            message = record[6:]
            if record[2:6] != b"\0\0\0\0" or len(message) < 28:
                continue
            (mid,) = struct.unpack_from("!I", message, 20)
            if (message[16] == PAYLOAD_SK and message[18] == EXCHANGE_INFORMATIONAL and mid == 0 and
                    not message[19] & FLAG_RESPONSE):
                print(record.hex())
                count += 1
    return 0 if count else 1


def replay(hex_record, src, dst):
    with socket.create_connection((dst, TCP_PORT), timeout=3, source_address=(src, 0)) as s:
        s.sendall(STREAM_PREFIX + bytes.fromhex(hex_record))
        answer = b""
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            s.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            answer += chunk
    print("replayed %d bytes from %s; %d bytes came back" % (len(hex_record) // 2, src, len(answer)))
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "qcd":
        return check_qcd(argv[2], argv[3], argv[4])
    if len(argv) == 4 and argv[1] == "invalid-spi":
        return check_invalid_spi(argv[2], argv[3])
    if len(argv) == 5 and argv[1] == "sync-requests":
        return sync_requests(argv[2], argv[3], argv[4])
    if len(argv) == 5 and argv[1] == "replay":
        return replay(argv[2], argv[3], argv[4])
    print(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ValueError, struct.error) as e:
        print("FAULT: %s" % e)
        sys.exit(1)
