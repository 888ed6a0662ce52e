#!/usr/bin/env python3
"""Independent IntAuth of RFC 9242 section 3.3.2 for the IKE_INTERMEDIATE test.

Input, one JSON object per line: prf (hashlib name), key_i, key_r (SK_pi, SK_pr), auth_mid, and messages, each
with dir ("i" or "r"), head (IKE header and any unencrypted payloads, hex; the payload before the protected data
may be SK or SKF), first (first inner payload type), crit (critical byte), inner (inner payloads in clear, hex) and
optionally key (the SK_pi or SK_pr of that message, hex, when the keys changed since IKE_SA_INIT).
Output, one line per object: IntAuth_i, IntAuth_r and IntAuth (both values and the IKE_AUTH message ID) in hex.
"""
import hashlib
import hmac
import json
import struct
import sys


def authenticated_octets(head, first, crit, inner):
    head = bytearray(head)
    # Find the header of the payload chain entry that names the protected payload.
    next_at = 16
    pos = 28
    while pos < len(head):
        (plen,) = struct.unpack_from(">H", head, pos + 2)
        next_at = pos
        pos += plen
    if head[next_at] == 53:  # a fragment counts as the whole Encrypted payload
        head[next_at] = 46
    sk_len = 4 + len(inner)
    struct.pack_into(">I", head, 24, len(head) + sk_len)
    return bytes(head) + bytes([first, crit]) + struct.pack(">H", sk_len) + inner


def main():
    for line in sys.stdin:
        case = json.loads(line)
        digest = getattr(hashlib, case["prf"])
        keys = {"i": bytes.fromhex(case["key_i"]), "r": bytes.fromhex(case["key_r"])}
        values = {"i": b"", "r": b""}
        for m in case["messages"]:
            d = m["dir"]
            data = values[d] + authenticated_octets(bytes.fromhex(m["head"]), m["first"], m["crit"],
                                                    bytes.fromhex(m["inner"]))
            key = bytes.fromhex(m["key"]) if "key" in m else keys[d]
            values[d] = hmac.new(key, data, digest).digest()
        total = values["i"] + values["r"] + struct.pack(">I", case["auth_mid"])
        print(values["i"].hex(), values["r"].hex(), total.hex())


if __name__ == "__main__":
    main()
