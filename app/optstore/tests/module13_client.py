#!/usr/bin/env python3
"""Front end of the settings over the command bridge (module 13), on the shared stdlib test client.

Exits 0 when every check holds; prints the failed checks otherwise. Never prints a value it writes.
"""
import os
import struct
import sys

HELPERS = os.environ.get("VT_TEST_PYTHON_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support", "python")
sys.path.insert(0, HELPERS)
import bridge_client as bc  # noqa: E402

M = 13
SECRET_QCD = sys.argv[1]
SECRET_SMTP = sys.argv[2]
PLACEHOLDER = b"\0*hidden*\0"


def request(s, command, payload=b""):
    bc.send_request(s, M, command, payload)
    return bc.read_response(s)


def read_group(s, key):
    code, _, payload = request(s, 1, bc.lp(key))
    return code, payload


# Bridge layout of CERTMON: ENABLE, DAYS_TO_EXPIRE, CHECKING_TIME, SEND_EMAIL, SMTP_SERVER_ADDR, SMTP_SERVER_PORT,
# SMTP_SSL, SMTP_USER, SMTP_PASSWORD, then six texts.
CERTMON = "B I Q B S H B S S S S S S S S".split()
QCD_OFFSET = 70  # 6 booleans and 16 four-byte values come before QCD_SECRET in IKE
# Bridge layout of IKE: 33 values from IKE_CLIENT, IKETCP_ENABLED (second, 4 bytes) to CRL_TIMEOUT; the IKE-over-TCP
# port, timeouts and ESP switch stay in the file.
IKE = "B i i I I I I I B i I i B i i I i i i B B B S I I I I i i B i i I".split()
IKETCP_OFFSET = 1


def decode(layout, payload, name="CERTMON"):
    values, pos = [], 0
    for kind in layout:
        if kind == "S":
            n = struct.unpack_from("<I", payload, pos)[0]
            values.append(payload[pos + 4:pos + 4 + n])
            pos += 4 + n
        else:
            size = struct.calcsize("<" + kind)
            values.append(struct.unpack_from("<" + kind, payload, pos)[0])
            pos += size
    bc.check(pos == len(payload), "%s payload fully decoded" % name)
    return values


def encode(layout, values):
    out = b""
    for kind, v in zip(layout, values):
        out += bc.lp(v) if kind == "S" else struct.pack("<" + kind, v)
    return out


def qcd_of(ike):
    n = struct.unpack_from("<I", ike, QCD_OFFSET)[0]
    return ike[QCD_OFFSET + 4:QCD_OFFSET + 4 + n]


def with_qcd(ike, value):
    n = struct.unpack_from("<I", ike, QCD_OFFSET)[0]
    return ike[:QCD_OFFSET] + bc.lp(value) + ike[QCD_OFFSET + 4 + n:]


def admin(exptime, group=b"admin"):
    return struct.pack("<IB", exptime, 1) + bc.lp(group) + bc.lp(b"")


