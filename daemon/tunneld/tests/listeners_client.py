#!/usr/bin/env python3
"""Bridge client for the daemon's front-end listener tests (stdlib only), written from the wire format.

  policy-admin USER     module 5 as a root peer: settings, user settings, activations, refused and short payloads
  policy-user USER      module 5 as the peer USER (not root): what it is refused and what it is served
  attach USER           module 5 as the peer USER with settings of source 0: activates "its" policy in one session,
                        reads the attached user from a second, closes the first and reads it again
  attached              module 5 command 15 alone: prints the attached user
  console-attach        as root, leads a session of its own and enters itself in the root's utmp as the console
                        login of that session; once the daemon logged the connection, attaches its own policy
                        (settings of source 0), leaves the console and reads the attached user until it is empty
                        (at most 30 seconds)
  gate USER ADDRESS SUBJECT DESTINATION
                        module 5 as a root peer: USER's settings with one gate (source 5), then the peer's own user
                        activation; prints the outcome
  set-settings          module 5 command 4 with the machine's current settings: prints the reply as JSON
  sa-info               modules 3, 18 and 15 as a root peer: counts, polls, statistics text, the SNMP walk and values
  sa-user               modules 3 and 18 as a peer that is not root: the administrators' commands are refused
  sa-report             module 3 as a root peer: the SA counts, the bundles with the printable text of their details,
                        and the dispatcher's counters
  sa-rekey ID           module 3 command 18 as a root peer: rekeys the bundle ID, prints the code
  ike-rekey             module 2 as a root peer: lists the IKE SAs (command 11) and rekeys each (command 18), prints
                        one line "HANDLE CODE" per SA
  plugins LIBRARY [POLICY]
                        module 7 as a root peer (after activating the policy file when one is given): installs the plug-in library, reads it back, disables and enables
                        an algorithm within two seconds of each other (three seconds after the installation)
  plugins-user          module 7 as a peer that is not root
  activate POLICY       module 5 command 7 as a root peer with the policy file's text: prints the outcome
  tokens LABEL PIN NEW  module 6 as a root peer: modules, tokens, logins, a PIN change to NEW, random seeds
  tokens-user LABEL     module 6 as a peer that is not root
  user-module PATH NAME module 6 as a front end (not root) that hosts the user-session module NAME at PATH (one
                        with no slots): starts it, lists it; another process may not stop it, feed it slot events
                        or log for it; the starter may, then stops it
  pin-receiver LOG HEX  a front end's command receiver: notes each request in LOG, answers notification 1 with the
                        bytes HEX and every other request with nothing; ends when the daemon closes it
  pin-ask COMMAND [USER PASSWORD]
                        sends module 6 COMMAND with no payload, prints the code and the reply in hex; first logs in
                        as the administrator USER (module 21) when given, and prints that answer
  pam UPN PIN BAD       module 31 as root in a session named "PAM": slot, user, logons with the right and a wrong
                        PIN, the PIN state, a PIN check without the greeter
  pam-user OWN OTHER    module 31 as a peer that is not root: another account is refused, its own is served
  cert-import LABEL PIN P12...
                        module 6 logs in to the token LABEL with PIN and saves it; module 8 parses each PKCS#12 file
                        (password "pw") and imports its certificate with the key as personal onto that token
  cert-delete SUBJECT   module 8 deletes the personal certificate SUBJECT; the listing no longer shows it
  sweep FILE            sends each request of FILE (lines "MODULE COMMAND PAYLOAD-HEX") on one session and prints
                        one line "CODE REPLY-HEX MS" per request (an empty reply as "-", MS when it was sent,
                        in milliseconds from the first); a refusal counts as 5 only when code 4 follows it
  policy-info           module 5 command 2: both records and the state, every field
  filters               module 4: the filter database's filters as [dynamic, name], sorted
  hold                  opens a session and keeps it (at most ten minutes); prints "ready" once it is open
  loop MODULE COMMAND HEX
                        sends the request again and again on one session (at most ten minutes); prints "ready" once
                        the session is open
Each mode prints one JSON line with what it saw and exits 0 when its checks held (sweep and hold print as said).
"""
import base64
import json
import os
import pwd
import struct
import subprocess
import sys
import threading
import time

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
    s = connect(timeout=60)
    code, _ = request(s, 0, 0, hello_payload(name="listeners-test", exe=sys.executable))
    if code != 0:
        raise RuntimeError("hello refused with %d" % code)
    return s


class Reader:
    def __init__(self, body):
        self.body, self.pos = body, 0

    def u8(self):
        self.pos += 1
        return self.body[self.pos - 1]

    def u32(self):
        (v,) = struct.unpack_from("<I", self.body, self.pos)
        self.pos += 4
        return v

    def u64(self):
        (v,) = struct.unpack_from("<Q", self.body, self.pos)
        self.pos += 8
        return v

    def text(self):
        n = self.u32()
        if self.pos + n > len(self.body):
            raise ValueError("string past the end")
        self.pos += n
        return self.body[self.pos - n:self.pos].decode("utf-8", "replace")

    def rest(self):
        return len(self.body) - self.pos


SOURCE_FIELDS = ["servers", "log_level", "auth", "reserved", "id_type", "id_data", "cert_subject", "psk_name",
                 "timeout"]


