#!/usr/bin/env python3
"""emutoken2 seen from python3-pykcs11, with OpenSSL's GOST engine as the independent signer and hasher.

Usage: pykcs11_check.py MODULE WORKDIR PHASE
  PHASE "before": initialises the token, checks pairs, signatures, digests, template mismatches and PKCS#8 wrapping,
                  and leaves a token pair, a session pair and a certificate behind (their values in WORKDIR).
  PHASE "after":  run in a new process: the token pair and the certificate are back, the session pair is not.
Prints one "ok ..." line per check and "PASS" at the end; any failure raises.
"""
import ctypes
import json
import os
import struct
import subprocess
import sys

import PyKCS11

SO_PIN = "90817263"
USER_PIN = "pykcs11-user"

CKM_GOSTR3410_KEY_PAIR_GEN = 0x1200
CKM_GOSTR3410 = 0x1201
CKM_GOSTR3410_WITH_GOSTR3411 = 0x1202
CKM_GOSTR3411 = 0x1210
CKM_GOSTR3410_512_KEY_PAIR_GEN = 0xD4321005
CKM_GOSTR3410_WITH_GOSTR3411_12_256 = 0xD4321008
CKM_GOSTR3410_WITH_GOSTR3411_12_512 = 0xD4321009
CKM_GOSTR3411_12_256 = 0xD4321012
CKM_GOSTR3411_12_512 = 0xD4321013
CKM_GOST_CIPHER_PKCS8_KEY_WRAP = 0xD432105A


def oid(text):
    """The DER encoding of an OID, tag and length included."""
    parts = [int(p) for p in text.split(".")]
    body = [40 * parts[0] + parts[1]]
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        body += chunk
    return bytes([0x06, len(body)] + body)


def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + content


# Per family: key-pair mechanism, CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS, the signing mechanism, the engine's
# digest, the SubjectPublicKeyInfo's key OID and curve OID, the CKA_VALUE size.
FAMILIES = {
    "tc26-256": (CKM_GOSTR3410_KEY_PAIR_GEN, "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.1.2.2",
                 CKM_GOSTR3410_WITH_GOSTR3411_12_256, "md_gost12_256", "1.2.643.7.1.1.1.1", "1.2.643.2.2.35.1", 64),
    "tc26-512": (CKM_GOSTR3410_512_KEY_PAIR_GEN, "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.2.3",
                 CKM_GOSTR3410_WITH_GOSTR3411_12_512, "md_gost12_512", "1.2.643.7.1.1.1.2", "1.2.643.7.1.2.1.2.1", 128),
    "rfc4357": (CKM_GOSTR3410_KEY_PAIR_GEN, "1.2.643.2.2.35.1", "1.2.643.2.2.30.1",
                CKM_GOSTR3410_WITH_GOSTR3411, "md_gost94", "1.2.643.2.2.19", "1.2.643.2.2.35.1", 64),
}


def ok(text):
    print("ok " + text, flush=True)


def expect_error(code, call, what):
    try:
        call()
    except PyKCS11.PyKCS11Error as e:
        if e.value != code:
            raise AssertionError("%s: %s, expected %s" % (what, PyKCS11.CKR[e.value], PyKCS11.CKR[code]))
        ok(what + ": " + PyKCS11.CKR[code])
        return
    raise AssertionError(what + ": succeeded, expected " + PyKCS11.CKR[code])


def openssl(args, data=None):
    return subprocess.run(["openssl"] + args, input=data, capture_output=True)


