#!/usr/bin/env python3
"""Helpers of bench/search_load.sh (Python standard library only):

  search_report.py bodies QUESTIONS SEARCH_OUT QUERY_OUT   one request body a line, question order
  search_report.py ingest BASE_URL DIR                     POSTs every ingest body of DIR
  search_report.py debug BASE_URL QUESTIONS OUT            each question once: search with debug, query
  search_report.py wrk FILE                                "p50 p99 requests rate non2xx errors" of wrk --latency
  search_report.py medians ROUNDS_FILE                     median of every column over the rounds
  search_report.py statements LOG OFFSET COUNT PREFIX      the slowest statements the service ran, as SQL
  search_report.py table SUMMARY                           the final table
"""
import json
import os
import re
import statistics
import sys
import time
import urllib.error
import urllib.request

TIMEOUT = 120


def post(url, body):
    data = json.dumps(body).encode() if not isinstance(body, bytes) else body
    req = urllib.request.Request(url, data=data, method="POST", headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def load_questions(path):
    with open(path) as f:
        return [q["q"] for q in json.load(f)]


def cmd_bodies(questions, search_out, query_out):
    qs = load_questions(questions)
    with open(search_out, "w") as s, open(query_out, "w") as q:
        for text in qs:
            s.write(json.dumps({"text": text, "limit": 10}) + "\n")
            q.write(json.dumps({"text": text}) + "\n")


def cmd_ingest(base_url, folder):
    files = sorted(f for f in os.listdir(folder) if f.endswith(".json"))
    units = 0
    start = time.monotonic()
    for name in files:
        with open(os.path.join(folder, name), "rb") as f:
            raw = f.read()
        sent = len(json.loads(raw)["units"])
        status, answer = post(f"{base_url}/api/v1/query/ingest", raw)
        if status != 201:
            sys.exit(f"ingest of {name}: HTTP {status}: {answer[:300]!r}")
        created = json.loads(answer).get("units_created")
        if created != sent:
            sys.exit(f"ingest of {name}: {created} units created for {sent} sent")
        units += sent
    print(f"{len(files)} {units} {time.monotonic() - start:.1f}")


def quantile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))] if s else float("nan")


def cmd_debug(base_url, questions, out):
    """Asks each question once; prints per-stage medians and what looked wrong."""
    qs = load_questions(questions)
    rows = []
    for text in qs:
        status, raw = post(f"{base_url}/api/v1/search", {"text": text, "limit": 10, "debug": True})
        row = {"q": text, "status": status}
        if status == 200:
            answer = json.loads(raw)
            debug = answer.get("debug") or {}
            row.update(results=len(answer.get("results") or []), timings=debug.get("timings_ms") or {},
                       candidates=debug.get("candidates"), terms=debug.get("terms") or [])
        else:
            row["error"] = raw[:300].decode("utf-8", "replace")
        qstatus, qraw = post(f"{base_url}/api/v1/query", {"text": text})
        row["query_status"] = qstatus
        row["query_answers"] = len(json.loads(qraw).get("answers") or []) if qstatus == 200 else None
        rows.append(row)
    with open(out, "w") as f:
        json.dump(rows, f, indent=1)

    ok = [r for r in rows if r["status"] == 200]
    bad = [r for r in rows if r["status"] != 200]
    empty = [r for r in ok if r["results"] == 0]
    print(f"search, each question once with debug: {len(rows)} asked, {len(bad)} not 200, "
          f"{len(empty)} with no result")
    for r in bad[:5]:
        print(f"  HTTP {r['status']}: {r['q']!r}: {r['error']!r}")
    for r in empty[:5]:
        print(f"  no result: {r['q']!r}")
    stages = list(dict.fromkeys(k for r in ok for k in r["timings"]))
    print("  stage          median ms    p90 ms    max ms")
    for stage in stages:
        v = [r["timings"][stage] for r in ok if stage in r["timings"]]
        print(f"  {stage:<12} {statistics.median(v):11.2f} {quantile(v, 0.9):9.2f} {max(v):9.2f}")
    cands = [r["candidates"] for r in ok if r["candidates"] is not None]
    if cands:
        print(f"  candidates per question: median {statistics.median(cands):g}, max {max(cands)}")
    qbad = [r for r in rows if r["query_status"] != 200]
    qempty = [r for r in rows if r["query_status"] == 200 and r["query_answers"] == 0]
    print(f"query, each question once: {len(qbad)} not 200, {len(qempty)} with no answer")
    # The stage with the highest median bounds the latency; its slowest question is explained.
    inner = [s for s in stages if s != "total"]
    if inner:
        worst = max(inner, key=lambda s: statistics.median(r["timings"].get(s, 0) for r in ok))
        slow = max(ok, key=lambda r: r["timings"].get(worst, 0))
        print(f"slowest stage by median: {worst}; its slowest question ({slow['timings'][worst]:.1f} ms): {slow['q']!r}")
        with open(out + ".slow", "w") as f:
            json.dump({"stage": worst, "q": slow["q"]}, f)


