"""The attack scenarios, one function per group; each returns rows of (scenario, expected, observed, ok)."""
import fcntl
import os
import selectors
import signal
import socket
import struct
import subprocess
import termios
import threading
import time
from statistics import median

import documents
from harness import APP_NAME, Cluster, Prober, in_thread
from service import HOST, Service, request, wait_until

DEADLINE = 15.0  # the service's read and write deadline
DRAIN = 10.0  # how long a SIGTERM waits for requests in flight
MARGIN = 5.0  # for a loaded machine: two suites share two cores
DB = "lexgraph_attack"
QUESTION = {"text": "Must the employer pay wages?"}
SEARCH = {"text": "employer wages workshop", "limit": 5}


class Row:
    def __init__(self, scenario, expected, observed, ok):
        self.scenario, self.expected, self.observed, self.ok = scenario, expected, observed, bool(ok)


class Setup:
    """A cluster, the schema in one database, and the service on it."""

    def __init__(self, binary, nofile=None):
        self.cluster = Cluster()
        self.service = None
        try:
            self.cluster.create_database(DB)
            self.service = Service(binary, {"DATABASE_URL": self.cluster.url(DB)}, nofile=nofile)
            self.service.start()
        except BaseException:
            self.close()
            raise

    @property
    def port(self):
        return self.service.port

    def close(self):
        if self.service:
            self.service.close()
        self.cluster.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


_start = time.monotonic()


def note(message):
    """Progress in the test's output, so that a slow or stuck step shows where it is."""
    print(f"  [{time.monotonic() - _start:6.1f}s] {message}", flush=True)


def seconds(x):
    return f"{x:.1f}s"


# --- Database faults under light load --------------------------------------------------------------------------


class Load:
    """A few clients asking questions, searching, looking units up and ingesting small documents."""

    WANT = {"question": 200, "search": 200, "unit": 200, "ingest": 201}

    def __init__(self, env, calibration, unit_ids, clients=4):
        self.env, self.cal, self.unit_ids = env, calibration, unit_ids
        self.records = []  # (kind, reply, body units, body triples)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._client, args=(n,), daemon=True) for n in range(clients)]
        for t in self.threads:
            t.start()

    def _client(self, n):
        kinds = ["question", "search", "unit", "ingest"]
        i = n
        while not self.stopping.is_set():
            kind = kinds[i % len(kinds)]
            i += 1
            want = (0, 0)
            if kind == "question":
                r = request(self.env.port, "POST", "/api/v1/query", QUESTION, timeout=DEADLINE + MARGIN)
            elif kind == "search":
                r = request(self.env.port, "POST", "/api/v1/search", SEARCH, timeout=DEADLINE + MARGIN)
            elif kind == "unit":
                uid = self.unit_ids[i % len(self.unit_ids)]
                r = request(self.env.port, "GET", f"/api/v1/query/units/{uid}", timeout=DEADLINE + MARGIN)
            else:
                body = documents.document(documents.unique_title("Load Act"), 3)
                want = (3, self.cal.triples(3))
                r = request(self.env.port, "POST", "/api/v1/query/ingest", body, timeout=DEADLINE + MARGIN)
            with self.lock:
                self.records.append((kind, r, *want))
            self.stopping.wait(0.05)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        return self.records


