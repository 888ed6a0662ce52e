#!/usr/bin/env python3
"""Bridge client for the daemon's tests (stdlib only), written from the wire format.

Frames: request {u32 module, u32 command, u32 length} + payload; response {u32 code, u32 length} + payload only for
code 0; a refusal by the authoriser is {5, 0} followed by {4, 0}.

  info                          module 9999 commands 0, 1 and 2 -> one JSON line
  guarded                       module 13 command 2 -> prints the code
  auth USER GOOD BAD SECONDS [SECRET]
                                the administrator-login sequence; exits 0 when every check held
  secret                        module 13 command 1 "IKE" -> prints "placeholder", "value:<hex>" or the code
  netif                         module 12 commands 0, 1, 1000 and 2 -> one JSON line (the XML read by ElementTree)
  filtdb                        modules 4 and 17: lists, statistics, the first filter, a delete -> one JSON line
  ike                           modules 2 and 16 without a login: statistics, SA lists, details, guarded commands,
                                a counter and the first row -> one JSON line
"""
import json
import os
import struct
import sys
import time
import xml.etree.ElementTree as ElementTree

# The shared bridge client sits beside a staged copy, else in the tree's test helpers.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.environ.get("VT_TEST_PYTHON_DIR") or os.path.join(HERE, "..", "..", "..", "tests", "support",
                                                                          "python")]
from bridge_client import check, connect, FAILURES, hello_payload, lp, read_response, recv_exact, \
    send_request  # noqa: E402


def request(s, module, command, payload=b""):
    send_request(s, module, command, payload)
    code, _, body = read_response(s)
    if code == 5:
        second, _ = struct.unpack("<II", recv_exact(s, 8))
        if second != 4:
            raise RuntimeError("refusal followed by code %d" % second)
    return code, body


def open_session():
    s = connect(timeout=30)
    code, _ = request(s, 0, 0, hello_payload(name="tunneld-test", exe=sys.executable))
    if code != 0:
        raise RuntimeError("hello refused with %d" % code)
    return s


def strings(body, count):
    out, pos = [], 0
    for _ in range(count):
        (n,) = struct.unpack_from("<I", body, pos)
        out.append(body[pos + 4:pos + 4 + n].decode())
        pos += 4 + n
    return out, pos


def interface_records(body):
    """Module 12 commands 0 and 1: count, then per interface three texts, two lists of u32 and a u32."""
    (count,), pos, records = struct.unpack_from("<I", body, 0), 4, []
    for _ in range(count):
        texts = []
        for _ in range(3):
            (n,) = struct.unpack_from("<I", body, pos)
            texts.append(body[pos + 4:pos + 4 + n].decode("utf-8", "replace"))
            pos += 4 + n
        lists = []
        for _ in range(2):
            (n,) = struct.unpack_from("<I", body, pos)
            lists.append(list(struct.unpack_from("<%dI" % n, body, pos + 4)))
            pos += 4 + 4 * n
        (attribute,) = struct.unpack_from("<I", body, pos)
        pos += 4
        records.append({"name": texts[0], "addresses": lists[0], "broadcasts": lists[1], "attribute": attribute})
    return records, len(body) - pos


def login(s, user, password):
    code, body = request(s, 21, 2, lp(user) + lp(password))
    return code, struct.unpack("<I", body)[0] if code == 0 and len(body) == 4 else None


