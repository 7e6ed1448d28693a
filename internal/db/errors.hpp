#pragma once
// The database errors that callers tell apart.
#include "internal/platform/core/error.hpp"

namespace lexgraph::db {

// The no-rows outcome of a single-row read: "no rows in result set".
Error ErrNoRows();
bool IsNoRows(const Error& err);
// A statement failed on a unique constraint (SQLSTATE 23505).
bool IsUniqueViolation(const Error& err);

}  // namespace lexgraph::db
