#!/usr/bin/env python3
"""A front end's certificate controller as the tests play it: bridge module 8 over the independent bridge client.

Modes (the folder argument holds the files; the last line printed is "ok" when every check held):
  import DIR      ParseCertFile of DIR/leaf.p12 ("pw"), ImportCertificate of its certificate as personal onto the
                  token "ike", EnumCertificates 19 lists it, ExportCertificate PEM into DIR/export.pem; prints the
                  certificate's object id in hex ("id ...")
  delete DIR      DeleteCertificate of "CN=leaf"; EnumCertificates no longer lists it
  guarded DIR     without a login: import, deletion, preshared-key creation and export with the key are refused
                  (codes 5 then 4) and change nothing; listings and an export without the key are answered; after
                  the administrator login the preshared key is created, the export with the key (and a
                  password) answers, the import answers and the deletion removes the certificate
  cms DIR         MakeCertRequest (9) on the caller's own session token "mine" as a CMS envelope that the certificate
                  "CN=rsa" of the token "ike" is to sign, before and after the administrator login; prints the
                  answers ("cms refused", "cms 0")
  foreign DIR LABEL
                  through a record with the four strings of the system token LABEL and the id of the caller's own
                  session token (of the system token when the own token carries those strings itself): the creation
                  and deletion of a preshared key, the import of DIR/leaf.p12 with its key, the deletion of "CN=rsa"
                  and its export with the key are refused (codes 5 then 4); a preshared key is then created on the
                  own token under its own record ("own preshared key")
  bound DIR       (as root) ParseCertFile of DIR/bundle.p7b from sessions of nobody, uid 65533 and root and from a
                  session of nobody's after the administrator login, within the listener's limits for the test: three
                  bundles per user (the third session that parses again keeps its share), one file of at most four
                  objects per parse; past them the answer is the unreadable file's status 1 alone; root, the
                  administrator and the other user are not held to nobody's share, and the end of a session of
                  nobody's makes room for another
"""
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.environ.get("VT_TEST_PYTHON_DIR") or os.path.join(HERE, "..", "..", "..", "tests", "support",
                                                                          "python")]
from bridge_client import connect, hello_payload, lp, read_response, recv_exact, send_request  # noqa: E402

MODULE = 8


def fail(what):
    print("FAILED: " + what)
    sys.exit(1)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            fail("reply ends early")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def bool(self):
        return self.take(1) == b"\x01"

    def bytes(self):
        return self.take(self.u32())

    def text(self):
        return self.bytes().decode("utf-8", "replace")

    def token(self):
        t = {"id": self.u64(), "label": self.text(), "model": self.text(), "manufacturer": self.text(),
             "serial": self.text(), "flags": self.u32()}
        t["raw"] = struct.pack("<Q", t["id"]) + lp(t["label"]) + lp(t["model"]) + lp(t["manufacturer"]) + \
            lp(t["serial"]) + struct.pack("<I", t["flags"])
        return t

    def cert_info(self):
        start = self.pos
        info = {"label": self.bytes(), "serial": self.text(), "subject": self.text(), "issuer": self.text()}
        self.u64(), self.u64(), self.u32(), self.u32(), self.bool(), self.u32(), self.u32()
        info["state"] = self.u32()
        info["raw"] = self.data[start:self.pos]
        return info


def session():
    s = connect(timeout=60)
    send_request(s, 0, 0, hello_payload(name="certs", exe="/usr/bin/certs"))
    if read_response(s)[0] != 0:
        fail("hello refused")
    return s


def request(s, command, payload=b""):
    """The codes of the answer (5 is followed by the refusal's 4) and the payload of a code-0 answer."""
    send_request(s, MODULE, command, payload)
    code, length = struct.unpack("<II", recv_exact(s, 8))
    if code == 5:
        second, _ = struct.unpack("<II", recv_exact(s, 8))
        return (5, second), b""
    body = recv_exact(s, length) if code == 0 and length else b""
    return (code,), body


