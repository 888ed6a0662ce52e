#!/usr/bin/env python3
"""A monitor front end of the filter database (bridge modules 4 and 17), on the shared stdlib bridge client.

Driven line by line on stdin by the C++ test, which changes the filter database between the lines; answers each
line with one line on stdout, the reply decoded from the wire format alone:
  open S | close S | login S                     sessions by name
  list S                                         module 4 code 1: "added K,K removed K"
  details S HEX                                  module 4 code 2 with that payload
  path S I,J[,..] [BRIEF]                        module 4 code 3
  stats S                                        module 4 code 4: the four counts
  poll S STATIC SECONDS                          code 4 until the static count is STATIC: "static N"
  raw S MODULE CODE HEX                          any request: the codes ("5,4" for a refusal) and the reply's hex
  snmp S CODE HEX                                module 17: "row R end E block HEX"
A key prints as "<handle hex>/<dynamic flag>"; an answer other than 0 prints as "code N".
"""
import binascii
import os
import struct
import sys
import time

HELPERS = os.environ.get("VT_TEST_PYTHON_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support", "python")
sys.path.insert(0, HELPERS)
import bridge_client as bc  # noqa: E402

SESSIONS = {}


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("record ends after %d of %d bytes" % (len(self.data) - self.at, n))
        self.at += n
        return self.data[self.at - n:self.at]

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def block(self):
        return self.take(self.u32())

    def key(self):
        handle, dynamic = self.u64(), self.u8()
        if self.take(7) != b"\0" * 7:
            raise ValueError("key padding not zero")
        return "%x/%d" % (handle, dynamic)


def request(name, module, code, payload=b""):
    s = SESSIONS[name]
    bc.send_request(s, module, code, payload)
    first, _, reply = bc.read_response(s)
    if first == 5:
        # A refusal is a code-5 header followed by the handler's code 4.
        second, _, _ = bc.read_response(s)
        return "%d,%d" % (first, second), reply
    return str(first), reply


def details(r, brief):
    """The details record; for a brief one only the parent, the counters and the id."""
    out = ["parent=" + r.key()]
    if not brief:
        out.append("name=" + r.block().decode())
        out.append("action=%d level=%d flags=%x" % (r.u32(), r.u32(), r.u32()))
        out.append("comment=" + r.block().decode())
        if r.u8() != 0:
            raise ValueError("entry format not 0")
        sizes = []
        for _ in range(6):
            b = r.block()
            if len(b) % 16:
                raise ValueError("entry block of %d bytes" % len(b))
            sizes.append(str(len(b) // 16))
        out.append("entries=" + ",".join(sizes))
    has = r.u8()
    if has not in (0, 1):
        raise ValueError("counter flag %d" % has)
    out.append("counters=%d" % has)
    if has:
        out.append("pkt_in=%d" % struct.unpack("<Q", r.take(80)[0:8])[0])
    if not brief:
        out.append("procs=" + r.block().decode())
    out.append("id=%d" % r.i32())
    if r.at != len(r.data):
        raise ValueError("%d bytes after the record" % (len(r.data) - r.at))
    return " ".join(out)


def serve(words):
    cmd, name = words[0], words[1]
    if cmd == "open":
        SESSIONS[name] = bc.open_session(user=name)
        return "ok"
    if cmd == "close":
        SESSIONS.pop(name).close()
        return "ok"
    if cmd == "login":
        return request(name, 21, 2, bc.lp("secret"))[0]
    if cmd == "list":
        code, reply = request(name, 4, 1)
        if code != "0":
            return "code " + code
        r = Reader(reply)
        added = [r.key() for _ in range(r.u32())]
        removed = [r.key() for _ in range(r.u32())]
        if r.at != len(reply):
            raise ValueError("bytes after the lists")
        return "added %s removed %s" % (",".join(added), ",".join(removed))
    if cmd == "details":
        payload = binascii.unhexlify(words[2])
        code, reply = request(name, 4, 2, payload)
        if code != "0":
            return "code " + code
        brief = len(payload) >= 20 and struct.unpack("<I", payload[16:20])[0] != 0
        return details(Reader(reply), brief)
    if cmd == "path":
        path = [int(v) for v in words[2].split(",")]
        payload = struct.pack("<I%dI" % len(path), len(path), *path)
        brief = len(words) > 3 and int(words[3]) != 0
        if len(words) > 3:
            payload += struct.pack("<I", int(words[3]))
        code, reply = request(name, 4, 3, payload)
        if code != "0":
            return "code " + code
        r = Reader(reply)
        return "key=" + r.key() + " " + details(r, brief)
    if cmd == "stats":
        code, reply = request(name, 4, 4)
        if code != "0" or len(reply) != 32:
            return "code %s length %d" % (code, len(reply))
        return "static=%d policy=%d dynamic=%d deleted=%d" % struct.unpack("<4Q", reply)
    if cmd == "poll":
        want, limit = int(words[2]), time.monotonic() + float(words[3])
        while True:
            code, reply = request(name, 4, 4)
            static = struct.unpack("<4Q", reply)[0] if code == "0" else -1
            if static == want or time.monotonic() > limit:
                return "static %d" % static
            time.sleep(0.05)
    if cmd == "raw":
        code, reply = request(name, int(words[2]), int(words[3]), binascii.unhexlify(words[4] if len(words) > 4 else ""))
        return code + " " + reply.hex()
    if cmd == "snmp":
        code, reply = request(name, 17, int(words[2]), binascii.unhexlify(words[3] if len(words) > 3 else ""))
        if code != "0":
            return "code " + code
        r = Reader(reply)
        row, end = r.u32(), r.u8()
        return "row %d end %d block %s" % (row, end, reply[r.at:].hex())
    raise ValueError("unknown command " + cmd)


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            answer = serve(words)
        except (ValueError, EOFError, OSError, KeyError, struct.error) as e:
            answer = "error %s" % e
        print(answer, flush=True)


if __name__ == "__main__":
    main()
