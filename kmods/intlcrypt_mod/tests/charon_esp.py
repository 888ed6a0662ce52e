#!/usr/bin/env python3
"""Two strongSwan charons with kernel-libipsec in two network namespaces ping each other through one Child SA per
cipher suite (ESP in UDP on 4500). Writes, for each suite, the ESP keys charon logged and the ESP packets captured
between the namespaces:

    suite NAME
    key ENCRYPTION_KEY_HEX INTEGRITY_KEY_HEX     (one line per direction; the integrity key may be "-")
    esp OUTER_SOURCE OUTER_DESTINATION ESP_HEX    (from the SPI on)

Usage: charon_esp.py OUT_FILE WORK_FOLDER. Exit 77 when a tool is missing, 1 on failure."""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

CHARON = "/usr/lib/ipsec/charon"
SUITES = [
    ("aes256gcm16", "aes256gcm16-x25519"),
    ("chacha20poly1305", "chacha20poly1305-x25519"),
    ("aes256-sha256", "aes256-sha256-x25519"),
]


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=30, **kw)


def wait_for(pred, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.1)
    return False


def strongswan_conf(folder):
    return f"""charon {{
  load = random nonce aes sha1 sha2 hmac gcm kdf openssl pem pkcs1 x509 pubkey kernel-libipsec kernel-netlink socket-default vici
  install_routes = yes
  retransmit_tries = 2
  retransmit_timeout = 1
  retransmit_base = 1.4
  filelog {{
    keys {{
      path = {folder}/charon.log
      default = 1
      ike = 4
      chd = 4
      flush_line = yes
    }}
  }}
  plugins {{
    vici {{
      socket = unix://{folder}/vici
    }}
  }}
}}
swanctl {{
  socket = unix://{folder}/vici
}}
"""


def swanctl_conf(me, peer, side):
    children = []
    for i, (name, proposal) in enumerate(SUITES):
        local = f"10.{side}.0.{i + 1}/32"
        remote = f"10.{3 - side}.0.{i + 1}/32"
        children.append(f"""      s{i} {{
        local_ts = {local}
        remote_ts = {remote}
        esp_proposals = {proposal}
        start_action = none
      }}""")
    body = "\n".join(children)
    return f"""connections {{
  c {{
    local_addrs = {me}
    remote_addrs = {peer}
    proposals = aes256-sha256-x25519
    local {{
      auth = psk
      id = side{side}
    }}
    remote {{
      auth = psk
      id = side{3 - side}
    }}
    children {{
{body}
    }}
  }}
}}
secrets {{
  ike {{
    id-a = side1
    id-b = side2
    secret = 0sdGVzdC1wc2stZm9yLWVzcC1jaGVjaw==
  }}
}}
"""


def parse_keys(log_text):
    """The Child SA keys of the log, per direction in log order: (encryption key, integrity key or "-"). charon
    prints a Child SA's encryption keys, then its integrity keys when it has any."""
    keys = []
    current = {}

    def flush():
        if ("encryption", "initiator") in current:
            for role in ("initiator", "responder"):
                keys.append((current.get(("encryption", role), "-"), current.get(("integrity", role), "-")))
        current.clear()

    lines = log_text.splitlines()
    i = 0
    while i < len(lines):
        m = re.search(r"(encryption|integrity) (initiator|responder) key => (\d+) bytes", lines[i])
        if not m:
            i += 1
            continue
        if (m.group(1), m.group(2)) == ("encryption", "initiator"):
            flush()
        n = int(m.group(3))
        data = ""
        j = i + 1
        while len(data) < 2 * n and j < len(lines):
            hm = re.search(r"\s+\d+: ((?:[0-9A-F]{2} ){1,16})", lines[j])
            if not hm:
                break
            data += hm.group(1).replace(" ", "")
            j += 1
        current[(m.group(1), m.group(2))] = data[: 2 * n].lower()
        i = j
    flush()
    return keys


