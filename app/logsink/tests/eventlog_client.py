#!/usr/bin/env python3
"""A front end of the event log over the command bridge (stdlib only), written from the wire format alone.

usage: eventlog_client.py MODE [ARG]
  lines            count (module 14 command 2), then every line (command 3) as "line <hex>"; checks the empty reply
                   past the end and code 4 for a short request
  backup-refused   command 0 without a login: prints the two response codes
  backup           logs in (module 21 command 2 "secret"), then command 0: prints the code
  levels           logs in, then command 1: prints the code
  try CMD          module 14 command CMD without a login (login-try: after an administrator's login) (a line number 0 for command 3): prints "code 0" or
                   "codes 5 4"
  named HEX        a session named by the bytes HEX reads the line count: prints the code
  flood CMD N      N pipelined requests of command CMD without a login: prints "answered N refused R"
  login-flood CMD N
                   the same after an administrator's login
  set-log-level N  logs in, reads the LOG group (module 13 command 1), writes it back with LOG_LEVEL = N
"""
import os
import struct
import sys

# The shared bridge client sits beside a staged copy, else in the tree's test helpers.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.environ.get("VT_TEST_PYTHON_DIR") or os.path.join(HERE, "..", "..", "..", "tests", "support",
                                                                          "python")]
from bridge_client import connect, hello_payload, lp, read_response, recv_exact, send_request  # noqa: E402


def request(s, module, command, payload=b""):
    send_request(s, module, command, payload)
    code, _, body = read_response(s)
    return code, body


def session(name=b"viewer"):
    s = connect(timeout=10)
    send_request(s, 0, 0, hello_payload(name=name, exe="/usr/bin/viewer"))
    assert read_response(s)[0] == 0, "hello refused"
    return s


def main():
    mode = sys.argv[1]
    s = session(bytes.fromhex(sys.argv[2]) if mode == "named" else b"viewer")
    if mode == "lines":
        code, body = request(s, 14, 2)
        count = struct.unpack("<I", body)[0]
        print("count %d" % count)
        for i in range(count):
            code, body = request(s, 14, 3, struct.pack("<I", i))
            print("line %d %s" % (code, body.hex()))
        code, body = request(s, 14, 3, struct.pack("<I", count))
        print("past-end %d %d" % (code, len(body)))
        code, body = request(s, 14, 3, b"\x01")
        print("short %d" % code)
    elif mode == "backup-refused":
        s.sendall(struct.pack("<III", 14, 0, 0))
        c1, _, c2, _ = struct.unpack("<IIII", recv_exact(s, 16))
        print("codes %d %d" % (c1, c2))
    elif mode == "backup":
        code, _ = request(s, 21, 2, lp("secret"))
        assert code == 0, "login refused"
        print("code %d" % request(s, 14, 0)[0])
    elif mode == "levels":
        code, _ = request(s, 21, 2, lp("secret"))
        assert code == 0, "login refused"
        print("code %d" % request(s, 14, 1)[0])
    elif mode in ("try", "login-try"):
        if mode == "login-try":
            code, _ = request(s, 21, 2, lp("secret"))
            assert code == 0, "login refused"
        command = int(sys.argv[2])
        s.sendall(struct.pack("<III", 14, command, 4 if command == 3 else 0) + (b"\0" * 4 if command == 3 else b""))
        code, length = struct.unpack("<II", recv_exact(s, 8))
        if code == 5:
            second, _ = struct.unpack("<II", recv_exact(s, 8))
            print("codes 5 %d" % second)
        else:
            if code == 0 and length:
                recv_exact(s, length)
            print("code %d" % code)
    elif mode in ("flood", "login-flood"):
        if mode == "login-flood":
            code, _ = request(s, 21, 2, lp("secret"))
            assert code == 0, "login refused"
        command, n = int(sys.argv[2]), int(sys.argv[3])
        payload = b"\0" * 4 if command == 3 else b""
        s.sendall((struct.pack("<III", 14, command, len(payload)) + payload) * n)
        answered = refused = 0
        while answered < n:
            code, length = struct.unpack("<II", recv_exact(s, 8))
            if code == 5:
                code, length = struct.unpack("<II", recv_exact(s, 8))
                refused += 1
            elif code == 0 and length:
                recv_exact(s, length)
            answered += 1
        print("answered %d refused %d" % (answered, refused))
    elif mode == "named":
        print("code %d" % request(s, 14, 2)[0])
    elif mode == "set-log-level":
        code, _ = request(s, 21, 2, lp("secret"))
        assert code == 0, "login refused"
        code, group = request(s, 13, 1, lp("LOG"))
        assert code == 0, "LOG not readable"
        group = struct.pack("<i", int(sys.argv[2])) + group[4:]
        print("code %d" % request(s, 13, 0, lp("LOG") + group)[0])
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
