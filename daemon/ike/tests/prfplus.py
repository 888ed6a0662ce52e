#!/usr/bin/env python3
"""prf+ of RFC 7296 section 2.13 over HMAC (RFC 2104), written independently of the code under test.

Reads lines "PRF KEY_HEX SEED_HEX LENGTH" and writes for each the first LENGTH bytes of prf+(K, S) in hex.
The GOST hashes come from the OpenSSL command line with its GOST engine.
"""
import hashlib
import subprocess
import sys

BLOCK = {"md5": 64, "sha1": 64, "sha256": 64, "sha384": 128, "sha512": 128, "sha3_224": 144,
         "sha3_256": 136, "sha3_384": 104, "sha3_512": 72, "streebog256": 64, "streebog512": 64,
         "gost94": 32}
ENGINE = {"streebog256": "-md_gost12_256", "streebog512": "-md_gost12_512", "gost94": "-md_gost94"}


def digest(name, data):
    if name in ENGINE:
        out = subprocess.run(["openssl", "dgst", "-engine", "gost", ENGINE[name], "-binary"], input=data,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
        return out
    return hashlib.new(name, data).digest()


def hmac(name, key, data):
    block = BLOCK[name]
    if len(key) > block:
        key = digest(name, key)
    key = key.ljust(block, b"\0")
    inner = digest(name, bytes(b ^ 0x36 for b in key) + data)
    return digest(name, bytes(b ^ 0x5C for b in key) + inner)


def prf_plus(name, key, seed, length):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac(name, key, block + seed + bytes([counter]))
        out += block
        counter += 1
    return out[:length]


if __name__ == "__main__":
    for line in sys.stdin:
        if not line.strip():
            continue
        name, key, seed, length = line.split()
        print(prf_plus(name, bytes.fromhex(key), bytes.fromhex(seed), int(length)).hex())