def fault_under_load(env, cal, unit_ids, name, fault):
    """Runs the load, applies the fault, and judges what was answered once the database is back."""
    note(f"load, then {name}")
    load = Load(env, cal, unit_ids)
    time.sleep(1.5)
    started = time.monotonic()
    back = fault()
    time.sleep(3.0)
    records = load.stop()
    note(f"{len(records)} requests; checking the ingests")
    failed = [rec for rec in records if rec[1].status != Load.WANT[rec[0]]]
    before = [rec for rec in records if rec[1].started < back]
    after = [rec for rec in records if rec[1].started >= back]
    failed_before = [rec for rec in failed if rec[1].started < back]
    failed_after = sorted({f"{kind}:{reply.describe()}" for kind, reply, _, _ in failed if reply.started >= back})
    # An outage may fail a request, but with an answer or a closed connection, not a hang.
    hung = [rec for rec in failed_before
            if rec[1].status not in (0, 500) or rec[1].error == "timeout" or rec[1].seconds > DEADLINE + MARGIN]
    ingests = [(reply, units, triples) for kind, reply, units, triples in records if kind == "ingest"]
    answered = sum(1 for reply, _, _ in ingests if reply.status == 201)
    dishonest = documents.dishonest(env.cluster, DB, ingests)
    observed = (f"back after {seconds(back - started)}; {len(failed_before)}/{len(before)} failed before "
                f"({len(hung)} not 500/closed in time); "
                f"{sum(1 for rec in failed if rec[1].started >= back)}/{len(after)} failed after"
                f"{' ' + ','.join(failed_after[:3]) if failed_after else ''}; "
                f"{answered} ingests 201, {len(dishonest)} incomplete{': ' + dishonest[0] if dishonest else ''}")
    ok = not failed_after and not hung and not dishonest and len(after) >= 8 and answered > 0
    return Row(f"db {name} under load", "0 failed once the db answers; every 201 ingest stored in full",
               observed, ok)


def restart(env):
    def fault():
        if env.cluster.pg_ctl("restart", "-m", "fast").returncode != 0:
            raise RuntimeError("pg_ctl restart failed")
        return time.monotonic()
    return fault


def crash(env):
    def fault():
        before = env.cluster.ready_count()
        backends = env.cluster.service_backends(DB)
        if not backends:
            raise RuntimeError("no backend of the service to kill")
        os.kill(backends[0], signal.SIGKILL)
        if not wait_until(lambda: env.cluster.ready_count() > before, 60, 0.05):
            raise RuntimeError("the cluster did not come back from the crash")
        return time.monotonic()
    return fault


def terminate(env):
    def fault():
        if not env.cluster.terminate_backends(DB):
            raise RuntimeError("no backend of the service to terminate")
        return time.monotonic()
    return fault


def frozen_backend(env):
    # Pool connections exist only once used: open a couple, then freeze every one of them,
    # so that the first requests are bound to land on a stopped backend.
    warm = [in_thread(request, env.port, "POST", "/api/v1/query", QUESTION, 10) for _ in range(2)]
    for t in warm:
        t.join()
    frozen = env.cluster.service_backends(DB)
    if not frozen:
        raise RuntimeError("the service holds no database connection to freeze")
    note(f"freezing backends {frozen}")
    for pid in frozen:
        os.kill(pid, signal.SIGSTOP)
    try:
        victims = [in_thread(request, env.port, "POST", "/api/v1/query", QUESTION, 3 * DEADLINE)
                   for _ in range(len(frozen) + 2)]
        time.sleep(1.0)
        probes = []
        probe_end = time.monotonic() + 8.0
        while time.monotonic() < probe_end:
            probes.append(("question", request(env.port, "POST", "/api/v1/query", QUESTION, timeout=5)))
            probes.append(("healthz", request(env.port, "GET", "/healthz", timeout=5)))
            time.sleep(0.5)
        for t in victims:
            t.join()
    finally:
        for pid in frozen:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
    replies = [t.result for t in victims]
    held = [r for r in replies if r.seconds >= DEADLINE - 5]
    longest = max(r.seconds for r in replies)
    after = request(env.port, "POST", "/api/v1/query", QUESTION, timeout=DEADLINE + MARGIN)
    bad_probes = [f"{k}:{r.describe()}" for k, r in probes if r.status != 200]
    return [
        Row("db backend frozen (SIGSTOP) during a request",
            f"request ends (500/closed) by {seconds(DEADLINE)}+{seconds(MARGIN)}",
            f"{len(frozen)} backends frozen; {len(held)}/{len(replies)} requests held, "
            f"answers {sorted({r.describe() for r in held})}, longest {seconds(longest)}; "
            f"after SIGCONT {after.describe()}",
            held and longest <= DEADLINE + MARGIN and all(r.status in (0, 500) for r in held)
            and after.status == 200),
        Row("db backend frozen: others meanwhile", "questions and /healthz answer 200 meanwhile",
            f"{len(probes)} probes, {len(bad_probes)} failed{' ' + ','.join(bad_probes[:4]) if bad_probes else ''}",
            probes and not bad_probes),
    ]


