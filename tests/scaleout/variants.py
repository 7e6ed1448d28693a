"""The two runs: a replica killed under load, and the standby stopped under load. Each sets
up its own primary, standby, replicas and nginx, and returns rows of what held."""
import http.client
import time
import uuid

import documents
from harness import in_thread
from service import HOST, request, wait_until
from load import CONCEPTS, QUESTIONS, RELATIONS, SEARCHES, TIMEOUT, WANT, Load, failed, in_flight, longest_gap, summary
from topology import DB, Balancer, Holder, Primary, Replica, Standby

LOAD_SECONDS = 20.0
MAX_LAG = 5.0  # the replicas' bound on the standby's delay
CHECK_EVERY = 1.0  # how often a replica measures it
MAX_GAP = 5.0  # one replica keeps answering while the other is down
READ_TABLES = ("concepts", "relations", "unit_search")

_start = time.monotonic()


def note(message):
    print(f"  [{time.monotonic() - _start:6.1f}s] {message}", flush=True)


class Row:
    def __init__(self, check, observed, ok):
        self.check, self.observed, self.ok = check, observed, bool(ok)


class Setup:
    """Primary with the schema, its standby, two replicas reading from the standby, a third
    process on the primary alone (the reference for answers), and nginx in front of the two."""

    def __init__(self, binary, conf):
        self.binary = binary
        self.settled = 0.0  # when nginx sends requests to every replica again
        self.primary = self.standby = self.balancer = None
        self.replicas, self.others = [], []
        try:
            self.primary = Primary()
            self.standby = Standby(self.primary)
            self.replicas = [Replica(binary, f"r{i}", self.primary, self.standby).start() for i in (1, 2)]
            self.reference = self.extra(Replica(binary, "reference", self.primary))
            self.balancer = Balancer(conf, self.replicas)
            note(f"primary :{self.primary.port}, standby :{self.standby.port}, replicas "
                 + ", ".join(f"{r.name} :{r.port}" for r in self.replicas) + f", nginx :{self.balancer.port}")
        except BaseException:
            self.close()
            raise

    def extra(self, replica):
        self.others.append(replica)
        return replica.start()

    @property
    def port(self):
        return self.balancer.port

    def close(self):
        for part in [self.balancer, *self.replicas, *self.others]:
            if part:
                part.close()
        for cluster in (self.standby, self.primary):
            if cluster:
                cluster.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def waiting_on_lock(cluster, apps):
    """Application names of the replicas' backends that wait for a lock."""
    listed = ",".join(f"'{a}'" for a in apps)
    return [r[0] for r in cluster.psql("SELECT application_name FROM pg_stat_activity "
                                       f"WHERE application_name IN ({listed}) AND wait_event_type = 'Lock'", DB)]


def read_backends(cluster, apps, since_sql="'-infinity'"):
    """Replicas whose backends on this server ran a read of the graph since the given time."""
    listed = ",".join(f"'{a}'" for a in apps)
    return {r[0] for r in cluster.psql(
        "SELECT DISTINCT application_name FROM pg_stat_activity "
        f"WHERE application_name IN ({listed}) AND query_start > {since_sql} "
        "AND query ~ '(concepts|relations|unit_search)'", DB)}


def unit_ids(primary, doc):
    return [r[0] for r in primary.psql(f"SELECT id FROM units WHERE document_id = '{doc}' ORDER BY order_index", DB)]


# --- Reads through the standby, and what lag does to them --------------------------------------------------------