def ok(s, command, payload=b""):
    codes, body = request(s, command, payload)
    if codes != (0,):
        fail("command %d answered %s" % (command, codes))
    return Reader(body)


def listed(s, selector=0):
    r = ok(s, 19, struct.pack("<I", selector))
    out = []
    for _ in range(r.u32()):
        out.append((r.token(), r.cert_info()))
    return out


def find_leaf(s):
    for token, info in listed(s):
        if info["subject"] == "CN=leaf":
            return token, info
    return None, None


def parse_and_token(s, folder):
    content = open(os.path.join(folder, "leaf.p12"), "rb").read()
    r = ok(s, 4, lp(content) + lp("pw"))
    if r.u32() != 0:
        fail("the file did not parse")
    tokens = [r.token() for _ in range(r.u32())]
    options = []
    for _ in range(r.u32()):
        info = r.cert_info()
        mode = r.u32()
        options.append((info, mode, [r.u32() for _ in range(r.u32())]))
    ike = [t for t in tokens if t["label"] == "ike"]
    if not ike or not options:
        fail("no token ike or no certificate in the file")
    return ike[0], options


def export(s, token, info, with_key, password=""):
    payload = token["raw"] + info["raw"] + struct.pack("<I", 3 if with_key else 1) + lp(password) + \
        bytes([0, 1 if with_key else 0])
    return request(s, 7, payload)


def mode_import(folder):
    s = session()
    token, options = parse_and_token(s, folder)
    r = ok(s, 5, token["raw"] + struct.pack("<II", 0, 2) + b"\x01" + lp("1234"))
    result = r.u32()
    if result != 0:
        fail("ImportCertificate gave %d" % result)
    token, info = find_leaf(s)
    if info is None:
        fail("EnumCertificates 19 does not list CN=leaf")
    codes, body = export(s, token, info, False)
    if codes != (0,):
        fail("export answered %s" % (codes,))
    r = Reader(body)
    result = r.u32()
    open(os.path.join(folder, "export.pem"), "wb").write(r.bytes())
    if result != 1:
        fail("ExportCertificate gave %d" % result)
    print("id " + info["label"].hex())
    print("ok")


def mode_delete(folder):
    s = session()
    token, info = find_leaf(s)
    if info is None:
        fail("CN=leaf is not listed")
    codes, body = request(s, 3, token["raw"] + info["raw"])
    if codes != (0,) or body:
        fail("DeleteCertificate answered %s with %d bytes" % (codes, len(body)))
    if find_leaf(s)[1] is not None:
        fail("CN=leaf is still listed")
    print("ok")


