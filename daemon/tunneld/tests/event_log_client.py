#!/usr/bin/env python3
"""Bridge client of the event-log tests of the daemon (stdlib only), written from the wire format.

  login USER PASSWORD    a guarded command (module 14 command 1, the levels into the log), then the administrator
                         login (module 21 command 2): prints "login 1" or "login 0"
  flood MODULE COMMAND N SESSIONS [USER PASSWORD GO]
                         N requests with no payload, pipelined over SESSIONS sessions at once: prints "answered N".
                         With USER, each session first logs in as USER (no user's budget limits an administrator's
                         requests), then "ready" is printed and the flood waits for the file GO to exist; after
                         the flood a failed login (a name too long for an account, refused without a wait) ends each session's
                         login without a logout record
  backup                 the log's backup now (module 14 command 0): prints "backup CODE"
  named HEX USERHEX PASSWORD
                         a session named by the bytes HEX logs in as the user named by the bytes USERHEX and asks for
                         the token slot of the smart-card logon (module 31 command 0): prints "login L code C"
Each mode exits 0 when its checks held.
"""
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.environ.get("VT_TEST_PYTHON_DIR") or os.path.join(HERE, "..", "..", "..", "tests", "support",
                                                                          "python")]
from bridge_client import connect, hello_payload, lp, read_response, recv_exact, send_request  # noqa: E402

# Requests written ahead of their answers on one session: enough to keep the daemon busy, few enough that the
# socket buffers never hold both directions full.
WINDOW = 64


def session(name=b"event-log test"):
    s = connect(timeout=60)
    send_request(s, 0, 0, hello_payload(name=name))
    if read_response(s)[0] != 0:
        sys.exit("hello refused")
    return s


def login(s, user, password):
    # The authoriser keeps a login only for a session that has asked it a question.
    send_request(s, 14, 1)
    if read_response(s)[0] == 5:
        read_response(s)  # a refusal's code 5 is followed by code 4
    send_request(s, 21, 2, lp(user) + lp(password))
    code, _, body = read_response(s)
    return code == 0 and len(body) == 4 and struct.unpack("<I", body)[0] == 1


def flood(module, command, total, sessions, user=None, password=None, go=None):
    socks = [session() for _ in range(sessions)]
    if user is not None:
        if not all(login(s, user, password) for s in socks):
            sys.exit("login refused")
        print("ready", flush=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(go):
            if time.monotonic() > deadline:
                sys.exit("never told to go")
            time.sleep(0.01)
    share = [total // sessions + (1 if i < total % sessions else 0) for i in range(sessions)]
    sent = [0] * sessions
    answered = [0] * sessions
    request = struct.pack("<III", module, command, 0)
    while sum(answered) < total:
        for i, s in enumerate(socks):
            ahead = min(WINDOW - (sent[i] - answered[i]), share[i] - sent[i])
            if ahead > 0:
                s.sendall(request * ahead)
                sent[i] += ahead
            if answered[i] < sent[i]:
                code, length = struct.unpack("<II", recv_exact(s, 8))
                if code == 0 and length:
                    recv_exact(s, length)
                answered[i] += 1
    if user is not None:
        for s in socks:
            send_request(s, 21, 2, lp("x" * 257) + lp("wrong"))
            read_response(s)
    print("answered %d" % sum(answered))


def main():
    mode = sys.argv[1]
    if mode == "login":
        print("login %d" % login(session(), sys.argv[2], sys.argv[3]))
    elif mode == "flood":
        flood(*(int(a) for a in sys.argv[2:6]), *sys.argv[6:9])
    elif mode == "backup":
        s = session()
        send_request(s, 14, 0)
        print("backup %d" % read_response(s)[0])
    elif mode == "named":
        s = session(bytes.fromhex(sys.argv[2]))
        logged_in = login(s, bytes.fromhex(sys.argv[3]), sys.argv[4])
        send_request(s, 31, 0)
        print("login %d code %d" % (logged_in, read_response(s)[0]))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
