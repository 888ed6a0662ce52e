#!/usr/bin/env python3
"""The rekey scenarios' view of one daemon over its bridge (the daemon of $VELTRAN_ROOT), stdlib only.

  pair_bridge.py state                 one JSON line: IKE SA handles, live bundles with their ESP SPIs (in/out, hex
                                       as the SA report prints them) and the IKE statistics words
  pair_bridge.py rekey-child [ID]      rekeys bundle ID (default: the only live one); prints the code
  pair_bridge.py rekey-ike [HANDLE]    rekeys IKE SA HANDLE (default: the only one); prints the code
Exits 1 when the bridge does not answer or a default is not unique.
"""
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support", "python"))
from bridge_client import connect, hello_payload, read_response, recv_exact, send_request  # noqa: E402

MODULE_IKE = 2
MODULE_IPSEC_SA = 3
MODULE_SNMP_IPSEC = 18


def request(s, module, command, payload=b""):
    send_request(s, module, command, payload)
    code, _, body = read_response(s)
    if code == 5:
        recv_exact(s, 8)
    return code, body


def session():
    s = connect(timeout=20)
    code, _ = request(s, 0, 0, hello_payload(name="pair-bridge", exe=sys.executable))
    if code != 0:
        raise OSError("the bridge refused the session: %d" % code)
    return s


def ike_handles(s):
    code, body = request(s, MODULE_IKE, 11)
    if code != 0:
        return []
    (n,) = struct.unpack_from("<I", body, 0)
    return list(struct.unpack_from("<%dQ" % n, body, 4))


def bundles(s):
    code, body = request(s, MODULE_IPSEC_SA, 14)
    if code != 0:
        return []
    (n,) = struct.unpack_from("<I", body, 0)
    return list(struct.unpack_from("<%dI" % n, body, 4))


def esp_pairs(s):
    """The SA table's rows: their "in / out" SPI texts."""
    rows, pair = [], 0
    while True:
        code, body = request(s, MODULE_SNMP_IPSEC, 286, struct.pack("<I", pair))
        if code != 0 or len(body) < 5 or body[4] != 0:
            return rows
        pair = struct.unpack_from("<I", body, 0)[0]
        (n,) = struct.unpack_from("<I", body, 5)
        rows.append(body[9:9 + n].decode("ascii", "replace"))
        pair += 1


def state():
    s = session()
    code, stats = request(s, MODULE_IKE, 5)
    out = {
        "ike": ["%016x" % h for h in ike_handles(s)],
        "bundles": bundles(s),
        "esp": esp_pairs(s),
        "ike_stats": list(struct.unpack("<%dI" % (len(stats) // 4), stats)) if code == 0 else [],
    }
    print(json.dumps(out))
    return 0


def only(items, what):
    if len(items) != 1:
        print("not exactly one %s: %s" % (what, items))
        sys.exit(1)
    return items[0]


def main():
    what = sys.argv[1]
    if what == "state":
        return state()
    s = session()
    if what == "rekey-child":
        bundle = int(sys.argv[2]) if len(sys.argv) > 2 else max(bundles(s) or [0])
        print(request(s, MODULE_IPSEC_SA, 18, struct.pack("<I", bundle))[0])
        return 0
    if what == "rekey-ike":
        handle = int(sys.argv[2], 16) if len(sys.argv) > 2 else only(ike_handles(s), "IKE SA")
        code = request(s, MODULE_IKE, 18, struct.pack("<Q", handle))[0]
        print(code)
        return 0 if code == 0 else 1
    print("unknown command %s" % what)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, EOFError, ValueError, struct.error) as e:
        print("the bridge failed: %s" % e)
        sys.exit(1)
