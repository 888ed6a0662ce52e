#!/usr/bin/env python3
"""Policy changes on a running daemon while traffic flows, and the clear-text packets a capture saw meanwhile.

  policy_switch.py run ROUNDS POLICY OTHER PEER EVENTS
      As a root peer of the daemon (VELTRAN_ROOT): ROUNDS times the changes below, each waited for until the daemon
      is idle again; after each change that puts a policy in force, pings to PEER until the tunnel answers. POLICY
      and OTHER are two policy files; OTHER is "a new policy" (it differs from POLICY). One JSON line per change is
      appended to EVENTS: {"change", "start", "done"} (seconds since the epoch).
        drop, dhcp, pass   the default driver policy in that mode (module 5 command 4, then command 6)
        policy             command 7 with POLICY's text (after each default driver policy)
        new                command 7 with OTHER's text, then POLICY's again
        same               command 5: the same policy re-activated
  policy_switch.py default MODE EVENTS
      The default driver policy in MODE (0 drop all, 1 drop all but DHCP, 2 pass all), noted in EVENTS as above.
  policy_switch.py policy POLICY PEER EVENTS
      Command 7 with POLICY's text, noted in EVENTS as "policy"; then pings to PEER until the tunnel answers.
  policy_switch.py note NAME START EVENTS
      Notes a change made by other means (a daemon's restart) from START (seconds since the epoch) until now.
  policy_switch.py flow LOCAL PEER SECONDS
      A steady UDP flow (a datagram every 5 ms from LOCAL to PEER's port 9) for at most SECONDS, or until ended: the
      packets of one flow that the engine's filter cache carries (pings are not cached).
  policy_switch.py check PCAP EVENTS NET...
      The IPv4 packets of the capture with an address of one of the nets (a.b.c.d/len) on either side: clear text
      of the protected range. Those between a "pass" change's start and the end of the change after it are the
      default policy's own; any other is a leak, counted by the change in progress (or "steady" between changes).
      Prints one JSON line and exits 1 when a packet leaked.
"""
import ipaddress
import json
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/daemon/tunneld/tests")
from listeners_client import open_session, read_policy_info, read_settings, request, result, \
    write_settings  # noqa: E402
from bridge_client import lp  # noqa: E402

# Every wait has a total limit.
IDLE_LIMIT = 60.0
TUNNEL_PINGS = 40


def idle(s):
    """The policy state once the activation worker is idle (loading flag clear)."""
    end = time.time() + IDLE_LIMIT
    while time.time() < end:
        code, body = request(s, 5, 2)
        if code != 0:
            raise RuntimeError("policy state answered %d" % code)
        info = read_policy_info(body)
        if info["state"]["flags"][3] == 0:
            return info
        time.sleep(0.01)
    raise RuntimeError("the activation worker stayed busy for %d s" % IDLE_LIMIT)


def default_policy(s, mode):
    code, body = request(s, 5, 3)
    if code != 0:
        raise RuntimeError("settings answered %d" % code)
    settings = read_settings(body)
    settings.pop("rest")
    settings["ddp"] = mode
    code, body = request(s, 5, 4, write_settings(settings))
    if code != 0 or result(body)["ok"] != 1:
        raise RuntimeError("default policy %d not stored: %r" % (mode, body))
    code, _ = request(s, 5, 6, lp("policy switch test"))
    if code != 0:
        raise RuntimeError("default policy activation answered %d" % code)
    info = idle(s)
    active = info["active"]
    if active["kind"] != 0 or active["ddp"] != mode:
        raise RuntimeError("default policy %d not in force: %r" % (mode, active))


def activate(s, path):
    with open(path, "rb") as f:
        code, body = request(s, 5, 7, lp("policy switch test") + lp(f.read()))
    outcome = result(body) if code == 0 else code
    if code != 0 or outcome["ok"] != 1:
        raise RuntimeError("%s not activated: %r" % (path, outcome))
    idle(s)


def reactivate(s):
    code, _ = request(s, 5, 5, lp("policy switch test"))
    if code != 0:
        raise RuntimeError("re-activation answered %d" % code)
    idle(s)


def tunnel(peer):
    for _ in range(TUNNEL_PINGS):
        if subprocess.call(["ping", "-c", "1", "-W", "1", peer], stdout=subprocess.DEVNULL) == 0:
            return
    raise RuntimeError("no answer from %s through the tunnel" % peer)


