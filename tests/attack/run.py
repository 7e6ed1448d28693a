#!/usr/bin/env python3
"""Attacks the real service on a PostgreSQL cluster of its own and prints what held.

  run.py --bin path/to/lexgraph [--group NAME ...]

Groups: DatabaseFaults, SlowClients, DescriptorLimit, ShutdownDuringIngest, SlowReaders,
ConnectionLoss (default: all).
Each group starts its own cluster and service, so groups may run in parallel. Exits 1 when a
row fails, printing the table `scenario | expected | observed | result` either way.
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

from harness import raise_own_fd_limit  # noqa: E402
from scenarios import GROUPS, Row  # noqa: E402


def table(rows):
    header = ("scenario", "expected", "observed", "result")
    cells = [header] + [(r.scenario, r.expected, r.observed, "ok" if r.ok else "FAIL") for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(3)]
    return "\n".join(" | ".join(c[i].ljust(widths[i]) if i < 3 else c[i] for i in range(4)) for c in cells)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the lexgraph binary")
    parser.add_argument("--group", action="append", choices=sorted(GROUPS), help="repeatable; default all")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)  # the service runs in a folder of its own
    raise_own_fd_limit()
    # A time-out of the test runner ends us with SIGTERM: unwind, so that the cluster and the
    # service are stopped and their folders removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    rows = []
    for name in args.group or list(GROUPS):
        started = time.monotonic()
        print(f"== {name}", flush=True)
        try:
            got = GROUPS[name](args.bin)
        except Exception as e:  # a group that cannot run is a failed row, and the others still run
            traceback.print_exc()
            got = [Row(name, "runs", f"aborted: {e}", False)]
        for r in got:
            print(f"  {'ok  ' if r.ok else 'FAIL'} {r.scenario}: {r.observed}", flush=True)
        print(f"== {name} took {time.monotonic() - started:.0f}s", flush=True)
        rows += got
    print()
    print(table(rows))
    return 0 if rows and all(r.ok for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
