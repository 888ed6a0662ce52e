#!/usr/bin/env python3
"""Answers address-text questions with Python's ipaddress module, one line in, one line out.

a4 TEXT  -> the IPv4 address as an unsigned decimal, or ERR
n4 TEXT  -> "LOW HIGH" of the network (host bits allowed), or ERR
a6 TEXT  -> the IPv6 address as 32 hexadecimal digits, or ERR
s6 HEX32 -> the compressed text of the IPv6 address
"""
import ipaddress
import sys

for line in sys.stdin:
    kind, _, text = line.rstrip("\n").partition(" ")
    try:
        if kind == "a4":
            out = str(int(ipaddress.IPv4Address(text)))
        elif kind == "n4":
            net = ipaddress.IPv4Network(text, strict=False)
            out = "%d %d" % (int(net.network_address), int(net.broadcast_address))
        elif kind == "a6":
            out = "%032x" % int(ipaddress.IPv6Address(text))
        elif kind == "s6":
            out = ipaddress.IPv6Address(bytes.fromhex(text)).compressed
        else:
            out = "?"
    except ValueError:
        out = "ERR"
    print(out)
