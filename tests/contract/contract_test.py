#!/usr/bin/env python3
"""The API document against live answers: the real binary, on a database of its own, is driven
through every operation of api/openapi.json and every status it can reach, and each answer's
status, headers and body are checked against the document with jsonschema (Draft 2020-12).

  scripts/test BUILDDIR -R Contract.Live
  scripts/test --run python3 tests/contract/contract_test.py --bin BUILDDIR/cmd/api/lexgraph

An answer the document does not describe fails the test, and so does a documented status that no
case reached. Prints a table of the operations and the statuses each answered."""
import argparse
import http.client
import json
import os
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import jsonschema

ROOT = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True  # run from the source tree: leave no caches in it
sys.path.insert(0, str(ROOT / "tests" / "support"))
from service import Service  # noqa: E402 (the shared launcher, found by the path above)

HOST = "127.0.0.1"
# The methods OpenAPI can name, and the methods the router knows (RFC 9110 and PATCH).
OPENAPI_METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
STANDARD_METHODS = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"}
# Framing fields: what they say is HTTP's business, not the document's.
TRANSPORT_HEADERS = {"content-type", "content-length"}
BODY_LIMIT = 16 * 1024 * 1024


@dataclass
class Case:
    method: str
    target: str
    status: int
    body: object = None  # a dict or list is sent as JSON, bytes and str as they are, None not at all
    headers: tuple = ()
    refused: bool = False  # answered by the server before routing
    expect_body: bytes = None  # the body must be exactly these bytes
    name: str = ""


@dataclass
class Outcome:
    case: Case
    where: str
    what: str
    status: int
    problems: list = field(default_factory=list)