def read_source(r):
    return {"servers": r.text(), "log_level": r.u32(), "auth": r.u32(), "reserved": r.u32(), "id_type": r.u32(),
            "id_data": r.text(), "cert_subject": r.text(), "psk_name": r.text(), "timeout": r.u32()}


def write_source(d):
    return (lp(d["servers"]) + struct.pack("<4I", d["log_level"], d["auth"], d["reserved"], d["id_type"]) +
            lp(d["id_data"]) + lp(d["cert_subject"]) + lp(d["psk_name"]) + struct.pack("<I", d["timeout"]))


def read_settings(body):
    r = Reader(body)
    d = {"source": r.u32(), "ddp": r.u32(), "file": r.text()}
    d.update(read_source(r))
    d["ddp_log_level"] = r.u32()
    d["gates"] = [[r.text(), r.text(), r.text()] for _ in range(r.u32())]
    d["rest"] = r.rest()
    return d


def write_settings(d):
    out = struct.pack("<II", d["source"], d["ddp"]) + lp(d["file"]) + write_source(d)
    out += struct.pack("<II", d["ddp_log_level"], len(d["gates"]))
    for gate in d["gates"]:
        out += b"".join(lp(t) for t in gate)
    return out


def read_request(r):
    d = {"kind": r.u32(), "user": r.text(), "file": r.text()}
    d.update(read_source(r))
    d["ddp"] = r.u32()
    return d


def read_policy_info(body):
    r = Reader(body)
    latest = read_request(r)
    active = read_request(r)
    state = {"activated": r.u64(), "flags": [r.u8() for _ in range(4)], "title": r.text(), "hash": r.text(),
             "result": r.text(), "cert": [r.text(), r.u32(), r.text(), r.text()], "pmp_session": r.text(),
             "cert_status": r.u32(), "cert_detail": r.text()}
    return {"latest": latest, "active": active, "state": state, "rest": r.rest()}


def result(body):
    r = Reader(body)
    ok = r.u8()
    return {"ok": ok, "text": r.text(), "rest": r.rest()}


CHANGED = {"source": 1, "ddp": 1, "file": "/tmp/none.lsp", "servers": "192.0.2.1", "log_level": 2, "auth": 1,
           "reserved": 7, "id_type": 2, "id_data": "host.example", "cert_subject": "CN=a", "psk_name": "k",
           "timeout": 30, "ddp_log_level": 2, "gates": [["192.0.2.9", "CN=gate", "10.0.0.0/8"]]}


def short_payloads(s, out):
    """Every command that reads a payload, cut short: code 4, and the session goes on."""
    settings = write_settings(CHANGED)
    cases = {4: settings[:-1], 5: b"\x05\0\0", 6: b"", 7: lp("x")[:-1], 10: lp("") + b"\x01", 12: b"\0\0",
             13: lp("") + settings[:9], 14: lp("") + settings[:30]}
    codes = {}
    for command, payload in cases.items():
        codes[command] = request(s, 5, command, payload)[0]
        check(request(s, 9999, 1)[0] == 0, "session goes on after the short payload of command %d" % command)
    out["short"] = codes
    check(all(c == 4 for c in codes.values()), "short payloads answer 4")


def mode_admin(user):
    s = open_session()
    out = {}
    code, body = request(s, 5, 3)
    check(code == 0, "GetSettings answers 0")
    fresh = read_settings(body)
    out["fresh"] = fresh
    out["unknown_codes"] = [request(s, 5, c)[0] for c in (0, 1, 16, 0xFFFFFFFF)]
    check(out["unknown_codes"] == [4, 4, 4, 4], "codes 0, 1, 16 and 2^32-1 answer 4")
    out["noop"] = [list(request(s, 5, c, b"ignored")) for c in (8, 11)]
    check(out["noop"] == [[0, b""], [0, b""]], "codes 8 and 11 answer 0 with nothing")
    out["noop"] = [[c, b.hex()] for c, b in out["noop"]]
    short_payloads(s, out)

    code, body = request(s, 5, 4, write_settings(CHANGED))
    out["set"] = result(body) if code == 0 else code
    code, body = request(s, 5, 3)
    out["after_set"] = read_settings(body)
    # A value the settings file cannot hold is refused as a whole.
    bad = dict(CHANGED, servers="a\nb", timeout=40)
    code, body = request(s, 5, 4, write_settings(bad))
    out["set_bad"] = result(body) if code == 0 else code
    out["after_bad_timeout"] = read_settings(request(s, 5, 3)[1])["timeout"]
    # Back to the fresh values, so the policy source is the default policy again.
    restore = dict(fresh)
    restore.pop("rest")
    out["restore"] = result(request(s, 5, 4, write_settings(restore))[1])

    # User settings: an unknown user gets the defaults and leaves no entry; a record after the name seeds one.
    other = "someone-else"
    code, body = request(s, 5, 12, lp(other))
    out["no_user_before"] = code
    code, body = request(s, 5, 13, lp(other))
    out["user_defaults"] = read_settings(body) if code == 0 else code
    out["no_user_after_get"] = request(s, 5, 12, lp(other))[0]
    seeded = dict(CHANGED, source=2)
    code, body = request(s, 5, 13, lp(other) + write_settings(seeded))
    out["user_seeded"] = read_settings(body) if code == 0 else code
    out["no_user_after_seed"] = request(s, 5, 12, lp(other))[0]
    code, body = request(s, 5, 14, lp(other) + write_settings(dict(seeded, gates=[])))
    out["user_set"] = result(body) if code == 0 else code
    out["user_gates_after"] = read_settings(request(s, 5, 13, lp(other))[1])["gates"]

    code, body = request(s, 5, 2)
    out["info_code"] = code
    if code == 0:
        info = read_policy_info(body)
        out["info_rest"] = info["rest"]
        out["info_kind"] = info["active"]["kind"]
    code, body = request(s, 5, 9)
    out["view"] = body.decode("utf-8", "replace") if code == 0 else code
    code, body = request(s, 5, 15)
    out["attached"] = [code, Reader(body).text() if code == 0 else None]
    # A user activation for a user without a session here.
    code, body = request(s, 5, 10, lp("nobody-logged-in") + lp("attach to tunneld"))
    out["activate_absent"] = result(body) if code == 0 else code
    code, body = request(s, 5, 7, lp("'on/off' pressed"))
    out["activate_system"] = result(body) if code == 0 else code
    code, body = request(s, 5, 5, lp("test"))
    out["activate_current"] = (code, body.hex())
    print(json.dumps(out))
    sys.exit(1 if FAILURES else 0)


