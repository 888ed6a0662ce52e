#!/usr/bin/env python3
"""Independent client of the command bridge (stdlib only), written from the wire format alone.

Frames: request {u32 module, u32 command, u32 length} + payload; response {u32 code, u32 length} + payload only
for code 0. The hello is module 0 with {string "1.0", u32 kind, string name, 4 strings of identity}.
Modes are driven by the C++ tests; each exits 0 when its checks hold and prints what failed otherwise.
"""
import os
import random
import socket
import struct
import sys
import threading
import time


def sock_path():
    return os.environ.get("VELTRAN_ROOT", "") + "/run/veltran/pipe/tunneld_bridge_pipe0"


def lp(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack("<I", len(data)) + data


def hello_payload(version="1.0", kind=0, name="python", exe="/usr/bin/python3", pid=None, user="tester", sess="1"):
    pid = str(os.getpid()) if pid is None else pid
    return lp(version) + struct.pack("<I", kind) + lp(name) + lp(exe) + lp(pid) + lp(user) + lp(sess)


def connect(timeout=5.0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(sock_path())
    return s


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf


def send_request(s, module, command, payload=b""):
    s.sendall(struct.pack("<III", module, command, len(payload)) + payload)


def read_response(s):
    code, length = struct.unpack("<II", recv_exact(s, 8))
    payload = recv_exact(s, length) if code == 0 and length else b""
    return code, length, payload


def closed_without_reply(s, wait=3.0):
    s.settimeout(wait)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def open_session(kind=0, **kw):
    s = connect()
    send_request(s, 0, kind, hello_payload(kind=kind, **kw))
    code, _, _ = read_response(s)
    check(code == 0, "hello answered with code 0 (got %d)" % code)
    return s


def mode_conformance():
    # Hello "1.0" is answered with exactly {0, 0}.
    s = connect()
    send_request(s, 0, 0, hello_payload())
    check(recv_exact(s, 8) == struct.pack("<II", 0, 0), "hello reply is 8 bytes {0,0}")
    check(hello_payload()[:7] == bytes.fromhex("03000000312e30"), "version bytes")
    # Table module (5) echoes, map module (70) answers, unknown module gets 1, a false handler gets 4.
    send_request(s, 5, 1, b"abc")
    check(read_response(s) == (0, 3, b"abc"), "module 5 echo")
    send_request(s, 70, 0)
    check(read_response(s) == (0, 7, b"seventy"), "module 70 through the map")
    send_request(s, 33, 0)
    check(read_response(s)[0] == 1, "unknown module 33 gets 1")
    send_request(s, 5, 2)
    code, length, _ = read_response(s)
    check((code, length) == (4, 5), "false handler: code 4 with the reply size 5 and no bytes (%d,%d)" % (code, length))
    # A request of length 0 is the header alone, and the stream stays in step after the code 4 above.
    send_request(s, 5, 1)
    check(read_response(s) == (0, 0, b""), "empty request echoed")
    # A refused command: exactly an 8-byte code-5 header, then code 4, then nothing more.
    send_request(s, 5, 5)
    raw = recv_exact(s, 16)
    c1, _, c2, _ = struct.unpack("<IIII", raw)
    check((c1, c2) == (5, 4), "refusal is 5 then 4 (got %d, %d)" % (c1, c2))
    s.settimeout(0.3)
    try:
        extra = s.recv(1)
        check(False, "nothing follows the 5/4 pair (got %r)" % extra)
    except socket.timeout:
        pass
    s.settimeout(5)
    # Login on the same session (module 21 command 2), then the refused command passes.
    send_request(s, 21, 2, lp("secret"))
    check(read_response(s)[0] == 0, "login accepted")
    send_request(s, 5, 5)
    check(read_response(s) == (0, 7, b"granted"), "command granted after login")
    # A short payload ends the request only: code 4, and the session keeps working.
    send_request(s, 5, 3, b"\x01\x02")
    check(read_response(s)[0] == 4, "short payload gets 4")
    send_request(s, 5, 3, struct.pack("<I", 41))
    check(read_response(s) == (0, 4, struct.pack("<I", 42)), "u32 payload read")
    s.close()
    # Version "1.1" and a four-byte version are closed without a reply.
    for version in ("1.1", "1.00"):
        s = connect()
        send_request(s, 0, 0, hello_payload(version=version))
        check(closed_without_reply(s), "version %s closed without reply" % version)
        s.close()
    # A first request that is not a hello is served.
    s = connect()
    send_request(s, 70, 0)
    check(read_response(s) == (0, 7, b"seventy"), "served without hello")
    s.close()


def mode_robust(count):
    rnd = random.Random(1234)
    # A header announcing 0xFFFFFFF0 bytes ends the session and nothing else.
    s = open_session()
    s.sendall(struct.pack("<III", 5, 1, 0xFFFFFFF0) + b"x" * 64)
    check(closed_without_reply(s), "huge announced length closes the session")
    s.close()
    # A hello cut inside a field: the frame is complete but its payload ends inside the session name.
    s = connect()
    cut = hello_payload()[:12]
    send_request(s, 0, 0, cut)
    check(closed_without_reply(s), "cut hello closes the session without reply")
    s.close()
    # Random frames, each on its own connection; only that connection may suffer.
    for i in range(count):
        s = connect()
        s.settimeout(0.02)
        kind = rnd.randrange(4)
        try:
            if kind == 0:
                s.sendall(bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 64))))
            elif kind == 1:
                body = bytes(rnd.randrange(256) for _ in range(rnd.randrange(0, 48)))
                send_request(s, 0, rnd.randrange(3), body)
            elif kind == 2:
                body = bytes(rnd.randrange(256) for _ in range(rnd.randrange(0, 32)))
                send_request(s, rnd.choice([0, 5, 21, 70, 33, rnd.randrange(1 << 32)]), rnd.randrange(8), body)
            else:
                s.sendall(struct.pack("<III", rnd.randrange(100), 1, rnd.randrange(1 << 32)) + b"\0" * rnd.randrange(16))
            s.recv(64)
        except (socket.timeout, OSError):
            pass
        s.close()
    # The server still serves a well-behaved session.
    s = open_session()
    send_request(s, 70, 0)
    check(read_response(s) == (0, 7, b"seventy"), "server alive after %d random frames" % count)
    s.close()


