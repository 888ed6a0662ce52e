"""Independent reading of our resumption ticket record (AES-CBC-128, HMAC-SHA-256-128, PRF HMAC-SHA-256): keys by
prf+ of the resumption key over the key id (integrity key first), the ICV over everything before it, the
plaintext after the IV. Arguments: resumption key (text), record (hex). Prints the expiry, the four fields and the
pad length, or an error."""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def prf_plus(key, seed, length):
    out, t, n = b"", b"", 1
    while len(out) < length:
        t = hmac.new(key, t + seed + bytes([n]), hashlib.sha256).digest()
        out += t
        n += 1
    return out[:length]


def read_value(data, pos):
    if data[pos] < 128:
        return data[pos], pos + 1
    return ((data[pos] & 0x7F) << 8) | data[pos + 1], pos + 2


def main():
    key = sys.argv[1].encode()
    record = bytes.fromhex(sys.argv[2])
    if record[0] != 1 or record[1] != 2:
        print("bad version")
        return 1
    keys = prf_plus(key, record[22:30], 32 + 16)
    integ, enc = keys[:32], keys[32:]
    body, icv = record[:-16], record[-16:]
    if hmac.new(integ, body, hashlib.sha256).digest()[:16] != icv:
        print("bad icv")
        return 1
    iv = body[30:46]
    decryptor = Cipher(algorithms.AES(enc), modes.CBC(iv)).decryptor()
    plain = decryptor.update(body[46:]) + decryptor.finalize()
    pad = plain[-1]
    if plain[-1 - pad:-1] != bytes(range(pad)):
        print("bad padding")
        return 1
    expiry = struct.unpack(">I", record[2:6])[0]
    pos = 49
    fields = []
    for _ in range(4):
        length, pos = read_value(plain, pos)
        kind, pos = read_value(plain, pos)
        fields.append("%d:%s" % (kind, plain[pos:pos + length].hex()))
        pos += length
    if pos != len(plain) - 1 - pad:
        print("bad length")
        return 1
    print(expiry, " ".join(fields), pad)
    return 0


if __name__ == "__main__":
    sys.exit(main())
