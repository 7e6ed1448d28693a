#pragma once
// Databases for tests that need a live PostgreSQL. scripts/test starts a
// throwaway cluster and exports LEXGRAPH_TEST_PG (key/value conninfo of its
// admin database) and LEXGRAPH_TEST_TEMPLATE (a database holding the schema).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

namespace lexgraph::testing {

// Conninfo of the cluster's admin database. Throws std::runtime_error when the
// tests were not started through `make test`: a pg test must never pass by
// silently skipping.
std::string AdminConninfo();

// Drops and recreates database t_<suite>_<process id> (suite lower-cased, other
// characters than [a-z0-9_] replaced by '_', cut so that the name fits in 63
// bytes) as a copy of the template, and returns a key/value conninfo for it.
// Throws std::runtime_error on any failure.
std::string FreshDatabase(std::string_view suite);

// The same, but empty: a copy of template0, without the schema.
std::string EmptyDatabase(std::string_view suite);

// Applies a schema file with psql, statement by statement as the scripts do. Throws
// std::runtime_error when psql fails.
void ApplySchema(const std::string& conninfo, const std::string& file);

// The database name FreshDatabase uses for a suite in this process.
std::string DatabaseName(std::string_view suite);

// A plain blocking libpq session beside the code under test, to set up and watch the
// server's side. Every failure throws std::runtime_error.
class AdminSession {
 public:
  explicit AdminSession(const std::string& conninfo);
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  using Row = std::vector<std::optional<std::string>>;  // NULL reads as nullopt
  // Every row of the statement, in text form; none for a statement without rows.
  std::vector<Row> Rows(const std::string& sql, const std::vector<std::string>& params = {});
  // The first column of every row.
  Row Column(const std::string& sql, const std::vector<std::string>& params = {});
  // The value of a statement that returns one row of one non-NULL column.
  std::string One(const std::string& sql, const std::vector<std::string>& params = {});
  // Sessions of the database whose application_name is app, other than this one.
  int Backends(const std::string& app);

  pg_conn* raw() { return conn_.get(); }

 private:
  struct Finish {
    void operator()(pg_conn* c) const;
  };
  std::unique_ptr<pg_conn, Finish> conn_;
};

}  // namespace lexgraph::testing
