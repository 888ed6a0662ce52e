#!/usr/bin/env python3
"""A policy server behind the tests' IKE engine double.

Each line on stdin is one message of the client: a JSON list of [wire type, hex value]. Each answer is one line on
stdout: a JSON list of attributes, or {"end": text} to end the session with that error. The configuration (argv[1],
JSON) names the policy body to serve ("body_file", sent as it is, or "policy_file", compressed here with zlib),
its "hash" (default: the MD5 of the policy), the chunk size, the version to answer with and the session to cut
("drop_after": end the session instead of sending that chunk, once) and a delay before the first answer
("delay_first", seconds); with "unchanged_when_held" a first message that already holds the policy's hash is
answered without a body (the policy is unchanged). Every received message is appended to
argv[2] as a JSON line of [type, hex] lists, in order.

With "script" (a list of answers, each a list of [type, text]) the server answers the n-th message with the n-th
answer (and only a version beyond them) and collects what the client posts: the chunk sizes of every posted reply,
its headers and its body inflated with zlib.decompress, as JSON lines in argv[2] + ".posted". An answer's value
given as [type, text, "deflate"] is sent compressed with zlib (a command's body). With "skip_posts" a message that
carries a posted chunk is answered with the version alone and takes no scripted answer, so that the script follows
the client's requests whatever the sizes and timing of its replies.
"""
import hashlib
import json
import struct
import sys
import time
import zlib

HEADER, AGENT, COOKIE, VERSION = 29996, 29997, 29998, 29999
BODY, BODY_LAST, POSITION, HASH = 30000, 30001, 30002, 30003

cfg = json.load(open(sys.argv[1]))
log = open(sys.argv[2], "a")
if "script" in cfg:
    posted = open(sys.argv[2] + ".posted", "a")
    chunks, sizes, n = b"", [], 0
    for line in sys.stdin:
        attrs = [(t, bytes.fromhex(v)) for t, v in json.loads(line)]
        log.write(json.dumps([[t, v.hex()] for t, v in attrs]) + "\n")
        log.flush()
        is_post = any(t in (BODY, BODY_LAST) for t, _ in attrs)
        for t, v in attrs:
            if t in (BODY, BODY_LAST):
                chunks += v
                sizes.append(len(v))
            if t == BODY_LAST:
                try:
                    text = zlib.decompress(chunks).hex() if chunks else ""
                except zlib.error:
                    text = None
                heads = [h.decode("latin-1") for k, h in attrs if k == HEADER]
                msg = [h.decode("latin-1") for k, h in attrs if k == 30005]
                posted.write(json.dumps({"sizes": sizes, "text": text, "headers": heads, "message": msg}) + "\n")
                posted.flush()
                chunks, sizes = b"", []
        out = [[VERSION, struct.pack(">H", cfg.get("version", 4)).hex()]]
        if is_post and cfg.get("skip_posts"):
            print(json.dumps(out), flush=True)
            continue
        answer = cfg["script"][n] if n < len(cfg["script"]) else []
        n += 1
        for t, v, *how in answer:
            value = v.encode("latin-1")
            out.append([t, (zlib.compress(value) if how == ["deflate"] else value).hex()])
        print(json.dumps(out), flush=True)
    sys.exit(0)

if "body_file" in cfg:
    body = open(cfg["body_file"], "rb").read()
    policy = None
else:
    policy = open(cfg["policy_file"], "rb").read()
    body = zlib.compress(policy)
digest = cfg.get("hash") or hashlib.md5(policy if policy is not None else zlib.decompress(body)).hexdigest().upper()
chunk = cfg.get("chunk", 1020)
version = cfg.get("version", 3)
drop_after = cfg.get("drop_after", -1)
headers = cfg.get("headers", [])
sent_chunks = 0
delay_first = cfg.get("delay_first", 0)

for line in sys.stdin:
    attrs = [(t, bytes.fromhex(v)) for t, v in json.loads(line)]
    log.write(json.dumps([[t, v.hex()] for t, v in attrs]) + "\n")
    log.flush()
    position, held = 0, None
    for t, v in attrs:
        if t == POSITION and len(v) == 4:
            position = struct.unpack(">I", v)[0]
        if t == HASH:
            held = v.decode("latin-1")
    if delay_first:
        time.sleep(delay_first)
        delay_first = 0
    if sent_chunks == drop_after:
        sent_chunks += 1
        print(json.dumps({"end": "peer unreachable"}), flush=True)
        continue
    if cfg.get("unchanged_when_held") and position == 0 and held == digest:
        out = [[VERSION, struct.pack(">H", version).hex()], [COOKIE, b"cookie-1".hex()], [HASH, digest.encode().hex()]]
        print(json.dumps(out), flush=True)
        continue
    piece = body[position:position + chunk]
    last = position + chunk >= len(body)
    out = [[VERSION, struct.pack(">H", version).hex()], [COOKIE, b"cookie-1".hex()],
           [HASH, digest.encode().hex()], [POSITION, struct.pack(">I", position).hex()]]
    out += [[HEADER, h.encode().hex()] for h in headers]
    out.append([BODY_LAST if last else BODY, piece.hex()])
    sent_chunks += 1
    print(json.dumps(out), flush=True)