def table_lock(env, cal):
    hold = 25
    locker = subprocess.Popen(["psql", "-X", "-q", env.cluster.conninfo(DB), "-c",
                               f"BEGIN; LOCK TABLE triples IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({hold}); COMMIT;"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        granted = wait_until(lambda: env.cluster.value(
            "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
            "WHERE c.relname = 'triples' AND l.mode = 'AccessExclusiveLock' AND l.granted", DB) == "1", 10)
        if not granted:
            raise RuntimeError("the lock on triples was not taken")
        locked_at = time.monotonic()
        note("triples locked")
        body = documents.document(documents.unique_title("Locked Act"), 3)
        ingest = in_thread(request, env.port, "POST", "/api/v1/query/ingest", body, 3 * DEADLINE)
        question = in_thread(request, env.port, "POST", "/api/v1/query", QUESTION, 3 * DEADLINE)
        ingest.join()
        question.join()
        ended = time.monotonic()
        waiting_sql = ("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                       f"'{APP_NAME}' AND wait_event_type = 'Lock'")
        # Still under the lock: a statement the service gave up on must have been cancelled.
        waiting_at_end = env.cluster.value(waiting_sql, DB)
        cancelled = wait_until(lambda: env.cluster.value(waiting_sql, DB) == "0", 3, 0.2)
        still_locked = time.monotonic() - locked_at < hold
        locker.wait(hold + 30)
        time.sleep(2)
        waiting_after = env.cluster.value(waiting_sql, DB)
    finally:
        if locker.poll() is None:
            locker.kill()
            locker.wait()
    replies = {"ingest": ingest.result, "question": question.result}
    wrong = documents.honesty(env.cluster, DB, ingest.result, 3, cal.triples(3))
    after = request(env.port, "POST", "/api/v1/query", QUESTION, timeout=DEADLINE + MARGIN)
    return [
        Row("LOCK TABLE triples held 25s", f"ingest and question end by {seconds(DEADLINE)}+{seconds(MARGIN)}",
            ", ".join(f"{k} {r.describe()} after {seconds(r.seconds)}" for k, r in replies.items())
            + (f"; {wrong}" if wrong else ""),
            all(r.seconds <= DEADLINE + MARGIN and r.status in (0, 500) for r in replies.values()) and not wrong),
        Row("LOCK TABLE: statements left waiting", "none of the service's backends waits on the lock after it gave up",
            f"waiting when the answers came ({seconds(ended - locked_at)}): {waiting_at_end}, "
            f"{'none' if cancelled else 'some'} within 3s (lock still held: {still_locked}); "
            f"2s after release: {waiting_after}; next question {after.describe()}",
            cancelled and still_locked and waiting_after == "0" and after.status == 200),
    ]


def database_faults(binary):
    with Setup(binary) as env:
        cal = documents.Calibration(env.service, env.cluster, DB)
        unit_ids = [r[0] for r in env.cluster.psql("SELECT id FROM units ORDER BY id", DB)]
        rows = [fault_under_load(env, cal, unit_ids, "restart (pg_ctl restart -m fast)", restart(env)),
                fault_under_load(env, cal, unit_ids, "crash (SIGKILL of a backend)", crash(env)),
                fault_under_load(env, cal, unit_ids, "pg_terminate_backend", terminate(env))]
        rows += frozen_backend(env)
        rows += table_lock(env, cal)
        return rows


# --- Slow clients -------------------------------------------------------------------------------------------------


class Attacker:
    """Sockets that each send a byte now and then and never finish their request; notes when the service closes them."""

    def __init__(self, port, label, count, preamble, trickle, every):
        self.label, self.trickle, self.every = label, trickle, every
        self.opened, self.closed, self.sent = {}, {}, {}
        self.socks = []
        for _ in range(count):
            s = socket.create_connection((HOST, port), timeout=5)
            if preamble:
                s.sendall(preamble)
            s.setblocking(False)
            self.socks.append(s)
            self.opened[s] = self.sent[s] = time.monotonic()

    def tick(self, now):
        if not self.trickle:
            return
        for s in self.socks:
            if s not in self.closed and now - self.sent[s] >= self.every:
                self.sent[s] = now
                try:
                    s.send(self.trickle)
                except BlockingIOError:
                    pass
                except OSError:
                    self.closed[s] = now

    def cut_after(self):
        return [self.closed[s] - self.opened[s] for s in self.socks if s in self.closed]

    def close(self):
        for s in self.socks:
            s.close()


def watch(attackers, limit):
    """Reads whatever the service sends until it closes every socket or the limit passes."""
    sel = selectors.DefaultSelector()
    for a in attackers:
        for s in a.socks:
            sel.register(s, selectors.EVENT_READ, a)
    end = time.monotonic() + limit
    while time.monotonic() < end and sel.get_map():
        for key, _ in sel.select(0.2):
            now = time.monotonic()
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                key.data.closed.setdefault(key.fileobj, now)
                sel.unregister(key.fileobj)
        now = time.monotonic()
        for a in attackers:
            a.tick(now)
            for s in a.socks:
                if s in a.closed and s in sel.get_map():
                    sel.unregister(s)
    sel.close()


def wait_fds(service, target, timeout=10):
    wait_until(lambda: service.fds() <= target, timeout, 0.2)
    return service.fds()


def slow_clients(binary):
    with Setup(binary) as env:
        for _ in range(3):
            request(env.port, "POST", "/api/v1/query", QUESTION, timeout=10)
        time.sleep(0.5)
        fds_before = env.service.fds()
        prober = Prober(env.port, interval=0.05)
        attackers = [
            Attacker(env.port, "slowloris: 200 connections, a header byte every 3s", 200,
                     b"GET /healthz HTTP/1.1\r\nHost: attack\r\n", b"X", 3.0),
            Attacker(env.port, "slow body: 20 connections, a body byte every 2s", 20,
                     b"POST /api/v1/query HTTP/1.1\r\nHost: attack\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 4096\r\n\r\n", b" ", 2.0),
            Attacker(env.port, "idle: 200 connections that send nothing", 200, b"", b"", 0),
        ]
        try:
            watch(attackers, DEADLINE + 2 * MARGIN)
        finally:
            prober.stop()
            for a in attackers:
                a.close()
        fds_after = wait_fds(env.service, fds_before)
        rows = []
        for a in attackers:
            cut = a.cut_after()
            rows.append(Row(a.label, f"all cut by {seconds(DEADLINE)}+{seconds(MARGIN)}",
                            f"{len(cut)}/{len(a.socks)} cut; after min {seconds(min(cut, default=0))} "
                            f"median {seconds(median(cut) if cut else 0)} max {seconds(max(cut, default=0))}",
                            len(cut) == len(a.socks) and max(cut) <= DEADLINE + MARGIN))
        rows.append(Row("slow clients: /healthz meanwhile", "all 200, p99 < 500ms", prober.summary(),
                        prober.latencies and not prober.failures and prober.p99_ms() < 500))
        rows.append(Row("slow clients: open descriptors", "back to the count before the attack",
                        f"before {fds_before}, after {fds_after}", fds_after <= fds_before))
        return rows


# --- Descriptor exhaustion ----------------------------------------------------------------------------------------


def descriptor_limit(binary):
    limit = 256
    with Setup(binary, nofile=limit) as env:
        request(env.port, "POST", "/api/v1/query", QUESTION, timeout=10)
        cpu_before = env.service.cpu_seconds()
        log_before = len(env.service.stderr_text().splitlines())
        socks = []
        for _ in range(1000):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect((HOST, env.port))
            except BlockingIOError:
                pass
            socks.append(s)
        time.sleep(3.0)
        cpu_flood = env.service.cpu_seconds() - cpu_before
        established = 0
        for s in socks:
            try:
                s.getpeername()
                established += 1
            except OSError:
                pass
            s.close()
        released = time.monotonic()
        healthy = wait_until(lambda: env.service.proc.poll() is None and env.service.healthy(timeout=0.5), 1.0, 0.02)
        back = time.monotonic() - released
        question = request(env.port, "POST", "/api/v1/query", QUESTION, timeout=DEADLINE + MARGIN)
        alive = env.service.proc.poll() is None
        logged = len(env.service.stderr_text().splitlines()) - log_before
        return [Row(f"EMFILE: 1000 connections at RLIMIT_NOFILE {limit}",
                    "survives; /healthz 200 within 1s of release; questions work",
                    f"{established} connected; service cpu {cpu_flood:.2f}s and {logged} stderr lines; "
                    f"{'alive' if alive else 'DEAD'}; /healthz {'200' if healthy else 'no answer'} "
                    f"after {seconds(back)}; "
                    f"question {question.describe()}",
                    alive and healthy and question.status == 200)]


# --- Shutdown during a long ingest --------------------------------------------------------------------------------


def shutdown_during_ingest(binary):
    units = 9000
    with Setup(binary) as env:
        cal = documents.Calibration(env.service, env.cluster, DB)
        title = documents.unique_title("Long Shutdown Act")
        body = documents.document(title, units)
        ingest = in_thread(request, env.port, "POST", "/api/v1/query/ingest", body, DEADLINE + DRAIN + 3 * MARGIN)
        begun = wait_until(lambda: env.cluster.value(f"SELECT count(*) FROM documents WHERE title = '{title}'", DB)
                           != "0", 20, 0.1)
        if not begun:
            raise RuntimeError("the long ingest never stored its document")
        time.sleep(2.0)
        stored_at_term = env.cluster.value(
            f"SELECT count(*) FROM units u JOIN documents d ON d.id = u.document_id WHERE d.title = '{title}'", DB)
        termed = time.monotonic()
        env.service.proc.send_signal(signal.SIGTERM)
        # However fast the machine, the ingest is still running when the drain ends: its triples
        # cannot be written until after it.
        locker = subprocess.Popen(["psql", "-X", "-q", env.cluster.conninfo(DB), "-c",
                                   "BEGIN; LOCK TABLE triples IN SHARE ROW EXCLUSIVE MODE; "
                                   f"SELECT pg_sleep({DRAIN + MARGIN}); COMMIT;"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            code = env.service.proc.wait(DRAIN + 2 * MARGIN)
        except subprocess.TimeoutExpired:
            code = None
        exited = time.monotonic() - termed
        ingest.join()
        locker.wait()
        reply = ingest.result
        wrong = documents.honesty(env.cluster, DB, reply, units, cal.triples(units))
        return [
            Row(f"SIGTERM during a {units}-unit ingest, kept past the drain", "500/closed, never a 201",
                f"{stored_at_term} units stored at SIGTERM; answer {reply.describe()} "
                f"{seconds(reply.ended - termed)} after SIGTERM{'; ' + wrong if wrong else ''}",
                wrong is None and reply.status in (0, 500)),
            Row("SIGTERM: exit", f"status 0 within the {seconds(DRAIN)} drain + {seconds(MARGIN)}",
                f"status {code} after {seconds(exited)}", code == 0 and exited <= DRAIN + MARGIN),
        ]


def unread(sock):
    """Bytes waiting in the socket's receive queue."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0\0\0\0"))[0]


# --- Slow readers and memory --------------------------------------------------------------------------------------


def slow_readers(binary):
    clients, size = 40, 10 * 1024 * 1024
    with Setup(binary) as env:
        sentence = "Filler clause text about nothing in particular. "
        text = (sentence * (size // len(sentence) + 1))[:size]
        body = {"document": {"title": "Huge Annex", "type": "annex"},
                "units": [{"level": "annex", "code": "huge", "text": text, "order_index": 1}],
                "triples": [{"subject": "annex", "relation": "holds", "object": "filler", "unit_code": "huge",
                             "doc_ref": "annex huge"}]}
        r = request(env.port, "POST", "/api/v1/query/ingest", body, timeout=60)
        if r.status != 201:
            raise RuntimeError(f"the huge unit did not ingest: {r.describe()} {r.body[:200]!r}")
        unit = env.cluster.value(f"SELECT id FROM units WHERE document_id = '{r.json()['document_id']}'", DB)
        rss_before = env.service.rss_mb()
        peak = [rss_before]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], env.service.rss_mb())
                sampling.wait(0.1)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        prober = Prober(env.port, interval=0.2)
        socks = []
        try:
            for _ in range(clients):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(5)
                s.connect((HOST, env.port))
                s.sendall(f"GET /api/v1/query/units/{unit} HTTP/1.1\r\nHost: attack\r\n\r\n".encode())
                socks.append(s)
            # Leave once every answer has begun to arrive, before the service's own write
            # deadline would drop them: what is left afterwards is the service's to free.
            wait_until(lambda: all(unread(s) for s in socks), DEADLINE - 3, 0.1)
            answering = sum(1 for s in socks if unread(s))
            time.sleep(1.0)
        finally:
            for s in socks:
                s.close()
            prober.stop()
        left = time.monotonic()
        settled = wait_until(lambda: env.service.rss_mb() < 150, 25, 0.5)
        settle_time = time.monotonic() - left
        rss_after = env.service.rss_mb()
        sampling.set()
        sampler.join()
        return [
            Row(f"slow readers: {clients} unread GETs of a 10 MB unit", "peak RSS < 500 MB",
                f"RSS before {rss_before:.0f} MB, peak {peak[0]:.0f} MB; {answering}/{clients} answers begun "
                f"when they left", peak[0] < 500),
            Row("slow readers: memory after they leave", "RSS < 150 MB within 25s",
                f"{rss_after:.0f} MB after {seconds(settle_time)}", settled),
            Row("slow readers: /healthz meanwhile", f"all 200 within {seconds(prober.timeout)}", prober.summary(),
                prober.latencies and not prober.failures),
        ]


# --- Connection lost in the middle of an ingest -------------------------------------------------------------------


def connection_loss_during_ingest(binary):
    units = 500
    outcomes, wrongs, kills = [], [], 0
    # The ingest writes its units first and extracts afterwards: strike in each phase.
    extracting = "EXISTS (SELECT FROM triples t WHERE t.unit_id = u.id)"
    phases = [("units", "true", 0.3), ("extraction", extracting, 0.2), ("extraction", extracting, 0.6)]
    with Setup(binary) as env:
        cal = documents.Calibration(env.service, env.cluster, DB)
        for phase, begun, every in phases:
            title = documents.unique_title("Severed Act")
            progress = (f"SELECT count(*) FROM units u JOIN documents d ON d.id = u.document_id "
                        f"WHERE d.title = '{title}' AND {begun}")
            body = documents.document(title, units)
            ingest = in_thread(request, env.port, "POST", "/api/v1/query/ingest", body, DEADLINE + 2 * MARGIN)
            wait_until(lambda: not ingest.is_alive() or env.cluster.value(progress, DB) != "0", DEADLINE, 0.1)
            struck = 0
            while ingest.is_alive():
                struck += env.cluster.terminate_backends(DB)
                ingest.join(every)
            kills += struck
            reply = ingest.result
            outcomes.append(f"{phase}: {struck} terminated, {reply.describe()} after {seconds(reply.seconds)}")
            wrong = documents.honesty(env.cluster, DB, reply, units, cal.triples(units))
            if wrong:
                wrongs.append(f"{phase}: {wrong}")
        after = request(env.port, "POST", "/api/v1/query", QUESTION, timeout=DEADLINE + MARGIN)
    return [Row(f"backends terminated during {units}-unit ingests",
                "500/closed, or 201 with counters = stored = body's",
                f"{'; '.join(outcomes)}; {len(wrongs)} dishonest{': ' + wrongs[0] if wrongs else ''}; "
                f"next question {after.describe()}",
                kills > 0 and not wrongs and after.status == 200)]


GROUPS = {
    "DatabaseFaults": database_faults,
    "SlowClients": slow_clients,
    "DescriptorLimit": descriptor_limit,
    "ShutdownDuringIngest": shutdown_during_ingest,
    "SlowReaders": slow_readers,
    "ConnectionLoss": connection_loss_during_ingest,
}
