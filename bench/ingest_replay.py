#!/usr/bin/env python3
"""Replays one ingest in pgbench, and checks that two ingests stored the same rows.

  ingest_replay.py script MODE SERVER_LOG OFFSET CAPTURE_URL SCRIPT DEFINES
      Reads the statements one ingest sent from the server's stderr log (from byte OFFSET
      on; the capture database logs with log_statement = 'all') and writes them, in order,
      as a pgbench script with a variable for each parameter, and the values for pgbench's
      -D, one name=value a line. A NULL parameter becomes the literal NULL (pgbench
      variables cannot be NULL). MODE extended: each statement as the service sent it, for
      pgbench -M extended. MODE named: each distinct statement PREPAREd once at the start,
      then run by EXECUTE with its values as quoted literals, for pgbench -M simple; so the
      server plans a statement once, as it does for the service. An identifier the ingest generated and sent back later
      (the document's, a unit's, a concept's) is taken in the replay from its INSERT's
      RETURNING by \\gset, since a fresh database generates other ones; the capture
      database tells which INSERT made it.
  ingest_replay.py compare URL_A URL_B
      Fails unless both databases hold the same number of rows in every table and the same
      rows apart from generated identifiers and timestamps: a row's references are compared
      by the rows they point at.

Anything in the log it does not understand is an error: a replay that guessed would
measure some other work.
"""
import json
import re
import subprocess
import sys

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")
ENTRY = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? \S+ \[(\d+)\] ([A-Z]+):  (.*)\Z", re.S)
EXECUTE = re.compile(r"execute ([A-Za-z0-9_]+|<unnamed>): (.*)\Z", re.S)
PLACEHOLDER = re.compile(r"\$(\d+)")
INSERT = re.compile(r"\s*INSERT INTO (\w+)\s*\(([^)]*)\)\s*VALUES\s*\(([^)]*)\)\s*RETURNING\s+(.*?)\s*\Z", re.S | re.I)
# What the server logs by itself while an ingest runs; anything else is not understood.
BACKGROUND = re.compile(r"(checkpoint (starting|complete)|automatic (vacuum|analyze) of table)")


def fail(msg):
    sys.exit(f"ingest_replay.py: {msg}")


def psql_json(url, sql):
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", url, "-c", sql],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def log_entries(path, offset):
    """(pid, severity, text) of each entry, continuation lines joined back."""
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read().decode("utf-8")
    entries = []
    for n, line in enumerate(data.split("\n"), 1):
        if line.startswith("\t"):
            if not entries:
                fail(f"log line {n} after offset {offset} continues no entry")
            entries[-1][2] += "\n" + line[1:]
        elif line:
            m = ENTRY.match(line)
            if not m:
                fail(f"log line {n} after offset {offset} not understood: {line[:200]}")
            entries.append([int(m.group(1)), m.group(2), m.group(3)])
    if data and not data.endswith("\n"):
        fail("the log ends mid-line: read it after the ingest has finished")
    return entries


def parse_parameters(text):
    """The values of 'parameters: $1 = '...', $2 = NULL, ...', None for NULL."""
    if not text.startswith("parameters: "):
        fail(f"DETAIL not understood: {text[:200]}")
    s, i, values = text, len("parameters: "), []
    while True:
        prefix = f"${len(values) + 1} = "
        if not s.startswith(prefix, i):
            fail(f"parameter {len(values) + 1} not understood: {s[i:i + 100]}")
        i += len(prefix)
        if s.startswith("NULL", i):
            values.append(None)
            i += 4
        elif s.startswith("'", i):
            i += 1
            value = []
            while True:
                j = s.find("'", i)
                if j < 0:
                    fail(f"unterminated value of parameter {len(values) + 1}")
                value.append(s[i:j])
                if s.startswith("''", j):
                    value.append("'")
                    i = j + 2
                    continue
                i = j + 1
                break
            values.append("".join(value))
        else:
            fail(f"value of parameter {len(values) + 1} not understood: {s[i:i + 100]}")
        if i == len(s):
            return values
        if not s.startswith(", ", i):
            fail(f"text after parameter {len(values)} not understood: {s[i:i + 100]}")
        i += 2


