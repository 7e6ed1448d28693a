-- lexgraph schema. Idempotent: the scripts apply it at every start, so every
-- statement must be a no-op on a database that already has it.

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

-- Candidate searches compare LOWER(name) for equality.
CREATE INDEX IF NOT EXISTS concepts_lower_name_idx  ON concepts (lower(name));
CREATE INDEX IF NOT EXISTS relations_lower_name_idx ON relations (lower(name));
