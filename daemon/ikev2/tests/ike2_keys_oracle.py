#!/usr/bin/env python3
"""IKEv2 key derivations (RFC 7296 sections 2.13, 2.14, 2.15, 2.17, 2.18 and RFC 9370), written independently of
the code under test with Python's hmac module; HMAC-Streebog-512 comes from the OpenSSL command line with its GOST
engine.

Reads one JSON case a line and writes for each a line of hex values ('-' for an empty one): SKEYSEED, SK_d, SK_ai,
SK_ar, SK_ei, SK_er, SK_pi, SK_pr, the rekey SKEYSEED, KEYMAT, the AUTH of the shared secret, the resumed AUTH and
MACedIDForI.
"""
import hmac
import json
import subprocess
import sys

GOST = {"streebog512": "-md_gost12_512", "streebog256": "-md_gost12_256"}


def prf(name, key, data):
    if name in GOST:
        return subprocess.run(["openssl", "dgst", "-engine", "gost", GOST[name], "-mac", "HMAC", "-macopt",
                               "hexkey:" + key.hex(), "-binary"], input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, check=True).stdout
    return hmac.new(key, data, name).digest()


def prf_plus(name, key, seed, length):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = prf(name, key, block + seed + bytes([counter]))
        out += block
        counter += 1
    return out[:length]


def case(c):
    h = bytes.fromhex
    name = c["prf"]
    ni, nr = h(c["ni"]), h(c["nr"])
    out = []
    # 2.14: SKEYSEED and the SK_* stream.
    skeyseed = prf(name, ni + nr, h(c["gir"]))
    lengths = [c["prf_len"], c["integ_len"], c["integ_len"], c["enc_len"], c["enc_len"], c["prf_len"], c["prf_len"]]
    stream = prf_plus(name, skeyseed, ni + nr + h(c["spii"]) + h(c["spir"]), sum(lengths))
    keys, at = [], 0
    for n in lengths:
        keys.append(stream[at:at + n])
        at += n
    out.append(skeyseed)
    out.extend(keys)
    sk_d, sk_pi = keys[0], keys[5]
    # 2.18 with RFC 9370: SKEYSEED = prf(SK_d (old), g^ir (new) | Ni | Nr | SK(1) | ... | SK(n)).
    ni2, nr2 = h(c["ni2"]), h(c["nr2"])
    extra = b"".join(h(x) for x in c["extra"])
    out.append(prf(name, sk_d, h(c["gir2"]) + ni2 + nr2 + extra))
    # 2.17 with RFC 9370: KEYMAT = prf+(SK_d, [g^ir (new)] | Ni | Nr | [SK(1) | ... | SK(n)]).
    seed = (h(c["gir2"]) if c["pfs"] else b"") + ni2 + nr2 + (extra if c["pfs"] else b"")
    out.append(prf_plus(name, sk_d, seed, 2 * sum(c["child"])))
    # 2.15: AUTH with a shared secret, and MACedIDForI.
    octets = h(c["octets"])
    pad = prf(name, h(c["psk"]), b"Key Pad for IKEv2")
    out.append(prf(name, pad, octets))
    out.append(prf(name, sk_pi, octets))
    out.append(prf(name, sk_pi, h(c["id"])))
    return " ".join(v.hex() or "-" for v in out)


if __name__ == "__main__":
    for line in sys.stdin:
        if line.strip():
            print(case(json.loads(line)))
