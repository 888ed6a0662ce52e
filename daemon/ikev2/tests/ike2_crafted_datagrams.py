"""Crafted IKEv2 datagrams for rows of the responder's table, sent from 127.0.0.2:500 to our responder on
127.0.0.1:500. For each row it prints "ROW <name>", every answer that came back as "R <hex>", the answers of each
phase of a row that has phases as "PHASE <phase>:<n>", then "SENT <n>".

Usage: ike2_crafted_datagrams.py SECONDS ROW...   (SECONDS: how long a flood row floods)
"""
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

from scapy.contrib.ikev2 import (IKEv2, IKEv2_payload_KE, IKEv2_payload_Nonce, IKEv2_payload_Notify,
                                 IKEv2_payload_Proposal, IKEv2_payload_SA, IKEv2_payload_Transform)

SA_INIT, IKE_AUTH, CREATE_CHILD_SA, INFORMATIONAL = 34, 35, 36, 37
X25519 = 31
COOKIE = 16390
FRAGMENTATION_SUPPORTED = 16430
QCD_TOKEN = 16419


def sa_init(init_spi, resp_spi=bytes(8), cookie=None, exch_type=SA_INIT, ke=None, nonce=None, fragmentation=False):
    """An IKE_SA_INIT request: AES-GCM-16 256, PRF-HMAC-SHA2-256, X25519, a KE and a nonce; a COOKIE first when
    given; IKEV2_FRAGMENTATION_SUPPORTED last when asked."""
    trans = (IKEv2_payload_Transform(next_payload='Transform', transform_type='Encryption', transform_id=20,
                                     length=12, key_length=0x800E0100) /
             IKEv2_payload_Transform(next_payload='Transform', transform_type='PRF', transform_id=5) /
             IKEv2_payload_Transform(next_payload='last', transform_type='GroupDesc', transform_id=X25519))
    body = (IKEv2_payload_SA(next_payload='KE', prop=IKEv2_payload_Proposal(proposal=1, proto=1, trans_nb=3,
                                                                            trans=trans)) /
            IKEv2_payload_KE(next_payload='Nonce', group=X25519, load=ke or os.urandom(32)) /
            IKEv2_payload_Nonce(next_payload='Notify' if fragmentation else 'None', load=nonce or os.urandom(32)))
    if fragmentation:
        body = body / IKEv2_payload_Notify(next_payload='None', type=FRAGMENTATION_SUPPORTED)
    if cookie is not None:
        body = IKEv2_payload_Notify(next_payload='SA', type=COOKIE, load=cookie) / body
    return bytes(IKEv2(init_SPI=init_spi, resp_SPI=resp_spi, exch_type=exch_type, flags='Initiator', id=0) / body)


def answers(sock, wait, expected=None, spi_i=None):
    """What arrives within `wait` seconds, or as soon as `expected` answers are in; with `spi_i`, only datagrams of
    that initiator SPI count (an SA of an earlier row may still be re-sending its replies)."""
    out = []
    end = time.time() + wait
    while expected is None or len(out) < expected:
        left = end - time.time()
        if left <= 0:
            return out
        sock.settimeout(left)
        try:
            datagram = sock.recv(65536)
        except socket.timeout:
            return out
        if spi_i is None or datagram[:8] == spi_i:
            out.append(datagram)
    return out