class Contract:
    def __init__(self, path):
        self.raw = Path(path).read_bytes()
        self.doc = json.loads(self.raw)
        self.validators = {}

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            ref = node["$ref"]
            if not ref.startswith("#/"):
                raise ValueError(f"only local references are resolved: {ref}")
            node = self.doc
            for part in ref[2:].split("/"):
                node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def template_for(self, path):
        """The documented path that matches, concrete segments before parameters."""
        segments = path.split("/")
        best = None
        for template in self.doc["paths"]:
            parts = template.split("/")
            if len(parts) != len(segments):
                continue
            params = [p.startswith("{") and p.endswith("}") for p in parts]
            if all(s and is_param or s == p for s, p, is_param in zip(segments, parts, params)):
                if best is None or sum(params) < best[1]:
                    best = (template, sum(params))
        return best and best[0]

    def answers_for(self, case):
        """Where the request lands (a path, or what stands for one), what answers it there (a
        method, or "other" for the methods the path does not list), and the responses the
        document gives for it."""
        if case.refused:
            return "(server refusal)", "any", self.doc["x-server-refusals"]
        if case.method not in STANDARD_METHODS:
            return "(unknown method)", "any", self.doc["x-unknown-method"]
        template = self.template_for(case.target.split("?", 1)[0])
        item = self.resolve(self.doc["paths"][template]) if template else self.doc["x-unknown-path"]
        where = self.aliases(template) if template else "(unknown path)"
        operation = item.get(case.method.lower())
        if operation is None:
            return where, "other", item["x-other-methods"]
        return where, case.method, self.resolve(operation)["responses"]

    def answers(self, template):
        """The template's path item without what only names, groups or explains it: operation
        ids, tags and prose."""
        def strip(node):
            return {k: v for k, v in node.items() if k not in ("operationId", "summary", "description", "tags")}

        item = strip(self.resolve(self.doc["paths"][template]))
        return {k: strip(self.resolve(v)) if k in OPENAPI_METHODS else v for k, v in item.items()}

    def aliases(self, template):
        """The paths that differ from the template only by a trailing slash and answer as it does,
        as one name: the document describes one behaviour there, not two."""
        paths = self.doc["paths"]
        return " ".join(t for t in paths if t.rstrip("/") == template.rstrip("/")
                        and self.answers(t) == self.answers(template))

    def validate(self, value, schema, what, problems):
        # The schema is checked inside a copy that carries the document's components, so that
        # its "#/components/..." references resolve as they do in the document.
        validator = self.validators.get(id(schema))
        if validator is None:
            validator = jsonschema.Draft202012Validator({**schema, "components": self.doc["components"]})
            self.validators[id(schema)] = validator
        for error in validator.iter_errors(value):
            where = "/".join(str(p) for p in error.absolute_path)
            problems.append(f"{what}{' at ' + where if where else ''}: {error.message[:300]}")

    def check(self, responses, status, headers, body, head):
        response = responses.get(str(status))
        if response is None:
            return [f"status {status} is not documented here (documented: {', '.join(responses)})"]
        response = self.resolve(response)
        problems = []
        documented = set(TRANSPORT_HEADERS)
        for name, header in response.get("headers", {}).items():
            header = self.resolve(header)
            documented.add(name.lower())
            values = headers.get_all(name) or []
            if not values:
                if header.get("required"):
                    problems.append(f"header {name} is missing")
                continue
            # Repeated fields read as one list, as HTTP combines them.
            self.validate(", ".join(values), header["schema"], f"header {name}", problems)
        for name in sorted({k.lower() for k in headers.keys()} - documented):
            problems.append(f"header {name} is not documented: {headers[name]!r}")
        content = response.get("content", {})
        ctype = headers.get("Content-Type")
        if ctype is None:
            if content and not head:
                problems.append("no Content-Type, but the document gives the body one")
            if body:
                problems.append(f"a body without Content-Type: {body[:80]!r}")
        elif ctype not in content:
            problems.append(f"Content-Type {ctype!r} is not documented (documented: {', '.join(content) or 'none'})")
        elif not head:
            try:
                text = body.decode("utf-8")
                value = json.loads(text) if ctype == "application/json" else text
            except ValueError as e:
                problems.append(f"body does not decode as {ctype}: {e}")
            else:
                self.validate(value, content[ctype].get("schema", {}), "body", problems)
        return problems

    def documented_statuses(self):
        """Every (where, what, status) the document describes, as answers_for names them."""
        out = set()

        def item_statuses(where, item):
            for method in OPENAPI_METHODS:
                if method in item:
                    out.update((where, method.upper(), s) for s in self.resolve(item[method])["responses"])
            out.update((where, "other", s) for s in item.get("x-other-methods", {}))

        for template, item in self.doc["paths"].items():
            item_statuses(self.aliases(template), self.resolve(item))
        item_statuses("(unknown path)", self.doc["x-unknown-path"])
        out.update(("(unknown method)", "any", s) for s in self.doc["x-unknown-method"])
        out.update(("(server refusal)", "any", s) for s in self.doc["x-server-refusals"])
        return out

    def unused_components(self):
        """Components nothing refers to, also counting references from the x- members."""
        used = set()

        def walk(node):
            if isinstance(node, dict):
                if isinstance(node.get("$ref"), str):
                    used.add(node["$ref"])
                for v in node.values():
                    walk(v)
            elif isinstance(node, list):
                for v in node:
                    walk(v)

        walk(self.doc)
        return [f"#/components/{kind}/{name}" for kind, group in self.doc["components"].items() for name in group
                if f"#/components/{kind}/{name}" not in used]

    def instance(self, template):
        """A concrete path for a template, from its parameters' examples."""
        item = self.resolve(self.doc["paths"][template])
        for p in item.get("parameters", []):
            p = self.resolve(p)
            template = template.replace("{" + p["name"] + "}", str(p["example"]))
        return template


def psql(conninfo, *commands):
    args = ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", conninfo]
    for c in commands:
        args += ["-c", c]
    env = {**os.environ, "PGOPTIONS": "-c client_min_messages=warning"}
    return subprocess.run(args, check=True, capture_output=True, text=True, env=env, timeout=60).stdout.split()


