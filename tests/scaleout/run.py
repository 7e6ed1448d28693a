#!/usr/bin/env python3
"""Runs lexgraph scaled out on this machine and prints what held, with the figures.

  run.py --bin path/to/lexgraph --nginx-conf deploy/nginx.conf --variant NAME

Variants: ReplicaKilled (a replica SIGKILLed under load and started again; reads under lag;
nginx passing reads on and never ingests), StandbyStopped (the standby stopped under load and
started again). Each starts its own primary, standby, replicas and nginx. Exits 1 when a
check fails, printing the table `check | observed | result` either way.
"""
import argparse
import os
import signal
import sys
import time
import traceback
from pathlib import Path

sys.dont_write_bytecode = True  # run from the source tree: leave no caches in it
# The shared harness: the service, clusters of its own, HTTP clients with time limits, documents.
sys.path.append(str(Path(__file__).resolve().parents[1] / "support"))

from variants import VARIANTS, Row  # noqa: E402


def table(rows):
    cells = [("check", "observed", "result")] + [(r.check, r.observed, "ok" if r.ok else "FAIL") for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(2)]
    return "\n".join(f"{c[0].ljust(widths[0])} | {c[1].ljust(widths[1])} | {c[2]}" for c in cells)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the lexgraph binary")
    parser.add_argument("--nginx-conf", required=True, help="deploy/nginx.conf")
    parser.add_argument("--variant", required=True, choices=sorted(VARIANTS))
    args = parser.parse_args()
    # A time-out of the test runner ends us with SIGTERM: unwind, so that the servers are
    # stopped and their folders removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    print(f"== ScaleOut.{args.variant}", flush=True)
    try:
        rows = VARIANTS[args.variant](os.path.abspath(args.bin), os.path.abspath(args.nginx_conf))
    except Exception as e:  # a run that cannot finish is a failed row, with its cause
        traceback.print_exc()
        rows = [Row("runs", f"aborted: {e}", False)]
    print(f"== ScaleOut.{args.variant} took {time.monotonic() - started:.0f}s\n", flush=True)
    print(table(rows))
    return 0 if rows and all(r.ok for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
