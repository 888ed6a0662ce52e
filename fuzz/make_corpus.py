#!/usr/bin/env python3
"""Writes the seed files of corpus/<target>/ (small, made from the shapes the tests use).

Run from anywhere: python3 fuzz/make_corpus.py. Existing files of the same names are replaced; other files
(such as inputs that once crashed a target) are kept.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    elif n < 0x100:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + content


def seq(*items):
    return tlv(0x30, b"".join(items))


def oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray()
    for i, a in enumerate([arcs[0] * 40 + arcs[1]] + arcs[2:]):
        chunk = [a & 0x7F]
        a >>= 7
        while a:
            chunk.insert(0, 0x80 | (a & 0x7F))
            a >>= 7
        out += bytes(chunk)
    return tlv(0x06, bytes(out))


def integer(v):
    b = v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big")
    return tlv(0x02, b)


def octets(b):
    return tlv(0x04, b)


GOST256 = "1.2.643.7.1.1.1.1"
GOST512 = "1.2.643.7.1.1.1.2"
TC26_256A = "1.2.643.7.1.2.1.1.1"
PRO_A = "1.2.643.2.2.35.1"
STREEBOG256 = "1.2.643.7.1.1.2.2"
PBES2 = "1.2.840.113549.1.5.13"
PBKDF2 = "1.2.840.113549.1.5.12"
HMAC512 = "1.2.643.7.1.1.4.2"
KUZ_CTR = "1.2.643.7.1.1.5.2.1"
MAGMA_CTR_OMAC = "1.2.643.7.1.1.5.1.2"
RSA = "1.2.840.113549.1.1.1"
EC = "1.2.840.10045.2.1"
P256 = "1.2.840.10045.3.1.7"
DATA = "1.2.840.113549.1.7.1"
ENCRYPTED_DATA = "1.2.840.113549.1.7.6"
KEY_BAG = "1.2.840.113549.1.12.10.1.1"
SHROUDED_BAG = "1.2.840.113549.1.12.10.1.2"
CERT_BAG = "1.2.840.113549.1.12.10.1.3"
X509_CERT = "1.2.840.113549.1.9.22.1"
FRIENDLY = "1.2.840.113549.1.9.20"
LOCAL_KEY_ID = "1.2.840.113549.1.9.21"

gost_key = seq(integer(0), seq(oid(GOST256), seq(oid(TC26_256A))), octets(octets(bytes(range(1, 33)))))
pbes2 = seq(oid(PBES2), seq(seq(oid(PBKDF2), seq(octets(bytes(32)), integer(2000), seq(oid(HMAC512), tlv(5, b"")))),
                             seq(oid(KUZ_CTR), seq(octets(bytes(range(16)))))))
enc_key = seq(pbes2, octets(bytes(range(40))))
gost_spki = seq(seq(oid(GOST256), seq(oid(TC26_256A), oid(STREEBOG256))), tlv(0x03, b"\x00" + octets(bytes(range(64)))))
rsa_spki = seq(seq(oid(RSA), tlv(5, b"")), tlv(0x03, b"\x00" + seq(integer(0xC0FFEE1234567), integer(65537))))
ec_spki = seq(seq(oid(EC), oid(P256)), tlv(0x03, b"\x00\x04" + bytes(range(64))))
dsa_sig = seq(integer(0x1234), integer(0x5678))
ike_alg = seq(oid("1.2.643.7.1.1.3.2"))
digest_info = seq(seq(oid(STREEBOG256), tlv(5, b"")), octets(bytes(32)))
dn = seq(tlv(0x31, seq(oid("2.5.4.6"), tlv(0x13, b"RU"))), tlv(0x31, seq(oid("2.5.4.10"), tlv(0x0C, b"Org, \"Q\""))),
         tlv(0x31, seq(oid("2.5.4.3"), tlv(0x0C, b"Test \xd0\x96")) + seq(oid("1.2.3.4"), tlv(0x13, b"x+y"))))
attrs = tlv(0x31, seq(oid(FRIENDLY), tlv(0x31, tlv(0x1E, "key".encode("utf-16-be")))) +
            seq(oid(LOCAL_KEY_ID), tlv(0x31, octets(b"\x01\x02\x03\x04"))))
cert_bag = seq(oid(CERT_BAG), tlv(0xA0, seq(oid(X509_CERT), tlv(0xA0, octets(seq(seq(integer(1))))))), attrs)
key_bag = seq(oid(KEY_BAG), tlv(0xA0, gost_key), attrs)
shrouded = seq(oid(SHROUDED_BAG), tlv(0xA0, enc_key))
safe_plain = seq(key_bag, cert_bag)
safe_enc = seq(shrouded)
auth_safe = seq(seq(oid(DATA), tlv(0xA0, octets(safe_plain))),
                seq(oid(ENCRYPTED_DATA), tlv(0xA0, seq(integer(0), seq(oid(DATA), pbes2, tlv(0x80, safe_enc))))))
mac = seq(seq(seq(oid("1.2.643.7.1.1.2.3"), tlv(5, b"")), octets(bytes(64))), octets(bytes(32)), integer(2000))
pfx = seq(integer(3), seq(oid(DATA), tlv(0xA0, octets(auth_safe))), mac)
pfx_plain = seq(integer(3), seq(oid(DATA), tlv(0xA0, octets(seq(seq(oid(DATA), tlv(0xA0, octets(safe_plain))))))), mac)


def container(user, so, index):
    return struct.pack("<IIIIqIq", 0xFEEDBEE8, len(user), len(so), 1, 1700000000, 0, 0) + user + so + index


cert_index = struct.pack("<QI", 7, 5) + b"\x30\x03\x02\x01\x01" + struct.pack("<QI", 9, 0)


def blob(curve_oid, digest_oid, alg, key):
    s = seq(oid(curve_oid), oid(digest_oid))
    return struct.pack("<BBHI", 6, 0x20, 0, alg) + b"MAG1" + struct.pack("<I", len(key) * 8) + s + key


def lng(texts, stamp, big=False):
    f = "<" if not big else ">"
    block = b"".join(t + b"\0" for t in texts)
    offsets, o = [], 0
    for t in texts:
        offsets.append(o)
        o += len(t) + 1
    head = struct.pack(f + "I", 0) + (b"RLCL" if big else b"LCLR")
    body = struct.pack(f + "IIIII", 1, 8, stamp, len(texts), len(block))
    return struct.pack("<iI", len(texts), stamp) + head + body + b"".join(struct.pack(f + "I", x) for x in offsets) + block


def frame_request(module, command, payload):
    return struct.pack("<III", module, command, len(payload)) + payload


def bstr(b):
    return struct.pack("<I", len(b)) + b


def ask(command, payload=b"", unprivileged=False):
    """One request of the bridge module targets: the caller, the command and its payload."""
    return bytes([1 if unprivileged else 0]) + struct.pack("<HH", command, len(payload)) + payload


def both(command, payload=b""):
    return ask(command, payload) + ask(command, payload, True)


hello = bstr(b"1.0") + struct.pack("<I", 0) + bstr(b"ui") + bstr(b"/usr/bin/x") + bstr(b"42") + bstr(b"user") + bstr(b"1")

XML_SEEDS = {
    "decl": b'<?xml version="1.0" encoding="UTF-8"?><a x="1"/>',
    "tree": b'<?xml version="1.0"?>\n<!-- note -->\n<r a="1">\n  <i n="2"></i>\n  <i n="3">text</i>\n  <j><k/></j>\n</r>\n',
    "escapes": b'<r a="&amp;&apos;&quot;&#65;&#x42;"><!----><b v="x\ty" w="&lt;b&gt;"/></r>',
}
JSON_SEEDS = {
    "list": b'{"a": "1", "item": [{"n": 2}, {"n": 3}]}',
    "nested": b'{"a":"1","child":{"x":"2","l":[{"y":true,},]}}',
    "escapes": b'{"s": "a\\tb\\\\\\"\\u0416", "e": [], "f": [{}], "n": -1.5e3, "z": null}',
}
YAML_SEEDS = {
    "list": b"---\na: 1\nlist:\n- n: 2\n  m: 3\n- n: 4\n",
    "quoted": b"---\r\na: 'it''s'\r\nb: \"q\\\"\"\r\n\r\nl:\r\n  - x: plain value  \r\n    sub:\r\n      - y: _1\r\n",
    "deep": b"---\nl:\n- k:\n  - a: 1\n# c\nz: ~\n",
}

golden_ini = open(os.path.join(HERE, "..", "app", "optstore", "tests", "golden", "localsettings.ini"), "rb").read()
legacy = (b'<?xml version="1.0" encoding="UTF-8"?>\n<LocalSettings>\n'
          b'  <Module Name="USER_ACT_MODULE_ID">\n'
          b'    <Param Name="POLICY_SOURCE_TYPE">1</Param>\n'
          b'    <Param Name="POLICY_SOURCE">pm.example:8443</Param>\n'
          b'    <Param Name="LOCAL_CERT_FOR_PM_SUBJECT">CN=Client &amp; Co</Param>\n'
          b'    <Param Name="PMS_LOG_LEVEL">3</Param>\n'
          b'  </Module>\n  <Module Name="ISAKMP_MODULE_ID">\n'
          b'    <Param Name="ike_nat_t_policy">NATT_POLICY_FORCE</Param>\n  </Module>\n</LocalSettings>\n')

# The certificate module's records as the front ends read them: the first byte picks the record.
ui_cert = (bstr(b"\x01\x02") + bstr(b"0A1B") + bstr(b"CN=Leaf, O=Test") + bstr(b"CN=CA") +
           struct.pack("<QQIIBIII", 0x7E8000A0C0000, 0xFFFFFFFFFFFFFFFF, 1, 0x40001, 1, 3, 2048, 3))
ui_crl = bstr(b"\x07") + bstr(b"CN=CA") + struct.pack("<QQI", 1, 2, 5) + bstr(b"01") + bstr(b"")
ui_extensions = (b"".join(bstr(b"text%d" % i) for i in range(16)) + struct.pack("<I", 1) + bstr(b"1.2.3") +
                 bstr(b"value") + struct.pack("<Q", 0xFFFFFFFFFFFFFFFF) + bstr(b"1.3.6.1.5.5.7.3.17"))
ui_option = ui_cert + struct.pack("<IIII", 2, 2, 0, 1)
ui_key_info = struct.pack("<IIIIII", 1, 2, 1024, 2048, 1, 0x20000)
ui_provider = (bstr(b"/usr/lib/softhsm/libsofthsm2.so") + bstr(b"softhsm") + bstr(b"2.40") + bstr(b"2.6") +
               bstr(b"SoftHSM") + bstr(b"Implementation of PKCS11") + struct.pack("<I", 1) + bytes([1, 0, 1]) +
               bstr(b"bob"))
ui_token = (struct.pack("<Q", 0x7F0012345678) + bstr(b"t1") + bstr(b"SoftHSM v2") + bstr(b"SoftHSM project") +
            bstr(b"55108b0f3a875728") + struct.pack("<I", 0x126))


def ui_interface(name, addresses):
    """One row of the daemon's interface table: the /24 broadcast of each address, MTU 1500."""
    return (bstr(name) + bstr(b"52:54:00:12:34:56") + bstr(name + b" (virtio_net)") +
            struct.pack("<I", len(addresses)) + b"".join(struct.pack("<I", a) for a in addresses) +
            struct.pack("<I", len(addresses)) + b"".join(struct.pack("<I", a | 0xFF) for a in addresses) +
            struct.pack("<I", 1500))