def routing(env):
    """With the standby's replay paused, a new document's units are still found (through the
    primary), questions do not see it until the lag passes the bound, then they do; once
    replay resumes, reads go back to the standby."""
    rows = []
    if not env.standby.caught_up(env.primary):
        raise RuntimeError("the standby did not catch up")
    env.standby.pause_replay()
    tag = uuid.uuid4().hex[:8]
    subject, obj = f"zorblat{tag}", f"quuxon{tag}"
    body = {"document": {"title": f"Lag Act {tag}", "type": "law"},
            "units": [{"level": "article", "code": "a1", "order_index": 1,
                       "text": f"The {subject} must pay the {obj}."}],
            "triples": [{"subject": subject, "relation": "must pay", "object": obj, "unit_code": "a1",
                         "doc_ref": f"Lag Act {tag}, art. 1"}]}
    ingest = request(env.port, "POST", "/api/v1/query/ingest", body, timeout=TIMEOUT)
    written = time.monotonic()
    if ingest.status != 201:
        raise RuntimeError(f"ingest answered {ingest.describe()}")
    units = unit_ids(env.primary, ingest.json()["document_id"])
    question = {"text": f"Must the {subject} pay the {obj}?"}

    def sees(replica):
        r = request(replica.port, "POST", "/api/v1/query", question, timeout=TIMEOUT)
        return r.status == 200 and units[0] in r.body.decode()

    lookups = [request(r.port, "GET", f"/api/v1/query/units/{u}", timeout=TIMEOUT).status
               for r in env.replicas for u in units]
    seen_early = [sees(r) for r in env.replicas]
    early = time.monotonic() - written
    rows.append(Row("a unit just ingested is found while the standby lags (each replica)",
                    f"lookups {lookups}", all(s == 200 for s in lookups)))
    # Only meaningful while the lag is below the bound, which the machine's speed decides.
    rows.append(Row("a question asked on a lagging standby does not see the new document yet",
                    f"seen by {seen_early} {early:.1f}s after the ingest",
                    early < MAX_LAG - 1.0 and not any(seen_early)))

    moved = {}
    for r in env.replicas:
        if wait_until(lambda r=r: sees(r), MAX_LAG + 3 * CHECK_EVERY + 5, 0.1):
            moved[r.name] = time.monotonic() - written
    rows.append(Row(f"past the lag bound ({MAX_LAG:.0f}s) reads go to the primary",
                    "after " + ", ".join(f"{n} {s:.1f}s" for n, s in moved.items()) if moved else "never",
                    len(moved) == len(env.replicas) and
                    all(MAX_LAG - CHECK_EVERY - 0.5 <= s <= MAX_LAG + 2 * CHECK_EVERY + 1.0 for s in moved.values())))

    resumed_at = env.standby.value("SELECT now()")
    env.standby.resume_replay()
    if not env.standby.caught_up(env.primary):
        raise RuntimeError("the standby did not catch up after its replay resumed")
    names = [r.name for r in env.replicas]
    back = wait_until(lambda: all(sees(r) for r in env.replicas) and
                      read_backends(env.standby, names, f"'{resumed_at}'") == set(names), 3 * CHECK_EVERY + 5, 0.2)
    rows.append(Row("once the standby catches up, reads go back to it",
                    "both replicas read there" if back else
                    f"reading there: {sorted(read_backends(env.standby, names, repr(resumed_at)))}", back))
    return rows


# --- Load -------------------------------------------------------------------------------------------------------


def stored_in_full(env, records):
    """What is wrong with each 201 ingest: missing document, units or triples."""
    answered = [(r, body) for kind, r, body in records if kind == "ingest" and r.status == 201]
    found = documents.stored(env.primary, DB, [r.json()["document_id"] for r, _ in answered])
    wrong = []
    for r, body in answered:
        d = r.json()
        docs, units, triples = found[d["document_id"]]
        want_triples = len(body["triples"]) if "triples" in body else d["triples_created"]
        if (docs, units, triples) != (1, len(body["units"]), want_triples) or \
                (d["units_created"], d["triples_created"]) != (units, triples) or triples == 0:
            wrong.append(f"{body['document']['title']}: 201 says {d['units_created']} units/{d['triples_created']} "
                         f"triples; stored {docs} document, {units} units, {triples} triples")
    return wrong, len(answered)