def mode_claim(user):
    """Claims to be another user and process; prints what the server says it recorded."""
    s = open_session(user=user, pid="1", exe="/usr/sbin/claimed")
    send_request(s, 5, 7)
    code, _, payload = read_response(s)
    check(code == 0, "whoami answered")
    print(payload.decode(errors="replace"), flush=True)
    s.close()


def mode_hold(count):
    """Opens `count` sessions at once and reports how many the server served."""
    served = 0
    socks = []
    for _ in range(count):
        try:
            s = connect()
            send_request(s, 0, 0, hello_payload())
            code, _, _ = read_response(s)
            served += code == 0
            socks.append(s)
        except (EOFError, OSError):
            pass
    print("served %d" % served, flush=True)
    for s in socks:
        s.close()


def mode_receiver(sessions, code, reply, delay, log_path, idle=5.0):
    """A front end's command receiver: answers module-25 requests with `code` (and `reply` for code 0).
    A session silent for `idle` seconds ends as at the daemon's close."""
    log_lock = threading.Lock()
    log = open(log_path, "a", buffering=1)

    def note(line):
        with log_lock:
            log.write(line + "\n")
            log.flush()

    def serve(s):
        while True:
            try:
                module, command, length = struct.unpack("<III", recv_exact(s, 12))
                payload = recv_exact(s, length)
            except (EOFError, OSError):
                note("eof")
                return
            note("req %d %d %s" % (module, command, payload.decode(errors="replace")))
            if delay:
                time.sleep(delay)
            answer = code if module == 25 else (0 if module == 0 else 1)
            body = reply.encode() if answer == 0 and module == 25 else b""
            try:
                s.sendall(struct.pack("<II", answer, len(body)) + (body if answer == 0 else b""))
            except OSError:
                note("eof")
                return

    threads = []
    for _ in range(sessions):
        s = connect()
        send_request(s, 0, 1, hello_payload(kind=1, name="command receiver"))
        c, _, _ = read_response(s)
        s.settimeout(idle)
        note("ready %d" % c)
        t = threading.Thread(target=serve, args=(s,), daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()


def note_to(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


def park():
    while True:
        time.sleep(3600)


def mode_attack(kind, count, size, log_path):
    """Hostile local user: opens `count` connections that misbehave in the way `kind` names, writes "ready N" (how
    many the server took) and "closed N" (how many the server has ended so far) to the log, and stays until killed,
    except "dead" which exits at once."""
    socks = []
    for _ in range(count):
        try:
            s = connect()
            if kind in ("receivers", "dead", "silent", "drip"):
                send_request(s, 0, 1, hello_payload(kind=1, name="command receiver"))
            else:
                send_request(s, 0, 0, hello_payload())
            if read_response(s)[0] == 0:
                socks.append(s)
            else:
                s.close()
        except (EOFError, OSError):
            pass
    if kind == "announce":
        # Each session announces `size` bytes and sends only a few of them.
        for s in socks:
            try:
                s.sendall(struct.pack("<III", 5, 1, size) + b"a" * 1000)
            except OSError:
                pass
    note_to(log_path, "ready %d" % len(socks))
    if kind == "dead":
        os._exit(0)
    if kind == "bulk":
        # Each session sends a whole `size`-byte request at once.
        def push(s):
            try:
                s.settimeout(30)
                s.sendall(struct.pack("<III", 5, 1, size) + b"b" * size)
            except OSError:
                pass
        threads = [threading.Thread(target=push, args=(s,), daemon=True) for s in socks]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        note_to(log_path, "sent")
    if kind == "drip":
        # Answers every request with "`size` bytes follow", then one byte at a time, slowly.
        def drip(s):
            try:
                s.settimeout(None)
                module, command, length = struct.unpack("<III", recv_exact(s, 12))
                recv_exact(s, length)
                s.sendall(struct.pack("<II", 0, size))
                while True:
                    s.sendall(b"d")
                    time.sleep(0.3)
            except (EOFError, OSError):
                pass
        for s in socks:
            threading.Thread(target=drip, args=(s,), daemon=True).start()
    # Count the sessions the server has ended (silent receivers never answer, only read).
    closed = set()
    while True:
        for i, s in enumerate(socks):
            if i in closed or kind == "drip":
                continue
            s.settimeout(0)
            try:
                if s.recv(65536) == b"":
                    closed.add(i)
                    note_to(log_path, "closed %d" % len(closed))
            except (BlockingIOError, socket.timeout):
                pass
            except OSError:
                closed.add(i)
                note_to(log_path, "closed %d" % len(closed))
        time.sleep(0.05)


def main():
    mode = sys.argv[1]
    if mode == "conformance":
        mode_conformance()
    elif mode == "robust":
        mode_robust(int(sys.argv[2]))
    elif mode == "claim":
        mode_claim(sys.argv[2])
    elif mode == "hold":
        mode_hold(int(sys.argv[2]))
    elif mode == "attack":
        mode_attack(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif mode == "receiver":
        idle = float(sys.argv[7]) if len(sys.argv) > 7 else 5.0
        mode_receiver(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), sys.argv[6], idle)
    else:
        print("unknown mode", mode)
        return 2
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
