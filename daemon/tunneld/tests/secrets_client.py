#!/usr/bin/env python3
"""Bridge client of the daemon's tests of secrets and login limits (stdlib only), as a root peer.

  admin-logins USER RIGHT WRONG
                        module 21: a question, then a login with the right and one with the wrong password
  token-pin LABEL PIN   module 6: logs in to the token LABEL with PIN and saves the PIN
  key-export LABEL WRONG_PIN PASSWORD
                        module 6: a login with a wrong PIN (not saved); module 8: exports the token's personal
                        certificate with its key as PKCS#12 under PASSWORD
  login-flood COUNT PASSWORD
                        COUNT sessions at once, each a question and one login of a name of its own with PASSWORD:
                        the seconds until every login was answered, and the answers
Each mode prints one JSON line and exits 0 when its checks held.
"""
import json
import os
import struct
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.environ.get("VT_TEST_PYTHON_DIR") or os.path.join(HERE, "..", "..", "..", "tests", "support",
                                                                          "python")]
from bridge_client import check, FAILURES, lp  # noqa: E402
from listeners_client import open_session, personal_certs, Reader, request, tokens_named, \
    write_token  # noqa: E402


def login(s, user, password):
    """A login answers a question the session was asked: one is asked first."""
    request(s, 21, 0, struct.pack("<II", 13, 2))
    code, body = request(s, 21, 2, lp(user) + lp(password))
    return struct.unpack("<I", body)[0] if code == 0 and len(body) == 4 else -code


def mode_admin_logins(user, right, wrong):
    s = open_session()
    out = {"right": login(s, user, right), "wrong": login(s, user, wrong)}
    print(json.dumps(out))
    check(out == {"right": 1, "wrong": 0}, "the right password logs in, the wrong one does not")


def the_token(s, label):
    code, found, _ = tokens_named(s, label)
    check(code == 0 and len(found) == 1, "the token is listed")
    return found[0]


def mode_token_pin(label, pin):
    s = open_session()
    code, body = request(s, 6, 2, write_token(the_token(s, label)) + lp(pin) + b"\1")
    print(json.dumps({"login": [code, body.hex()]}))
    check(code == 0 and body == b"\1", "logged in, PIN saved")


def mode_key_export(label, wrong_pin, password):
    s = open_session()
    token = the_token(s, label)
    code, body = request(s, 6, 2, write_token(token) + lp(wrong_pin) + b"\0")
    out = {"wrong_pin": [code, body[:1].hex()]}
    listed = personal_certs(s)
    check(len(listed) == 1, "one personal certificate")
    if listed:
        cert_token, _, info = listed[0]
        code, body = request(s, 8, 7, write_token(cert_token) + info + struct.pack("<I", 3) + lp(password) + b"\0\1")
        r = Reader(body)
        result = r.u32() if code == 0 else None
        data = r.text() if code == 0 else ""
        out["export"] = [code, result, len(data) > 0]
    print(json.dumps(out))
    check(out["wrong_pin"] == [0, "00"], "the wrong PIN is refused")
    check(out.get("export") == [0, 1, True], "the certificate with its key is exported")


def mode_login_flood(count, password):
    answers = [None] * count
    ready = threading.Barrier(count + 1)

    def one(i):
        s = open_session()
        s.settimeout(300)
        request(s, 21, 0, struct.pack("<II", 13, 2))
        ready.wait()
        code, body = request(s, 21, 2, lp("vt-nobody-%s" % uuid.uuid4().hex[:12]) + lp(password))
        answers[i] = struct.unpack("<I", body)[0] if code == 0 and len(body) == 4 else -code

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    ready.wait()
    begun = time.monotonic()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - begun
    print(json.dumps({"seconds": round(elapsed, 2), "answers": sorted(set(map(str, answers)))}))
    check(all(a == 0 for a in answers), "every login was answered and refused")


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "admin-logins":
        mode_admin_logins(*args)
    elif mode == "token-pin":
        mode_token_pin(*args)
    elif mode == "key-export":
        mode_key_export(*args)
    elif mode == "login-flood":
        mode_login_flood(int(args[0]), args[1])
    else:
        print("unknown mode", mode)
        sys.exit(2)
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