def ms(v):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", v)
    if not m:
        return float("nan")
    return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[m.group(2)]


def cmd_wrk(path):
    text = open(path).read()
    p = {k: ms(v) for k, v in re.findall(r"^\s+(50|99)%\s+(\S+)", text, re.M)}
    requests = re.search(r"(\d+) requests in", text)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    print(f"{p.get('50', float('nan')):.2f} {p.get('99', float('nan')):.2f} "
          f"{requests.group(1) if requests else 0} {rate.group(1) if rate else 0} "
          f"{non2xx.group(1) if non2xx else 0} {sum(map(int, errors.groups())) if errors else 0}")


def cmd_medians(path):
    rows = [line.split() for line in open(path) if line.strip()]
    print(" ".join(f"{statistics.median(float(r[i]) for r in rows):g}" for i in range(len(rows[0]))))


ENTRY = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? \S+ \[\d+\] (\w+):  (.*)$")


def parse_parameters(s):
    """'$1 = 'a''b', $2 = NULL' -> {1: "'a''b'", 2: 'NULL'}: values stay SQL literals."""
    out = {}
    i = 0
    while True:
        m = re.compile(r"\s*\$(\d+) = ").match(s, i)
        if not m:
            return out
        i = m.end()
        if s.startswith("NULL", i):
            out[int(m.group(1))] = "NULL"
            i += 4
        else:
            j = i + 1
            while True:
                j = s.index("'", j)
                if s.startswith("''", j):
                    j += 2
                    continue
                break
            out[int(m.group(1))] = s[i : j + 1]
            i = j + 1
        if s.startswith(",", i):
            i += 1


def cmd_statements(log, offset, count, prefix):
    """Executions logged after OFFSET (log_min_duration_statement = 0): lists them on stderr in
    the order they ran, and writes the COUNT slowest, parameters written in, to PREFIX1.sql..."""
    with open(log, encoding="utf-8", errors="replace") as f:
        f.seek(int(offset))
        lines = f.read().split("\n")
    entries = []
    for line in lines:
        m = ENTRY.match(line)
        if m:
            entries.append([m.group(1), m.group(2)])
        elif entries and line.startswith("\t"):
            entries[-1][1] += "\n" + line[1:]
    runs = []
    for k, (level, message) in enumerate(entries):
        m = re.match(r"duration: ([\d.]+) ms  execute [^:]*: (.*)", message, re.S)
        if not m:
            continue
        params = {}
        if k + 1 < len(entries) and entries[k + 1][0] == "DETAIL" and entries[k + 1][1].startswith("parameters: "):
            params = parse_parameters(entries[k + 1][1][len("parameters: "):])
        runs.append((float(m.group(1)), m.group(2), params))
    if not runs:
        sys.exit("no statement found in the log")
    for i, (d, sql, _) in enumerate(runs):
        print(f"statement {i + 1} of {len(runs)}: {d:8.2f} ms  {' '.join(sql.split())[:80]}", file=sys.stderr)
    slowest = sorted(range(len(runs)), key=lambda i: -runs[i][0])[: int(count)]
    for n, i in enumerate(slowest, 1):
        d, sql, params = runs[i]
        with open(f"{prefix}{n}.sql", "w") as f:
            f.write(f"-- statement {i + 1} of {len(runs)}, {d:.2f} ms as the service ran it\n")
            f.write(re.sub(r"\$(\d+)", lambda m: params.get(int(m.group(1)), m.group(0)), sql).strip() + ";\n")


def cmd_table(path):
    rows = [line.split() for line in open(path) if line.strip()]
    head = (f"{'corpus':<10} {'units':>9} {'conns':>5} | {'search p50 / p99 ms':>21} {'req/s':>7} {'n':>6} | "
            f"{'query p50 / p99 ms':>21} {'req/s':>7} {'n':>6} | {'p50 search/query':>16}")
    print(head)
    print("-" * len(head))
    for r in rows:
        corpus, units, conns = r[0], int(r[1]), r[2]
        s50, s99, sn, srate, sbad, q50, q99, qn, qrate, qbad = map(float, r[3:13])
        flag = ""
        if sbad or qbad:
            flag = f"  (non-2xx or errors: search {sbad:g}, query {qbad:g})"
        print(f"{corpus:<10} {units:>9,} {conns:>5} | {s50:>9.2f} / {s99:>9.2f} {srate:>7.1f} {sn:>6g} | "
              f"{q50:>9.2f} / {q99:>9.2f} {qrate:>7.1f} {qn:>6g} | {s50 / q50 if q50 else float('nan'):>16.2f}{flag}")


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    {"bodies": cmd_bodies, "ingest": cmd_ingest, "debug": cmd_debug, "wrk": cmd_wrk, "medians": cmd_medians,
     "statements": cmd_statements, "table": cmd_table}[cmd](*args)


if __name__ == "__main__":
    main()
