-- lexgraph schema. Idempotent: the scripts apply it at every start, so every
-- statement must be a no-op on a database that already has it, and it upgrades an
-- older database in place. Apply it statement by statement (psql -f), never inside a
-- transaction: the search indexes are built CONCURRENTLY.
--
-- What the first upgrade of a large live database costs (measured at 1,000,000
-- concepts, 2,000,000 triples; bench/README.md has the method): adding the stored
-- lower-cased columns rewrites concepts (about 11 s) and relations under an ACCESS
-- EXCLUSIVE lock, so they are closed to reads and writes for that time; the five search
-- indexes are then built CONCURRENTLY (about 17 s), with reads and writes going on.
-- Later starts find everything in place and change nothing.

-- Trigram indexes serve the candidate searches' LIKE '%term%'.
CREATE EXTENSION IF NOT EXISTS pg_trgm;

-- Lower-cases every element; NULL elements stay NULL and a NULL array gives an empty
-- one, so that array containment on the result matches exactly where the searches'
-- "$1 = ANY(ARRAY(SELECT LOWER(unnest(...))))" is true.
CREATE OR REPLACE FUNCTION lexgraph_lower_array(items text[]) RETURNS text[]
    LANGUAGE sql IMMUTABLE PARALLEL SAFE
    RETURN ARRAY(SELECT lower(item) FROM unnest(items) AS item);