def attached_user(s):
    code, body = request(s, 5, 15)
    return Reader(body).text() if code == 0 else "<code %d>" % code


def mode_attach(user):
    first, second = open_session(), open_session()
    settings = dict(CHANGED, source=0, gates=[])
    out = {"set": result(request(first, 5, 14, lp(user) + write_settings(settings))[1])["ok"]}
    code, body = request(first, 5, 10, lp("") + lp("attach to tunneld"))
    out["activate"] = result(body) if code == 0 else code
    out["attached"] = attached_user(second)
    first.close()
    time.sleep(1)
    out["after_first_closed"] = attached_user(second)
    print(json.dumps(out))


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def write_console_login(path, session):
    # struct utmp of glibc on 64-bit Linux: type, pid, line, id, user, host, exit, session, time, address, unused.
    record = struct.pack("<hxxi32s4s32s256shhiii4i20s", 7, os.getpid(), b"tty1", b"1", b"root", b"", 0, 0, session,
                         int(time.time()), 0, 0, 0, 0, 0, b"")
    with open(path, "wb") as f:
        f.write(record)


def mode_console_attach():
    root = os.environ["VELTRAN_ROOT"]
    utmp, log = root + "/run/utmp", root + "/var/log/veltran/bin_log.txt"
    os.setsid()
    session = os.getsid(0)
    write_console_login(utmp, session)
    connected = "Console session %d connected: root on tty1" % session

    def logged():
        try:
            with open(log, errors="replace") as f:
                return connected in f.read()
        except OSError:
            return False

    out = {"session": session, "connected": wait_for(logged, 60)}
    s = open_session()
    settings = dict(CHANGED, source=0, gates=[])
    out["set"] = result(request(s, 5, 14, lp("") + write_settings(settings))[1])["ok"]
    code, body = request(s, 5, 10, lp("") + lp("attach to tunneld"))
    out["activate"] = result(body) if code == 0 else code
    out["attached"] = attached_user(s)
    os.remove(utmp)
    wait_for(lambda: attached_user(s) == "", 30)
    out["after_console_left"] = attached_user(s)
    print(json.dumps(out))


def mode_gate(user, address, subject, destination):
    s = open_session()
    settings = dict(CHANGED, source=5, gates=[[address, subject, destination]])
    out = {"set": result(request(s, 5, 14, lp(user) + write_settings(settings))[1])["ok"]}
    code, body = request(s, 5, 10, lp("") + lp("gate test"))
    out["activate"] = result(body) if code == 0 else code
    print(json.dumps(out))
    check(out["set"] == 1 and code == 0 and out["activate"].get("ok") == 1, "the gate policy is activated")
    sys.exit(1 if FAILURES else 0)


def mode_user(user):
    s = open_session()
    out = {"get": request(s, 5, 3)[0], "set": request(s, 5, 4, write_settings(CHANGED))[0],
           "ddp": request(s, 5, 6, lp("test"))[0],
           "own_with_record": request(s, 5, 13, lp(user) + write_settings(CHANGED))[0],
           "empty_with_record": request(s, 5, 13, lp("") + write_settings(CHANGED))[0],
           "other": request(s, 5, 13, lp("root"))[0], "own": request(s, 5, 13, lp(user))[0],
           "set_user": request(s, 5, 14, lp("") + write_settings(CHANGED))[0],
           "system_other_reason": request(s, 5, 7, lp("because"))[0],
           "attached": request(s, 5, 15)[0]}
    print(json.dumps(out))