def statements(path, offset):
    """(statement text, parameter values) of each statement executed, in order; one session."""
    entries = log_entries(path, offset)
    session = {pid for pid, sev, text in entries if sev == "LOG" and EXECUTE.match(text)}
    if len(session) != 1:
        fail(f"expected the statements of one session in the log, found {len(session)}")
    out = []
    for pid, sev, text in entries:
        if pid not in session:
            if not BACKGROUND.match(text):
                fail(f"entry of another process not understood: {sev}: {text[:200]}")
            continue
        if sev == "LOG" and (m := EXECUTE.match(text)):
            out.append([m.group(2), []])
        elif sev == "DETAIL" and out and not out[-1][1]:
            out[-1][1] = parse_parameters(text)
        else:
            fail(f"entry not understood: {sev}: {text[:200]}")
    for sql, params in out:
        used = {int(n) for n in PLACEHOLDER.findall(sql)}
        if used != set(range(1, len(params) + 1)):
            fail(f"statement uses parameters {sorted(used)} but {len(params)} were logged: {sql[:200]}")
    return out


def generated_ids(stmts, url):
    """Maps each identifier that a statement sends and an earlier INSERT generated to
    (that INSERT's index, its RETURNING columns)."""
    sent = {v for _, params in stmts for v in params if v is not None and UUID.match(v)}
    inserts = {}
    for i, (sql, params) in enumerate(stmts):
        if m := INSERT.match(sql):
            cols = [c.strip() for c in m.group(2).split(",")]
            vals = [v.strip() for v in m.group(3).split(",")]
            returning = [c.strip() for c in m.group(4).split(",")]
            if len(cols) != len(vals) or any(not re.fullmatch(r"\$\d+", v) for v in vals):
                fail(f"INSERT not understood: {sql[:200]}")
            key = tuple(params[int(v[1:]) - 1] for v in vals)
            inserts.setdefault((m.group(1), tuple(cols)), []).append((i, key, returning))
    made = {}
    for (table, cols), rows in inserts.items():
        ids = psql_json(url, f"SELECT coalesce(json_agg(json_build_array(id::text, {', '.join(c + '::text' for c in cols)})), "
                             f"'[]') FROM {table}")
        by_key = {}
        for row in ids:
            by_key.setdefault(tuple(row[1:]), []).append(row[0])
        for i, key, returning in rows:
            found = by_key.get(key, [])
            if len(found) == 1 and found[0] in sent:
                if returning[0] != "id" or any(not re.fullmatch(r"\w+", c) for c in returning):
                    fail(f"RETURNING not understood: {stmts[i][0][:200]}")
                made[found[0]] = (i, returning)
            elif len(found) > 1 and set(found) & sent:
                fail(f"cannot tell which of {len(found)} equal rows of {table} statement {i + 1} made")
    for v in sent - made.keys():
        fail(f"a statement sends {v}, which no INSERT of this ingest made")
    return made