CORPUS = {
    "fuzz_mldoc_xml": XML_SEEDS,
    "fuzz_mldoc_json": JSON_SEEDS,
    "fuzz_mldoc_yaml": YAML_SEEDS,
    "fuzz_numtext": {"int": b"-12", "hex": b"0x1FH", "big": b"18446744073709551615", "double": b"1.5e308",
                     "date": b"2024-03-09T07:05:00", "local": b"09/03/2024 7:05:00", "ip": b"192.168.1.254",
                     "flags": b"READ|WRITE", "bin": b"101B"},
    "fuzz_lng": {"little": lng([b"ab", b"c"], 0x12345678), "big": lng([b"ab", b"c"], 0x12345678, True),
                 "utf8": lng([b"\xd0\x96\xd1\x83\xd0\xba", b"", b"x"], 7)},
    "fuzz_log_lines": {
        "records": b"\x04\x40\x05" + b"2026.01.02 03:04:05.000006\t\t\tINFO\tIKE\tone\n"
                   b"2026.01.02 03:04:05.000007\tSA-1\t\tNOTICE\tIKE\tcreated: \\\n\tCause:\tpolicy \\\r\n\tend\n"
                   b"2026.01.02 03:04:05.000008\t\t\tERROR\tLP\tpath C:\\x5C\nunfinished \\",
        "window": b"\xF0\x7F\x03" + b"a\\\nb\nc\r\nd\te\tf\x00g\n\n",
    },
    "fuzz_xmltree": {"tree": b'<?xml version="1.0" encoding="UTF-8"?>\n<Root a="1">\n  <Item n="2" t="&lt;x&gt;"/>\n'
                             b'  <Item n="3">\n    <Sub/>\n  </Item>\n  <!-- c -->\n</Root>\n',
                     "flat": b"<Root/>", "text": b"<Root><a>text &amp; more</a></Root>"},
    "fuzz_inifile": {"basic": b"x=0\n[a]\nk=1\nk=2\n[b]\nx=1\n[a]\nk=3\nonly=s\n",
                     "spaces": b"; c\n[ sec ]\r\n  name = value with spaces  \r\n# n\n[]\nk=\n[#x]\nk=3\n"},
    "fuzz_base64": {"text": b"SGVsbG8sIHdvcmxkIQ==", "lines": b"AAEC\r\nAwQF\r\nBgc=",
                    "pem": b"-----BEGIN CERTIFICATE-----\r\nMAMCAQE=\r\n-----END CERTIFICATE-----\r\n"},
    "fuzz_hashlist": {"list": b"[Files]\n/etc/hostname=#GOST3411_256_2012:" + b"A" * 64 + b"\n"
                              b"b.txt=" + b"0" * 32 + b"\n/x=$GOST3411_94:" + b"F" * 64 + b"\n",
                      "files": b"/etc/hostname\n\n/a=/b\n"},
    "fuzz_derkit_der": {"gost_spki": gost_spki, "rsa_spki": rsa_spki, "ec_spki": ec_spki, "dsa_sig": dsa_sig,
                        "ike_alg": ike_alg, "digest_info": digest_info},
    "fuzz_derkit_dn": {"der": dn, "text": b"CN=Test \\D0\\96,O=Org\\, \\\"Q\\\",C=RU",
                       "oid": b"1.2.3.4=#130178+CN=a,OU=b;C=RU"},
    "fuzz_derkit_oid": {"der": bytes(oid(GOST256)[2:]), "text": b"1.2.643.7.1.1.1.1", "elem": oid(PRO_A),
                        "map": b"1.2.3.4 = SHORT, Long name\n# c\n2.999.1 = X,Y\n"},
    "fuzz_derkit_pkcs8": {"gost": gost_key, "encrypted": enc_key, "pbes2": pbes2},
    "fuzz_derkit_pkcs12": {"pfx": pfx, "plain": pfx_plain, "mac": mac[2:]},
    "fuzz_cipherkit_der": {"pfx": pfx, "bag": cert_bag, "nested": seq(seq(seq(integer(1))), tlv(0x31, b""))},
    "fuzz_cipherkit_pkcs8": {"gost": gost_key, "encrypted": enc_key, "pbes2_alg": pbes2[2:]},
    "fuzz_cipherkit_pfx": {"pfx": pfx, "plain": pfx_plain},
    "fuzz_cipherkit_container": {"container": container(pfx_plain, pfx_plain, cert_index),
                                 "so_only": container(b"", pfx_plain, b"")},
    "fuzz_cipherkit_pubkey_blob": {"blob256": blob(PRO_A, STREEBOG256, 0x2E49, bytes(range(64))),
                                   "bare": bytes(range(64))},
    "fuzz_settings_ini": {"golden": golden_ini, "short": b"/ROOT=\n    /IKE=\n        IKE_PORT=500\n"},
    "fuzz_settings_legacy_xml": {"legacy": legacy},
    "fuzz_bridge_session": {"hello": b"\x00" + frame_request(0, 0, hello) + frame_request(3, 7, b"\x01\x02"),
                            "responses": b"\x01" + struct.pack("<II", 0, 3) + b"abc" + struct.pack("<II", 5, 9),
                            "answers": b"\x03" + struct.pack("<II", 0, 2) + b"ok" + struct.pack("<II", 0, 9) + b"cut"},
    "fuzz_bridge_stream": {"mixed": bytes([5, 0, 2, 6, 7, 9]) + b"\x01" + struct.pack("<I", 9) + bstr(b"abc") +
                           struct.pack("<II", 1, 5) + bstr(b"/x") + bstr(b"1") + bstr(b"u") + bstr(b"s"),
                           "lists": bytes([1, 8, 5]) + struct.pack("<I", 2) + bstr(b"a") + bstr(b"") + struct.pack("<q", -1)},
    "fuzz_tokenhub_wire": {"records": bstr(b"/usr/lib/softhsm/libsofthsm2.so") + bstr(b"softhsm") + bstr(b"2.40") +
                           bstr(b"2.6") + bstr(b"SoftHSM") + bstr(b"Implementation of PKCS11") +
                           struct.pack("<I", 1) + bytes([1, 0, 2]) + bstr(b"bob") + struct.pack("<Q", 0x7F0012345678) +
                           bstr(b"t1") + bstr(b"SoftHSM v2") + bstr(b"SoftHSM project") + bstr(b"55108b0f3a875728") +
                           struct.pack("<I", 0x126)},
    "fuzz_rng_state_file": {"state": b"\x00" + struct.pack("<I", 0x13579BDF) + bytes(range(208)) + bytes(range(208)),
                            "shared": b"\x01" + struct.pack("<I", 0x13579BDF) + bytes(416), "short": b"\x00" + bytes(419)},
    "fuzz_bridge_policy": {"state": both(2) + both(3) + both(15), "current": ask(5, bstr(b"fuzz"), True) + both(9),
                           "users": both(12, bstr(b"")) + both(13, bstr(b"nobody")) + both(14, bstr(b"x")),
                           "settings": both(4, b"\x00" * 16) + both(8) + both(11)},
    "fuzz_bridge_tokens": {"lists": both(0) + both(1) + both(2, struct.pack("<I", 0)) + both(3),
                           "more": both(4) + both(5, bstr(b"")) + both(12) + both(15, bstr(b"t"))},
    "fuzz_bridge_netif": {"records": both(0) + both(1), "xml": both(1000)},
    "fuzz_uilogic_cert_records": {"cert": b"\x00" + ui_cert, "crl": b"\x01" + ui_crl,
                                  "extensions": b"\x02" + ui_extensions, "import-option": b"\x03" + ui_option,
                                  "key-info": b"\x04" + ui_key_info},
    "fuzz_bridge_settings": {"read": both(1, bstr(b"LOG")) + both(1, bstr(b"ADMIN")) + both(1, bstr(b"IKE")),
                             "write": both(0, bstr(b"LOG") + struct.pack("<I", 1)) + both(2)},
    "fuzz_bridge_event_log": {"read": both(2) + both(3, struct.pack("<I", 0)) + both(3, struct.pack("<I", 1)),
                              "levels": both(1) + both(0)},
    "fuzz_bridge_admin_auth": {"ask": both(0, struct.pack("<II", 5, 4)) + both(1, struct.pack("<II", 13, 0)),
                               "other": both(3) + ask(0, b"\x05")},
    "fuzz_bridge_smartcard_logon": {"slot": both(0) + both(0, b"\x00"), "user": both(1) + both(3),
                                    "pin": both(2, bstr(b"1234")) + both(4, bstr(b"1234") + bstr(b"5678"))},
    "fuzz_bridge_product_info": {"info": both(0) + both(1) + both(2)},
    "fuzz_uilogic_token_replies": {"providers": b"\x00" + struct.pack("<I", 1) + ui_provider,
                                   "tokens": b"\x01" + struct.pack("<I", 2) + ui_token + ui_token,
                                   "login-refused": b"\x02\x00" + bstr("Неверный PIN".encode()) + bstr(b"Wrong PIN"),
                                   "login": b"\x02\x01", "provider-load": b"\x03\x01" + ui_provider},
    "fuzz_uilogic_interface_table": {"table": struct.pack("<I", 2) + ui_interface(b"eth0", [0xC0A80102]) +
                                     ui_interface(b"wlan0", [0x0A000001, 0x0A000101])},
    # The file alone (no count and stamp in front): the widget library's table has 66 slots and its own stamp.
    "fuzz_widgetlib_lng": {"little": lng([b"t%d" % i for i in range(66)], 0x6B37D124)[8:],
                           "big": lng([b"" if i % 3 else "\u0416".encode() for i in range(66)], 0x6B37D124, True)[8:],
                           "stamp": lng([b"x"] * 66, 0x6B37D125)[8:]},
}


def main():
    for target, seeds in CORPUS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
