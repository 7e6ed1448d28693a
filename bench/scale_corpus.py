#!/usr/bin/env python3
"""Writes SQL that builds a benchmark corpus of CONCEPTS concepts inside the database, with
a fixed seed: words drawn Zipf-like from a vocabulary whose most common words are legal ones,
concept names of one word (the vocabulary itself) or of two or three words, synonyms and
keywords from the same words, and relations, documents, units and triples in proportion
(per million concepts: 1,000 relations, 1,000 documents, 250,000 units, 2,000,000 triples,
the triples' concepts drawn Zipf-like too, so that some concepts are in very many).

  scale_corpus.py CONCEPTS | psql ...
"""
import sys

n = int(sys.argv[1])
vocabulary = 3000  # words; rank r is drawn with a probability about 1/r
relations = max(8, n // 1000)
documents = max(1, n // 1000)
units = max(10, n // 4)
triples = 2 * n

legal = """employer wages payment penalty fine contract employee tax licence permit authority court
appeal fee registration notice safety inspection insurance holiday overtime dismissal deadline transport
vehicle driver road speed parking record report obligation right duty liability damage compensation
property lease tenant landlord rent deposit sale buyer seller goods delivery warranty defect consumer
agreement party clause term termination breach remedy interest loan credit debt bank account
company director shareholder share dividend audit accounts partnership member meeting vote resolution
citizen residence visa passport application decision officer minister ministry regulation rule law
act code article section paragraph schedule annex offence crime prison sentence judge jury witness
evidence trial hearing procedure claim plaintiff defendant lawyer counsel fees costs tribunal
environment waste pollution water energy building planning land zone heritage monument""".split()

# A word by rank, Zipf-like: rank r with a probability about 1/r.
ZIPF = f"w[least({vocabulary}, floor(power({vocabulary}, random()))::int + 1)]"

sql = f"""
SET client_min_messages = warning;
SELECT setseed(0.42) \gset
BEGIN;
CREATE TEMP TABLE vocab (rank int PRIMARY KEY, word text NOT NULL);
INSERT INTO vocab SELECT r, w FROM unnest(ARRAY[{", ".join("'" + w + "'" for w in legal)}]) WITH ORDINALITY AS x(w, r);
INSERT INTO vocab SELECT r, 'w' || to_hex((r * 2654435761::bigint) % 4294967296)
    FROM generate_series({len(legal) + 1}, {vocabulary}) AS r;
CREATE TEMP TABLE words AS SELECT array_agg(word ORDER BY rank) AS w FROM vocab;

INSERT INTO concepts (name, synonyms, keywords, concept_type) SELECT word, NULL, NULL, 'entity' FROM vocab;
INSERT INTO concepts (name, synonyms, keywords, concept_type)
SELECT {ZIPF} || ' ' || {ZIPF} || CASE WHEN random() < 0.4 THEN ' ' || {ZIPF} ELSE '' END
           || ' ' || i,
       CASE WHEN r1 < 0.05 THEN NULL WHEN r1 < 0.35 THEN ARRAY[{ZIPF}]
            WHEN r1 < 0.45 THEN ARRAY[{ZIPF}, {ZIPF}] ELSE '{{}}' END,
       CASE WHEN r2 < 0.2 THEN ARRAY[{ZIPF}] ELSE '{{}}' END,
       'entity'
FROM words, generate_series(1, {max(0, n - vocabulary)}) AS i, LATERAL (SELECT random() + 0 * i AS r1, random() AS r2) AS r;

INSERT INTO relations (name, keywords, relation_type)
SELECT CASE WHEN i <= 8 THEN (ARRAY['requires', 'prohibits', 'penalizes', 'applies_to', 'grants', 'limits',
                                     'defines', 'covers'])[i]
            ELSE {ZIPF} || ' ' || i END,
       ARRAY[{ZIPF}], 'legal_rule'
FROM words, generate_series(1, {relations}) AS i;

INSERT INTO documents (title, type, number, year, status)
SELECT 'Act ' || i, 'law', i::text, 1990 + i % 35, 'active' FROM generate_series(1, {documents}) AS i;
CREATE TEMP TABLE doc_ids AS SELECT row_number() OVER (ORDER BY id) AS k, id FROM documents;
INSERT INTO units (document_id, level, code, text, order_index)
SELECT d.id, 'article', 'art-' || i,
       'Article ' || i || '. The ' || {ZIPF} || ' must ' || {ZIPF} || ' the ' || {ZIPF}
           || ' before the ' || {ZIPF} || ' of the ' || {ZIPF} || '.', i
FROM words, generate_series(1, {units}) AS i JOIN doc_ids d ON d.k = 1 + i % {documents};

-- Triples: concepts and relations by a Zipf-like rank of their own.
CREATE TEMP TABLE concept_ids AS SELECT row_number() OVER (ORDER BY md5(id::text)) AS k, id FROM concepts;
CREATE TEMP TABLE relation_ids AS SELECT row_number() OVER (ORDER BY md5(id::text)) AS k, id FROM relations;
CREATE TEMP TABLE unit_ids AS SELECT row_number() OVER (ORDER BY id) AS k, id FROM units;
CREATE INDEX ON concept_ids (k);
CREATE INDEX ON unit_ids (k);
ANALYZE concept_ids;
ANALYZE unit_ids;
INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence, tfidf)
SELECT s.id, r.id, o.id, u.id, 'law ' || g.i, 0.8, round(random()::numeric, 3)
FROM (SELECT i,
             least({n}, floor(power({n}, random()))::int + 1) AS sk,
             least({relations}, floor(power({relations}, random()))::int + 1) AS rk,
             least({n}, floor(power({n}, random()))::int + 1) AS ok,
             1 + (i::bigint * 7919) % {units} AS uk
      FROM generate_series(1, {triples}) AS i) AS g
JOIN concept_ids s ON s.k = g.sk
JOIN relation_ids r ON r.k = g.rk
JOIN concept_ids o ON o.k = g.ok
JOIN unit_ids u ON u.k = g.uk;
COMMIT;
VACUUM ANALYZE;
"""
print(sql)
