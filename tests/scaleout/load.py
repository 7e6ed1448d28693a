"""Concurrent clients through the balancer: ingests whose documents share concept and
relation names (each adding synonyms and keywords of its own and shared ones), questions,
searches and lookups of freshly ingested units."""
import threading
import time
import uuid

import documents
from harness import percentile
from service import request
from topology import DB

TIMEOUT = 40.0  # past the service's 15 s deadline and one retry by nginx

CONCEPTS = ["Employer", "Worker", "Wages", "Contractor", "Tenant", "Permit"]
RELATIONS = ["must pay", "shall keep", "is prohibited in", "must repair"]
QUESTIONS = ["Must the employer pay wages to the worker?", "What must the tenant repair?",
             "Which records shall each contractor keep?", "Who needs a permit to enter the hall?"]
SEARCHES = ["employer wages workshop", "tenant repair damage", "contractor records penalty"]
WANT = {"ingest": 201, "question": 200, "search": 200, "unit": 200, "missing unit": 404}


def shared_synonym(name, k):
    return f"{name} common {k}"


def ingest_body(client, n):
    """Two listed concepts and one relation from the shared names, each with an entry of its
    own and a shared one; every other document also names triples explicitly (the rest are
    extracted, whose names the clients share as well)."""
    tag = f"c{client}n{n}"
    picked = [CONCEPTS[(client + n) % len(CONCEPTS)], CONCEPTS[(client + 2 * n + 1) % len(CONCEPTS)]]
    if picked[0] == picked[1]:
        picked.pop()
    relation = RELATIONS[(client + n) % len(RELATIONS)]
    body = documents.document(f"Scale Act {tag}", 3)
    body["concepts"] = [{"name": c, "synonyms": [f"{c} {tag}", shared_synonym(c, n % 3)], "type": "party"}
                        for c in picked]
    body["relations"] = [{"name": relation, "keywords": [f"{relation} {tag}", shared_synonym(relation, n % 2)]}]
    if n % 2 == 0:
        body["triples"] = [
            {"subject": CONCEPTS[(client + i) % len(CONCEPTS)], "relation": RELATIONS[(n + i) % len(RELATIONS)],
             "object": CONCEPTS[(client + n + i + 1) % len(CONCEPTS)], "unit_code": f"art-{i}",
             "doc_ref": f"Scale Act {tag}, art. {i}"}
            for i in range(2)]
    return body


class Load:
    """Runs until stop(); every answer is kept with its kind and times."""

    def __init__(self, port, primary, ingesters=3, askers=2, searchers=1, lookers=1):
        self.port, self.primary = port, primary
        self.records = []  # (kind, reply, body or None)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.fresh = []  # document ids answered 201, not yet looked up
        self.started = time.monotonic()
        roles = ([(self._ingester, i) for i in range(ingesters)] + [(self._asker, i) for i in range(askers)]
                 + [(self._searcher, i) for i in range(searchers)] + [(self._looker, i) for i in range(lookers)])
        self.threads = [threading.Thread(target=fn, args=(i,), daemon=True) for fn, i in roles]
        for t in self.threads:
            t.start()

    def _keep(self, kind, reply, body=None):
        with self.lock:
            self.records.append((kind, reply, body))

    def _ingester(self, client):
        n = 0
        while not self.stopping.is_set():
            body = ingest_body(client, n)
            n += 1
            r = request(self.port, "POST", "/api/v1/query/ingest", body, timeout=TIMEOUT)
            self._keep("ingest", r, body)
            if r.status == 201:
                with self.lock:
                    self.fresh.append(r.json()["document_id"])
            self.stopping.wait(0.02)

    def _asker(self, client):
        i = client
        while not self.stopping.is_set():
            self._keep("question", request(self.port, "POST", "/api/v1/query",
                                           {"text": QUESTIONS[i % len(QUESTIONS)]}, timeout=TIMEOUT))
            i += 1
            self.stopping.wait(0.02)

    def _searcher(self, client):
        i = client
        while not self.stopping.is_set():
            self._keep("search", request(self.port, "POST", "/api/v1/search",
                                         {"text": SEARCHES[i % len(SEARCHES)], "limit": 5}, timeout=TIMEOUT))
            i += 1
            self.stopping.wait(0.02)

    def _looker(self, _):
        """Looks up the units of documents just ingested, as a reader who opens one right after
        its ingest would; now and then a unit that does not exist."""
        while not self.stopping.is_set():
            with self.lock:
                docs, self.fresh = self.fresh[:20], self.fresh[20:]
            if not docs:
                self.stopping.wait(0.05)
                continue
            listed = ",".join(f"'{d}'" for d in docs)
            ids = [r[0] for r in self.primary.psql(f"SELECT id FROM units WHERE document_id IN ({listed})", DB)]
            for k, uid in enumerate(ids):
                if self.stopping.is_set():
                    break
                if k % 10 == 9:
                    self._keep("missing unit", request(self.port, "GET", f"/api/v1/query/units/{uuid.uuid4()}",
                                                       timeout=TIMEOUT))
                self._keep("unit", request(self.port, "GET", f"/api/v1/query/units/{uid}", timeout=TIMEOUT))

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        return self.records


def failed(records):
    return [(kind, r, body) for kind, r, body in records if r.status != WANT[kind]]


def in_flight(reply, moment):
    return reply.started <= moment <= reply.ended


def longest_gap(records, since, until):
    """The longest stretch in [since, until] with no successful answer of any kind."""
    ends = sorted(r.ended for kind, r, _ in records if r.status == WANT[kind] and since <= r.ended <= until)
    marks = [since, *ends, until]
    return max(b - a for a, b in zip(marks, marks[1:]))


def summary(records, balancer_log, since, until):
    """Counts by kind and status, nginx's retries by location, latencies and the longest gap."""
    lines = []
    kinds = sorted({kind for kind, _, _ in records})
    for kind in kinds:
        replies = [r for k, r, _ in records if k == kind]
        by_status = {}
        for r in replies:
            key = str(r.status) if r.status else r.error
            by_status[key] = by_status.get(key, 0) + 1
        ms = [r.seconds * 1000 for r in replies if r.status == WANT[kind]]
        lines.append(f"{kind:>12}: {len(replies):5d} requests, by status "
                     + ", ".join(f"{s}: {n}" for s, n in sorted(by_status.items()))
                     + f"; p50 {percentile(ms, 50):.1f} ms, p99 {percentile(ms, 99):.1f} ms, max {max(ms, default=0):.1f} ms")
    retried = {}
    for entry in balancer_log:
        if "," in entry["upstream"]:
            path = entry["target"].split("?")[0]
            where = "ingest" if path == "/api/v1/query/ingest" else path.rsplit("/", 1)[0] if "/units/" in path else path
            retried[where] = retried.get(where, 0) + 1
    lines.append(f"{'retried':>12}: by nginx on the other replica: "
                 + (", ".join(f"{p}: {n}" for p, n in sorted(retried.items())) or "none"))
    lines.append(f"{'longest gap':>12}: {longest_gap(records, since, until) * 1000:.0f} ms without a successful answer")
    return lines, retried
