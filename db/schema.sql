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
