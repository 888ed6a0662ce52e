"""A scripted gateway for IKE_SESSION_RESUME: reads our request (hex) on stdin, checks it with scapy's IKEv2
dissector and prints the answer (hex): TICKET_NACK, with "cookie" a COOKIE to be echoed,
with "nonce" the gateway's nonce (bytes 0x40 to 0x5f).

Output: the answer in hex on the first line, then what the request carried: "ticket <hex>", "nonce <n>",
"cookie <hex>" (one per payload seen, in order)."""
import sys

from scapy.contrib.ikev2 import IKEv2, IKEv2_payload_Nonce, IKEv2_payload_Notify

TICKET_OPAQUE = 16413
TICKET_NACK = 16412
COOKIE = 16390


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "nack"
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
        answer = IKEv2_payload_Nonce(load=bytes(range(0x40, 0x60)))
    else:
        answer = IKEv2_payload_Notify(type=TICKET_NACK)
    response = IKEv2(init_SPI=request.init_SPI, resp_SPI=b"\x5a" * 8, exch_type=38, flags="Response", id=0) / answer
    print(bytes(response).hex())
    for line in seen:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
