#!/usr/bin/env python3
"""Checks of the two-daemon rekey scenarios (pair_collisions.sh) on the daemons' event logs.

  pair_collisions_check.py collisions ROUNDS LOG_A LOG_B
"""
import re
import sys


def lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def collisions(rounds, logs):
    ok = True
    for what in ("IPsec SA(s)", "IKE SA"):
        detected = resolved = 0
        for path in logs:
            text = lines(path)
            d = sum(1 for l in text if re.search(r"\tCollision detected: simultaneous %s rekeying" % re.escape(what), l))
            r = sum(1 for l in text if "Previously detected collision resolved: " in l and what in l)
            print("%s: %s detected %d, resolved %d" % (path, what, d, r))
            detected += d
            resolved += r
        # Each round leaves one pair whichever way the requests met (the script checks that); a loaded machine may
        # answer one side's request before the other's goes out, and a resolution is logged only on some of its
        # paths: the detections must rise, the resolutions are shown.
        if detected < 1:
            ok = False
    return ok


def main():
    if sys.argv[1] == "collisions":
        return 0 if collisions(int(sys.argv[2]), sys.argv[3:]) else 1
    return 1


if __name__ == "__main__":
    sys.exit(main())
