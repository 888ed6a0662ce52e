#!/usr/bin/env python3
"""UDP helpers of the legacy procedure tests.

serve ADDR PORT ANSWER_PORT: answer each datagram to PORT from ANSWER_PORT (another port of the same address).
ask LOCAL_ADDR LOCAL_PORT ADDR PORT: send one datagram and print "answered" when an answer comes within 2 s.
listen ADDR PORT SECONDS: print "received" when a datagram comes within the time.
send ADDR PORT: send one datagram."""
import socket
import sys


def main():
    what = sys.argv[1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if what == "serve":
        s.bind((sys.argv[2], int(sys.argv[3])))
        answer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        answer.bind((sys.argv[2], int(sys.argv[4])))
        print("listening", flush=True)
        while True:
            data, peer = s.recvfrom(2048)
            answer.sendto(data, peer)
    elif what == "ask":
        s.bind((sys.argv[2], int(sys.argv[3])))
        s.settimeout(2)
        s.sendto(b"question", (sys.argv[4], int(sys.argv[5])))
        try:
            s.recvfrom(2048)
            print("answered")
        except socket.timeout:
            print("silence")
    elif what == "listen":
        s.bind((sys.argv[2], int(sys.argv[3])))
        s.settimeout(float(sys.argv[4]))
        print("listening", flush=True)
        try:
            s.recvfrom(2048)
            print("received", flush=True)
        except socket.timeout:
            print("silence", flush=True)
    elif what == "send":
        s.sendto(b"unsolicited", (sys.argv[2], int(sys.argv[3])))


if __name__ == "__main__":
    main()