def mode_sa_info():
    s = open_session()
    out = {}
    code, body = request(s, 3, 5)
    out["counts"] = list(struct.unpack("<4IQ", body)) if code == 0 and len(body) == 24 else [code, len(body)]
    code, body = request(s, 3, 6)
    out["disp_len"] = len(body) if code == 0 else -code
    polls = []
    for _ in range(3):
        code, body = request(s, 3, 14)
        r = Reader(body)
        added = [r.u32() for _ in range(r.u32())]
        removed = [r.u32() for _ in range(r.u32())]
        polls.append([code, added, removed, r.rest()])
    out["polls"] = polls
    code, body = request(s, 3, 20)
    out["json_code"] = code
    text = body.decode()
    out["json_text"] = text
    parsed = json.loads(text)
    out["json_keys"] = sorted(parsed)
    out["json_counters"] = len(parsed["disp"])
    out["details_unknown"] = request(s, 3, 16, struct.pack("<I", 0x1FFFFFFF))[0]
    out["details_short"] = [request(s, 3, 16, payload)[0] for payload in (b"", b"\0\0\0", b"\0" * 5, b"\0" * 7)]
    out["delete_short"] = request(s, 3, 9, b"\1\0")[0]
    out["admin"] = {name: request(s, 3, command, payload)[0] for name, command, payload in (
        ("baseline", 7, b""), ("zero", 8, b""), ("delete", 9, struct.pack("<I", 77)), ("rekey", 18, struct.pack("<I", 77)),
        ("delete_nodp", 19, struct.pack("<I", 77)), ("permanent", 0xDEBAF001, b""))}
    out["unknown"] = [request(s, 3, command)[0] for command in (0, 11, 21)]
    code, body = request(s, 18, 279, struct.pack("<I", 0))
    out["walk"] = body.hex() if code == 0 else code
    out["walk_bad"] = [request(s, 18, 279, payload)[0] for payload in (b"", b"\0\0\0", b"\0" * 5)]
    out["snmp_counts"] = [struct.unpack("<I", request(s, 18, c)[1])[0] for c in (301, 302, 303, 304)]
    code, body = request(s, 9999, 0)
    texts = []
    r = Reader(body)
    for _ in range(3):
        texts.append(r.text())
    out["product"] = texts
    values = {}
    for c in (21, 22, 23, 24, 25, 26, 27):
        code, body = request(s, 15, c)
        values[c] = body.decode() if c == 21 else struct.unpack("<I", body)[0] if code == 0 else -code
    out["service"] = values
    out["service_refused"] = [request(s, 15, c)[0] for c in (19, 20, 28)]
    out["counter0"] = request(s, 15, 0)[0]
    print(json.dumps(out))


def mode_sa_report():
    s = open_session()
    out = {}
    code, body = request(s, 3, 5)
    esp, ah, ipcomp, now, created = struct.unpack("<4IQ", body) if code == 0 and len(body) == 24 else [-code] * 5
    out.update(esp_pairs=esp, ipcomp_pairs=ipcomp, bundles_now=now, bundles_created=created)
    r = Reader(request(s, 3, 14)[1])
    bundles = {}
    for bundle in [r.u32() for _ in range(r.u32())]:
        code, body = request(s, 3, 16, struct.pack("<I", bundle))
        # The strings of the record (names, algorithms) with everything else as dots.
        bundles[str(bundle)] = "".join(chr(b) if 32 <= b < 127 else "." for b in body) if code == 0 else code
    out["bundles"] = bundles
    out["disp"] = json.loads(request(s, 3, 20)[1].decode()).get("disp")
    print(json.dumps(out))


def mode_ike_rekey():
    s = open_session()
    code, body = request(s, 2, 11)
    if code != 0:
        raise RuntimeError("IKE SA list refused with %d" % code)
    r = Reader(body)
    handles = [r.u64() for _ in range(r.u32())]
    for handle in handles:
        print("%x %d" % (handle, request(s, 2, 18, struct.pack("<Q", handle))[0]))


def mode_sa_user():
    s = open_session()
    out = {name: request(s, 3, command, payload)[0] for name, command, payload in (
        ("counts", 5, b""), ("poll", 14, b""), ("json", 20, b""), ("baseline", 7, b""), ("zero", 8, b""),
        ("delete", 9, struct.pack("<I", 1)), ("rekey", 18, struct.pack("<I", 1)),
        ("delete_nodp", 19, struct.pack("<I", 1)), ("permanent", 0xDEBAF001, b""))}
    out["walk"] = request(s, 18, 279, struct.pack("<I", 0))[0]
    print(json.dumps(out))


def status_of(body):
    return struct.unpack_from("<i", body, 0)[0] if len(body) >= 4 else None