def exchange(port, case):
    body = case.body
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
    if isinstance(body, str):
        body = body.encode()
    conn = http.client.HTTPConnection(HOST, port, timeout=30)
    try:
        conn.putrequest(case.method, case.target, skip_accept_encoding=True)
        names = {k.lower() for k, _ in case.headers}
        for k, v in case.headers:
            conn.putheader(k, v)
        if body is not None and not names & {"content-length", "transfer-encoding"}:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def seed_cases():
    labour = {"document": {"title": "Labour Code", "type": "law", "number": "10", "year": 2019},
              "units": [{"level": "chapter", "code": "1", "text": "This law applies to all employers.",
                         "order_index": 1},
                        {"level": "article", "code": "1.1", "parent_code": "1", "order_index": 2,
                         "text": "The employer must pay wages on time. Smoking is prohibited in the workplace."}]}
    # Given facts with a context, a unit without a code, a document without number or year,
    # and a concept no fact uses.
    privacy = {"document": {"title": "Privacy Act", "type": "act", "authority": "Parliament"},
               "units": [{"level": "preamble", "text": "An act on personal data.", "order_index": 0},
                         {"level": "section", "code": "s1", "order_index": 1,
                          "text": "The controller must process personal data lawfully."}],
               "concepts": [{"name": "holiday leave"}],
               "triples": [{"subject": "controller", "relation": "must process", "object": "personal data",
                            "unit_code": "s1", "doc_ref": "Privacy Act s1", "tfidf": 0.7, "context": "lawfulness"}]}
    return [Case("POST", "/api/v1/query/ingest", 201, labour), Case("POST", "/api/v1/query/ingest", 201, privacy)]