def write_script(mode, log, offset, url, script_path, defines_path):
    if mode not in ("extended", "named"):
        fail(f"unknown mode {mode}")
    named = mode == "named"
    stmts = statements(log, int(offset))
    made = generated_ids(stmts, url)
    gsets = {i: returning for i, returning in made.values()}
    names, defines, lines = {}, [], []

    def variable(value):
        if value not in names:
            names[value] = f"v{len(names)}"
            if "\n" in value:
                fail("a parameter holds a line break, which the defines file (a value a line) cannot carry")
            # In simple mode pgbench pastes a value into the text as it stands.
            defines.append(f"{names[value]}={value.replace(chr(39), chr(39) * 2) if named else value}")
        return f"':{names[value]}'" if named else ":" + names[value]

    prepared = {}
    if named:
        for sql, _ in stmts:
            if sql not in prepared:
                prepared[sql] = f"s{len(prepared)}"
                lines.append(f"PREPARE {prepared[sql]} AS {sql.strip().rstrip(';')};")

    for i, (sql, params) in enumerate(stmts):
        def bound(n):
            v = params[n - 1]
            if v is None:
                return "NULL"
            if v in made:
                return f"':r{made[v][0]}_id'" if named else f":r{made[v][0]}_id"
            return variable(v)

        if ";" in sql.rstrip().rstrip(";") or "\\" in sql or re.search(r"(?<!:):[A-Za-z_]", sql):
            fail(f"statement {i + 1} holds a ';', '\\' or ':name', which pgbench would read: {sql[:200]}")
        if named:
            args = ", ".join(bound(n) for n in range(1, len(params) + 1))
            text = f"EXECUTE {prepared[sql]}" + (f"({args})" if params else "")
        else:
            text = PLACEHOLDER.sub(lambda m: bound(int(m.group(1))), sql).rstrip().rstrip(";")
        if i in gsets:
            # pgbench 15 grows its command array only after a command without \gset, and
            # writes past the end when one with \gset is its 128th (256th, ...): a \set,
            # which costs no round trip, moves such a command on by one.
            if len(lines) % 128 == 127:
                lines.append("\\set pad 0")
            lines.append(f"{text} \\gset r{i}_")
        else:
            lines.append(text + ";")
    # The \gset targets exist from the start: each variable that pgbench adds while running
    # makes it sort its variables again before the next lookup.
    for i, returning in gsets.items():
        defines.extend(f"r{i}_{c}=-" for c in returning)
    with open(script_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(defines_path, "w") as f:
        f.write("\n".join(defines) + "\n")
    print(f"{len(stmts)} statements, {len(names)} distinct values, {len(gsets)} identifiers taken by \\gset")


def canonical_rows(url):
    """Each table's rows as comparable values: generated ids and timestamps left out, each
    reference replaced by the row it points at."""
    tables = psql_json(url, """
        SELECT json_object_agg(c.relname, (
          SELECT json_agg(json_build_array(a.attname, format_type(a.atttypid, a.atttypmod),
                                           (SELECT f.relname FROM pg_constraint k JOIN pg_class f ON f.oid = k.confrelid
                                            WHERE k.conrelid = c.oid AND k.contype = 'f' AND k.conkey = ARRAY[a.attnum]))
                          ORDER BY a.attnum)
          FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped))
        FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE c.relkind = 'r' AND n.nspname = current_schema()""") or {}
    rows, keep = {}, {}
    for table, cols in tables.items():
        keep[table] = []
        for name, typ, ref in cols:
            if typ.startswith("timestamp"):
                continue
            if typ == "uuid" and ref is None and name != "id":
                fail(f"{table}.{name} is an identifier that references nothing: cannot compare it")
            keep[table].append((name, ref))
        rows[table] = {r["id"]: r for r in psql_json(url, f"SELECT coalesce(json_agg(t), '[]') FROM {table} t")}

    memo = {}

    def canon(table, row_id, depth=0):
        if row_id is None:
            return None
        if depth > 100:
            fail(f"references of {table} nest too deep")
        if (table, row_id) not in memo:
            row = rows[table][row_id]
            memo[(table, row_id)] = [canon(ref, row[name], depth + 1) if ref else row[name]
                                     for name, ref in keep[table] if name != "id"]
        return memo[(table, row_id)]

    return {table: sorted(json.dumps(canon(table, i), ensure_ascii=False) for i in rows[table]) for table in tables}


def compare(url_a, url_b):
    a, b = canonical_rows(url_a), canonical_rows(url_b)
    if a.keys() != b.keys():
        fail(f"the databases hold different tables: {sorted(a)} and {sorted(b)}")
    bad = []
    for table in sorted(a):
        if len(a[table]) != len(b[table]):
            bad.append(f"{table}: {len(a[table])} rows against {len(b[table])}")
        elif a[table] != b[table]:
            diff = next(x for x, y in zip(a[table], b[table]) if x != y)
            bad.append(f"{table}: rows differ, first {diff}")
    if bad:
        fail("the two ingests stored different rows:\n  " + "\n  ".join(bad))
    print("same rows: " + ", ".join(f"{t} {len(a[t])}" for t in sorted(a)))


if __name__ == "__main__":
    if len(sys.argv) == 8 and sys.argv[1] == "script":
        write_script(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        compare(*sys.argv[2:])
    else:
        sys.exit(__doc__)