class Token:
    def __init__(self, module):
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(module)
        self.slot = self.lib.getSlotList(tokenPresent=True)[0]
        self.session = None

    def open(self):
        self.session = self.lib.openSession(self.slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        return self.session

    def generate(self, family, token, extractable=False, key_id=None, params=None):
        gen, p3410, p3411 = FAMILIES[family][:3]
        if params is not None:
            p3410, p3411 = params
        public = [(PyKCS11.CKA_GOSTR3410_PARAMS, oid(p3410)), (PyKCS11.CKA_GOSTR3411_PARAMS, oid(p3411)),
                  (PyKCS11.CKA_TOKEN, token)]
        private = [(PyKCS11.CKA_TOKEN, token), (PyKCS11.CKA_EXTRACTABLE, extractable)]
        if key_id is not None:
            public.append((PyKCS11.CKA_ID, key_id))
            private.append((PyKCS11.CKA_ID, key_id))
        return self.session.generateKeyPair(public, private, mecha=PyKCS11.Mechanism(gen, None))

    def value(self, handle, attribute=PyKCS11.CKA_VALUE):
        return bytes(self.session.getAttributeValue(handle, [attribute])[0])

    def objects(self, cls):
        return self.session.findObjects([(PyKCS11.CKA_CLASS, cls)])


def engine_verifies(workdir, family, value, data, signature):
    digest, key_oid, curve_oid, hash_oid = FAMILIES[family][4], FAMILIES[family][5], FAMILIES[family][6], \
        FAMILIES[family][2]
    algorithm = der(0x30, oid(key_oid) + der(0x30, oid(curve_oid) + oid(hash_oid)))
    spki = der(0x30, algorithm + der(0x03, b"\x00" + der(0x04, value)))
    paths = {name: os.path.join(workdir, name) for name in ("pub.der", "data", "sig")}
    for name, content in (("pub.der", spki), ("data", data), ("sig", signature)):
        with open(paths[name], "wb") as f:
            f.write(content)
    result = openssl(["dgst", "-engine", "gost", "-" + digest, "-keyform", "DER", "-verify", paths["pub.der"],
                      "-signature", paths["sig"], paths["data"]])
    return b"Verified OK" in result.stdout


def swapped(signature):
    half = len(signature) // 2
    return signature[half:] + signature[:half]


def wrap_parameter(password):
    """The 56-byte parameter: a pointer to the password at 0, its length at 8, the tag at 32."""
    buffer = ctypes.create_string_buffer(password, len(password))
    parameter = bytearray(56)
    struct.pack_into("<QI", parameter, 0, ctypes.addressof(buffer), len(password))
    struct.pack_into("<I", parameter, 32, 0xD4321004)
    return buffer, bytes(parameter)


def handle(session, value):
    h = PyKCS11.CK_OBJECT_HANDLE(session)
    h.assign(value)
    return h


def wrap(token, key, password):
    buffer, parameter = wrap_parameter(password)
    mechanism = PyKCS11.Mechanism(CKM_GOST_CIPHER_PKCS8_KEY_WRAP, parameter)
    wrapped = token.session.wrapKey(handle(token.session, 0), key, mechanism)
    del buffer
    return bytes(wrapped)


def unwrap(token, wrapped, password):
    buffer, parameter = wrap_parameter(password)
    mechanism = PyKCS11.Mechanism(CKM_GOST_CIPHER_PKCS8_KEY_WRAP, parameter)
    key = token.session.unwrapKey(handle(token.session, 0), wrapped,
                                  [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)], mechanism)
    del buffer
    return key


