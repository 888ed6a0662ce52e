"""Crafted IKEv2 datagrams for rows of the responder's table, sent from 127.0.0.2:500 to our responder on
127.0.0.1:500. For each row it prints "ROW <name>", every answer that came back as "R <hex>", then "SENT <n>".

Usage: ike2_crafted_datagrams.py SECONDS ROW...   (SECONDS: how long a flood row floods)
"""
import os
import socket
import sys
import time

from scapy.contrib.ikev2 import (IKEv2, IKEv2_payload_KE, IKEv2_payload_Nonce, IKEv2_payload_Notify,
                                 IKEv2_payload_Proposal, IKEv2_payload_SA, IKEv2_payload_Transform)

SA_INIT, CREATE_CHILD_SA = 34, 36
X25519 = 31
COOKIE = 16390


def sa_init(init_spi, resp_spi=bytes(8), cookie=None, exch_type=SA_INIT):
    """An IKE_SA_INIT request: AES-GCM-16 256, PRF-HMAC-SHA2-256, X25519, a KE and a nonce; a COOKIE first when
    given."""
    trans = (IKEv2_payload_Transform(next_payload='Transform', transform_type='Encryption', transform_id=20,
                                     length=12, key_length=0x800E0100) /
             IKEv2_payload_Transform(next_payload='Transform', transform_type='PRF', transform_id=5) /
             IKEv2_payload_Transform(next_payload='last', transform_type='GroupDesc', transform_id=X25519))
    body = (IKEv2_payload_SA(next_payload='KE', prop=IKEv2_payload_Proposal(proposal=1, proto=1, trans_nb=3,
                                                                            trans=trans)) /
            IKEv2_payload_KE(next_payload='Nonce', group=X25519, load=os.urandom(32)) /
            IKEv2_payload_Nonce(next_payload='None', load=os.urandom(32)))
    if cookie is not None:
        body = IKEv2_payload_Notify(next_payload='SA', type=COOKIE, load=cookie) / body
    return bytes(IKEv2(init_SPI=init_spi, resp_SPI=resp_spi, exch_type=exch_type, flags='Initiator', id=0) / body)


def answers(sock, wait, expected=None):
    """What arrives within `wait` seconds, or as soon as `expected` answers are in."""
    out = []
    end = time.time() + wait
    while expected is None or len(out) < expected:
        left = end - time.time()
        if left <= 0:
            return out
        sock.settimeout(left)
        try:
            out.append(sock.recv(65536))
        except socket.timeout:
            return out
    return out


# How long a row waits for answers it does not expect.
QUIET = 0.3
# How long after the answer the retransmission follows: the responder re-sends a reply at most once a second.
RETRANSMIT_AFTER = 1.0


def run_row(sock, peer, row, seconds):
    got, sent = [], 0
    if row == 'retransmit':
        request = sa_init(os.urandom(8))
        for _ in range(2):
            sock.sendto(request, peer)
            sent += 1
            got += answers(sock, 2.0, 1)
            if sent == 1:
                time.sleep(RETRANSMIT_AFTER)
        got += answers(sock, QUIET)
    elif row == 'invalid_spi':
        sock.sendto(sa_init(os.urandom(8), os.urandom(8)), peer)
        sent = 1
        got = answers(sock, 2.0, 1) + answers(sock, QUIET)
    elif row == 'invalid_spi_flood':
        end = time.time() + seconds
        while time.time() < end:
            sock.sendto(sa_init(os.urandom(8), os.urandom(8)), peer)
            sent += 1
            time.sleep(0.005)
        got = answers(sock, 0.5)
    elif row in ('cookie27', 'cookie29'):
        sock.sendto(sa_init(os.urandom(8), cookie=os.urandom(int(row[-2:]))), peer)
        sent = 1
        got = answers(sock, QUIET)
    elif row == 'new_sa':
        sock.sendto(sa_init(os.urandom(8)), peer)
        sent = 1
        got = answers(sock, QUIET)
    elif row == 'create_child_sa':
        sock.sendto(sa_init(os.urandom(8), exch_type=CREATE_CHILD_SA), peer)
        sent = 1
        got = answers(sock, QUIET)
    else:
        sys.exit('unknown row ' + row)
    print('ROW', row)
    for datagram in got:
        print('R', datagram.hex())
    print('SENT', sent)


def main():
    seconds = float(sys.argv[1])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('127.0.0.2', 500))
    for row in sys.argv[2:]:
        run_row(sock, ('127.0.0.1', 500), row, seconds)
        sys.stdout.flush()


if __name__ == '__main__':
    main()
