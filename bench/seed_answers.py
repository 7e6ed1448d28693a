#!/usr/bin/env python3
"""Writes SQL that links the concepts and relations a question finds, so that its stars
match triples (a random corpus almost never links them).

  seed_answers.py debug.json COUNT > seed.sql
"""
import json
import random
import sys

report = json.load(open(sys.argv[1]))["debug"]
count = int(sys.argv[2])
cands = report["candidates"] or []
concepts = sorted({c["concept_id"] for c in cands if "concept_id" in c})
relations = sorted({c["relation_id"] for c in cands if "relation_id" in c})
if not concepts:
    sys.exit("the question finds no concept")
rnd = random.Random(11)
rel_sql = ("(SELECT id FROM relations ORDER BY name LIMIT 1)" if not relations else None)
rows = []
for i in range(count):
    s, o = rnd.choice(concepts), rnd.choice(concepts)
    r = f"'{rnd.choice(relations)}'" if relations else rel_sql
    rows.append(f"('{s}', {r}, '{o}', (SELECT id FROM units ORDER BY order_index OFFSET {i % 1000} LIMIT 1), "
                f"'law 1 2024 art-{1 + i % 1000}', 0.9, {rnd.random():.3f})")
print("INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence, tfidf) VALUES")
print(",\n".join(rows) + ";")