def mode_guarded(folder):
    s = session()
    token, options = parse_and_token(s, folder)
    leaf_token, info = find_leaf(s)
    if info is None:
        fail("CN=leaf is not listed")
    refused = {
        "import": (5, token["raw"] + struct.pack("<II", 0, 2) + b"\x01"),
        "import from file": (2, lp(open(os.path.join(folder, "leaf.p12"), "rb").read())),
        "delete": (3, leaf_token["raw"] + info["raw"]),
        "preshared key": (11, token["raw"] + lp("psk-guarded") + lp("secret value")),
        "delete preshared key": (12, token["raw"] + lp("psk-guarded")),
        "request": (1, lp("<cert-genreq/>")),
    }
    for name, (command, payload) in refused.items():
        codes, _ = request(s, command, payload)
        if codes != (5, 4):
            fail("%s answered %s without a login" % (name, codes))
    codes, _ = export(s, leaf_token, info, True, "export-pw")
    if codes != (5, 4):
        fail("export with the key answered %s without a login" % (codes,))
    # Listings and the certificate alone stay open.
    if find_leaf(s)[1] is None:
        fail("the certificate disappeared")
    for command, payload in ((10, b""), (13, b""), (19, struct.pack("<I", 1)), (0, struct.pack("<I", 0)),
                             (16, leaf_token["raw"] + info["raw"])):
        ok(s, command, payload)
    codes, body = export(s, leaf_token, info, False)
    if codes != (0,) or Reader(body).u32() != 1:
        fail("export without the key answered %s" % (codes,))
    r = ok(s, 10)
    if r.u32() != 0:
        fail("a preshared key exists before the login")
    # After the administrator's login the same commands go through.
    send_request(s, 21, 2, lp("secret"))
    if read_response(s)[0] != 0:
        fail("login refused")
    r = ok(s, 11, token["raw"] + lp("psk-guarded") + lp("secret value"))
    if not r.bool():
        fail("the preshared key was not created after the login")
    r = ok(s, 10)
    if r.u32() != 1:
        fail("the preshared key is not listed")
    codes, body = export(s, leaf_token, info, True, "export-pw")
    if codes != (0,):
        fail("export with the key answered %s after the login" % (codes,))
    r = Reader(body)
    result = r.u32()
    open(os.path.join(folder, "export.p12"), "wb").write(r.bytes())
    print("export %d" % result)
    # The import (the certificate is there already) and the deletion go through too.
    r = ok(s, 5, token["raw"] + struct.pack("<II", 0, 2) + b"\x01")
    print("import %d" % r.u32())
    codes, body = request(s, 3, leaf_token["raw"] + info["raw"])
    if codes != (0,):
        fail("deletion answered %s after the login" % (codes,))
    if find_leaf(s)[1] is not None:
        fail("CN=leaf is still listed after the deletion")
    print("ok")


def mode_cms(folder):
    s = session()
    r = ok(s, 4, lp(open(os.path.join(folder, "leaf.p12"), "rb").read()) + lp("pw"))
    if r.u32() != 0:
        fail("the file did not parse")
    mine = [t for t in (r.token() for _ in range(r.u32())) if t["label"].startswith("mine")]
    if not mine:
        fail("no token mine")
    # RSA-1024 with SHA-256, subject CN=Enrolled, no other names, not exportable, no seed, signer CN=rsa, CMS.
    request_info = struct.pack("<IIIi", 1, 1024, 0x40000, 0) + lp("CN=Enrolled") + lp("") * 5 + b"\x00" + lp(b"") + \
        lp("CN=rsa") + struct.pack("<Ii", 1, 0)
    for login in (False, True):
        if login:
            send_request(s, 21, 2, lp("secret"))
            if read_response(s)[0] != 0:
                fail("login refused")
        codes, body = request(s, 9, mine[0]["raw"] + request_info)
        if codes == (5, 4):
            print("cms refused")
            continue
        if codes != (0,):
            fail("command 9 answered %s" % (codes,))
        r = Reader(body)
        code = r.u32()
        text = r.text()
        if (code == 0) != text.startswith("-----BEGIN NEW CERTIFICATE REQUEST-----"):
            fail("result %d with the text %r" % (code, text[:60]))
        print("cms %d" % code)
    print("ok")


