#pragma once
// Parameters and rows in the binary wire formats of the types the store uses.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.hpp"
#include "internal/platform/core/time.hpp"
#include "internal/platform/uuid/uuid.hpp"

struct pg_result;

namespace lexgraph::db {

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
  Params& OptUuidArray(const std::optional<std::vector<uuid::Uuid>>& v);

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
  // The failure as a status, for the end of a read.
  Status Check() const;

 private:
  // Returns the next column's bytes, or nullptr for NULL (with len 0).
  const char* next(int& len, unsigned expectType, bool nullable);
  const Rows& rows_;
  int row_;
  int col_ = 0;
  std::optional<Error> err_;
};

}  // namespace lexgraph::db