def merged_entries(env, records):
    """Every synonym and keyword a 201 ingest sent for a name, stored once in its list."""
    sent = {"concepts": {}, "relations": {}}
    for kind, r, body in records:
        if kind == "ingest" and r.status == 201:
            for c in body.get("concepts", []):
                sent["concepts"].setdefault(c["name"], set()).update(c["synonyms"])
            for rel in body.get("relations", []):
                sent["relations"].setdefault(rel["name"], set()).update(rel["keywords"])
    wrong, total = [], 0
    for table, column in (("concepts", "synonyms"), ("relations", "keywords")):
        names = sent[table]
        if not names:
            continue
        listed = ",".join(f"'{n}'" for n in names)
        stored = {}
        for name, entry, n in env.primary.psql(
                f"SELECT name, e, count(*) FROM {table}, unnest({column}) e WHERE name IN ({listed}) GROUP BY 1, 2", DB):
            stored[(name, entry)] = int(n)
        for name, entries in names.items():
            for e in entries:
                total += 1
                if stored.get((name, e), 0) != 1:
                    wrong.append(f"{table} {name!r}: {e!r} stored {stored.get((name, e), 0)} times")
    return wrong, total


def names_once(env):
    dup = env.primary.psql(
        "SELECT 'concept ' || name FROM concepts GROUP BY name HAVING count(*) > 1 UNION ALL "
        "SELECT 'relation ' || name FROM relations GROUP BY name HAVING count(*) > 1", DB)
    return [d[0] for d in dup]


def name_races(records):
    return [r.body[:120].decode(errors="replace") for kind, r, _ in records
            if kind == "ingest" and r.status == 500 and (b"23505" in r.body or b"duplicate key" in r.body)]


def ask_everywhere(env):
    """Each question and search asked of both replicas, through nginx and of the reference on
    the primary alone: the answers that differ from the reference's."""
    differ, asked = [], 0
    asks = [("/api/v1/query", {"text": q}) for q in QUESTIONS] + \
           [("/api/v1/search", {"text": s, "limit": 5}) for s in SEARCHES]
    for path, body in asks:
        want = request(env.reference.port, "POST", path, body, timeout=TIMEOUT)
        for name, port in [(r.name, r.port) for r in env.replicas] + [("nginx", env.port)]:
            got = request(port, "POST", path, body, timeout=TIMEOUT)
            asked += 1
            if got.status != 200 or got.body != want.body:
                differ.append(f"{name} {path} {body['text']!r}: {got.describe()}, {len(got.body)}B "
                              f"against {want.describe()}, {len(want.body)}B")
    return differ, asked


def common_checks(env, records):
    rows = []
    wrong, answered = stored_in_full(env, records)
    rows.append(Row("every ingest answered 201 is stored in full (document, units, triples)",
                    f"{answered} answered 201, {len(wrong)} incomplete" + (f": {wrong[:2]}" if wrong else ""),
                    answered > 0 and not wrong))
    dup = names_once(env)
    names = CONCEPTS + RELATIONS
    shared = int(env.primary.value(
        f"SELECT (SELECT count(*) FROM concepts WHERE name IN ({','.join(repr(n) for n in CONCEPTS)})) + "
        f"(SELECT count(*) FROM relations WHERE name IN ({','.join(repr(n) for n in RELATIONS)}))", DB))
    rows.append(Row("no concept or relation name stored twice; each shared name stored",
                    f"{len(dup)} duplicated{': ' + ', '.join(dup[:3]) if dup else ''}; "
                    f"{shared} of {len(names)} shared names stored", not dup and shared == len(names)))
    races = name_races(records)
    rows.append(Row("no ingest failed on a name race", f"{len(races)}" + (f": {races[0]}" if races else ""),
                    not races))
    wrong, total = merged_entries(env, records)
    rows.append(Row("every synonym and keyword sent is in its merged list, once",
                    f"{total} sent, {len(wrong)} wrong" + (f": {wrong[:3]}" if wrong else ""), total and not wrong))
    if not env.standby.caught_up(env.primary):
        rows.append(Row("the standby catches up after the load", "it did not within 30s", False))
        return rows
    differ, asked = ask_everywhere(env)
    rows.append(Row("after the standby caught up, questions and searches answer as on the primary",
                    f"{asked} answers compared, {len(differ)} differ" + (f": {differ[:2]}" if differ else ""),
                    not differ))
    return rows


def print_figures(title, lines):
    print(f"\n---- {title} ----", flush=True)
    for line in lines:
        print(f"  {line}", flush=True)
    print(flush=True)