def prf(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def prf_plus(key, seed, length):
    out, t, i = b'', b'', 1
    while len(out) < length:
        t = prf(key, t + seed + bytes([i]))
        out += t
        i += 1
    return out[:length]


class Session:
    """An IKE SA set up with our responder as initiator: X25519, AES-GCM-16 256, PRF-HMAC-SHA2-256, a PSK."""

    def __init__(self, sock, peer, psk, fragments=1, clear_auth_first=False):
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        self.sock, self.peer = sock, peer
        self.spi_i = os.urandom(8)
        own = X25519PrivateKey.generate()
        public = own.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        ni = os.urandom(32)
        first = sa_init(self.spi_i, ke=public, nonce=ni, fragmentation=fragments > 1)
        sock.sendto(first, peer)
        reply = answers(sock, 2.0, 1, self.spi_i)
        if not reply:
            raise RuntimeError('no IKE_SA_INIT response')
        response = IKEv2(reply[0])
        self.spi_r = response.resp_SPI
        ke_r = bytes(response[IKEv2_payload_KE].load)
        nr = bytes(response[IKEv2_payload_Nonce].load)
        shared = own.exchange(X25519PublicKey.from_public_bytes(ke_r))
        seed = prf(ni + nr, shared)
        keys = prf_plus(seed, ni + nr + self.spi_i + self.spi_r, 32 + 36 + 36 + 32 + 32)
        self.sk_d, self.sk_ei, self.sk_er = keys[:32], keys[32:68], keys[68:104]
        sk_pi = keys[104:136]
        id_body = bytes([2, 0, 0, 0]) + b'client.vt'
        octets = first + nr + prf(sk_pi, id_body)
        auth = prf(prf(psk, b'Key Pad for IKEv2'), octets)
        inner = (bytes([39, 0]) + struct.pack('>H', 4 + len(id_body)) + id_body +
                 bytes([0, 0]) + struct.pack('>H', 8 + len(auth)) + bytes([2, 0, 0, 0]) + auth)
        # With `clear_auth_first`, the same IKE_AUTH payloads go out in the clear first, as anyone on the path could
        # send them; what that draws is kept apart.
        self.clear_auth_answers = []
        if clear_auth_first:
            sock.sendto(self.clear(IKE_AUTH, 1, 35, inner), peer)
            self.clear_auth_answers = answers(sock, NEXT_SECOND, 1, self.spi_i)
        if fragments > 1:
            self.auth_fragments = self.fragmented(IKE_AUTH, 1, 35, inner, fragments)
            for fragment in self.auth_fragments:
                sock.sendto(fragment, peer)
        else:
            sock.sendto(self.protected(IKE_AUTH, 1, 35, inner), peer)
        self.auth_reply = answers(sock, 2.0, 1, self.spi_i)

    def clear(self, exch_type, message_id, first, chain):
        """A request of this SA with its payloads outside any SK payload, which nothing protects."""
        return (self.spi_i + self.spi_r + bytes([first, 0x20, exch_type, 0x08]) + struct.pack('>I', message_id) +
                struct.pack('>I', 28 + len(chain)) + chain)

    def protected(self, exch_type, message_id, first, inner):
        """A request with its payloads inside SK (AES-GCM-16: salt from the key, 8-octet IV, 16-octet ICV)."""
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        iv = os.urandom(8)
        plain = inner + b'\x00'  # no padding, pad length 0
        sk_length = 4 + 8 + len(plain) + 16
        header = (self.spi_i + self.spi_r + bytes([46, 0x20, exch_type, 0x08]) + struct.pack('>I', message_id) +
                  struct.pack('>I', 28 + sk_length))
        sk_header = bytes([first, 0]) + struct.pack('>H', sk_length)
        sealed = AESGCM(self.sk_ei[:32]).encrypt(self.sk_ei[32:] + iv, plain, header + sk_header)
        return header + sk_header + iv + sealed

    def fragmented(self, exch_type, message_id, first, inner, count):
        """The request as `count` Encrypted Fragment payloads (RFC 7383), each sealed on its own."""
        size = -(-len(inner) // count)
        return [self.fragment(exch_type, message_id, first if n == 1 else 0, inner[(n - 1) * size:n * size], n,
                              count) for n in range(1, count + 1)]

    def fragment(self, exch_type, message_id, first, chunk, number, total):
        """One fragment: the SKF header (next payload, length, number, total) is authenticated with the header."""
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        iv = os.urandom(8)
        plain = chunk + b'\x00'
        skf_length = 8 + 8 + len(plain) + 16
        header = (self.spi_i + self.spi_r + bytes([53, 0x20, exch_type, 0x08]) + struct.pack('>I', message_id) +
                  struct.pack('>I', 28 + skf_length))
        skf_header = bytes([first, 0]) + struct.pack('>HHH', skf_length, number, total)
        sealed = AESGCM(self.sk_ei[:32]).encrypt(self.sk_ei[32:] + iv, plain, header + skf_header)
        return header + skf_header + iv + sealed

    def first_notify(self, datagram):
        """The type of the first payload inside a protected message of the responder when it is a Notify, else 0."""
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        if len(datagram) < 28 + 4 + 8 + 16 or datagram[16] != 46:
            return 0
        plain = AESGCM(self.sk_er[:32]).decrypt(self.sk_er[32:] + datagram[32:40], datagram[40:], datagram[:32])
        return struct.unpack('>H', plain[6:8])[0] if datagram[28] == 41 and len(plain) >= 8 else 0


def qcd_tokens(datagram):
    """The QCD_TOKEN notifications in the unprotected chain of an answer."""
    count, first, at = 0, datagram[16], 28
    while first != 0 and at + 8 <= len(datagram):
        length = struct.unpack('>H', datagram[at + 2:at + 4])[0]
        if length < 8:
            break
        if first == 41 and struct.unpack('>H', datagram[at + 6:at + 8])[0] == QCD_TOKEN:
            count += 1
        first, at = datagram[at], at + length
    return count


# How long a row waits for answers it does not expect.
QUIET = 0.3
# Between repetitions that old code would each answer: past the responder's one send per slot and second.
NEXT_SECOND = 1.2
# How long after the answer the retransmission follows: the responder re-sends a reply at most once a second.
RETRANSMIT_AFTER = 1.0


def run_row(sock, peer, row, seconds):
    got, sent, notifies, phases = [], 0, [], []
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
    elif row == 'major_version':
        # An IKE_SA_INIT request of major version 3.
        request = bytearray(sa_init(os.urandom(8)))
        request[17] = 0x30
        sock.sendto(bytes(request), peer)
        sent = 1
        got = answers(sock, 2.0, 1) + answers(sock, QUIET)
    elif row in ('cookie27', 'cookie29'):
        sock.sendto(sa_init(os.urandom(8), cookie=os.urandom(int(row[-2:]))), peer)
        sent = 1
        got = answers(sock, QUIET)
    elif row == 'new_sa':
        sock.sendto(sa_init(os.urandom(8)), peer)
        sent = 1
        got = answers(sock, QUIET)
    elif row == 'window_flood':
        # An IKE SA up to IKE_AUTH, then empty INFORMATIONAL requests two windows ahead of the next ID.
        session = Session(sock, peer, b'vt-crafted-key')
        got = session.auth_reply
        print('AUTH', len(got))
        ahead = int(os.environ['VT_AHEAD_ID'])
        end = time.time() + seconds
        while time.time() < end:
            sock.sendto(session.protected(INFORMATIONAL, ahead, 0, b''), peer)
            sent += 1
            time.sleep(0.005)
        got = answers(sock, 0.5)
        notifies = [session.first_notify(datagram) for datagram in got]
    elif row == 'fragments':
        # IKE_AUTH in two fragments, answered; then repetitions, each after a second: the later fragment, the
        # first, and a true copy of the first from another address.
        session = Session(sock, peer, b'vt-crafted-key', fragments=2)
        print('AUTH', len(session.auth_reply))
        later, first = session.auth_fragments[1], session.auth_fragments[0]
        elsewhere = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        elsewhere.bind(('127.0.0.3', 500))
        last = time.time()
        for phase, datagram, via in (('later', later, sock), ('first', first, sock), ('elsewhere', first, elsewhere)):
            time.sleep(max(0.0, last + NEXT_SECOND - time.time()))
            last = time.time()
            via.sendto(datagram, peer)
            sent += 1
            # Only answers of this SA's IKE_AUTH count: an SA of an earlier row may still be sending.
            got = answers(via, 0.5, 1) + answers(via, QUIET)
            mine = [d for d in got if d[:8] == session.spi_i and d[18] == IKE_AUTH]
            phases.append(phase + ':' + str(len(mine)))
        elsewhere.close()
    elif row == 'unprotected_requests':
        # An IKE SA set up through IKE_AUTH, then requests under its next message ID that nothing protects: a Delete
        # of the IKE SA in the clear, and an SK payload of 8 octets (too short for IV and ICV). Neither draws an
        # answer nor ends the SA: the genuine request under that ID is answered after them, under SK.
        session = Session(sock, peer, b'vt-crafted-key')
        print('AUTH', len(session.auth_reply))
        for phase, datagram in (('clear_delete', session.clear(INFORMATIONAL, 2, 42, bytes([0, 0, 0, 8, 1, 0, 0, 0]))),
                                ('short_sk', session.clear(INFORMATIONAL, 2, 46, bytes([0, 0, 0, 8, 1, 2, 3, 4]))),
                                ('protected', session.protected(INFORMATIONAL, 2, 0, b''))):
            sock.sendto(datagram, peer)
            sent += 1
            mine = answers(sock, NEXT_SECOND, 1, session.spi_i)
            phases.append(phase + ':' + str(len(mine)))
            got += mine
    elif row == 'clear_auth':
        # IKE_SA_INIT, then the IKE_AUTH payloads in the clear before the genuine IKE_AUTH: the clear one draws
        # nothing and leaves the SA being set up to the genuine one.
        session = Session(sock, peer, b'vt-crafted-key', clear_auth_first=True)
        phases.append('clear:' + str(len(session.clear_auth_answers)))
        phases.append('auth:' + str(len(session.auth_reply)))
        got = session.auth_reply
    elif row == 'flipped_initiator':
        # QCD on (RFC 6290): a copy of a live SA's protected request with the Initiator flag cleared misses the SA by
        # the SPI the flag names, and draws INVALID_IKE_SPI; the tokens over that SPI pair would end the live SA, so
        # that answer carries none. A pair nobody knows, sent next, draws them.
        session = Session(sock, peer, b'vt-crafted-key')
        print('AUTH', len(session.auth_reply))
        flipped = bytearray(session.protected(INFORMATIONAL, 2, 0, b''))
        flipped[19] = 0x00
        lost = os.urandom(16) + session.clear(INFORMATIONAL, 2, 46, bytes([0, 0, 0, 40]) + bytes(36))[16:]
        for phase, datagram in (('flipped', bytes(flipped)), ('lost', lost)):
            time.sleep(NEXT_SECOND)
            sock.sendto(datagram, peer)
            sent += 1
            mine = [d for d in answers(sock, NEXT_SECOND, 1, datagram[:8]) if d[:8] == datagram[:8]]
            tokens = sum(qcd_tokens(d) for d in mine)
            phases.append(phase + ':' + str(len(mine)))
            phases.append(phase + '_qcd:' + str(tokens))
    elif row == 'create_child_sa':
        sock.sendto(sa_init(os.urandom(8), exch_type=CREATE_CHILD_SA), peer)
        sent = 1
        got = answers(sock, QUIET)
    else:
        sys.exit('unknown row ' + row)
    print('ROW', row)
    for datagram in got:
        print('R', datagram.hex())
    for notify in notifies:
        print('NOTIFY', notify)
    for phase in phases:
        print('PHASE', phase)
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
