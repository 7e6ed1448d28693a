#pragma once
// Whether the database holds the schema this build needs. The service never applies
// db/schema.sql itself; it says so when the schema is missing or older.
#include <optional>
#include <string>

#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/task.hpp"

namespace lexgraph::db {

class Pool;

// The version db/schema.sql's lexgraph_schema_version() returns; raised with every change
// to the schema that this build relies on.
inline constexpr int kSchemaVersion = 1;

// What applies the schema, for messages to operators.
inline constexpr std::string_view kApplySchema = "psql -v ON_ERROR_STOP=1 -f db/schema.sql \"$DATABASE_URL\"";

// nullopt when the schema is in place at kSchemaVersion or later; otherwise one line that
// says what is wrong and how to mend it. An error when the database could not be asked.
Task<Result<std::optional<std::string>>> SchemaProblem(Ctx ctx, Pool& pool);

}  // namespace lexgraph::db