def mode_plugins(library, policy):
    s = open_session()
    out = {}
    if policy:
        with open(policy, "rb") as f:
            code, body = request(s, 5, 7, lp("plug-in test") + lp(f.read()))
        out["policy"] = result(body) if code == 0 else code
    code, body = request(s, 7, 8)
    r = Reader(body)
    out["test"] = [code, r.u32(), r.text(), r.rest()]
    code, body = request(s, 7, 4, struct.pack("<I", 100000))
    out["info_past_end"] = [code, body.hex()]
    code, body = request(s, 7, 6, lp(library) + lp(""))
    out["install"] = [code, status_of(body), len(body)]
    index, name = None, None
    for i in range(64):
        code, body = request(s, 7, 4, struct.pack("<I", i))
        if code != 0 or status_of(body) != 1:
            break
        if body[4:4 + 256].split(b"\0")[0] == b"testplug":
            index, name, record = i, "testplug", body[4:]
    out["found"] = index is not None
    if index is None:
        print(json.dumps(out))
        sys.exit(1)
    out["plugin_record"] = len(record)
    # Handles of the daemon's process stay home.
    out["plugin_handles"] = record[1136:1192].hex()
    code, body = request(s, 7, 5, struct.pack("<II", index, 0))
    entry = body[4:]
    out["alg_info"] = [code, status_of(body), len(entry)]
    out["alg_ops"] = entry[160:208].hex()
    template = entry[:156]
    time.sleep(3)
    code, body = request(s, 7, 1, lp(name) + template)
    out["disable"] = [code, status_of(body), len(body)]
    code, body = request(s, 7, 0, lp(name) + template)
    out["enable"] = [code, status_of(body), len(body)]
    # The whole payload is the name: with a length in front it names no plug-in.
    out["enable_plugin_raw"] = status_of(request(s, 7, 2, name.encode())[1])
    out["enable_plugin_prefixed"] = status_of(request(s, 7, 2, lp(name))[1])
    out["short"] = [request(s, 7, c, p)[0] for c, p in ((0, lp(name) + template[:-1]), (1, b""), (4, b"\0"),
                                                           (5, b"\0" * 7), (6, lp("x")), (7, b"\1\0\0"))]
    out["unknown"] = [request(s, 7, c)[0] for c in (9, 100)]
    print(json.dumps(out))


def mode_activate(policy):
    s = open_session()
    with open(policy, "rb") as f:
        code, body = request(s, 5, 7, lp("activation test") + lp(f.read()))
    outcome = result(body) if code == 0 else code
    print(json.dumps({"policy": outcome}))
    check(code == 0 and outcome.get("ok") == 1, "the policy is activated")
    sys.exit(1 if FAILURES else 0)


def mode_plugins_user():
    s = open_session()
    out = {"test": request(s, 7, 8)[0], "info": request(s, 7, 4, struct.pack("<I", 0))[0]}
    out["guarded"] = [request(s, 7, c, p)[0] for c, p in ((0, lp("x") + bytes(156)), (1, lp("x") + bytes(156)),
                                                          (2, b"x"), (3, b"x"), (6, lp("/tmp/x.so") + lp("")),
                                                          (7, lp("x")))]
    print(json.dumps(out))


def read_token(r):
    return {"id": r.u64(), "label": r.text(), "model": r.text(), "manufacturer": r.text(), "serial": r.text(),
            "flags": r.u32()}


def write_token(t):
    return (struct.pack("<Q", t["id"]) + lp(t["label"]) + lp(t["model"]) + lp(t["manufacturer"]) + lp(t["serial"]) +
            struct.pack("<I", t["flags"]))


def read_provider(r):
    return {"path": r.text(), "name": r.text(), "cryptoki": r.text(), "library": r.text(), "manufacturer": r.text(),
            "description": r.text(), "poll": r.u32(), "loaded": r.u8(), "duplicate": r.u8(), "user_module": r.u8(),
            "user": r.text()}


def write_provider(p):
    return (b"".join(lp(p[k]) for k in ("path", "name", "cryptoki", "library", "manufacturer", "description")) +
            struct.pack("<IBBB", p["poll"], p["loaded"], p["duplicate"], p["user_module"]) + lp(p["user"]))


def tokens_named(s, label):
    code, body = request(s, 6, 1)
    r = Reader(body)
    tokens = [read_token(r) for _ in range(r.u32())]
    return code, [t for t in tokens if t["label"] == label], r.rest()


def mode_tokens(label, pin, new_pin):
    s = open_session()
    out = {}
    code, body = request(s, 6, 0)
    r = Reader(body)
    providers = [read_provider(r) for _ in range(r.u32())]
    out["providers"] = [[p["name"], p["loaded"], p["user_module"]] for p in providers]
    out["providers_rest"] = r.rest()
    code, found, rest = tokens_named(s, label)
    out["enum"] = [code, len(found), rest]
    if not found:
        print(json.dumps(out))
        sys.exit(1)
    token = found[0]
    out["token_flags"] = token["flags"]
    # Only this module's tokens with its record.
    code, body = request(s, 6, 1, write_provider(providers[0]))
    out["enum_of_provider"] = [code, struct.unpack_from("<I", body)[0] if code == 0 else None]
    code, body = request(s, 6, 2, write_token(token) + lp("99999999") + b"\0")
    r = Reader(body)
    out["wrong_pin"] = [code, r.u8(), r.text(), r.text(), r.rest()]
    code, body = request(s, 6, 2, write_token(token) + lp(pin) + b"\0")
    out["right_pin"] = [code, body.hex()]
    code, body = request(s, 6, 5, write_token(token) + lp(pin) + lp(new_pin) + b"\0\0")
    out["change"] = [code, body.hex()]
    code, body = request(s, 6, 13, lp("RSA") + struct.pack("<I", 32))
    r = Reader(body)
    ok = r.u8()
    seed = r.text() if ok else r.text()
    out["seed"] = [code, ok, len(base64.b64decode(seed)) if ok else seed, r.text() if ok else "",
                   r.text() if ok else ""]
    code, body = request(s, 6, 13, lp("NO SUCH ALG"))
    r = Reader(body)
    out["seed_unknown"] = [code, r.u8(), r.text()]
    code, body = request(s, 6, 21, write_token(token))
    r = Reader(body)
    texts = [r.text() for _ in range(6)]
    numbers = [r.u32() for _ in range(6)]
    out["extended"] = [code, len(texts), numbers[1] > 0, r.rest()]
    out["unknown"] = [request(s, 6, c)[0] for c in (9, 10, 11, 22)]
    out["short"] = [request(s, 6, c, p)[0] for c, p in ((1, b"\0"), (2, write_token(token)), (3, b"\0" * 9),
                                                         (13, b""), (15, write_token(token)), (21, b""))]
    print(json.dumps(out))


