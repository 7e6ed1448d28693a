/*
 * Creates per-process PostgreSQL test databases from the admin conninfo in LEXGRAPH_TEST_PG and
 * gives tests a blocking libpq session. FreshDatabase and EmptyDatabase both go through recreate:
 * it connects with AdminConninfo, drops and re-creates the database named by DatabaseName from a
 * template, and returns the admin conninfo with its dbname swapped by WithDatabase. ApplySchema
 * runs psql in a child process and waits for it. AdminSession owns one connection. Rows is its
 * single query path, and Column, One and Backends narrow what Rows returns.
 */
#include "tests/support/pgtest.hpp"

#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/platform/text/ascii.hpp"

namespace lexgraph::testing {
namespace {

// These deleters let unique_ptr release each libpq object with its matching free function, so a
// throw partway through a helper still frees what it holds.
struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
struct OptionsDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
struct FreeDeleter {
  void operator()(char* p) const { PQfreemem(p); }
};

// libpq error messages end in a newline. Stripping trailing newlines and blanks keeps each thrown
// message on one line, and a null message gives an empty string.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Single quotes let values hold blanks; the quote and backslash need escaping.
std::string QuoteValue(std::string_view v) {
  // Example: it's becomes 'it\'s', and a\b becomes 'a\\b'.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// An unset variable and an empty one both give "", and callers treat both as missing.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Only PGRES_COMMAND_OK passes, so a statement that returns rows would throw here. The result is
// cleared on both paths.
void Exec(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, ResultDeleter> res(PQexec(conn, sql.c_str()));
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error("pgtest: " + sql + ": " + Trimmed(PQresultErrorMessage(res.get())));
  }
}

// The escaped identifier is double-quoted, so names holding blanks or semicolons stay one
// identifier in the DDL. A null return means escaping failed.
std::string QuoteIdent(PGconn* conn, const std::string& ident) {
  std::unique_ptr<char, FreeDeleter> q(PQescapeIdentifier(conn, ident.data(), ident.size()));
  if (!q) throw std::runtime_error("pgtest: quoting " + ident + ": " + Trimmed(PQerrorMessage(conn)));
  return q.get();
}

// The admin conninfo with its dbname replaced.
std::string WithDatabase(const std::string& conninfo, const std::string& dbname) {
  // err is filled only on a parse failure. It is copied into msg before PQfreemem releases it.
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsDeleter> opts(PQconninfoParse(conninfo.c_str(), &err));
  if (!opts) {
    std::string msg = Trimmed(err);
    PQfreemem(err);
    throw std::runtime_error("pgtest: LEXGRAPH_TEST_PG is not a valid conninfo: " + msg);
  }
  std::string out;
  // The option array ends at an entry with a null keyword. Entries without a value are skipped,
  // and any dbname is dropped so the new one, appended last, appears exactly once. For example,
  // host=/tmp port=5433 dbname=postgres with t_x_42 gives host='/tmp' port='5433' dbname='t_x_42'.
  for (const PQconninfoOption* o = opts.get(); o->keyword; ++o) {
    if (!o->val || std::string_view(o->keyword) == "dbname") continue;
    out += o->keyword;
    out += '=';
    out += QuoteValue(o->val);
    out += ' ';
  }
  return out + "dbname=" + QuoteValue(dbname);
}

}  // namespace

std::string AdminConninfo() {
  std::string admin = Env("LEXGRAPH_TEST_PG");
  if (admin.empty()) {
    throw std::runtime_error(
        "LEXGRAPH_TEST_PG is not set: this test needs PostgreSQL; run it through `make test` "
        "(scripts/test <builddir>), which starts a throwaway cluster for it");
  }
  return admin;
}

// The result is t_, then the filtered suite, then _<pid>, kept within PostgreSQL's 63-byte
// identifier limit, past which the server would cut the name. Each byte of a multi-byte character
// becomes its own '_'.
std::string DatabaseName(std::string_view suite) {
  // Each test case may run in a process of its own, next to others of its suite: the
  // process's number keeps their databases apart.
  const std::string pid = "_" + std::to_string(::getpid());
  std::string name = "t_";
  for (char c : suite) {
    // The loop stops once the name plus the pid suffix reach 63 bytes. With pid suffix _4242 (5
    // bytes), at most 56 suite characters follow t_.
    if (name.size() + pid.size() == 63) break;
    c = text::ToLowerAscii(c);
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    name += keep ? c : '_';
  }
  return name + pid;
}

namespace {

// The steps run in order: connect as admin, silence notices, drop any leftover copy, then create
// from the template. The conninfo returned points at the new database.
std::string recreate(std::string_view suite, const std::string& tmpl) {
  const std::string admin = AdminConninfo();
  const std::string name = DatabaseName(suite);

  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdb(admin.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("pgtest: connecting to " + admin + ": " + Trimmed(PQerrorMessage(conn.get())));
  }
  // This keeps the notice that DROP ... IF EXISTS raises for an absent database out of the test
  // output.
  Exec(conn.get(), "SET client_min_messages = warning");
  const std::string db = QuoteIdent(conn.get(), name);
  // FORCE: a crashed earlier run may have left sessions on it.
  Exec(conn.get(), "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  // The template name is quoted as well, so a LEXGRAPH_TEST_TEMPLATE value with odd characters is
  // still taken as one name.
  Exec(conn.get(), "CREATE DATABASE " + db + " TEMPLATE " + QuoteIdent(conn.get(), tmpl));
  return WithDatabase(admin, name);
}

}  // namespace

std::string FreshDatabase(std::string_view suite) {
  std::string tmpl = Env("LEXGRAPH_TEST_TEMPLATE");
  return recreate(suite, tmpl.empty() ? "lexgraph_template" : tmpl);
}

// template0 carries no schema, so callers build their own tables or run ApplySchema.
std::string EmptyDatabase(std::string_view suite) { return recreate(suite, "template0"); }

void ApplySchema(const std::string& conninfo, const std::string& file) {
  // psql runs the file statement by statement, as the scripts do: some statements may not
  // run inside a transaction.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("pgtest: fork failed");
  // In the child, PGOPTIONS passes the server setting to psql's session. -X skips psqlrc, and
  // ON_ERROR_STOP makes psql stop and exit non-zero at the first error. _exit(127) ends a child
  // whose exec failed without running the parent's cleanup.
  if (pid == 0) {
    ::setenv("PGOPTIONS", "-c client_min_messages=warning", 1);
    ::execlp("psql", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo.c_str(), "-f", file.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // A wait error, a signal death or any non-zero exit all count as failure.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("pgtest: psql -f " + file + " failed");
  }
}

// Defined here so the header needs only the pg_conn forward declaration.
void AdminSession::Finish::operator()(pg_conn* c) const { PQfinish(c); }

// PQconnectdb returns a connection object even on failure. conn_ is already constructed by then,
// so it is finished when the constructor throws.
AdminSession::AdminSession(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    throw std::runtime_error("connecting: " + Trimmed(PQerrorMessage(conn_.get())));
  }
  // Notices (such as those of DROP ... CASCADE) would only clutter the test output.
  PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
}

AdminSession::~AdminSession() = default;

// Parameters are sent as text with types left for the server to infer, and results come back in
// text form. Each value is copied into the rows before res is cleared.
std::vector<AdminSession::Row> AdminSession::Rows(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  std::unique_ptr<PGresult, ResultDeleter> res(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()),
                                                            nullptr, values.data(), nullptr, nullptr, 0));
  auto st = PQresultStatus(res.get());
  // COMMAND_OK is accepted too, so DDL and plain DML can go through Rows and yield no rows.
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    throw std::runtime_error(sql + ": " + Trimmed(PQresultErrorMessage(res.get())));
  }
  std::vector<Row> rows;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(res.get()); ++c) {
      row.push_back(PQgetisnull(res.get(), r, c) ? std::nullopt
                                                 : std::optional<std::string>(PQgetvalue(res.get(), r, c)));
    }
  }
  return rows;
}

AdminSession::Row AdminSession::Column(const std::string& sql, const std::vector<std::string>& params) {
  Row out;
  // A row without columns contributes nullopt, so the output has one entry per row.
  for (auto& row : Rows(sql, params)) out.push_back(row.empty() ? std::nullopt : std::move(row[0]));
  return out;
}

std::string AdminSession::One(const std::string& sql, const std::vector<std::string>& params) {
  auto rows = Rows(sql, params);
  // Zero rows, several rows, several columns or a NULL value all throw.
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) {
    throw std::runtime_error(sql + ": not one value");
  }
  return *rows[0][0];
}

// pg_backend_pid() excludes this session itself. count(*) arrives as text and is parsed by stoi.
int AdminSession::Backends(const std::string& app) {
  return std::stoi(
      One("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND pid <> pg_backend_pid()", {app}));
}

}  // namespace lexgraph::testing
