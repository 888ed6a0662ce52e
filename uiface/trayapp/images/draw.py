#!/usr/bin/env python3
"""Draws the front end's pictures as small RGBA PNG files: python3 draw.py <folder>.

Tool-bar and window pictures are a rounded plate in the colour of their family with a white mark (bars, a ring, a
cross, an arrow...). The overlays that the tray icon and the tool bar paint over a coloured square (clock, locks,
arrows, star, cross, certificate marks, user and system) are the mark alone, outlined, on a transparent ground, so
the square's colour shows around them.
"""
import math
import os
import struct
import sys
import zlib

# name: (size, plate colour, mark)
PICTURES = [
    ("tb_log", 25, (70, 110, 170), "lines"), ("tb_log_16", 16, (70, 110, 170), "lines"),
    ("tb_monitor", 25, (40, 140, 90), "bars"), ("tb_activate", 25, (200, 140, 30), "tick"),
    ("tb_help", 25, (60, 120, 200), "dot"), ("tb_settings", 25, (110, 110, 120), "ring"),
    ("tb_certificates", 25, (170, 120, 40), "lines"), ("tb_add_certificate", 25, (170, 120, 40), "plus"),
    ("tb_find", 25, (90, 90, 160), "ring"), ("tb_delete", 25, (190, 50, 50), "cross"),
    ("tb_filter", 25, (120, 80, 160), "down"), ("tb_inspector", 25, (60, 140, 160), "dot"),
    ("tb_show_all", 25, (60, 140, 160), "lines"), ("tb_open", 25, (200, 160, 60), "up"),
    ("tb_open_live", 25, (60, 170, 90), "up"), ("tb_level", 25, (150, 100, 60), "bars"),
    ("import", 25, (50, 130, 180), "down"), ("importkey", 25, (180, 130, 50), "down"),
    ("export", 25, (50, 130, 180), "up"), ("request", 25, (130, 90, 170), "lines"),
    ("tb_plugin", 25, (100, 130, 80), "plus"), ("tb_token", 25, (160, 90, 40), "ring"),
    ("tb_policy", 25, (40, 90, 170), "tick"), ("agent", 64, (30, 90, 170), "shield"),
    ("initial", 32, (120, 120, 120), "shield"), ("agent_16", 16, (30, 90, 170), "shield"),
    ("agent_24", 24, (30, 90, 170), "shield"), ("agent_32", 32, (30, 90, 170), "shield"),
    ("agent_48", 48, (30, 90, 170), "shield"), ("action_complete_16", 16, (40, 160, 60), "tick"),
    ("action_error_16", 16, (200, 40, 40), "cross"), ("action_warning_16", 16, (220, 170, 20), "dot"),
    ("clear_16", 16, (150, 150, 150), "cross"), ("delete_all_25", 25, (190, 50, 50), "cross"),
    ("stat_25", 25, (40, 140, 90), "bars"), ("satree_25", 25, (60, 100, 160), "lines"),
    ("blacklist_25", 25, (40, 40, 40), "cross"), ("filters_25", 25, (120, 80, 160), "down"),
    ("algproxy_25", 25, (90, 120, 150), "ring"), ("ikecfg_25", 25, (150, 120, 60), "plus"),
    ("rri_25", 25, (80, 150, 150), "up"), ("ha_25", 25, (150, 80, 80), "bars"),
    ("back", 16, (80, 80, 160), "left"), ("next", 16, (80, 80, 160), "right"),
    ("home", 16, (80, 80, 160), "up"), ("user", 12, (40, 150, 60), "dot"), ("sys", 12, (40, 90, 180), "ring"),
    ("clock", 16, (120, 120, 120), "ring"), ("lock", 16, (200, 160, 40), "lock"),
    ("lock1", 16, (200, 160, 40), "lock"), ("lock2", 16, (180, 140, 30), "lock"),
    ("lock3", 16, (160, 120, 20), "lock"), ("send", 7, (50, 130, 180), "right"),
    ("recv", 7, (50, 160, 90), "left"), ("connect", 9, (90, 90, 90), "plus"),
    ("star", 9, (220, 190, 30), "dot"), ("excl", 9, (220, 120, 20), "bars"), ("cross", 9, (200, 40, 40), "cross"),
    ("clock_new", 50, (120, 120, 160), "ring"), ("lock_new", 50, (210, 170, 60), "lock"),
    ("lock1_new", 50, (210, 170, 60), "lock"), ("lock2_new", 50, (190, 150, 50), "lock"),
    ("lock3_new", 50, (170, 130, 40), "lock"), ("send_new", 22, (60, 140, 190), "right"),
    ("recv_new", 22, (60, 170, 100), "left"), ("connect_new", 28, (100, 100, 100), "plus"),
    ("star_new", 28, (230, 200, 40), "dot"), ("excl_new", 28, (230, 130, 30), "bars"),
    ("cross_new", 28, (210, 50, 50), "cross"), ("cert", 10, (170, 120, 40), "lines"),
    ("cert_cross", 10, (200, 40, 40), "cross"),
    ("update_work-1_16", 16, (40, 120, 200), "q1"), ("update_work-2_16", 16, (40, 120, 200), "q2"),
    ("update_work-3_16", 16, (40, 120, 200), "q3"), ("update_work-4_16", 16, (40, 120, 200), "q4"),
    ("update_error_16", 16, (200, 40, 40), "cross"), ("update_success_16", 16, (40, 160, 60), "tick"),
    ("update_work-1_50", 50, (40, 120, 200), "q1"), ("update_work-2_50", 50, (40, 120, 200), "q2"),
    ("update_work-3_50", 50, (40, 120, 200), "q3"), ("update_work-4_50", 50, (40, 120, 200), "q4"),
    ("update_error_50", 50, (200, 40, 40), "cross"), ("update_success_50", 50, (40, 160, 60), "tick"),
    ("detach", 16, (100, 100, 140), "up"), ("menu_close", 16, (110, 110, 110), "up"),
    ("menu_open", 16, (110, 110, 110), "down"),
]