def mode_tokens_user(label):
    s = open_session()
    out = {}
    code, found, rest = tokens_named(s, label)
    out["enum"] = [code, len(found)]
    token = found[0] if found else {"id": 0, "label": "", "model": "", "manufacturer": "", "serial": "", "flags": 0}
    provider = {"path": "/tmp/none.so", "name": "none", "cryptoki": "", "library": "", "manufacturer": "",
                "description": "", "poll": 0, "loaded": 0, "duplicate": 0, "user_module": 1, "user": ""}
    out["init_rng"] = request(s, 6, 15, write_token(token) + lp("seed"))[0]
    out["login"] = request(s, 6, 2, write_token(token) + lp("1234") + b"\0")[0]
    out["provider_load"] = request(s, 6, 6, write_provider(provider))[0]
    out["provider_unload"] = request(s, 6, 7, write_provider(provider))[0]
    out["start_for_other"] = request(s, 6, 16, write_provider(dict(provider, user="root")) + struct.pack("<Q", 1))[0]
    out["stop_not_started"] = request(s, 6, 17, write_provider(provider))[0]
    out["slot_not_started"] = request(s, 6, 18, write_provider(provider) + struct.pack("<I", 0) + b"\1")[0]
    out["log_not_started"] = request(s, 6, 20, struct.pack("<II", 0, 0) + lp("f") + lp("m"))[0]
    out["user_enum"] = request(s, 6, 19)[0]
    print(json.dumps(out))


def serve_module_calls(s):
    """The front end's side of a user-session module with no slots: initialise, information, an empty slot list;
    every other call is not supported."""
    while True:
        try:
            _, command, length = struct.unpack("<III", recv_exact(s, 12))
            recv_exact(s, length)
        except (EOFError, OSError):
            return
        if command in (1, 2, 3):  # alive, initialise, finalise
            body = struct.pack("<I", 0)
        elif command == 4:  # information: versions, maker, flags, description
            body = struct.pack("<IBB", 0, 2, 40) + b"front end".ljust(32) + struct.pack("<I", 0) + \
                b"user-session test module".ljust(32) + bytes([1, 0])
        elif command == 5:  # slot list: none
            body = struct.pack("<II", 0, 0)
        else:
            body = struct.pack("<I", 0x54)
        s.sendall(struct.pack("<II", 0, len(body)) + body)


def mode_user_module(path, name):
    receiver = connect(timeout=60)
    send_request(receiver, 0, 1, hello_payload(kind=1, name="token front end", exe=sys.executable))
    check(read_response(receiver)[0] == 0, "receiver hello")
    receiver.settimeout(None)
    threading.Thread(target=serve_module_calls, args=(receiver,), daemon=True).start()
    s = open_session()
    out = {}
    # A front end announces a module it has loaded.
    provider = {"path": path, "name": name, "cryptoki": "", "library": "", "manufacturer": "", "description": "",
                "poll": 0, "loaded": 1, "duplicate": 0, "user_module": 1, "user": ""}
    code, body = request(s, 6, 16, write_provider(provider) + struct.pack("<Q", 7))
    r = Reader(body)
    ok = r.u8() if code == 0 else None
    started = read_provider(r) if code == 0 else provider
    out["start"] = [code, ok, started["user"], started["loaded"], r.rest() if code == 0 else None]
    out["listed"] = [[p["name"], p["user"], p["loaded"]] for p in
                     (lambda rr: [read_provider(rr) for _ in range(rr.u32())])(Reader(request(s, 6, 19)[1]))]
    other = subprocess.run([sys.executable, os.path.abspath(__file__), "user-module-other", path, name],
                           capture_output=True, text=True, timeout=60)
    out["other_process"] = json.loads(other.stdout) if other.returncode == 0 else other.stdout + other.stderr
    # The log line (an error, logged at every level) carries a backslash and a line break of its own.
    out["own"] = [request(s, 6, 20, struct.pack("<II", 2, 0) + lp("f") + lp("a\\\nb"))[0],
                  request(s, 6, 18, write_provider(started) + struct.pack("<I", 0) + b"\0")[0],
                  request(s, 6, 17, write_provider(started))[0],
                  request(s, 6, 17, write_provider(started))[0]]
    print(json.dumps(out))


def mode_user_module_other(path, name):
    """The user-session module's commands from a process that did not start it: stop, slot event, log line."""
    provider = {"path": path, "name": name, "cryptoki": "", "library": "", "manufacturer": "", "description": "",
                "poll": 0, "loaded": 0, "duplicate": 0, "user_module": 1, "user": pwd.getpwuid(os.getuid()).pw_name}
    s = open_session()
    print(json.dumps([request(s, 6, 17, write_provider(provider))[0],
                      request(s, 6, 18, write_provider(provider) + struct.pack("<I", 0) + b"\0")[0],
                      request(s, 6, 20, struct.pack("<II", 0, 0) + lp("f") + lp("m"))[0]]))


