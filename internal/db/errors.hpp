#pragma once
// The database errors that callers tell apart.
#include <string>

#include "internal/platform/core/error.hpp"

namespace lexgraph::db {

// The no-rows outcome of a single-row read: "no rows in result set".
Error ErrNoRows();
bool IsNoRows(const Error& err);
// A statement failed on a unique constraint (SQLSTATE 23505).
Error ErrUniqueViolation(std::string message);
bool IsUniqueViolation(const Error& err);
// The database could not be reached or the session with it ended: the connection broke or
// could not be opened, the server ended the session (a FATAL or PANIC report, SQLSTATE
// class 08 or 57P), or the pool is closed. Unlike a statement's own error, it says nothing
// about the statement, and the work the caller was doing is cut short.
Error ErrConnection(std::string message);
bool IsConnectionFailure(const Error& err);

}  // namespace lexgraph::db
