#!/usr/bin/env python3
"""The three-level key tree of the GOST ESP transforms, written independently of the code under test.

K_msg = KDF(KDF(KDF(K, "level1", 0x00 | i1), "level2", i2), "level3", i3), where the 8-byte IV is i1 (1 byte,
taken into its KDF as a two-byte number), i2 (2), i3 (2) and the message number (3), and KDF is KDF_GOSTR3411_2012_256 of RFC 7836 section 4.5:
HMAC-Streebog-256(K, 0x01 | label | 0x00 | seed | 0x01 | 0x00). Streebog comes from the OpenSSL command
line with its GOST engine; the KDF is first checked against the example of RFC 7836.

Reads lines "ROOT_HEX IV_HEX" and writes for each the message key in hex.
"""
import subprocess
import sys


def streebog256(data):
    return subprocess.run(["openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-binary"], input=data,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout


def hmac(key, data):
    key = (streebog256(key) if len(key) > 64 else key).ljust(64, b"\0")
    inner = streebog256(bytes(b ^ 0x36 for b in key) + data)
    return streebog256(bytes(b ^ 0x5C for b in key) + inner)


def kdf(key, label, seed):
    return hmac(key, b"\x01" + label + b"\x00" + seed + b"\x01\x00")


def leaf(root, iv):
    k1 = kdf(root, b"level1", b"\x00" + iv[0:1])
    k2 = kdf(k1, b"level2", iv[1:3])
    return kdf(k2, b"level3", iv[3:5])


if __name__ == "__main__":
    check = kdf(bytes(range(32)), bytes.fromhex("26bdb878"), bytes.fromhex("af21434145656378"))
    if check.hex() != "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9":
        sys.exit("the KDF does not give the RFC 7836 example")
    for line in sys.stdin:
        if line.strip():
            root, iv = line.split()
            print(leaf(bytes.fromhex(root), bytes.fromhex(iv)).hex())