def mode_pin_receiver(log_path, answer):
    s = connect(timeout=60)
    send_request(s, 0, 1, hello_payload(kind=1, name="pin receiver", exe=sys.executable))
    code, _, _ = read_response(s)
    log = open(log_path, "a", buffering=1)
    log.write("ready %d\n" % code)
    s.settimeout(None)
    while True:
        try:
            module, command, length = struct.unpack("<III", recv_exact(s, 12))
            payload = recv_exact(s, length)
        except (EOFError, OSError):
            log.write("eof\n")
            return
        log.write("req %d %d %s\n" % (module, command, payload.hex()))
        body = bytes.fromhex(answer) if module == 25 and command == 1 else b""
        s.sendall(struct.pack("<II", 0, len(body)) + body)


def mode_pin_ask(command, user=None, password=None):
    s = open_session()
    if user is not None:
        # A login answers a question the session was refused: ask one first.
        request(s, 21, 0, struct.pack("<II", 6, 15))
        code, body = request(s, 21, 2, lp(user) + lp(password))
        print("login %d %s" % (code, body.hex()))
    code, body = request(s, 6, command)
    print("%d %s" % (code, body.hex()))


def open_pam_session():
    s = connect(timeout=60)
    code, _ = request(s, 0, 0, hello_payload(name="PAM", exe=sys.executable))
    if code != 0:
        raise RuntimeError("hello refused with %d" % code)
    return s


def mode_pam(upn, pin, bad):
    s = open_pam_session()
    out = {}
    code, body = request(s, 31, 0)
    r = Reader(body)
    out["slot"] = [code, r.u8(), r.text(), r.text(), r.rest()]
    code, body = request(s, 31, 1, b"\0")
    r = Reader(body)
    out["user"] = [code, r.u8(), r.text(), r.text(), r.rest()]
    code, body = request(s, 31, 2, lp(upn) + lp(pin) + b"\1")
    out["auth"] = [code, body.hex()]
    code, body = request(s, 31, 2, lp(upn) + lp(bad) + b"\1")
    out["auth_bad"] = [code, body.hex()]
    code, body = request(s, 31, 2, lp(upn) + lp(pin) + b"\0")
    out["check"] = [code, body.hex()]
    code, body = request(s, 31, 3, lp(upn))
    out["pin_state"] = [code, len(body), body[:8].hex(), struct.unpack_from("<I", body, 16)[0] if len(body) == 24 else 0]
    out["unknown_user"] = request(s, 31, 2, lp("nobody-else@example.org") + lp(pin) + b"\1")[0]
    out["short"] = [request(s, 31, c, p)[0] for c, p in ((2, lp(upn)), (3, b""), (4, b""), (4, b"\0" + lp(upn)))]
    out["unknown"] = [request(s, 31, c)[0] for c in (5, 100)]
    print(json.dumps(out))


def mode_pam_user(own, other):
    s = open_pam_session()
    out = {"other_auth": request(s, 31, 2, lp(other) + lp("1234") + b"\0")[0],
           "other_state": request(s, 31, 3, lp(other))[0],
           "other_change": request(s, 31, 4, b"\0" + lp(other) + lp("1") + lp("2"))[0],
           "own_state": request(s, 31, 3, lp(own))[0],
           "own_user": request(s, 31, 1, b"\0")[0]}
    print(json.dumps(out))


def read_cert(r):
    """A module-8 certificate record: its subject and its bytes as the daemon wrote them."""
    start = r.pos
    r.text(), r.text()
    subject = r.text()
    r.text(), r.u64(), r.u64(), r.u32(), r.u32(), r.u8(), r.u32(), r.u32(), r.u32()
    return subject, r.body[start:r.pos]


def personal_certs(s):
    code, body = request(s, 8, 19, struct.pack("<I", 0))
    r = Reader(body)
    listed = []
    for _ in range(r.u32() if code == 0 else 0):
        token = read_token(r)
        subject, raw = read_cert(r)
        listed.append((token, subject, raw))
    return listed


def mode_cert_import(label, pin, files):
    s = open_session()
    code, found, _ = tokens_named(s, label)
    check(code == 0 and len(found) == 1, "the token is listed")
    token = found[0]
    code, body = request(s, 6, 2, write_token(token) + lp(pin) + b"\1")
    out = {"login": [code, body.hex()], "imports": []}
    for name in files:
        with open(name, "rb") as f:
            code, body = request(s, 8, 4, lp(f.read()) + lp("pw"))
        r = Reader(body)
        parsed = r.u32() if code == 0 else code
        result = None
        if parsed == 0:
            code, body = request(s, 8, 5, write_token(token) + struct.pack("<II", 0, 2) + b"\0" + lp(pin))
            result = Reader(body).u32() if code == 0 else code
        out["imports"].append([parsed, result])
    out["personal"] = sorted(subject for _, subject, _ in personal_certs(s))
    print(json.dumps(out))
    check(out["login"] == [0, "01"] and all(i == [0, 0] for i in out["imports"]), "logged in and imported")
    sys.exit(1 if FAILURES else 0)


