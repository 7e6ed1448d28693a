#!/usr/bin/env python3
"""Turns one question's debug report into a pgbench script of the SQL that question costs,
sent the way the service sends it: every candidate search (two per term) in one pipeline,
then every star search in another. Values travel as pgbench variables, so with
-M extended they are bound parameters, unnamed and planned per run. The statements are read
from internal/graph/repository/repository.cpp, so they are always the service's own.

  pgbench_script.py debug.json defines.txt [PREFIX] > question.sql
      (then pgbench -M extended, with -D for each line of defines.txt; PREFIX keeps the
      variables of several scripts apart)
"""
import json
import os
import re
import sys

STOP = set("what is the a an are can do does how when where who why which for of to in on at by with from "
           "and or but not be have has had will would could should may might must".split())
TRIM = ".,!?;:"

source = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "internal", "graph", "repository",
                           "repository.cpp")).read()


def raw(name, planned=False):
    call = r"Statement::PlannedPerRun\(" if planned else ""
    m = re.search(name + r" = " + call + r'R"sql\((.*?)\)sql"', source, re.S)
    if not m:
        sys.exit(f"pgbench_script.py: {name} not found in repository.cpp")
    return m.group(1)


CONCEPTS = raw("kFindConceptCandidates", True).lstrip("\n")
RELATIONS = raw("kFindRelationCandidates", True).lstrip("\n")
STAR_BASE = raw("kStarBase").lstrip("\n")
STAR_TAIL = raw("kStarTail")
clauses = re.search(r"kStarClauses = \{(.*?)\};", source, re.S)
STAR_CLAUSES = [c.encode().decode("unicode_escape") for c in re.findall(r'"((?:[^"\\]|\\.)*)"', clauses.group(1))]
if len(STAR_CLAUSES) != 3:
    sys.exit("pgbench_script.py: the star clauses of repository.cpp not understood")


def terms(question):
    words = question.lower().split()
    trimmed = [w.strip(TRIM) for w in words]
    ok = [len(w.encode()) > 2 and w not in STOP for w in trimmed]
    out = [w for w, good in zip(trimmed, ok) if good]
    out += [f"{trimmed[i]} {trimmed[i + 1]}" for i in range(len(words) - 1) if ok[i] and ok[i + 1]]
    return out


prefix = sys.argv[3] if len(sys.argv) > 3 else "v"
defines = []


def variable(value):
    name = f"{prefix}{len(defines)}"
    defines.append(f"{name}={value}")
    return ":" + name


report = json.load(open(sys.argv[1]))["debug"]
print("\\startpipeline")
for t in terms(report["query"]):
    v = variable(t)
    print(CONCEPTS.replace("$1", v) + ";")
    print(RELATIONS.replace("$1", v) + ";")
print("\\endpipeline")
stars = report["stars"] or []
if stars:
    print("\\startpipeline")
    for star in stars:
        sql = STAR_BASE
        for clause, cands, key in zip(STAR_CLAUSES,
                                      (star["subject_candidates"], star["relation_candidates"],
                                       star["object_candidates"]),
                                      ("concept_id", "relation_id", "concept_id")):
            ids = [c[key] for c in (cands or []) if key in c]
            if ids:  # the clause ends in "ANY($": the variable stands for the parameter
                sql += clause.rstrip("$") + variable("{" + ",".join(ids) + "}") + ")"
        print(sql + STAR_TAIL + ";")
    print("\\endpipeline")
with open(sys.argv[2], "w") as out:
    out.write("\n".join(defines) + "\n")
