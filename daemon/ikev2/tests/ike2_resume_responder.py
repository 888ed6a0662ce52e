"""A scripted gateway for IKE_SESSION_RESUME: reads our request (hex) on stdin, checks it with scapy's IKEv2
dissector and prints the answer (hex): TICKET_NACK, with "cookie" a COOKIE to be echoed,
with "nonce" the gateway's nonce (bytes 0x40 to 0x5f).

Output: the answer in hex on the first line, then what the request carried: "ticket <hex>", "nonce <n>",
"cookie <hex>" (one per payload seen, in order).

Mode "auth" answers the IKE_AUTH request that follows an accepted resumption (suite AES-CBC-128, HMAC-SHA-256-128,
PRF HMAC-SHA-256). Arguments: the old SK_d, our IKE_SESSION_RESUME request and the answer to it (hex), the identity
to present ("same": 10.0.0.2, "other": 10.0.0.9) and, optionally, a ticket (hex) for TICKET_LT_OPAQUE. The keys
come from SKEYSEED = prf(SK_d, "Resumption" | Ni | Nr) (RFC 5723 5.1), the AUTH values are prf(SK_px, octets).
Output: the IKE_AUTH response (hex), then "idi <hex>", "auth ok" or "auth bad", "notify <type>" (inner payloads
in order)."""
import hashlib
import hmac
import os
import struct
import sys

from scapy.contrib.ikev2 import IKEv2, IKEv2_payload_Nonce, IKEv2_payload_Notify

TICKET_OPAQUE = 16413
TICKET_NACK = 16412
COOKIE = 16390


GATEWAY_SPI = b"\x5a" * 8
GATEWAY_NONCE = bytes(range(0x40, 0x60))
TICKET_LT_OPAQUE = 16409


def prf(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def prf_plus(key, seed, length):
    out, t, n = b"", b"", 1
    while len(out) < length:
        t = prf(key, t + seed + bytes([n]))
        out += t
        n += 1
    return out[:length]


def payloads(data, first):
    """(type, payload bytes with the generic header) of a chain of payloads."""
    kind, pos = first, 0
    while kind != 0 and pos + 4 <= len(data):
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if length < 4 or pos + length > len(data):
            break
        yield kind, data[pos:pos + length]
        kind, pos = data[pos], pos + length


def chain(parts):
    """Payloads (type, body) chained behind one another: the first type, the bytes."""
    out = b""
    for i, (_, body) in enumerate(parts):
        following = parts[i + 1][0] if i + 1 < len(parts) else 0
        out += struct.pack(">BBH", following, 0, 4 + len(body)) + body
    return (parts[0][0] if parts else 0), out


def auth(argv):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    old_skd, resume_request, resume_response = (bytes.fromhex(a) for a in argv[:3])
    identity = argv[3]
    ticket = bytes.fromhex(argv[4]) if len(argv) > 4 else b""
    request = bytes.fromhex(sys.stdin.read().strip())
    ni = None
    for kind, payload in payloads(resume_request[28:], resume_request[16]):
        if kind == 40:
            ni = payload[4:]
    spi_i = resume_request[:8]
    seed = prf(old_skd, b"Resumption" + ni + GATEWAY_NONCE)
    keys = prf_plus(seed, ni + GATEWAY_NONCE + spi_i + GATEWAY_SPI, 32 * 3 + 16 * 2 + 32 * 2)
    sk_ai, sk_ar, sk_ei, sk_er, sk_pi, sk_pr = (keys[32:64], keys[64:96], keys[96:112], keys[112:128],
                                                 keys[128:160], keys[160:192])
    if request[:8] != spi_i or request[18] != 35 or request[16] != 46:
        print("bad header")
        return 1
    if hmac.new(sk_ai, request[:-16], hashlib.sha256).digest()[:16] != request[-16:]:
        print("bad icv")
        return 1
    decryptor = Cipher(algorithms.AES(sk_ei), modes.CBC(request[32:48])).decryptor()
    plain = decryptor.update(request[48:-16]) + decryptor.finalize()
    inner = plain[:-1 - plain[-1]]
    seen, idi, auth_value = [], b"", b""
    for kind, payload in payloads(inner, request[28]):
        if kind == 35:
            idi = payload[4:]
            seen.append("idi " + idi.hex())
        elif kind == 39:
            auth_value = payload[8:]
        elif kind == 41:
            seen.append("notify %d" % struct.unpack(">H", payload[6:8])[0])
        else:
            seen.append("payload %d" % kind)
    expected = prf(sk_pi, resume_request + GATEWAY_NONCE + prf(sk_pi, idi))
    seen.append("auth ok" if hmac.compare_digest(expected, auth_value) else "auth bad")

    idr = bytes([1, 0, 0, 0]) + (bytes([10, 0, 0, 2]) if identity == "same" else bytes([10, 0, 0, 9]))
    auth_r = prf(sk_pr, resume_response + ni + prf(sk_pr, idr))
    parts = [(36, idr), (39, bytes([2, 0, 0, 0]) + auth_r)]
    if ticket:
        parts.append((41, struct.pack(">BBH", 0, 0, TICKET_LT_OPAQUE) + struct.pack(">I", 3600) + ticket))
    first, body = chain(parts)
    pad = (16 - (len(body) + 1) % 16) % 16
    iv = os.urandom(16)
    encryptor = Cipher(algorithms.AES(sk_er), modes.CBC(iv)).encryptor()
    cipher = encryptor.update(body + bytes(pad) + bytes([pad])) + encryptor.finalize()
    sk_length = 4 + 16 + len(cipher) + 16
    header = spi_i + GATEWAY_SPI + struct.pack(">BBBBII", 46, 0x20, 35, 0x20, 1, 28 + sk_length)
    message = header + struct.pack(">BBH", first, 0, sk_length) + iv + cipher
    message += hmac.new(sk_ar, message, hashlib.sha256).digest()[:16]
    print(message.hex())
    for line in seen:
        print(line)
    return 0


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "nack"
    if mode == "auth":
        return auth(sys.argv[2:])
    request = IKEv2(bytes.fromhex(sys.stdin.read().strip()))
    if request.exch_type != 38 or request.id != 0 or not request.flags & 0x08:
        print("bad header", request.exch_type, request.id, int(request.flags))
        return 1
    seen = []
    payload = request.payload
    while payload is not None and payload.__class__.__name__ != "NoPayload":
        if isinstance(payload, IKEv2_payload_Notify):
            if payload.type == TICKET_OPAQUE:
                seen.append("ticket " + bytes(payload.load).hex())
            elif payload.type == COOKIE:
                seen.append("cookie " + bytes(payload.load).hex())
            else:
                seen.append("notify %d" % payload.type)
        elif isinstance(payload, IKEv2_payload_Nonce):
            seen.append("nonce %d" % len(payload.load))
        else:
            seen.append("payload " + payload.__class__.__name__)
        payload = payload.payload
    if mode == "cookie":
        answer = IKEv2_payload_Notify(type=COOKIE, load=b"\xc0" * 16)
    elif mode == "nonce":
        answer = IKEv2_payload_Nonce(load=GATEWAY_NONCE)
    else:
        answer = IKEv2_payload_Notify(type=TICKET_NACK)
    response = IKEv2(init_SPI=request.init_SPI, resp_SPI=GATEWAY_SPI, exch_type=38, flags="Response", id=0) / answer
    print(bytes(response).hex())
    for line in seen:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