def cases(contract, ids):
    unit, uncoded = ids["unit"], ids["uncoded"]
    many_words = " ".join(f"w{i}" for i in range(129))
    too_large = (("Content-Length", str(BODY_LIMIT + 1)),)
    preflight = (("Origin", "http://page.example"), ("Access-Control-Request-Method", "POST"),
                 ("Access-Control-Request-Headers", "content-type"))
    table = [
        Case("GET", "/healthz", 200),
        Case("GET", "/readyz", 200),
        Case("HEAD", "/healthz", 405, name="HEAD is not implied by GET"),
        Case("GET", "/healthz/", 404),
        Case("FOO", "/healthz", 405),
        Case("options", "/healthz", 405, name="method names are case-sensitive"),
        Case("FOO", "/nowhere", 405),
        Case("GET", "/", 404),
        Case("OPTIONS", "/nowhere", 204, headers=preflight),
        Case("HEAD", "/nowhere", 404),

        *[Case("POST", "/api/v1/query/ingest", 400, body, expect_body=message) for body, message in [
            (b"", b"Invalid JSON\n"),
            ({"document": {"title": "T", "type": "law", "year": "2019"}}, b"Invalid JSON\n"),
            ("null", b"Document title and type are required\n"),
            ({"document": {"title": "T", "type": "law"}, "units": []}, b"At least one unit is required\n")]],
        Case("POST", "/api/v1/query/ingest", 413, headers=too_large),
        Case("POST", "/api/v1/query/ingest/", 404),
        Case("POST", "/api/v1/query/ingest", 500, {"document": {"title": "T", "type": "law"},
                                                   "units": [{"level": "a", "code": "1", "text": "x"}],
                                                   "triples": [{"subject": "s", "relation": "r", "object": "o",
                                                                "unit_code": "missing", "doc_ref": "T"}]},
             name="a triple naming a unit the request does not have"),

        Case("POST", "/api/v1/query", 200, {"text": "Must the controller process personal data?", "debug": True}),
        Case("POST", "/api/v1/query/", 200, {"text": "Must the employer pay wages?"}),
        Case("POST", "/api/v1/query", 200, {"Text": "holiday leave", "debug": True}, name="a star without facts"),
        Case("POST", "/api/v1/query/", 200, {"text": "the of", "debug": True}, name="stop words only"),
        *[Case("POST", "/api/v1/query", 400, body, expect_body=message) for body, message in [
            ({"text": 5}, b"Invalid JSON\n"),
            ({"text": "wages", "debug": "yes"}, b"Invalid JSON\n"),
            ({}, b"Query text is required\n"),
            ({"text": many_words}, b"Query text has more than 128 distinct terms\n")]],
        Case("POST", "/api/v1/query", 413, headers=too_large),

        Case("GET", f"/api/v1/query/units/{unit}", 200),
        Case("GET", f"/api/v1/query/units/{uncoded.replace('-', '').upper()}", 200),
        Case("GET", f"/api/v1/query/units/{{{unit}}}", 200),
        Case("GET", "/api/v1/query/units/not-a-uuid", 400, expect_body=b"Invalid unit ID format\n"),
        Case("GET", "/api/v1/query/units/00000000-0000-4000-8000-000000000000", 404),
        Case("GET", "/api/v1/query/units/", 404),
        Case("GET", f"/api/v1/query/units/{unit}/more", 404),
        Case("HEAD", f"/api/v1/query/units/{unit}", 405),

        Case("POST", "/api/v1/search", 200, {"text": "Must the employer pay wages?", "limit": 1}),
        Case("POST", "/api/v1/search/", 200, {"text": "personal data", "debug": True}),
        Case("POST", "/api/v1/search", 200, {"text": "zzzz", "document_ids": []}),
        Case("POST", "/api/v1/search", 200, {"text": "wages", "document_ids": [ids["labour"]], "year_from": 2019,
                                             "year_to": 2019, "document_type": "law"}),
        *[Case("POST", "/api/v1/search/", 400, body, expect_body=message) for body, message in [
            ([1], b"Invalid JSON\n"),
            ({"text": 1}, b"text must be a string\n"),
            ({"text": "x", "limit": 0}, b"limit must be an integer from 1 to 50\n"),
            ({"text": "x", "limit": 1.5}, b"limit must be an integer from 1 to 50\n"),
            ({"text": "x", "document_type": 3}, b"document_type must be a string\n"),
            ({"text": "x", "document_ids": ["nope"]}, b"document_ids must be an array of UUIDs\n"),
            ({"text": "x", "year_from": "2019"}, b"year_from must be an integer\n"),
            ({"text": "x", "year_to": True}, b"year_to must be an integer\n"),
            ({"text": "x", "debug": 1}, b"debug must be a boolean\n"),
            ({"text": "  "}, b"text is required\n"),
            ("null", b"text is required\n"),
            ({"text": many_words}, b"text has more than 128 distinct words\n"),
            ({"text": "x", "year_from": 2020, "year_to": 2019}, b"year_from must not be after year_to\n")]],
        Case("POST", "/api/v1/search", 413, headers=too_large),
        Case("POST", "/api/v1/search/more", 404),

        Case("GET", "/metrics", 200),
        Case("GET", "/openapi.json", 200, expect_body=contract.raw),
        Case("GET", "/ui", 308),
        Case("GET", "/ui/", 200, expect_body=(ROOT / "ui" / "index.html").read_bytes()),
        *[Case("GET", f"/ui/{f.name}", 200, expect_body=f.read_bytes()) for f in sorted((ROOT / "ui").iterdir())],
        Case("GET", "/ui/missing.js", 404),
        Case("POST", "/ui/missing.js", 404),
        Case("GET", "/docs", 200, expect_body=(ROOT / "api" / "docs" / "index.html").read_bytes()),
        Case("GET", "/docs/", 404),
        *[Case("GET", f"/docs/{f.name}", 200, expect_body=f.read_bytes())
          for f in sorted((ROOT / "api" / "docs").iterdir())],
        Case("GET", "/docs/missing.js", 404),
        Case("POST", "/docs/missing.js", 404),

        Case("POST", "/api/v1/search", 400, b"hello", (("Transfer-Encoding", "chunked"), ("Content-Length", "5")),
             refused=True, name="ambiguous framing"),
        Case("GET", "/healthz", 413, headers=too_large, refused=True),
        Case("GET", "/healthz", 431, headers=(("X-Filler", "a" * 70000),), refused=True),
    ]
    # Each path's preflight and its answer to a method it does not have.
    for template in contract.doc["paths"]:
        path = contract.instance(template)
        table.append(Case("OPTIONS", path, 204, headers=preflight))
        table.append(Case("DELETE", path, 405))
    return table