def main():
    s = bc.open_session()
    # Reads need no authorisation and give the exact bytes of a fresh store.
    bc.check(read_group(s, "UPDATE") == (0, bytes.fromhex("000000000000000001")), "UPDATE bytes")
    bc.check(read_group(s, "ADMIN") == (0, bytes.fromhex("0a0000000105000000") + b"admin" + bytes(4)), "ADMIN bytes")
    for key in ("ROOT", "ike", "USER", "LSP_GATE", "IKE_PORT"):
        bc.check(read_group(s, key)[0] == 4, "%s is not addressable" % key)
    bc.check(request(s, 1, b"\x05\x00")[0] == 4, "short key gets 4")
    bc.check(request(s, 7)[0] == 4, "command 7 gets 4")
    bc.check(read_group(s, "USERS")[0] == 4, "every user's records are not read without login")

    # A write without login: 5 then 4, nothing changed.
    bc.send_request(s, M, 0, bc.lp("ADMIN") + admin(20))
    c1, _, c2, _ = struct.unpack("<IIII", bc.recv_exact(s, 16))
    bc.check((c1, c2) == (5, 4), "unauthorised write is 5 then 4 (got %d, %d)" % (c1, c2))
    bc.check(read_group(s, "ADMIN")[1][:4] == struct.pack("<I", 10), "unauthorised write changed nothing")
    bc.send_request(s, M, 2)
    c1, _, c2, _ = struct.unpack("<IIII", bc.recv_exact(s, 16))
    bc.check((c1, c2) == (5, 4), "unauthorised save is 5 then 4")

    # Log in, then writes pass and run the group's callbacks.
    bc.send_request(s, 21, 2, bc.lp("secret"))
    bc.check(bc.read_response(s)[0] == 0, "login")
    bc.check(request(s, 0, bc.lp("ADMIN") + admin(20))[0] == 0, "authorised ADMIN write")
    bc.check(read_group(s, "ADMIN")[1][:4] == struct.pack("<I", 20), "ADMIN written")
    # A refused value refuses the whole write: the values before it are not stored either.
    bc.check(request(s, 0, bc.lp("ADMIN") + admin(30, b"evil\nKEY=1"))[0] == 4, "line break refused")
    bc.check(read_group(s, "ADMIN")[1][:4] == struct.pack("<I", 20), "nothing of the refused write stored")
    # Values outside the settings' ranges are refused as a file's value would be; the ends of a range are taken.
    bc.check(request(s, 0, bc.lp("ADMIN") + admin(4000000000))[0] == 4, "SESSION_EXPTIME above its range refused")
    bc.check(read_group(s, "ADMIN")[1][:4] == struct.pack("<I", 20), "the refused value is not stored")
    bc.check(request(s, 0, bc.lp("ADMIN") + admin(86401))[0] == 4, "one above the range refused")
    bc.check(request(s, 0, bc.lp("ADMIN") + admin(86400))[0] == 0, "the top of the range taken")
    bc.check(request(s, 0, bc.lp("ADMIN") + admin(20))[0] == 0, "back to 20")
    code, certmon = read_group(s, "CERTMON")
    values = decode(CERTMON, certmon)
    for index, bad, what in ((1, 0, "DAYS_TO_EXPIRE 0"), (1, 367, "DAYS_TO_EXPIRE 367"), (5, 0, "SMTP port 0")):
        wrong = list(values)
        wrong[index] = bad
        bc.check(request(s, 0, bc.lp("CERTMON") + encode(CERTMON, wrong))[0] == 4, what + " refused")
    bc.check(read_group(s, "CERTMON") == (0, certmon), "CERTMON unchanged")
    ike = read_group(s, "IKE")[1]
    natt = decode(IKE, ike, "IKE")
    natt[13] = 7  # NATT_POLICY: no variant has the value 7
    bc.check(request(s, 0, bc.lp("IKE") + encode(IKE, natt))[0] == 4, "an enumeration value without a variant refused")
    bc.check(read_group(s, "IKE") == (0, ike), "IKE unchanged")
    # A list with one record whose PMP_TIMEOUT (5 and more) is 4: the list keeps its record.
    user = (bc.lp("u") + struct.pack("<i", 0) + bc.lp("") + bc.lp("") + struct.pack("<iii", 1, 0, 0) + bc.lp("") +
            struct.pack("<I", 4) + bc.lp("") + bc.lp("") + struct.pack("<I", 0))
    bc.check(request(s, 0, bc.lp("USERS") + struct.pack("<I", 1) + user)[0] == 4, "PMP_TIMEOUT 4 refused")
    bc.check(read_group(s, "USERS")[1][:4] == struct.pack("<I", 1), "USERS kept its record")
    bc.check(request(s, 0, bc.lp("USERS") + struct.pack("<I", 0))[0] == 0, "USERS emptied")

    # Secrets: written by the logged-in session, shown only to it.
    code, ike = read_group(s, "IKE")
    bc.check(code == 0 and qcd_of(ike) == b"", "entitled session reads the empty secret")
    bc.check(request(s, 0, bc.lp("IKE") + with_qcd(ike, SECRET_QCD))[0] == 0, "QCD written")
    code, certmon = read_group(s, "CERTMON")
    values = decode(CERTMON, certmon)
    values[8] = SECRET_SMTP.encode()
    bc.check(request(s, 0, bc.lp("CERTMON") + encode(CERTMON, values))[0] == 0, "SMTP password written")
    bc.check(qcd_of(read_group(s, "IKE")[1]) == SECRET_QCD.encode(), "entitled session reads the secret")

    other = bc.open_session()
    code, ike_hidden = read_group(other, "IKE")
    bc.check(code == 0 and qcd_of(ike_hidden) == PLACEHOLDER, "other session gets the placeholder for QCD")
    bc.check(decode(CERTMON, read_group(other, "CERTMON")[1])[8] == PLACEHOLDER, "placeholder for SMTP_PASSWORD")
    other.close()

    # The placeholder written back keeps the secret.
    bc.check(request(s, 0, bc.lp("IKE") + ike_hidden)[0] == 0, "write-back of the placeholder")
    bc.check(qcd_of(read_group(s, "IKE")[1]) == SECRET_QCD.encode(), "placeholder left the secret unchanged")

    # IKE over TCP: the fresh mode 1, then the forced mode 2 written and read back; 33 values either way.
    ike = read_group(s, "IKE")[1]
    values = decode(IKE, ike, "IKE")
    bc.check(len(values) == 33, "IKE carries 33 values")
    bc.check(values[1] == 1, "IKETCP_ENABLED is 1 in a fresh store")
    forced = ike[:IKETCP_OFFSET] + struct.pack("<i", 2) + ike[IKETCP_OFFSET + 4:]
    bc.check(request(s, 0, bc.lp("IKE") + forced)[0] == 0, "IKETCP_ENABLED 2 written")
    values = decode(IKE, read_group(s, "IKE")[1], "IKE")
    bc.check(values[1] == 2, "IKETCP_ENABLED reads 2")
    bc.check(values[22] == SECRET_QCD.encode(), "the IKE write kept the secret")

    bc.check(request(s, 2)[0] == 0, "save command")
    s.close()
    return 1 if bc.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
