#!/usr/bin/env python3
"""Turns one question's debug report into a pgbench script of the SQL that question costs:
two candidate searches per term, then one star search per star. Values travel as pgbench
variables, so with -M prepared they are bound parameters as in the service.

  pgbench_script.py debug.json defines.txt > question.sql   (then pgbench -D each line of defines.txt)
"""
import json
import sys

STOP = set("what is the a an are can do does how when where who why which for of to in on at by with from "
           "and or but not be have has had will would could should may might must".split())
TRIM = ".,!?;:"

# The statements exactly as internal/graph/repository/repository.cpp writes them, with
# pgbench variables for their parameters.
CONCEPTS = """SELECT id, name, concept_type,
       CASE WHEN LOWER(name) = {t} THEN 1.0
            WHEN {t} = ANY(ARRAY(SELECT LOWER(unnest(synonyms)))) THEN 0.9
            WHEN {t} = ANY(ARRAY(SELECT LOWER(unnest(keywords)))) THEN 0.8
            WHEN LOWER(name) LIKE '%' || {t} || '%' THEN 0.7
            ELSE 0.0 END as score,
       CASE WHEN LOWER(name) = {t} THEN 'exact'
            WHEN {t} = ANY(ARRAY(SELECT LOWER(unnest(synonyms)))) THEN 'synonym'
            WHEN {t} = ANY(ARRAY(SELECT LOWER(unnest(keywords)))) THEN 'keyword'
            ELSE 'fuzzy' END as match_type
FROM concepts
WHERE LOWER(name) = {t}
   OR {t} = ANY(ARRAY(SELECT LOWER(unnest(synonyms))))
   OR {t} = ANY(ARRAY(SELECT LOWER(unnest(keywords))))
   OR LOWER(name) LIKE '%' || {t} || '%'
ORDER BY score DESC, name
LIMIT 10;"""
RELATIONS = """SELECT id, name, relation_type,
       CASE WHEN LOWER(name) = {t} THEN 1.0
            WHEN {t} = ANY(ARRAY(SELECT LOWER(unnest(keywords)))) THEN 0.9
            WHEN LOWER(name) LIKE '%' || {t} || '%' THEN 0.7
            ELSE 0.0 END as score,
       CASE WHEN LOWER(name) = {t} THEN 'exact'
            WHEN {t} = ANY(ARRAY(SELECT LOWER(unnest(keywords)))) THEN 'keyword'
            ELSE 'fuzzy' END as match_type
FROM relations
WHERE LOWER(name) = {t}
   OR {t} = ANY(ARRAY(SELECT LOWER(unnest(keywords))))
   OR LOWER(name) LIKE '%' || {t} || '%'
ORDER BY score DESC, name
LIMIT 10;"""
STAR_BASE = """SELECT t.id, t.subject_id, t.relation_id, t.object_id, t.unit_id, t.doc_ref, t.confidence, t.tfidf,
       t.is_blacklisted, t.context, t.created_at,
       cs.name as subject_name, cr.name as relation_name, co.name as object_name,
       u.text as unit_text, d.title as document_title
FROM triples t
JOIN concepts cs ON t.subject_id = cs.id
JOIN relations cr ON t.relation_id = cr.id
JOIN concepts co ON t.object_id = co.id
JOIN units u ON t.unit_id = u.id
JOIN documents d ON u.document_id = d.id
WHERE t.is_blacklisted = false"""
STAR_TAIL = """ORDER BY t.tfidf DESC NULLS LAST, t.confidence DESC, t.created_at DESC
LIMIT 50;"""


def terms(question):
    words = question.lower().split()
    trimmed = [w.strip(TRIM) for w in words]
    ok = [len(w.encode()) > 2 and w not in STOP for w in trimmed]
    out = [w for w, good in zip(trimmed, ok) if good]
    out += [f"{trimmed[i]} {trimmed[i + 1]}" for i in range(len(words) - 1) if ok[i] and ok[i + 1]]
    return out


defines = []


def variable(value):
    name = f"v{len(defines)}"
    defines.append(f"{name}={value}")
    return ":" + name


report = json.load(open(sys.argv[1]))["debug"]
for t in terms(report["query"]):
    v = variable(t)
    print(CONCEPTS.format(t=v))
    print(RELATIONS.format(t=v))
for star in report["stars"] or []:
    sql = STAR_BASE
    for column, cands, key in (("subject_id", star["subject_candidates"], "concept_id"),
                               ("relation_id", star["relation_candidates"], "relation_id"),
                               ("object_id", star["object_candidates"], "concept_id")):
        ids = [c[key] for c in cands if key in c]
        if ids:
            sql += f"\n  AND t.{column} = ANY({variable('{' + ','.join(ids) + '}')})"
    print(sql + "\n" + STAR_TAIL)
with open(sys.argv[2], "w") as out:
    out.write("\n".join(defines) + "\n")
