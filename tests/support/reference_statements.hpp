/*
 * Holds two parameterized SQL statements that rank rows of concepts and relations against one term
 * $1, scoring each match by tier and returning at most ten rows, highest score first with name
 * breaking ties.
 */
#pragma once
// The candidate searches as first written, verbatim: the differential test requires the
// index-served searches to answer exactly as these do, and the benchmarks time both.

namespace lexgraph::testing {

// The CASE order sets the tier: exact name 1.0, synonym 0.9, keyword 0.8, name substring 0.7,
// labelled 'fuzzy'. A name containing the term that is also a keyword scores 0.8. $1 is compared
// as given against lowercased columns.
inline constexpr char kReferenceConcepts[] =
    "SELECT id, name, concept_type, CASE WHEN LOWER(name) = $1 THEN 1.0 WHEN $1 = ANY(ARRAY(SELECT "
    "LOWER(unnest(synonyms)))) THEN 0.9 WHEN $1 = ANY(ARRAY(SELECT LOWER(unnest(keywords)))) THEN 0.8 WHEN "
    "LOWER(name) LIKE '%' || $1 || '%' THEN 0.7 ELSE 0.0 END as score, CASE WHEN LOWER(name) = $1 THEN 'exact' "
    "WHEN $1 = ANY(ARRAY(SELECT LOWER(unnest(synonyms)))) THEN 'synonym' WHEN $1 = ANY(ARRAY(SELECT "
    "LOWER(unnest(keywords)))) THEN 'keyword' ELSE 'fuzzy' END as match_type FROM concepts WHERE LOWER(name) = $1 "
    "OR $1 = ANY(ARRAY(SELECT LOWER(unnest(synonyms)))) OR $1 = ANY(ARRAY(SELECT LOWER(unnest(keywords)))) OR "
    "LOWER(name) LIKE '%' || $1 || '%' ORDER BY score DESC, name LIMIT 10";
// Same tiers without synonyms: exact 1.0, keyword 0.9, substring 0.7.
inline constexpr char kReferenceRelations[] =
    "SELECT id, name, relation_type, CASE WHEN LOWER(name) = $1 THEN 1.0 WHEN $1 = ANY(ARRAY(SELECT "
    "LOWER(unnest(keywords)))) THEN 0.9 WHEN LOWER(name) LIKE '%' || $1 || '%' THEN 0.7 ELSE 0.0 END as score, CASE "
    "WHEN LOWER(name) = $1 THEN 'exact' WHEN $1 = ANY(ARRAY(SELECT LOWER(unnest(keywords)))) THEN 'keyword' ELSE "
    "'fuzzy' END as match_type FROM relations WHERE LOWER(name) = $1 OR $1 = ANY(ARRAY(SELECT "
    "LOWER(unnest(keywords)))) OR LOWER(name) LIKE '%' || $1 || '%' ORDER BY score DESC, name LIMIT 10";

}  // namespace lexgraph::testing
