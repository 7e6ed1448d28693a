/*
 * Makes and recognizes the three database errors that callers tell apart. Each one carries the
 * address of a private char as its tag, so a check matches on the tag and never on the message
 * text.
 */
#include "internal/db/errors.hpp"

#include <utility>

namespace lexgraph::db {
namespace {

// Tags compared by address: only their identity matters.
const char kNoRowsTag = 'n';
const char kUniqueViolationTag = 'u';
const char kConnectionTag = 'c';

}  // namespace

Error ErrNoRows() { return Error("no rows in result set", &kNoRowsTag); }
bool IsNoRows(const Error& err) { return Is(err, &kNoRowsTag); }
Error ErrUniqueViolation(std::string message) { return Error(std::move(message), &kUniqueViolationTag); }
bool IsUniqueViolation(const Error& err) { return Is(err, &kUniqueViolationTag); }
Error ErrConnection(std::string message) { return Error(std::move(message), &kConnectionTag); }
bool IsConnectionFailure(const Error& err) { return Is(err, &kConnectionTag); }

}  // namespace lexgraph::db
