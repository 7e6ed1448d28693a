#pragma once
// Databases for tests that need a live PostgreSQL. scripts/test starts a
// throwaway cluster and exports LEXGRAPH_TEST_PG (key/value conninfo of its
// admin database) and LEXGRAPH_TEST_TEMPLATE (a database holding the schema).
#include <string>
#include <string_view>

namespace lexgraph::testing {

// Conninfo of the cluster's admin database. Throws std::runtime_error when the
// tests were not started through `make test`: a pg test must never pass by
// silently skipping.
std::string AdminConninfo();

// Drops and recreates database t_<suite> (suite lower-cased, other characters
// than [a-z0-9_] replaced by '_', at most 60 characters in all) as a copy of
// the template, and returns a key/value conninfo for it. Throws
// std::runtime_error on any failure.
std::string FreshDatabase(std::string_view suite);

// The database name FreshDatabase uses for a suite.
std::string DatabaseName(std::string_view suite);

}  // namespace lexgraph::testing
