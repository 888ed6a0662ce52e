#!/usr/bin/env python3
"""Compares two builds of the same Google Benchmark programs in one run.

Each program runs alternately from the two build folders (before, after, before, ...) so that both see the same
machine load, and the median real time of every benchmark is printed with the ratio after/before (above 1 is
slower).

Usage: bench/compare.py BEFORE_BIN_DIR AFTER_BIN_DIR PROGRAM[:FILTER] ... [--rounds N] [--min-time S]
  e.g. bench/compare.py /tmp/before/build/bench/bench build/bench/bench disp_bench ike_messages_bench:Parse
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def run(binary, flt, min_time):
    # The results go to a file of their own: some programs print to standard output as well.
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        cmd = [binary, f"--benchmark_out={result.name}", "--benchmark_out_format=json",
               f"--benchmark_min_time={min_time}"]
        if flt:
            cmd.append(f"--benchmark_filter={flt}")
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
        if out.returncode != 0:
            sys.exit(f"{binary} failed ({out.returncode}): {out.stderr.strip()[-400:]}")
        report = json.load(open(result.name))
    times = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{binary}: {b['name']}: {b.get('error_message')}")
        if b.get("run_type", "iteration") == "iteration":
            times[b["name"]] = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--min-time", default="0.1")
    args = ap.parse_args()
    worst = 0.0
    for spec in args.programs:
        name, _, flt = spec.partition(":")
        samples = {"before": {}, "after": {}}
        for _ in range(args.rounds):
            for side in ("before", "after"):
                binary = os.path.join(getattr(args, side), name)
                for bench, t in run(binary, flt, args.min_time).items():
                    samples[side].setdefault(bench, []).append(t)
        print(f"{name}:")
        for bench, before in samples["before"].items():
            after = samples["after"].get(bench)
            if not after:
                print(f"  {bench:60s} missing after")
                continue
            b, a = statistics.median(before), statistics.median(after)
            ratio = a / b if b else float("nan")
            worst = max(worst, ratio)
            print(f"  {bench:60s} {b:12.0f} ns {a:12.0f} ns  x{ratio:.3f}")
    print(f"slowest ratio after/before: x{worst:.3f}")


if __name__ == "__main__":
    main()