DEFAULT_NAMES = ("drop", "dhcp", "pass")


def noted(log, s, name, action, *args):
    start = time.time()
    action(s, *args)
    log.write(json.dumps({"change": name, "start": start, "done": time.time()}) + "\n")
    log.flush()


def mode_default(mode, events):
    with open(events, "a") as log:
        noted(log, open_session(), DEFAULT_NAMES[mode], default_policy, mode)


def mode_policy(path, peer, events):
    with open(events, "a") as log:
        noted(log, open_session(), "policy", activate, path)
    tunnel(peer)


def mode_note(name, start, events):
    with open(events, "a") as log:
        log.write(json.dumps({"change": name, "start": start, "done": time.time()}) + "\n")


def mode_run(rounds, policy, other, peer, events):
    s = open_session()
    with open(events, "a") as log:
        def change(name, action, *args):
            noted(log, s, name, action, *args)

        for _ in range(rounds):
            for mode, name in enumerate(DEFAULT_NAMES):
                change(name, default_policy, mode)
                change("policy", activate, policy)
                tunnel(peer)
            change("new", activate, other)
            tunnel(peer)
            change("new", activate, policy)
            tunnel(peer)
            change("same", lambda sess: reactivate(sess))
            tunnel(peer)
    print(json.dumps({"rounds": rounds}))


def mode_flow(local, peer, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((local, 0))
    end = time.time() + seconds
    sent = 0
    while time.time() < end:
        try:
            s.sendto(b"policy switch flow %d" % sent, (peer, 9))
            sent += 1
        except OSError:
            # Refused while the engine drops the flow (or an ICMP error came back).
            pass
        time.sleep(0.005)


def pcap_packets(path):
    """(time, source, destination) of each IPv4 packet of an Ethernet capture."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    order, scale = {0xA1B2C3D4: ("<", 1e-6), 0xD4C3B2A1: (">", 1e-6), 0xA1B23C4D: ("<", 1e-9),
                    0x4D3CB2A1: (">", 1e-9)}[magic]
    pos = 24
    while pos + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(order + "4I", data[pos:pos + 16])
        frame = data[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen
        if len(frame) >= 34 and frame[12:14] == b"\x08\x00":
            ip = frame[14:]
            yield sec + frac * scale, ipaddress.ip_address(ip[12:16]), ipaddress.ip_address(ip[16:20])


def mode_check(pcap, events, nets):
    nets = [ipaddress.ip_network(n) for n in nets]
    with open(events) as f:
        changes = [json.loads(line) for line in f if line.strip()]
    # A "pass" change lets clear text out until the change after it has ended.
    allowed = [(c["start"], changes[i + 1]["done"] if i + 1 < len(changes) else float("inf"))
               for i, c in enumerate(changes) if c["change"] == "pass"]
    clear, leaks = 0, {}
    for t, src, dst in pcap_packets(pcap):
        if not any(src in n or dst in n for n in nets):
            continue
        clear += 1
        if any(a <= t <= b for a, b in allowed):
            continue
        during = "steady"
        for c in changes:
            if c["start"] <= t <= c["done"]:
                during = c["change"]
        leaks[during] = leaks.get(during, 0) + 1
    print(json.dumps({"changes": len(changes), "clear": clear, "leaked": sum(leaks.values()), "by_change": leaks}))
    return 1 if leaks else 0


def main():
    if sys.argv[1] == "flow":
        try:
            mode_flow(sys.argv[2], sys.argv[3], float(sys.argv[4]))
        except KeyboardInterrupt:
            pass
        return 0
    if sys.argv[1] == "run":
        mode_run(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6])
        return 0
    if sys.argv[1] == "default":
        mode_default(int(sys.argv[2]), sys.argv[3])
        return 0
    if sys.argv[1] == "policy":
        mode_policy(sys.argv[2], sys.argv[3], sys.argv[4])
        return 0
    if sys.argv[1] == "note":
        mode_note(sys.argv[2], float(sys.argv[3]), sys.argv[4])
        return 0
    if sys.argv[1] == "check":
        return mode_check(sys.argv[2], sys.argv[3], sys.argv[4:])
    raise SystemExit("unknown mode " + sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