def kill_under_load(env):
    rows = []
    victim = env.replicas[0]
    note(f"load for {LOAD_SECONDS:.0f}s; {victim.name} killed at 40%")
    load = Load(env.port, env.primary)
    started = load.started
    time.sleep(LOAD_SECONDS * 0.4)
    killed = time.monotonic()
    victim.kill()
    time.sleep(1.5)
    victim.start()
    back = time.monotonic()
    env.settled = back + env.balancer.fail_timeout + 0.5
    mark = len(victim.stdout_text())
    time.sleep(max(0.0, started + LOAD_SECONDS - time.monotonic()))
    records = load.stop()
    ended = time.monotonic()
    served_after = victim.stdout_text()[mark:].count('"GET ') + victim.stdout_text()[mark:].count('"POST ')
    note(f"{len(records)} requests")

    log = env.balancer.log()
    lines, retried = summary(records, log, started, ended)
    print_figures("ScaleOut.ReplicaKilled: load through nginx", [
        f"{LOAD_SECONDS:.0f}s, 2 replicas reading from the standby; clients: 3 ingesting, 2 asking, 1 searching, "
        "1 looking units up",
        f"{victim.name} SIGKILLed at {killed - started:.1f}s, serving again at {back - started:.1f}s "
        f"({served_after} requests served after its restart)", *lines,
        *[f"nginx: {line}" for line in env.balancer.errors()]])

    bad = failed(records)
    reads_bad = [(k, r) for k, r, _ in bad if k != "ingest"]
    reads_stray = [(k, r) for k, r in reads_bad if not in_flight(r, killed)]
    rows.append(Row("read requests failed only while in flight on the killed replica",
                    f"{len(reads_bad)} failed, {len(reads_stray)} of them not in flight at the kill"
                    + (f": {reads_stray[0][0]} {reads_stray[0][1].describe()}" if reads_stray else ""),
                    not reads_stray))
    ingests_bad = [r for k, r, _ in bad if k == "ingest"]
    # Not passed on: those in flight on the victim, and those nginx sent it before it noticed.
    stray = [r for r in ingests_bad if r.status != 502 or not (in_flight(r, killed) or killed <= r.started <= back)]
    rows.append(Row("ingests failed only with 502 while the killed replica was down",
                    f"{len(ingests_bad)} failed ({sum(in_flight(r, killed) for r in ingests_bad)} in flight at the "
                    f"kill), {len(stray)} otherwise"
                    + "".join(f"; {r.describe()[:3]} {r.started - started:.2f}-{r.ended - started:.2f}s" for r in stray),
                    not stray))
    rows.append(Row("nginx never sent an ingest to a second replica",
                    f"ingests retried: {retried.get('ingest', 0)}", retried.get("ingest", 0) == 0))
    rows.append(Row("the killed replica serves again after its restart", f"{served_after} requests", served_after > 0))
    gap = [line for line in lines if "longest gap" in line][0]
    rows.append(Row(f"no stretch of {MAX_GAP:.0f}s without a successful answer", gap.split(": ", 1)[1],
                    longest_gap(records, started, ended) < MAX_GAP))
    rows += common_checks(env, records)
    return rows


# --- Retries: reads passed on, ingests not -----------------------------------------------------------------------


def log_entry(env, marker):
    return next((e for e in env.balancer.log() if marker in e["target"]), None)