CREATE TABLE IF NOT EXISTS documents (
    id         uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    title      text        NOT NULL,
    type       text        NOT NULL,
    number     text,
    year       bigint,
    authority  text,
    status     text        NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS units (
    id          uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    document_id uuid        NOT NULL REFERENCES documents (id),
    level       text        NOT NULL,
    code        text,
    text        text        NOT NULL,
    parent_id   uuid        REFERENCES units (id),
    order_index bigint      NOT NULL,
    created_at  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS concepts (
    id           uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    name         text        NOT NULL,
    description  text,
    synonyms     text[],
    keywords     text[],
    concept_type text        NOT NULL,
    created_at   timestamptz NOT NULL DEFAULT now(),
    -- Concurrent get-or-create of one name then fails instead of duplicating it.
    CONSTRAINT concepts_name_key UNIQUE (name)
);

CREATE TABLE IF NOT EXISTS relations (
    id            uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    name          text        NOT NULL,
    description   text,
    keywords      text[],
    relation_type text        NOT NULL,
    created_at    timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT relations_name_key UNIQUE (name)
);

CREATE TABLE IF NOT EXISTS triples (
    id             uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    subject_id     uuid        NOT NULL REFERENCES concepts (id),
    relation_id    uuid        NOT NULL REFERENCES relations (id),
    object_id      uuid        NOT NULL REFERENCES concepts (id),
    unit_id        uuid        NOT NULL REFERENCES units (id),
    doc_ref        text        NOT NULL,
    confidence     real        NOT NULL,
    -- Extracted triples are inserted without a score; 0 ranks them below
    -- requested ones, whose score defaults to 0.5.
    tfidf          real        NOT NULL DEFAULT 0,
    is_blacklisted boolean     NOT NULL DEFAULT false,
    context        text,
    created_at     timestamptz NOT NULL DEFAULT now()
);

-- Joins. Units are read back per document in order.
CREATE INDEX IF NOT EXISTS units_document_id_idx ON units (document_id, order_index);
CREATE INDEX IF NOT EXISTS units_parent_id_idx   ON units (parent_id);
CREATE INDEX IF NOT EXISTS triples_subject_id_idx  ON triples (subject_id);
CREATE INDEX IF NOT EXISTS triples_relation_id_idx ON triples (relation_id);
CREATE INDEX IF NOT EXISTS triples_object_id_idx   ON triples (object_id);
CREATE INDEX IF NOT EXISTS triples_unit_id_idx     ON triples (unit_id);

-- A star without clauses walks this index and stops after the first 50 rows.
CREATE INDEX IF NOT EXISTS triples_rank_idx
    ON triples (tfidf DESC NULLS LAST, confidence DESC, created_at DESC)
    WHERE NOT is_blacklisted;

-- The candidate searches. Each search runs four tiers (exact name, synonym, keyword,
-- name containing the term), each taking the first ten by name: a frequent term walks
-- the name index (the unique constraint's) and stops after ten; a rare one takes a
-- bitmap of the index below that serves its tier.
-- One statement for both columns: each ALTER that adds a stored column rewrites the table.
ALTER TABLE concepts
    ADD COLUMN IF NOT EXISTS lower_synonyms text[] GENERATED ALWAYS AS (lexgraph_lower_array(synonyms)) STORED,
    ADD COLUMN IF NOT EXISTS lower_keywords text[] GENERATED ALWAYS AS (lexgraph_lower_array(keywords)) STORED;
ALTER TABLE relations ADD COLUMN IF NOT EXISTS lower_keywords text[]
    GENERATED ALWAYS AS (lexgraph_lower_array(keywords)) STORED;

-- A concurrent build that failed leaves an invalid index behind, which IF NOT EXISTS
-- would keep: drop such leftovers of ours so that the builds below run again.
DO $$
DECLARE
    leftover regclass;
BEGIN
    FOR leftover IN
        SELECT i.indexrelid::regclass FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
        JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE NOT i.indisvalid AND n.nspname = current_schema()
          AND c.relname IN ('concepts_lower_name_idx', 'relations_lower_name_idx', 'concepts_lower_synonyms_idx',
                            'concepts_lower_keywords_idx', 'relations_lower_keywords_idx',
                            'concepts_lower_name_trgm_idx', 'relations_lower_name_trgm_idx')
    LOOP
        EXECUTE format('DROP INDEX %s', leftover);
    END LOOP;
END
$$;

-- Exact tier: LOWER(name) equal to the term.
CREATE INDEX CONCURRENTLY IF NOT EXISTS concepts_lower_name_idx  ON concepts (lower(name));
CREATE INDEX CONCURRENTLY IF NOT EXISTS relations_lower_name_idx ON relations (lower(name));
-- Synonym and keyword tiers: the lower-cased array contains the term.
CREATE INDEX CONCURRENTLY IF NOT EXISTS concepts_lower_synonyms_idx  ON concepts USING gin (lower_synonyms);
CREATE INDEX CONCURRENTLY IF NOT EXISTS concepts_lower_keywords_idx  ON concepts USING gin (lower_keywords);
CREATE INDEX CONCURRENTLY IF NOT EXISTS relations_lower_keywords_idx ON relations USING gin (lower_keywords);
-- Fuzzy tier: LOWER(name) LIKE '%term%'.
CREATE INDEX CONCURRENTLY IF NOT EXISTS concepts_lower_name_trgm_idx
    ON concepts USING gin (lower(name) gin_trgm_ops);
CREATE INDEX CONCURRENTLY IF NOT EXISTS relations_lower_name_trgm_idx
    ON relations USING gin (lower(name) gin_trgm_ops);

-- Passage search. Every unit's text is kept as a tsvector in unit_search, and every
-- document's title and number in document_search, both filled by triggers so that the
-- ingest's own statements stay as they are. Text is folded before the built-in english
-- configuration stems it: British spellings read as American ones (licence/license,
-- authorise/authorize, colour/color), a version's trailing .0 is dropped, paths split
-- into their parts, and an identifier such as GPL-3.0 or GPLv3 also gives one token
-- (gpl3), so that the question's spelling of a name meets the text's.
--
-- A question goes through lexgraph_search_question, which also joins a name and the
-- number after it ("Apache 2", "GPL version 2" give apache2, gpl2); texts are not joined
-- that way, where "and 2" would make a token.
CREATE OR REPLACE FUNCTION lexgraph_search_fold(t text) RETURNS text
    LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT
RETURN
  regexp_replace(regexp_replace(regexp_replace(regexp_replace(regexp_replace(
  regexp_replace(regexp_replace(regexp_replace(regexp_replace(regexp_replace(
  regexp_replace(regexp_replace(regexp_replace(
    lower(t),
    '/', ' ', 'g'),
    '(\d)(?:\.0)+(?![.\d])', '\1', 'g'),
    '\m([a-z][a-z0-9]*)(?:-v?|v)(\d+(?:\.\d+)*)\M', '\1 \2 \1\2', 'g'),
    '\m(licen|defen|offen|preten)c(?=(?:e|es|ed|ing)\M)', '\1s', 'g'),
    '\mpractis(?=(?:e|es|ed|ing)\M)', 'practic', 'g'),
    '\m([a-z]{2,})is(?=(?:e|es|ed|ing|ation|ations|er|ers)\M)', '\1iz', 'g'),
    '\m([a-z]{3,})ys(?=(?:e|es|ed|ing)\M)', '\1yz', 'g'),
    '\m([a-z]{3,})our(?=(?:s|ed|ing|ite|ites|able|ably|er|ers|ful|less)?\M)', '\1or', 'g'),
    '\m(cent|met|theat|fib|lit|calib|sab|somb|spect|lust|manoeuv|meag)re(?=(?:s|d)?\M)', '\1er', 'g'),
    '\m(catal|dial|anal|monol|prol|epil)ogue(?=s?\M)', '\1og', 'g'),
    -- travelled, signalled: the stems' shared endings are factored out, which the regular
    -- expression engine matches several times faster than a plain list of words.
    '\m((?:trav|canc|lab|mod|couns|fu|lev|chann|tunn|pan|quarr|jew|marv|lib)el|(?:sign|tot|equ|di|riv)al)l(?=(?:ed|ing|er|ers|ation)\M)',
    '\1', 'g'),
    '\m(enrol|fulfil|instal|instil|distil)(?=(?:s|ment|ments)?\M)', '\1l', 'g'),
    '\m(judg|acknowledg|abridg)ement(?=s?\M)', '\1ment', 'g');

-- Only a unit's first 100,000 characters are indexed: a tsvector holds at most 1 MB of
-- lexemes, and the ingest must take a unit of any size.
CREATE OR REPLACE FUNCTION lexgraph_search_vector(t text) RETURNS tsvector
    LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT
RETURN to_tsvector('english'::regconfig, lexgraph_search_fold(left(t, 100000)));

CREATE OR REPLACE FUNCTION lexgraph_search_question(t text) RETURNS tsvector
    LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT
RETURN lexgraph_search_vector(regexp_replace(regexp_replace(lower(t),
    '\m([a-z][a-z0-9]*) (?:version|ver\.?|v\.?) ?(\d+(?:\.\d+)*)\M', '\1-\2', 'g'),
    '\m([a-z][a-z0-9]*) (\d+(?:\.\d+)*)\M', '\1-\2', 'g'));
-- Capturing groups are kept to what a replacement uses: the engine matches several times
-- slower with each one it must report.

-- One lexeme as a query, quoted as tsquery input wants it, so that no lexeme is read as
-- an operator.
CREATE OR REPLACE FUNCTION lexgraph_search_lexeme(lexeme text) RETURNS tsquery
    LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT
RETURN ('''' || replace(replace(lexeme, '\', '\\'), '''', '''''') || '''')::tsquery;

-- What a unit is found by: its code (read as a question is, so that "article 30" meets
-- Article 30), then its text.
CREATE OR REPLACE FUNCTION lexgraph_search_unit(code text, body text) RETURNS tsvector
    LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN coalesce(lexgraph_search_question(code), ''::tsvector) || coalesce(lexgraph_search_vector(body), ''::tsvector);

-- Word positions a vector holds: a unit's length as ranking sees it.
CREATE OR REPLACE FUNCTION lexgraph_search_words(v tsvector) RETURNS integer
    LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT
RETURN (SELECT coalesce(sum(coalesce(array_length(x.positions, 1), 1)), 0)::integer FROM unnest(v) AS x);

CREATE TABLE IF NOT EXISTS unit_search (
    unit_id     uuid     PRIMARY KEY REFERENCES units (id) ON DELETE CASCADE,
    document_id uuid     NOT NULL,
    words       integer  NOT NULL,
    tsv         tsvector NOT NULL
);

CREATE TABLE IF NOT EXISTS document_search (
    document_id uuid     PRIMARY KEY REFERENCES documents (id) ON DELETE CASCADE,
    tsv         tsvector NOT NULL
);

-- Concept names, so that a unit whose facts name a question word can be told cheaply.
CREATE TABLE IF NOT EXISTS concept_search (
    concept_id uuid     PRIMARY KEY REFERENCES concepts (id) ON DELETE CASCADE,
    tsv        tsvector NOT NULL
);

CREATE OR REPLACE FUNCTION lexgraph_index_unit() RETURNS trigger
    LANGUAGE plpgsql AS $$
DECLARE
    v tsvector := lexgraph_search_unit(NEW.code, NEW.text);
BEGIN
    INSERT INTO unit_search (unit_id, document_id, words, tsv)
    VALUES (NEW.id, NEW.document_id, lexgraph_search_words(v), v)
    ON CONFLICT (unit_id) DO UPDATE
        SET document_id = excluded.document_id, words = excluded.words, tsv = excluded.tsv;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION lexgraph_index_document() RETURNS trigger
    LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO document_search (document_id, tsv)
    VALUES (NEW.id, lexgraph_search_question(NEW.title || ' ' || coalesce(NEW.number, '')))
    ON CONFLICT (document_id) DO UPDATE SET tsv = excluded.tsv;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION lexgraph_index_concept() RETURNS trigger
    LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO concept_search (concept_id, tsv) VALUES (NEW.id, lexgraph_search_vector(NEW.name))
    ON CONFLICT (concept_id) DO UPDATE SET tsv = excluded.tsv;
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER units_search_index
    AFTER INSERT OR UPDATE OF code, text, document_id ON units
    FOR EACH ROW EXECUTE FUNCTION lexgraph_index_unit();
CREATE OR REPLACE TRIGGER documents_search_index
    AFTER INSERT OR UPDATE OF title, number ON documents
    FOR EACH ROW EXECUTE FUNCTION lexgraph_index_document();
CREATE OR REPLACE TRIGGER concepts_search_index
    AFTER INSERT OR UPDATE OF name ON concepts
    FOR EACH ROW EXECUTE FUNCTION lexgraph_index_concept();

-- Rows stored before the search existed (a no-op once every row has its entry).
INSERT INTO document_search (document_id, tsv)
SELECT d.id, lexgraph_search_question(d.title || ' ' || coalesce(d.number, '')) FROM documents d
WHERE NOT EXISTS (SELECT 1 FROM document_search s WHERE s.document_id = d.id)
ON CONFLICT (document_id) DO NOTHING;
INSERT INTO concept_search (concept_id, tsv)
SELECT c.id, lexgraph_search_vector(c.name) FROM concepts c
WHERE NOT EXISTS (SELECT 1 FROM concept_search s WHERE s.concept_id = c.id)
ON CONFLICT (concept_id) DO NOTHING;
INSERT INTO unit_search (unit_id, document_id, words, tsv)
SELECT u.id, u.document_id, lexgraph_search_words(v.tsv), v.tsv
FROM units u CROSS JOIN LATERAL (SELECT lexgraph_search_unit(u.code, u.text) AS tsv) v
WHERE NOT EXISTS (SELECT 1 FROM unit_search s WHERE s.unit_id = u.id)
ON CONFLICT (unit_id) DO NOTHING;

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
               JOIN pg_namespace n ON n.oid = c.relnamespace
               WHERE NOT i.indisvalid AND n.nspname = current_schema() AND c.relname = 'unit_search_tsv_idx') THEN
        DROP INDEX unit_search_tsv_idx;
    END IF;
END
$$;
CREATE INDEX CONCURRENTLY IF NOT EXISTS unit_search_tsv_idx ON unit_search USING gin (tsv);
CREATE INDEX IF NOT EXISTS unit_search_document_id_idx ON unit_search (document_id);
-- A search takes a common word's frequency from the statistics ANALYZE keeps and counts
-- the others: a longer list of common lexemes (5,000 rather than 1,000) leaves fewer and
-- rarer words to count.
ALTER TABLE unit_search ALTER COLUMN tsv SET STATISTICS 500;
CREATE INDEX IF NOT EXISTS document_search_tsv_idx ON document_search USING gin (tsv);

-- The schema's version, which the service checks at start and on GET /readyz. A function,
-- so that truncating or dropping tables cannot take it away; defined last, so that a run of
-- this file that stopped half way leaves the older version in place. Raise it with every
-- change the service comes to rely on.
CREATE OR REPLACE FUNCTION lexgraph_schema_version() RETURNS integer
    LANGUAGE sql IMMUTABLE PARALLEL SAFE
    RETURN 1;
