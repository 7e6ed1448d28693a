/*
 * Checks whether the database holds the needed schema. While the version function exists this
 * takes one query; when it does not, a second query checks only whether the table exists. The
 * result is nullopt when the schema is current, an operator message when it is missing or older,
 * or the query's error.
 */
#include "internal/db/schema.hpp"

#include <fmt/format.h>

#include "internal/db/codec.hpp"
#include "internal/db/pool.hpp"

namespace lexgraph::db {
namespace {

// One round trip while the schema is current; the function is missing from a database the
// schema never reached, or reached before it carried a version.
constexpr Statement kVersion = "SELECT lexgraph_schema_version(), to_regclass('documents') IS NOT NULL";
constexpr Statement kTables = "SELECT to_regclass('documents') IS NOT NULL";

// SQLSTATE 42883 is PostgreSQL's undefined_function; the error is recognised only by that code at
// the end of its message.
bool undefinedFunction(const Error& err) { return err.message().ends_with("(SQLSTATE 42883)"); }

std::string older(int found) {
  return fmt::format("database schema is older than this build needs (version {}, found {}): apply it with {}",
                     kSchemaVersion, found, kApplySchema);
}

std::string missing() { return fmt::format("database schema is missing: apply it with {}", kApplySchema); }

}  // namespace

Task<Result<std::optional<std::string>>> SchemaProblem(Ctx ctx, Pool& pool) {
  auto rows = co_await pool.QueryRow(ctx, kVersion, {});
  if (rows) {
    RowReader r(*rows, 0);
    const auto version = r.Int8();
    const bool tables = r.Bool();
    if (auto read = r.Check(); !read) co_return Fail(read.error());
    if (!tables) co_return missing();
    if (version < kSchemaVersion) co_return older(static_cast<int>(version));
    co_return std::nullopt;
  }
  if (!undefinedFunction(rows.error())) co_return Fail(rows.error());
  auto tables = co_await pool.QueryRow(ctx, kTables, {});
  if (!tables) co_return Fail(tables.error());
  RowReader r(*tables, 0);
  const bool present = r.Bool();
  if (auto read = r.Check(); !read) co_return Fail(read.error());
  // Tables present without the version function mean a schema from before versioning, reported as
  // version 0.
  co_return present ? older(0) : missing();
}

}  // namespace lexgraph::db