def retry_proof(env, kind, path, body, tables):
    """Holds locks on the primary so that the request waits, inside a replica, on the server
    it reads from or writes to; kills that replica; then lets the locks go."""
    reads = kind != "ingest"
    server = env.standby if reads else env.primary
    names = [r.name for r in env.replicas]
    marker = uuid.uuid4().hex
    victim = None
    # nginx leaves a replica alone for a while after it failed: the proof needs both.
    time.sleep(max(0.0, env.settled - time.monotonic()))
    holder = Holder(env.primary, tables)
    try:
        if reads and not holder.reach(env.primary, env.standby):
            raise RuntimeError(f"the standby did not replay the locks on {tables}")
        pending = in_thread(request, env.port, "POST", f"{path}?proof={marker}", body, TIMEOUT)
        if not wait_until(lambda: waiting_on_lock(server, names), 10, 0.05):
            raise RuntimeError(f"the {kind} never waited on the locks")
        victim = next(r for r in env.replicas if r.name == waiting_on_lock(server, names)[0])
        killed = time.monotonic()
        victim.kill()
        other = next(r.name for r in env.replicas if r is not victim)
        if reads:
            # Passed on: the other replica takes the request and waits on the same locks.
            passed = wait_until(lambda: other in waiting_on_lock(server, names), 10, 0.05)
        else:
            pending.join(10)
            passed = other in waiting_on_lock(server, names)
    finally:
        holder.release()
        if victim is not None:
            victim.start()
            env.settled = time.monotonic() + env.balancer.fail_timeout + 0.5
    pending.join(TIMEOUT)
    reply = pending.result
    entry = wait_until(lambda: log_entry(env, marker), 5) and log_entry(env, marker)
    tried = f"{entry['upstream']} ({entry['upstream_status']})" if entry else "no log line"
    if reads:
        again = request(env.port, "POST", path, body, timeout=TIMEOUT)
        ok = (reply.status == 200 and passed and entry and entry["upstream"].count(",") == 1
              and again.status == 200 and again.body == reply.body)
        return Row(f"a {kind} in flight on a killed replica is passed on to the other",
                   f"{reply.describe()} {reply.ended - killed:.1f}s after the kill; nginx tried {tried}; "
                   f"same answer when asked again: {again.body == reply.body}", ok)
    title = body["document"]["title"]
    time.sleep(1.0)  # a second try, had there been one, would have stored its document by now
    stored = int(env.primary.value(f"SELECT count(*) FROM documents WHERE title = '{title}'", DB))
    ok = reply.status == 502 and not passed and entry and "," not in entry["upstream"] and stored == 1
    return Row("an ingest in flight on a killed replica is not sent again",
               f"{reply.describe()}; nginx tried {tried}; documents stored under its title: {stored}", ok)


def attempt(check, fn, *args):
    """fn's rows, or one failed row when it could not run: the other checks still run."""
    try:
        got = fn(*args)
        return got if isinstance(got, list) else [got]
    except RuntimeError as e:
        return [Row(check, f"could not run: {e}", False)]


def retries(env):
    note("retry proofs: ingest, question, search")
    tag = uuid.uuid4().hex[:8]
    return (attempt("ingest retry proof", retry_proof, env, "ingest", "/api/v1/query/ingest",
                    documents.document(f"Retry Act {tag}", 2), ["concepts"])
            + attempt("question retry proof", retry_proof, env, "question", "/api/v1/query", {"text": QUESTIONS[0]},
                      ["concepts", "relations"])
            + attempt("search retry proof", retry_proof, env, "search", "/api/v1/search",
                      {"text": SEARCHES[0], "limit": 5}, ["unit_search"]))


# --- The balancer's forwarded address ----------------------------------------------------------------------------


def forwarded_address(env):
    """A client on 127.0.0.2 that claims other addresses in its headers: the replica logs the
    address nginx saw."""
    marker = uuid.uuid4().hex
    conn = http.client.HTTPConnection(HOST, env.port, timeout=10, source_address=("127.0.0.2", 0))
    try:
        conn.request("GET", f"/healthz?{marker}", headers={
            "X-Forwarded-For": "203.0.113.7", "X-Real-IP": "203.0.113.8", "True-Client-IP": "203.0.113.9"})
        status = conn.getresponse().status
    except (OSError, http.client.HTTPException) as e:
        return Row("replicas log the client's address as nginx saw it", f"request failed: {e}", False)
    finally:
        conn.close()
    time.sleep(0.2)
    line = next((l for r in env.replicas for l in r.stdout_text().splitlines() if marker in l), "")
    ok = status == 200 and " from 127.0.0.2 " in line and "203.0.113" not in line
    return Row("replicas log the client's address as nginx saw it, not the ones it claimed",
               line.split('" ', 1)[1] if '" ' in line else (line or "no log line"), ok)


def replica_killed(binary, conf):
    with Setup(binary, conf) as env:
        rows = [forwarded_address(env)]
        note("reads under lag")
        rows += attempt("reads under lag", routing, env)
        rows += kill_under_load(env)
        rows += retries(env)
        return rows


