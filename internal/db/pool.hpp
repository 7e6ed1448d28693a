#pragma once
// Asynchronous PostgreSQL access: a pool of at most 10 non-blocking libpq connections,
// statements prepared once per connection, parameters and results in binary form.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/task.hpp"
#include "internal/platform/core/time.hpp"
#include "internal/platform/uuid/uuid.hpp"

struct pg_result;

namespace lexgraph::db {

inline constexpr int kMaxConns = 10;

// The no-rows outcome of a single-row read; recognised with IsNoRows.
Error ErrNoRows();
bool IsNoRows(const Error& err);
// A statement failed on a unique constraint (SQLSTATE 23505).
bool IsUniqueViolation(const Error& err);

// Positional parameters, sent in binary with explicit lengths and types.
class Params {
 public:
  Params& Text(std::string_view v);
  Params& OptText(const std::optional<std::string>& v);
  Params& Int8(std::int64_t v);
  Params& OptInt8(const std::optional<std::int64_t>& v);
  Params& Float4(float v);
  Params& Bool(bool v);
  Params& Uuid(const uuid::Uuid& v);
  Params& OptUuid(const std::optional<uuid::Uuid>& v);
  // nullopt is sent as NULL, an empty list as an empty array.
  Params& TextArray(const std::optional<std::vector<std::string>>& v);
  Params& UuidArray(const std::vector<uuid::Uuid>& v);

  std::size_t size() const { return types_.size(); }
  const std::vector<unsigned>& types() const { return types_; }
  const std::vector<std::string>& values() const { return values_; }
  const std::vector<bool>& nulls() const { return nulls_; }

 private:
  Params& push(unsigned type, std::string value, bool isNull = false);
  std::vector<unsigned> types_;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
};

// A completed statement's rows (binary format).
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* res);
  int size() const;
  pg_result* raw() const { return res_.get(); }

 private:
  struct Free {
    void operator()(pg_result* r) const;
  };
  std::shared_ptr<pg_result> res_;
};

// Reads the columns of one row left to right. The first failure sticks; check err() at the end.
class RowReader {
 public:
  RowReader(const Rows& rows, int row) : rows_(rows), row_(row) {}
  std::string Text();
  std::optional<std::string> OptText();
  std::int64_t Int8();
  std::optional<std::int64_t> OptInt8();
  float Float4();
  bool Bool();
  uuid::Uuid Uuid();
  std::optional<uuid::Uuid> OptUuid();
  Time Timestamp();
  std::optional<std::vector<std::string>> OptTextArray();

  const std::optional<Error>& err() const { return err_; }

 private:
  // Returns the next column's bytes, or nullptr for NULL (with len 0).
  const char* next(int& len, unsigned expectType, bool nullable);
  const Rows& rows_;
  int row_;
  int col_ = 0;
  std::optional<Error> err_;
};

class Pool;

// Opens the pool described by a URL or key/value connection string and pings it within
// 5 seconds. Errors are libpq's own, unchanged.
Task<Result<std::shared_ptr<Pool>>> Connect(Ctx ctx, std::string url);

// Each calling coroutine must run on a strand (as every request does) or on a one-thread
// io_context: a waiting caller is woken through its own executor, which must not run the
// wake-up on another thread while the caller is still parking.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  ~Pool();
  // Runs one statement (prepared once per connection) and returns all its rows.
  Task<Result<Rows>> Query(Ctx ctx, std::string_view sql, Params params);
  // Runs a single-row read: the no-rows error when the statement returned no row.
  Task<Result<Rows>> QueryRow(Ctx ctx, std::string_view sql, Params params);
  // Runs one round trip to the server.
  Task<Status> Ping(Ctx ctx);
  // Waits until every connection in use is back, then closes them all.
  Task<void> Close();

  int OpenConnections() const;

  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lexgraph::db