def mode_foreign(folder, label):
    s = session()
    content = open(os.path.join(folder, "leaf.p12"), "rb").read()
    r = ok(s, 4, lp(content) + lp("pw"))
    if r.u32() != 0:
        fail("the file did not parse")
    tokens = [r.token() for _ in range(r.u32())]
    # Chosen by the manager's flags, not by label: the own token may carry the system token's strings.
    mine = [t for t in tokens if t["flags"] & 0x10]
    target = [t for t in tokens if t["label"] == label and not t["flags"] & 0x10]
    if not mine or not target:
        fail("no own token or no system token %r" % label)
    t = target[0]
    # An own token with the system token's strings is his own under its own id: the system token's id names the other.
    twin = mine[0]["label"] == t["label"]
    record = struct.pack("<Q", t["id"] if twin else mine[0]["id"]) + lp(t["label"]) + lp(t["model"]) + lp(t["manufacturer"]) + \
        lp(t["serial"]) + struct.pack("<I", mine[0]["flags"])
    rsa = [info for _, info in listed(s) if info["subject"] == "CN=rsa"]
    if not rsa:
        fail("CN=rsa is not listed")
    attempts = {
        "preshared key": (11, record + lp("psk-foreign") + lp("secret value")),
        "delete preshared key": (12, record + lp("admin-psk")),
        "import with the key": (5, record + struct.pack("<II", 0, 2) + b"\x01"),
        "delete": (3, record + rsa[0]["raw"]),
        "export with the key": (7, record + rsa[0]["raw"] + struct.pack("<I", 3) + lp("export-pw") + bytes([0, 1])),
    }
    answered = []
    for name, (command, payload) in attempts.items():
        codes, _ = request(s, command, payload)
        if codes != (5, 4):
            answered.append("%s answered %s" % (name, codes))
    if answered:
        fail(", ".join(answered))
    # His own token under its own record stays his to change.
    r = ok(s, 11, mine[0]["raw"] + lp("psk-own") + lp("secret value"))
    if not r.bool():
        fail("the preshared key on the own token was not created")
    print("own preshared key")
    print("ok")


def session_of(uid):
    """A session whose peer the kernel reports as uid: the effective uid at the connection counts."""
    os.seteuid(uid)
    try:
        return session()
    finally:
        os.seteuid(0)


def parse_status(s, content):
    """The status of ParseCertFile and the number of certificates of a read file; a refusal is the status alone."""
    codes, body = request(s, 4, lp(content) + lp(""))
    if codes != (0,):
        fail("ParseCertFile answered %s" % (codes,))
    r = Reader(body)
    status = r.u32()
    if status != 0:
        if r.pos != len(body):
            fail("status %d followed by %d bytes" % (status, len(body) - r.pos))
        return status, 0
    for _ in range(r.u32()):
        r.token()
    count = r.u32()
    for _ in range(count):
        r.cert_info()
        r.u32()
        [r.u32() for _ in range(r.u32())]
    return status, count


def expect(s, content, status, what):
    got = parse_status(s, content)[0]
    if got != status:
        fail("%s: status %d, expected %d" % (what, got, status))


def mode_bound(folder):
    bundle = open(os.path.join(folder, "bundle.p7b"), "rb").read()
    big = open(os.path.join(folder, "big.p7b"), "rb").read()
    nobody = [session_of(65534) for _ in range(5)]
    for i, s in enumerate(nobody[:3]):
        if parse_status(s, bundle) != (0, 3):
            fail("nobody's bundle %d was not read" % i)
    expect(nobody[0], bundle, 0, "a session's second parse in place of its first")
    expect(nobody[3], bundle, 1, "nobody's fourth bundle")
    expect(nobody[3], bundle, 1, "nobody's fourth bundle again")
    other = session_of(65533)
    expect(other, big, 1, "a file of five objects")
    expect(other, bundle, 0, "the other user's bundle")
    root = session()
    expect(root, bundle, 0, "root's bundle")
    if parse_status(root, big) != (0, 5):
        fail("root's file of five objects was not read")
    admin = nobody[4]
    expect(admin, bundle, 1, "nobody's bundle before the login")
    send_request(admin, 21, 2, lp("secret"))
    if read_response(admin)[0] != 0:
        fail("login refused")
    expect(admin, bundle, 0, "nobody's bundle after the login")
    nobody[0].close()
    deadline = time.monotonic() + 10
    while parse_status(nobody[3], bundle)[0] != 0:
        if time.monotonic() > deadline:
            fail("the end of a session left its share counted")
        time.sleep(0.05)
    print("ok")


def main():
    mode, folder = sys.argv[1], sys.argv[2]
    if mode == "foreign":
        mode_foreign(folder, sys.argv[3])
        return
    {"import": mode_import, "delete": mode_delete, "guarded": mode_guarded, "cms": mode_cms,
     "bound": mode_bound}[mode](folder)


if __name__ == "__main__":
    main()