def before(module, workdir):
    token = Token(module)
    token.lib.initToken(token.slot, SO_PIN, "any")
    session = token.open()
    session.login(SO_PIN, user_type=PyKCS11.CKU_SO)
    session.initPin(USER_PIN)
    session.logout()
    session.login(USER_PIN)
    ok("token initialised, user logged in")

    message = b"signed through python3-pykcs11"
    for family, spec in FAMILIES.items():
        mechanism = PyKCS11.Mechanism(spec[3], None)
        public, private = token.generate(family, False)
        value = token.value(public)
        assert len(value) == spec[7], (family, len(value))
        signature = bytes(session.sign(private, message, mechanism))
        assert session.verify(public, message, signature, mechanism), family
        # PyKCS11 answers CKR_SIGNATURE_INVALID, and only it, with False.
        assert not session.verify(public, message, swapped(signature), mechanism), family + " swapped halves"
        assert engine_verifies(workdir, family, value, message, signature), family + ": engine refuses"
        assert not engine_verifies(workdir, family, value, message, swapped(signature)), family
        ok(family + ": signature verifies here and with the GOST engine")

    mismatches = [
        (CKM_GOSTR3410_KEY_PAIR_GEN, "1.2.643.2.2.35.1", "1.2.643.7.1.1.2.3"),
        (CKM_GOSTR3410_KEY_PAIR_GEN, "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.2.3"),
        (CKM_GOSTR3410_512_KEY_PAIR_GEN, "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.1.2.2"),
        (CKM_GOSTR3410_512_KEY_PAIR_GEN, "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.2.2"),
        (CKM_GOSTR3410_KEY_PAIR_GEN, "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.1.2.2"),
    ]
    for gen, p3410, p3411 in mismatches:
        family = "tc26-512" if gen == CKM_GOSTR3410_512_KEY_PAIR_GEN else "tc26-256"
        expect_error(PyKCS11.CKR_TEMPLATE_INCONSISTENT,
                     lambda: token.generate(family, False, params=(p3410, p3411)),
                     "%#x with %s and %s" % (gen, p3410, p3411))

    for mechanism, digest in ((CKM_GOSTR3411, "md_gost94"), (CKM_GOSTR3411_12_256, "md_gost12_256"),
                              (CKM_GOSTR3411_12_512, "md_gost12_512")):
        # PyKCS11 refuses empty data itself, before the module sees it.
        for data in (b"a", b"abc", bytes(range(256)) * 3):
            ours = bytes(session.digest(data, PyKCS11.Mechanism(mechanism, None))).hex()
            theirs = openssl(["dgst", "-engine", "gost", "-" + digest, "-r"], data).stdout.decode()
            assert theirs.strip().splitlines()[-1].split()[0] == ours, (digest, len(data))
        ok("%#x digests equal the engine's %s" % (mechanism, digest))

    # PKCS#8 wrapping of an extractable pair, and its refusals.
    public, private = token.generate("tc26-256", True, extractable=True, key_id=b"wrap")
    wrapped = wrap(token, private, b"wrap password")
    unwrapped = unwrap(token, wrapped, b"wrap password")
    mechanism = PyKCS11.Mechanism(CKM_GOSTR3410_WITH_GOSTR3411_12_256, None)
    signature = bytes(session.sign(unwrapped, message, mechanism))
    assert session.verify(public, message, signature, mechanism)
    ok("PKCS#8 wrap and unwrap round-trip")
    expect_error(PyKCS11.CKR_WRAPPED_KEY_INVALID, lambda: unwrap(token, wrapped, b"other password"),
                 "unwrap with a wrong password")
    _, fixed = token.generate("tc26-256", True, extractable=False)
    expect_error(PyKCS11.CKR_KEY_UNEXTRACTABLE, lambda: wrap(token, fixed, b"wrap password"),
                 "wrap of an unextractable key")

    # What the next process must find: a stored pair with a certificate, and a session pair it must not.
    public, private = token.generate("tc26-512", True, key_id=b"kept")
    certificate = bytes.fromhex("3003020107")
    session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_TOKEN, True),
                          (PyKCS11.CKA_VALUE, certificate), (PyKCS11.CKA_ID, b"kept")])
    # Destroying a certificate keeps its key: the pair still signs, and comes back without it.
    dropped_public, dropped_private = token.generate("tc26-256", True, key_id=b"dropped")
    dropped = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_TOKEN, True),
                                    (PyKCS11.CKA_VALUE, bytes.fromhex("3003020109")), (PyKCS11.CKA_ID, b"dropped")])
    session.destroyObject(dropped)
    mechanism = PyKCS11.Mechanism(CKM_GOSTR3410_WITH_GOSTR3411_12_256, None)
    signature = bytes(session.sign(dropped_private, message, mechanism))
    assert session.verify(dropped_public, message, signature, mechanism)
    session_public, _ = token.generate("tc26-256", False, key_id=b"session")
    ok("destroying a certificate keeps its key")
    state = {"kept": token.value(public).hex(), "session": token.value(session_public).hex(),
             "dropped": token.value(dropped_public).hex(), "certificate": certificate.hex()}
    with open(os.path.join(workdir, "state.json"), "w") as f:
        json.dump(state, f)
    session.logout()
    session.closeSession()
    token.lib.lib.C_Finalize()


def after(module, workdir):
    with open(os.path.join(workdir, "state.json")) as f:
        state = json.load(f)
    token = Token(module)
    session = token.open()
    session.login(USER_PIN)
    values = [token.value(h).hex() for h in token.objects(PyKCS11.CKO_PUBLIC_KEY)]
    assert state["kept"] in values, "the token pair is gone"
    assert state["session"] not in values, "the session pair came back"
    assert state["dropped"] in values, "the pair of the destroyed certificate is gone"
    certificates = [token.value(h).hex() for h in token.objects(PyKCS11.CKO_CERTIFICATE)]
    assert certificates == [state["certificate"]], certificates
    # The stored pair signs again, with the key found by its public value's CKA_ID.
    kept = [h for h in token.objects(PyKCS11.CKO_PUBLIC_KEY) if token.value(h).hex() == state["kept"]][0]
    key_id = token.value(kept, PyKCS11.CKA_ID)
    private = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, key_id)])
    assert len(private) == 1
    mechanism = PyKCS11.Mechanism(CKM_GOSTR3410_WITH_GOSTR3411_12_512, None)
    signature = bytes(session.sign(private[0], b"again", mechanism))
    assert engine_verifies(workdir, "tc26-512", bytes.fromhex(state["kept"]), b"again", signature)
    ok("token pair and certificate survive a restart; the session pair does not")
    session.logout()
    session.closeSession()


def main():
    module, workdir, phase = sys.argv[1:4]
    (before if phase == "before" else after)(module, workdir)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