def esp_packets(pcap):
    """ESP in UDP on port 4500 (not the IKE with its zero marker) from a libpcap file of Ethernet frames."""
    out = []
    with open(pcap, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return out
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + incl]
        at += 16 + incl
        ip = frame[14:] if linktype == 1 else frame[16:] if linktype == 113 else frame
        if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        hl = (ip[0] & 15) * 4
        sport, dport, ulen = struct.unpack(">HHH", ip[hl:hl + 6])
        payload = ip[hl + 8:hl + ulen]
        if 4500 not in (sport, dport) or len(payload) < 8 or payload[:4] == b"\0\0\0\0":
            continue
        src = ".".join(str(b) for b in ip[12:16])
        dst = ".".join(str(b) for b in ip[16:20])
        out.append((src, dst, payload.hex()))
    return out


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    out_file, work = sys.argv[1], sys.argv[2]
    for tool in (CHARON, shutil.which("swanctl"), shutil.which("tcpdump"), shutil.which("ip"), shutil.which("ping")):
        if not tool or not os.path.exists(tool):
            print("missing tool", tool)
            return 77
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 77
    tag = f"esp{os.getpid() % 100000}"
    ns = [f"{tag}a", f"{tag}b"]
    procs = []
    try:
        for n in ns:
            run("ip", "netns", "add", n)
        run("ip", "-n", ns[0], "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", ns[1])
        for n, dev, addr, side in ((ns[0], "va", "10.88.0.1/24", 1), (ns[1], "vb", "10.88.0.2/24", 2)):
            run("ip", "netns", "exec", n, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
            run("ip", "-n", n, "addr", "add", addr, "dev", dev)
            run("ip", "-n", n, "link", "set", dev, "up")
            run("ip", "-n", n, "link", "set", "lo", "up")
            for i in range(len(SUITES)):
                run("ip", "-n", n, "addr", "add", f"10.{side}.0.{i + 1}/32", "dev", "lo")
        folders = []
        for side, n in ((1, ns[0]), (2, ns[1])):
            folder = os.path.join(work, f"side{side}")
            os.makedirs(os.path.join(folder, "run"), exist_ok=True)
            with open(os.path.join(folder, "strongswan.conf"), "w") as f:
                f.write(strongswan_conf(folder))
            me, peer = ("10.88.0.1", "10.88.0.2") if side == 1 else ("10.88.0.2", "10.88.0.1")
            with open(os.path.join(folder, "swanctl.conf"), "w") as f:
                f.write(swanctl_conf(me, peer, side))
            folders.append(folder)
            env = dict(os.environ, STRONGSWAN_CONF=os.path.join(folder, "strongswan.conf"))
            procs.append(subprocess.Popen(
                ["ip", "netns", "exec", n, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                 f"mount --bind {folder}/run /run && exec {CHARON}"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        for folder in folders:
            if not wait_for(lambda: os.path.exists(os.path.join(folder, "vici")), 15):
                print("charon did not start in", folder)
                return 1
        for side, folder in enumerate(folders):
            env = dict(os.environ, STRONGSWAN_CONF=os.path.join(folder, "strongswan.conf"))
            r = run("swanctl", "--load-all", "--file", os.path.join(folder, "swanctl.conf"), env=env, check=False)
            if r.returncode != 0:
                print(r.stdout)
                return 1
        pcap = os.path.join(work, "esp.pcap")
        dump = subprocess.Popen(["ip", "netns", "exec", ns[1], "tcpdump", "-i", "vb", "-U", "--immediate-mode", "-w",
                                 pcap, "udp", "port", "4500"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        env_a = dict(os.environ, STRONGSWAN_CONF=os.path.join(folders[0], "strongswan.conf"))
        for i, _ in enumerate(SUITES):
            r = run("swanctl", "--initiate", "--child", f"s{i}", "--timeout", "10", env=env_a, check=False)
            if r.returncode != 0:
                print(r.stdout)
                return 1
            r = run("ip", "netns", "exec", ns[0], "ping", "-c", "3", "-i", "0.2", "-W", "2", "-I", f"10.1.0.{i + 1}",
                    f"10.2.0.{i + 1}", check=False)
            if r.returncode != 0:
                print(r.stdout)
                return 1
        time.sleep(0.5)
        dump.send_signal(signal.SIGINT)
        dump.wait(timeout=10)
        with open(os.path.join(folders[0], "charon.log")) as f:
            keys = parse_keys(f.read())
        packets = esp_packets(pcap)
        if len(keys) < 2 * len(SUITES) or not packets:
            print("keys", len(keys), "packets", len(packets))
            return 1
        with open(out_file, "w") as f:
            for i, (name, _) in enumerate(SUITES):
                f.write(f"suite {name}\n")
                for enc, integ in keys[2 * i:2 * i + 2]:
                    f.write(f"key {enc} {integ}\n")
            f.write("packets\n")
            for src, dst, esp in packets:
                f.write(f"esp {src} {dst} {esp}\n")
        return 0
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
        for n in ns:
            subprocess.run(["ip", "netns", "del", n], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    sys.exit(main())