# --- The standby stopped under load ------------------------------------------------------------------------------


def standby_stopped(binary, conf):
    with Setup(binary, conf) as env:
        rows = []
        names = [r.name for r in env.replicas]
        note(f"load for {LOAD_SECONDS:.0f}s; standby stopped at 30%, started again at 65%")
        load = Load(env.port, env.primary)
        started = load.started
        time.sleep(LOAD_SECONDS * 0.3)
        reading_before = read_backends(env.standby, names)
        halted = time.monotonic()
        env.standby.halt()
        time.sleep(1.0)
        # A replica that starts while its standby is down.
        late = Replica(binary, "late", env.primary, standby_url=env.standby.url("late"))
        started_late = None
        try:
            late.start()
            started_late = request(late.port, "POST", "/api/v1/query", {"text": QUESTIONS[0]}, timeout=TIMEOUT)
            late_err = late.stderr_text()
        except RuntimeError as e:
            late_err = str(e)
        finally:
            late.close()
        time.sleep(max(0.0, started + LOAD_SECONDS * 0.65 - time.monotonic()))
        env.standby.resume()
        resumed = time.monotonic()
        resumed_sql = env.standby.value("SELECT now()")
        time.sleep(max(0.0, started + LOAD_SECONDS - time.monotonic()))
        back = wait_until(lambda: read_backends(env.standby, names, f"'{resumed_sql}'") == set(names), 10, 0.2)
        records = load.stop()
        ended = time.monotonic()
        note(f"{len(records)} requests")

        lines, _ = summary(records, env.balancer.log(), started, ended)
        during = [(k, r) for k, r, _ in records if k != "ingest" and halted + 0.5 <= r.started and r.ended <= resumed]
        during_ok = sum(1 for k, r in during if r.status == WANT[k])
        print_figures("ScaleOut.StandbyStopped: load through nginx", [
            f"{LOAD_SECONDS:.0f}s, 2 replicas reading from the standby; clients: 3 ingesting, 2 asking, 1 searching, "
            "1 looking units up",
            f"standby stopped at {halted - started:.1f}s, started again at {resumed - started:.1f}s; "
            f"reads while it was down: {len(during)}, {during_ok} answered", *lines,
            *[f"{r.name} stderr: {line}" for r in env.replicas for line in r.stderr_text().splitlines()]])

        rows.append(Row("before the stop, both replicas read from the standby", f"reading there: {sorted(reading_before)}",
                        reading_before == set(names)))
        bad = failed(records)
        reads_stray = [(k, r) for k, r, _ in bad if k != "ingest" and not in_flight(r, halted)]
        rows.append(Row("reads failed only while in flight at the stop",
                        f"{sum(1 for k, _, _ in bad if k != 'ingest')} failed, {len(reads_stray)} not in flight"
                        + (f": {reads_stray[0][0]} {reads_stray[0][1].describe()}" if reads_stray else ""),
                        not reads_stray))
        rows.append(Row("reads kept working through the primary while the standby was down",
                        f"{during_ok} of {len(during)} answered", during and during_ok == len(during)))
        ingests_bad = [r for k, r, _ in bad if k == "ingest"]
        rows.append(Row("no ingest failed", f"{len(ingests_bad)}" + (f": {ingests_bad[0].describe()}" if ingests_bad else ""),
                        not ingests_bad))
        warned = [line for line in late_err.splitlines() if "standby" in line.lower()]
        rows.append(Row("a replica started while the standby is down starts, warns and answers",
                        f"question {started_late.describe() if started_late else 'not asked'}; stderr: "
                        f"{warned[0] if warned else late_err.strip()[:200]!r}",
                        started_late is not None and started_late.status == 200 and warned))
        rows.append(Row("once the standby is back, both replicas read from it again",
                        "yes" if back else f"reading there: {sorted(read_backends(env.standby, names, repr(resumed_sql)))}",
                        back))
        rows += common_checks(env, records)
        return rows


VARIANTS = {"ReplicaKilled": replica_killed, "StandbyStopped": standby_stopped}
