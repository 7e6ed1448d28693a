"""Ingest bodies whose text the extraction patterns match, and the check that a 201 told the truth."""
import itertools

from service import request

# Every sentence matches at least one extraction pattern; how many triples each gives is
# measured on the running service (Calibration), not assumed here.
TEMPLATES = [
    "The employer must pay wages in full to worker number {i}. Smoking is prohibited in workshop {i}.",
    "Violators shall be punished by a fine of {i} dollars. This chapter applies to all employers.",
    "Each contractor shall keep records of site {i}. A penalty of {i} dollars for late filing.",
    "No person shall enter hall {i} without a permit. The tenant must repair damage to room {i}.",
]

_titles = itertools.count(1)


def unique_title(prefix):
    return f"{prefix} {next(_titles)}"


def units(count):
    return [{"level": "article", "code": f"art-{i}", "order_index": i,
             "text": TEMPLATES[i % len(TEMPLATES)].format(i=i)} for i in range(count)]


def document(title, count):
    return {"document": {"title": title, "type": "law", "number": "7", "year": 2024}, "units": units(count)}


class Calibration:
    """Triples per template, as the service under test extracts them from a quiet database."""

    def __init__(self, service, cluster, db):
        body = document(unique_title("Calibration Act"), len(TEMPLATES))
        r = request(service.port, "POST", "/api/v1/query/ingest", body, timeout=30)
        if r.status != 201:
            raise RuntimeError(f"calibration ingest answered {r.describe()}: {r.body[:200]!r}")
        doc = r.json()["document_id"]
        rows = cluster.psql("SELECT u.order_index, count(t.id) FROM units u LEFT JOIN triples t ON t.unit_id = u.id "
                            f"WHERE u.document_id = '{doc}' GROUP BY u.order_index ORDER BY u.order_index", db)
        self.per_template = [int(n) for _, n in rows]
        if len(self.per_template) != len(TEMPLATES) or min(self.per_template) < 1:
            raise RuntimeError(f"the templates do not all extract triples: {self.per_template}")
        if r.json()["triples_created"] != sum(self.per_template):
            raise RuntimeError("even a quiet ingest's counters disagree with the database")

    def triples(self, count):
        """What a body of documents.units(count) should give."""
        return sum(self.per_template[i % len(TEMPLATES)] for i in range(count))


def stored(cluster, db, doc_ids):
    """(document rows, units, triples) for each document id, in one round trip."""
    if not doc_ids:
        return {}
    ids = ",".join(f"'{d}'::uuid" for d in doc_ids)
    rows = cluster.psql(
        f"SELECT i::text, (SELECT count(*) FROM documents WHERE id = i), "
        f"(SELECT count(*) FROM units WHERE document_id = i), "
        f"(SELECT count(*) FROM triples t JOIN units u ON u.id = t.unit_id WHERE u.document_id = i) "
        f"FROM unnest(ARRAY[{ids}]) AS i", db)
    return {r[0]: tuple(int(x) for x in r[1:]) for r in rows}


def dishonest(cluster, db, answers):
    """What is wrong with each answer of (reply, units the body gives, triples the body gives).
    A failure is honest; so is a 201 whose counters are what the body gives and what the
    database holds."""
    created = [(r, u, t) for r, u, t in answers if r.status not in (0, 500)]
    ids = [r.json()["document_id"] for r, _, _ in created if r.status == 201]
    found = stored(cluster, db, ids)
    wrong = []
    for reply, want_units, want_triples in created:
        if reply.status != 201:
            wrong.append(f"answered {reply.status}")
            continue
        d = reply.json()
        docs, units_, triples = found[d["document_id"]]
        claims = (d["units_created"], d["triples_created"])
        if docs != 1 or (units_, triples) != claims or claims != (want_units, want_triples):
            wrong.append(f"201 claims {claims[0]} units/{claims[1]} triples, stored {units_}/{triples} "
                         f"(document rows {docs}), body gives {want_units}/{want_triples}")
    return wrong


def honesty(cluster, db, reply, want_units, want_triples):
    """None when the one answer is honest, otherwise what is wrong."""
    wrong = dishonest(cluster, db, [(reply, want_units, want_triples)])
    return wrong[0] if wrong else None