def broken_cases(ids):
    """With the tables gone every store call fails."""
    return [
        Case("POST", "/api/v1/query/ingest", 500, seed_cases()[0].body),
        Case("POST", "/api/v1/query", 500, {"text": "Must the employer pay wages?"}),
        Case("GET", f"/api/v1/query/units/{ids['unit']}", 500),
        Case("POST", "/api/v1/search", 500, {"text": "wages"}),
        Case("GET", "/readyz", 503, expect_body=b"database schema is missing: apply it with "
                                                b"psql -v ON_ERROR_STOP=1 -f db/schema.sql \"$DATABASE_URL\"\n"),
    ]


def drive(contract, port, table, outcomes):
    for case in table:
        status, headers, body = exchange(port, case)
        where, what, responses = contract.answers_for(case)
        outcome = Outcome(case, where, what, status)
        if status != case.status:
            outcome.problems.append(f"expected status {case.status}: {body[:200]!r}")
        outcome.problems += contract.check(responses, status, headers, body, case.method == "HEAD")
        if case.expect_body is not None and body != case.expect_body:
            outcome.problems.append(f"expected the body {case.expect_body[:80]!r} ({len(case.expect_body)} bytes), "
                                    f"not {body[:80]!r} ({len(body)} bytes)")
        outcomes.append(outcome)


def report(contract, outcomes):
    seen = {}
    for o in outcomes:
        seen.setdefault((o.where, o.what), set()).add(o.status)
    paths = list(contract.doc["paths"])
    order = {contract.aliases(t): i for i, t in reversed(list(enumerate(paths)))}
    rows = sorted(seen.items(), key=lambda kv: (order.get(kv[0][0], len(paths)), kv[0]))
    width = max(len(where) for where, _ in seen)
    print(f"\n{'path':<{width}}  {'method':<7}  statuses answered and checked")
    for (where, what), statuses in rows:
        print(f"{where:<{width}}  {what:<7}  {' '.join(map(str, sorted(statuses)))}")
    print(f"{len(outcomes)} requests, {sum(len(s) for s in seen.values())} operation-status pairs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the lexgraph binary")
    parser.add_argument("--document", default=str(ROOT / "api" / "openapi.json"))
    args = parser.parse_args()
    admin, template = os.environ.get("LEXGRAPH_TEST_PG"), os.environ.get("LEXGRAPH_TEST_TEMPLATE")
    if not admin or not template:
        sys.exit("LEXGRAPH_TEST_PG and LEXGRAPH_TEST_TEMPLATE are unset: run through scripts/test")
    contract = Contract(args.document)
    failures = [f"{ref} is referred to by nothing" for ref in contract.unused_components()]

    db = f"lexgraph_contract_{os.getpid()}"
    psql(admin, f"CREATE DATABASE {db} TEMPLATE {template}")
    conninfo = admin.replace("dbname=postgres", f"dbname={db}")
    service = None
    outcomes = []
    try:
        service = Service(args.bin, {"DATABASE_URL": conninfo})
        service.start()
        drive(contract, service.port, seed_cases(), outcomes)
        ids = {"unit": psql(conninfo, "SELECT id FROM units WHERE code = '1.1'")[0],
               "uncoded": psql(conninfo, "SELECT id FROM units WHERE code IS NULL")[0],
               "labour": psql(conninfo, "SELECT id FROM documents WHERE title = 'Labour Code'")[0]}
        drive(contract, service.port, cases(contract, ids), outcomes)
        psql(conninfo, "DROP SCHEMA public CASCADE", "CREATE SCHEMA public")
        drive(contract, service.port, broken_cases(ids), outcomes)
    finally:
        if service:
            service.close()
        psql(admin, f"DROP DATABASE IF EXISTS {db}")

    for o in outcomes:
        for p in o.problems:
            name = f" [{o.case.name}]" if o.case.name else ""
            failures.append(f"{o.case.method} {o.case.target[:80]}{name} ({o.what} {o.where}): {p}")
    answered = {(o.where, o.what, str(o.status)) for o in outcomes}
    for where, what, status in sorted(contract.documented_statuses() - answered):
        failures.append(f"{what} {where}: documented status {status} was never answered")
    report(contract, outcomes)
    if failures:
        print(f"\n{len(failures)} problems:", *failures, sep="\n  ")
        return 1
    print("every answer is as the document says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