def mark_hit(mark, x, y):
    """Whether the unit-square point (x, y) in [0, 1) lies on the mark."""
    cx, cy = x - 0.5, y - 0.5
    r = math.hypot(cx, cy)
    if mark == "lines":
        return 0.2 < x < 0.8 and any(abs(y - v) < 0.06 for v in (0.3, 0.5, 0.7))
    if mark == "bars":
        return any(abs(x - v) < 0.08 and y > h for v, h in ((0.28, 0.55), (0.5, 0.3), (0.72, 0.45))) and y < 0.8
    if mark == "tick":
        return abs((y - 0.55) - (x - 0.3)) < 0.1 and 0.25 < x < 0.45 or abs((y - 0.65) + (x - 0.45)) < 0.1 and 0.4 < x < 0.8
    if mark == "dot":
        return r < 0.18
    if mark == "ring":
        return 0.16 < r < 0.28
    if mark == "plus":
        return (abs(cx) < 0.08 and abs(cy) < 0.3) or (abs(cy) < 0.08 and abs(cx) < 0.3)
    if mark == "cross":
        return (abs(cx - cy) < 0.1 or abs(cx + cy) < 0.1) and abs(cx) < 0.28
    if mark in ("up", "down", "left", "right"):
        u, v = {"up": (cx, cy), "down": (cx, -cy), "left": (cy, cx), "right": (cy, -cx)}[mark]
        return (v < 0 and abs(u) < -v * 0.9 + 0.02 and v > -0.3) or (0 <= v < 0.3 and abs(u) < 0.09)
    if mark == "shield":
        return abs(cx) < 0.3 * (1 - max(0.0, cy) * 1.6) and -0.32 < cy < 0.38
    if mark == "lock":
        return (abs(cx) < 0.26 and 0 < cy < 0.3) or (0.14 < math.hypot(cx, cy + 0.02) < 0.24 and cy < 0)
    if mark.startswith("q"):
        quarter = int(mark[1]) - 1
        angle = (math.atan2(cy, cx) + math.pi * 2.5) % (2 * math.pi)
        return 0.15 < r < 0.3 and int(angle / (math.pi / 2)) != quarter
    return False


OVERLAYS = {
    "user", "sys", "clock", "lock", "lock1", "lock2", "lock3", "send", "recv", "connect", "star", "excl", "cross",
    "clock_new", "lock_new", "lock1_new", "lock2_new", "lock3_new", "send_new", "recv_new", "connect_new", "star_new",
    "excl_new", "cross_new", "cert", "cert_cross",
}


def draw_overlay(size, colour, mark):
    def hit(i, j):
        return 0 <= i < size and 0 <= j < size and mark_hit(mark, (i + 0.5) / size, (j + 0.5) / size)

    rows = []
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            if hit(i, j):
                row += bytes((*colour, 255))
            elif any(hit(i + di, j + dj) for di in (-1, 0, 1) for dj in (-1, 0, 1)):
                row += bytes((255, 255, 255, 255))
            else:
                row += bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def draw(size, colour, mark):
    rows = []
    radius = max(2, size // 6)
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            # distance outside the rounded plate
            dx = max(radius - i, i - (size - 1 - radius), 0)
            dy = max(radius - j, j - (size - 1 - radius), 0)
            inside = math.hypot(dx, dy) <= radius + 0.2
            if not inside:
                row += bytes((0, 0, 0, 0))
                continue
            x, y = (i + 0.5) / size, (j + 0.5) / size
            if mark_hit(mark, x, y):
                row += bytes((255, 255, 255, 255))
            else:
                row += bytes((*colour, 255))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, size, colour, mark in PICTURES:
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write((draw_overlay if name in OVERLAYS else draw)(size, colour, mark))
    print(len(PICTURES), "pictures")


if __name__ == "__main__":
    main()