def main():
    mode = sys.argv[1]
    s = open_session()
    if mode == "info":
        code0, body0 = request(s, 9999, 0)
        texts, used = strings(body0, 3)
        code1, body1 = request(s, 9999, 1)
        code2, _ = request(s, 9999, 2)
        print(json.dumps({"code0": code0, "texts": texts, "rest0": len(body0) - used, "code1": code1,
                          "len1": len(body1), "start": struct.unpack("<q", body1)[0] if len(body1) == 8 else None,
                          "code2": code2}))
    elif mode == "netif":
        result = {}
        for command in (0, 1):
            code, body = request(s, 12, command)
            records, rest = interface_records(body) if code == 0 else ([], 0)
            result["code%d" % command] = code
            result["records%d" % command] = records
            result["rest%d" % command] = rest
        code, body = request(s, 12, 1000)
        result["code1000"] = code
        if code == 0:
            (n,) = struct.unpack_from("<I", body, 0)
            document = body[4:4 + n]
            result["rest1000"] = len(body) - 4 - n
            result["declaration"] = document.split(b"\n", 1)[0].decode()
            root = ElementTree.fromstring(document)
            result["root"] = root.tag
            result["xml"] = [{"name": e.get("name"), "address": e.get("address")} for e in root]
        result["code2"] = request(s, 12, 2)[0]
        print(json.dumps(result))
    elif mode == "filtdb":
        result = {}

        def stats(session):
            code, body = request(session, 4, 4)
            return list(struct.unpack("<4Q", body)) if code == 0 and len(body) == 32 else code

        def name_of(key):
            code, body = request(s, 4, 2, key)
            return body[20:20 + struct.unpack_from("<I", body, 16)[0]].decode() if code == 0 else None

        # Base filters are replaced while the daemon follows the links (a broadcast filter goes and comes back):
        # a fresh session's lists are taken again until nothing changed between its first list and its second,
        # no replaced filter is still held and every listed filter could be read.
        for _ in range(100):
            before = stats(s)
            _, body = request(s, 4, 1)
            second = request(s, 4, 1)[1]
            (n,) = struct.unpack_from("<I", body, 0)
            keys = [body[4 + 16 * i:20 + 16 * i] for i in range(n)]
            names = [name_of(k) for k in keys]
            if stats(s) == before and second == bytes(8) and isinstance(before, list) and before[3] == 0 and \
                    None not in names:
                break
            s.close()
            time.sleep(0.1)
            s = open_session()
        result["stats"] = before
        result["listed"] = n
        (m,) = struct.unpack_from("<I", body, 4 + 16 * n)
        result["removed"] = m
        result["list_rest"] = len(body) - 8 - 16 * n
        result["second_list"] = second.hex()
        result["first_name"] = names[0] if keys else None
        # The engine default policy's filters stay put, unlike the broadcast ones.
        target = next((k for k, name in zip(keys, names) if name and name.startswith("ddp")), None)
        result["delete_static"] = request(s, 4, 6, target)[0] if target else None
        result["kept"] = target is not None and name_of(target) is not None
        result["stats_after"] = stats(s)
        code, body = request(s, 17, 39)
        result["snmp_static"] = struct.unpack("<I", body)[0] if code == 0 else code
        result["stats_final"] = stats(s)
        code, body = request(s, 17, 31, struct.pack("<I", 0xFFFFFFFF))
        result["snmp_first"] = body.hex() if code == 0 else code
        print(json.dumps(result))
    elif mode == "ike":
        result = {}
        code, body = request(s, 2, 5)
        result["statistics"] = len(body) if code == 0 else -code
        lists = []
        for _ in range(2):
            code, body = request(s, 2, 11)
            lists.append(body.hex() if code == 0 else code)
        result["lists"] = lists
        result["details_unknown"] = request(s, 2, 13, struct.pack("<Q", 0x1234))[0]
        result["guarded"] = [request(s, 2, 7)[0], request(s, 2, 9, struct.pack("<Q", 1))[0],
                             request(s, 2, 10, b"\0")[0], request(s, 2, 18, struct.pack("<Q", 1))[0]]
        code, body = request(s, 16, 19)
        result["counter"] = len(body) if code == 0 else -code
        code, body = request(s, 16, 113, struct.pack("<I", 0xFFFFFFFF))
        result["first_row"] = body.hex() if code == 0 else code
        result["short_row"] = request(s, 16, 113, b"\0\0\0")[0]
        print(json.dumps(result))
    elif mode == "guarded":
        print(request(s, 13, 2)[0])
    elif mode == "secret":
        code, body = request(s, 13, 1, lp("IKE"))
        if code != 0:
            print(code)
        elif b"\0*hidden*\0" in body:
            print("placeholder")
        else:
            print("value:" + body.hex())
    elif mode == "auth":
        user, good, bad, seconds = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
        secret = sys.argv[6].encode() if len(sys.argv) > 6 else None
        # A login before any question has no record to mark.
        check(login(s, user, good) == (0, 0), "login before a question answers 0")
        check(request(s, 13, 2)[0] == 5, "guarded command refused with 5")
        check(login(s, user, bad) == (0, 0), "wrong password answers 0")
        if secret:
            code, body = request(s, 13, 1, lp("IKE"))
            check(code == 0 and b"\0*hidden*\0" in body and secret not in body, "secret hidden before the login")
        check(login(s, user, good) == (0, 1), "administrator login answers 1")
        if secret:
            code, body = request(s, 13, 1, lp("IKE"))
            check(code == 0 and secret in body, "secret whole after the login")
        check(request(s, 13, 2)[0] == 0, "guarded command allowed after the login")
        time.sleep(seconds + 2)
        check(request(s, 13, 2)[0] == 5, "refused again after the expiry")
        check(login(s, user, good) == (0, 1), "second login answers 1")
        check(request(s, 13, 1, lp("IKE"))[0] == 0, "read of a group is open")
        check(login(s, user, bad) == (0, 0), "a failed login ends the earlier one")
        check(request(s, 13, 2)[0] == 5, "refused after the failed login")
        check(request(s, 21, 7)[0] == 4, "unknown command 7 of module 21 fails")
        sys.exit(1 if FAILURES else 0)
    elif mode == "certs":
        # The certificate commands of module 8: listings are open, changes wait for an administrator's login.
        user, good = sys.argv[2], sys.argv[3]
        token = struct.pack("<Q", 7) + lp("none") + lp("") + lp("") + lp("") + struct.pack("<I", 0)
        psk = token + lp("psk-name") + lp("psk-value")
        code, body = request(s, 8, 19, struct.pack("<I", 0))
        check(code == 0 and body == struct.pack("<I", 0), "the empty certificate list is open")
        check(request(s, 8, 11, psk)[0] == 5, "preshared-key creation refused without a login")
        check(request(s, 8, 2, lp("not a file"))[0] == 5, "file import refused without a login")
        check(login(s, user, good) == (0, 1), "administrator login answers 1")
        code, body = request(s, 8, 11, psk)
        check(code == 0 and body == b"\0", "preshared-key creation answered after the login (no such token)")
        code, body = request(s, 8, 2, lp("not a file"))
        check(code == 0 and body == b"\0" + lp("no tokens to import"), "file import answered after the login")
        sys.exit(1 if FAILURES else 0)
    else:
        print("unknown mode", mode)
        sys.exit(2)


if __name__ == "__main__":
    main()
