#pragma once
// One non-blocking libpq connection, awaited on its socket. Asio watches the socket but
// never owns it: libpq opens and closes it.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/db/codec.hpp"
#include "internal/db/statement.hpp"
#include "internal/platform/core/asio.hpp"
#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/task.hpp"

struct pg_conn;
struct pg_cancel;

namespace lexgraph::db {

// libpq's text may span lines and ends with a newline; the service reports one line.
std::string OneLine(std::string_view s);

// A request to stop the statement running on a connection. Sending it blocks (libpq 15 has
// no non-blocking cancel), so it is sent off the I/O threads.
struct CancelFree {
  void operator()(pg_cancel* c) const;
};
using CancelRequest = std::unique_ptr<pg_cancel, CancelFree>;
void SendCancel(CancelRequest req);

class PgConnection {
 public:
  explicit PgConnection(const asio::any_io_executor& ex);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects, ending early when ctx is cancelled. Errors are libpq's own, on one line.
  Task<Status> Open(std::string conninfo, Ctx ctx);
  // Runs the statements in one round trip, each in a transaction of its own as if sent
  // alone (a pipeline with a sync after each), and returns each one's rows or error, in
  // order. A statement is prepared on this connection the first time it is used, in the
  // same round trip, unless it is planned per run. When the connection fails (or ctx is
  // cancelled) midway, the statements not yet answered get that failure.
  Task<std::vector<Result<Rows>>> Run(Ctx ctx, std::vector<Query> queries);
  // One round trip to the server.
  Task<Status> Ping(Ctx ctx);

  // Can serve a statement: open, not broken, and the server has not spoken unasked (a
  // server that is going away says so on an idle connection).
  bool Healthy() const;
  // Can go back to the pool after a statement: open, not broken, no transaction left open.
  bool Reusable() const;
  // Gives up the statement in flight: the connection is never used again, and the returned
  // request (empty when libpq has none) asks the server to stop working on it.
  CancelRequest Abandon();

 private:
  Task<Status> waitSocket(Ctx ctx, asio::posix::descriptor_base::wait_type type);
  Task<Status> flush(Ctx ctx);
  // The next result, or null at the end of a command.
  Task<Result<pg_result*>> nextResult(Ctx ctx);
  struct Command;
  Task<Command> readCommand(Ctx ctx);
  const std::string* preparedName(const Query& q) const;
  bool send(const Query& q, const std::string* preparedName);
  Error connError() const;
  void attach();
  void detach();
  void serveOn(const asio::any_io_executor& ex);

  struct Finish {
    void operator()(pg_conn* c) const;
  };
  std::unique_ptr<pg_conn, Finish> pg_;
  asio::posix::stream_descriptor sock_;
  // Statement text (static, see Statement) to its prepared name on this connection.
  std::unordered_map<std::string_view, std::string> prepared_;
  bool broken_ = false;
};

}  // namespace lexgraph::db
