#!/usr/bin/env python3
"""Writes SQL for a benchmark corpus: documents, units, concepts, relations and triples.

  corpus.py UNITS CONCEPTS TRIPLES > corpus.sql
"""
import random
import sys

units, concepts, triples = (int(a) for a in sys.argv[1:4])
rnd = random.Random(7)
words = ("wage payment employer employee contract penalty fine license permit tax insurance "
         "holiday overtime dismissal notice safety inspection authority court appeal fee "
         "registration report record deadline transport vehicle driver road speed parking").split()

print("BEGIN;")
print("INSERT INTO documents (id, title, type, number, year, status) VALUES "
      "('00000000-0000-0000-0000-000000000001', 'Benchmark Code', 'law', '1', 2024, 'active');")
print("INSERT INTO units (id, document_id, level, code, text, order_index) SELECT "
      "('00000000-0000-0000-0001-' || lpad(to_hex(i), 12, '0'))::uuid, "
      "'00000000-0000-0000-0000-000000000001', 'article', 'art-' || i, "
      "'Article ' || i || '. The employer must pay wages on time. A penalty of 500 dollars for late payment "
      "applies to every employer that fails to register the contract of employment with the authority.', i "
      f"FROM generate_series(1, {units}) AS i;")
rows = []
names = set()
while len(names) < concepts:
    names.add(" ".join(rnd.sample(words, rnd.choice((1, 2, 3)))) + f" {len(names)}")
for i, n in enumerate(sorted(names)):
    syn = "'{}'" if i % 3 else f"ARRAY['{rnd.choice(words)}']"
    rows.append(f"('00000000-0000-0000-0002-{i:012x}', '{n}', {syn}, '{{}}', 'entity')")
print("INSERT INTO concepts (id, name, synonyms, keywords, concept_type) VALUES")
print(",\n".join(rows) + ";")
rels = ["requires", "prohibits", "penalizes", "applies_to", "covers", "grants", "limits", "defines"]
print("INSERT INTO relations (id, name, keywords, relation_type) VALUES")
print(",\n".join(f"('00000000-0000-0000-0003-{i:012x}', '{r}', ARRAY['{r[:4]}'], 'legal_rule')"
                 for i, r in enumerate(rels)) + ";")
print("INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence, tfidf) SELECT "
      f"('00000000-0000-0000-0002-' || lpad(to_hex((i * 7919) % {concepts}), 12, '0'))::uuid, "
      f"('00000000-0000-0000-0003-' || lpad(to_hex(i % {len(rels)}), 12, '0'))::uuid, "
      f"('00000000-0000-0000-0002-' || lpad(to_hex((i * 104729) % {concepts}), 12, '0'))::uuid, "
      f"('00000000-0000-0000-0001-' || lpad(to_hex(1 + i % {units}), 12, '0'))::uuid, "
      "'law 1 2024 art-' || (1 + i % " + str(units) + "), 0.8, (i % 10) / 10.0 "
      f"FROM generate_series(1, {triples}) AS i;")
print("COMMIT;")
print("ANALYZE;")