def mode_cert_delete(subject):
    s = open_session()
    listed = [(token, raw) for token, name, raw in personal_certs(s) if name == subject]
    check(len(listed) == 1, "the certificate is listed once")
    code = request(s, 8, 3, write_token(listed[0][0]) + listed[0][1])[0] if listed else None
    out = {"delete": code, "personal": sorted(name for _, name, _ in personal_certs(s))}
    print(json.dumps(out))
    check(code == 0 and subject not in out["personal"], "the certificate is gone")
    sys.exit(1 if FAILURES else 0)


def mode_sweep(path):
    with open(path) as f:
        rows = [line.split() for line in f if line.strip()]
    s = open_session()
    start = time.monotonic()
    for row in rows:
        module, command = int(row[0]), int(row[1])
        sent = time.monotonic()
        send_request(s, module, command, bytes.fromhex(row[2]) if len(row) > 2 else b"")
        code, _, body = read_response(s)
        if code == 5 and struct.unpack("<II", recv_exact(s, 8))[0] != 4:
            code = -5
        print(code, body.hex() or "-", "%.1f" % ((sent - start) * 1000), flush=True)


def mode_filters():
    s = open_session()
    _, body = request(s, 4, 1)
    (n,) = struct.unpack_from("<I", body, 0)
    keys = [body[4 + 16 * i:20 + 16 * i] for i in range(n)]
    listed = []
    for key in keys:
        code, record = request(s, 4, 2, key)
        name = record[20:20 + struct.unpack_from("<I", record, 16)[0]].decode() if code == 0 else "<code %d>" % code
        listed.append([key[8], name])
    print(json.dumps(sorted(listed)))


def mode_hold():
    s = open_session()
    print("ready", flush=True)
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        time.sleep(1)
    s.close()


def mode_loop(module, command, payload):
    s = open_session()
    print("ready", flush=True)
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        request(s, module, command, payload)


def mode_kept_login(user, password, flag):
    """A login of USER, then questions every two seconds; the answers once FLAG exists."""
    s = open_session()
    question = struct.pack("<II", MODULE_POLICY_ID, 6)
    first = request(s, 21, 0, question)[0]
    code, body = request(s, 21, 2, lp(user) + lp(password))
    login = struct.unpack("<I", body)[0] if code == 0 and len(body) == 4 else -code
    print("logged-in %d %d %d" % (first, login, request(s, 21, 0, question)[0]), flush=True)
    deadline = time.monotonic() + 120
    while not os.path.exists(flag) and time.monotonic() < deadline:
        request(s, 21, 0, question)
        time.sleep(2)
    after = [request(s, 21, 0, question)[0], request(s, 5, 13, lp("root"))[0]]
    print("after %d %d" % (after[0], after[1]), flush=True)
    s.close()


MODULE_POLICY_ID = 5


def main():
    mode, user = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""
    if mode == "policy-admin":
        mode_admin(user)
    elif mode == "policy-user":
        mode_user(user)
    elif mode == "attach":
        mode_attach(user)
    elif mode == "set-settings":
        s = open_session()
        current = read_settings(request(s, 5, 3)[1])
        current.pop("rest")
        code, body = request(s, 5, 4, write_settings(current))
        print(json.dumps(result(body) if code == 0 else code))
    elif mode == "attached":
        print(attached_user(open_session()))
    elif mode == "console-attach":
        mode_console_attach()
    elif mode == "gate":
        mode_gate(user, sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "sweep":
        mode_sweep(user)
    elif mode == "policy-info":
        code, body = request(open_session(), 5, 2)
        print(json.dumps(read_policy_info(body) if code == 0 else code))
    elif mode == "filters":
        mode_filters()
    elif mode == "hold":
        mode_hold()
    elif mode == "kept-login":
        mode_kept_login(user, sys.argv[3], sys.argv[4])
    elif mode == "loop":
        mode_loop(int(user), int(sys.argv[3]), bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else b"")
    elif mode == "sa-info":
        mode_sa_info()
    elif mode == "sa-user":
        mode_sa_user()
    elif mode == "sa-report":
        mode_sa_report()
    elif mode == "sa-rekey":
        print(request(open_session(), 3, 18, struct.pack("<I", int(user)))[0])
    elif mode == "ike-rekey":
        mode_ike_rekey()
    elif mode == "plugins":
        mode_plugins(user, sys.argv[3] if len(sys.argv) > 3 else "")
    elif mode == "plugins-user":
        mode_plugins_user()
    elif mode == "activate":
        mode_activate(user)
    elif mode == "tokens":
        mode_tokens(user, sys.argv[3], sys.argv[4])
    elif mode == "tokens-user":
        mode_tokens_user(user)
    elif mode == "user-module":
        mode_user_module(sys.argv[2], sys.argv[3])
    elif mode == "user-module-other":
        mode_user_module_other(sys.argv[2], sys.argv[3])
    elif mode == "pin-receiver":
        mode_pin_receiver(user, sys.argv[3])
    elif mode == "pin-ask":
        mode_pin_ask(int(user), *sys.argv[3:5])
    elif mode == "pam":
        mode_pam(user, sys.argv[3], sys.argv[4])
    elif mode == "pam-user":
        mode_pam_user(user, sys.argv[3])
    elif mode == "cert-import":
        mode_cert_import(user, sys.argv[3], sys.argv[4:])
    elif mode == "cert-delete":
        mode_cert_delete(user)
    else:
        print("unknown mode", mode)
        sys.exit(2)


if __name__ == "__main__":
    main()
