#!/usr/bin/env python3
"""Malformed IKE datagrams built with scapy, one per line:
name local_port mode hex code notification flaws text-in-hex
(fields separated by '|'; mode is the chain walk mode, or 'sa' for the rows run on a test SA)."""
import struct

from scapy.contrib.ikev2 import (IKEv2, IKEv2_payload, IKEv2_payload_Encrypted, IKEv2_payload_Nonce,
                                 IKEv2_payload_Notify, IKEv2_payload_VendorID)

I_SPI = bytes.fromhex("0123456789abcdef")
R_SPI = bytes.fromhex("fedcba9876543210")


def header(**kw):
    base = dict(init_SPI=I_SPI, resp_SPI=b"\0" * 8, exch_type=34, flags="Initiator", id=0)
    base.update(kw)
    return IKEv2(**base)


def with_length(raw, declared):
    return raw[:24] + struct.pack("!I", declared) + raw[28:]


def set_payload_length(raw, offset, length):
    return raw[:offset + 2] + struct.pack("!H", length) + raw[offset + 4:]


rows = []


def row(name, data, code, notification=0, flaws=0, text="", port=500, mode="0"):
    rows.append("|".join([name, str(port), mode, bytes(data).hex(), str(code), str(notification), str(flaws), text.encode().hex()]))


nonce = header() / IKEv2_payload_Nonce(load=b"N" * 16)
good = bytes(nonce)

row("too short", good[:27], 120, text="Message length (27) is insufficient to hold IKE Header")
row("too short on NAT-T", b"\0\0\0\0" + good[:27], 120, port=4500,
    text="Message length (27) is insufficient to hold IKE Header")
row("no non-ESP marker", b"\1\0\0\0" + good, 127, port=4500, text="Non-ESP marker is not present")
row("declared 27", with_length(good, 27), 121,
    text="Message length, indicated in IKE Header (27) is insufficient to hold IKE Header")
row("declared more", with_length(good, len(good) + 1), 122,
    text="Message length (%d) is less than indicated in IKE Header (%d)" % (len(good), len(good) + 1))
row("surplus bytes", good + b"\0" * 5, 0, flaws=0x2,
    text=" \\\n\tMessage is 5 bytes longer than indicated in IKE Header")
row("surplus on NAT-T", b"\0\0\0\0" + good + b"\0" * 3, 0, flaws=0x2, port=4500,
    text=" \\\n\tMessage is 3 bytes longer than indicated in IKE Header")
row("major version 1", bytes(header(version=0x10) / IKEv2_payload_Nonce(load=b"N" * 16)), 130, 5,
    text="Invalid IKE Major Version (1)")
row("major version 3", bytes(header(version=0x30)), 130, 5, text="Invalid IKE Major Version (3)")
# The first error wins: a length error before the version error.
row("length before version", with_length(bytes(header(version=0x10)), 40), 122,
    text="Message length (28) is less than indicated in IKE Header (40)")


def vendor_chain(count):
    # Empty Vendor ID payloads, each naming the next.
    chain = b"".join(bytes([43 if i + 1 < count else 0, 0, 0, 4]) for i in range(count))
    raw = bytes(header(next_payload=43)) + chain
    return with_length(raw, len(raw))


row("256 payloads", vendor_chain(256), 126, 16, text="Number of Payloads in Message exceeds allowed limit (256)")
row("255 payloads", vendor_chain(255), 0)

row("payload length 0", set_payload_length(good, 28, 0), 144, 16, text="Invalid payload length")
row("payload length 3", set_payload_length(good, 28, 3), 144, 16, text="Invalid payload length")
row("payload past the end", set_payload_length(good, 28, 21), 123, 16,
    text="Message length (48) is insufficient to hold all Payloads")
short = bytes(header(next_payload=41)) + bytes.fromhex("00000006") + b"\0\0"
row("short notify", with_length(short, len(short)), 144, 16, text="Invalid payload length")
crit = bytes(header(next_payload=99)) + bytes.fromhex("00800008") + b"abcd"
row("unknown critical", with_length(crit, len(crit)), 143, 1, text="Unknown critical Payload (99)")
plain = bytes(header(next_payload=99)) + bytes.fromhex("00000008") + b"abcd"
row("unknown plain", with_length(plain, len(plain)), 0, flaws=0x10, text=" \\\n\tUnknown Payload(s)")
row("reserved flag bits", bytes(header(flags=0x08 | 0x01) / IKEv2_payload_Nonce(load=b"N" * 16)), 0, flaws=0x8,
    text=" \\\n\tSome reserved fields are non-zero")
row("extra bytes", with_length(good + b"\1\2", len(good) + 2), 0, flaws=0x4,
    text=" \\\n\tMessage contains extra bytes after last Payload")
# A decrypted chain holding another Encrypted payload, and a fragment inside a message being executed.
sk = bytes(header(next_payload=46)) + bytes(IKEv2_payload_Encrypted(next_payload=40, load=b"\0" * 24))
row("SK inside SK", with_length(sk, len(sk)), 153, 16, mode="4", text="Payload malformed")
ef = bytes(header(next_payload=53)) + bytes.fromhex("280000140001000200") + b"\0" * 11
row("EF while executing", with_length(ef, len(ef)), 153, 16, mode="1", text="Payload malformed")
row("EF before decryption", with_length(ef, len(ef)), 0, mode="0")
notify = bytes(header(resp_SPI=R_SPI, exch_type=37, flags="Response") / IKEv2_payload_Notify(type=16390))
row("zero responder SPI", bytes(header(exch_type=37, flags="Response") / IKEv2_payload_Notify(type=16390)), 133, 4,
    mode="sa", text="Zero Responder IKE SPI")
row("changed responder SPI", bytes(header(resp_SPI=b"\x11" * 8, exch_type=37, flags="Response") /
                                   IKEv2_payload_Notify(type=16390)), 135, 4, mode="sa", text="Peer changed its IKE SPI")
row("known responder SPI", notify, 0, mode="sa")

print("\n".join(rows))
