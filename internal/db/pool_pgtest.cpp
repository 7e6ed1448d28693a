/*
 * Integration tests that run the pool against a live PostgreSQL server. They cover
 * connection-string errors, session settings, the connection cap, waiters that give up, cancelled
 * statements and batches, replacement of killed connections, hand-offs through one connection,
 * Close, the destroy check, and value round trips. PoolTest creates one fresh database per suite
 * and a new io_context per test. Each pool is tagged with the running test's name as
 * application_name, so an Admin session can count that test's server backends. The coroutine
 * helpers Timed and SleepBriefly are driven by RunSync or RunParallel. CodecTest opens a pool in
 * SetUp, and its Row helper reads the first row of one statement.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/db/pool.hpp"
#include "internal/platform/core/asio.hpp"
#include "tests/support/env.hpp"
#include "tests/support/pgtest.hpp"
#include "tests/support/pool.hpp"
#include "tests/support/run.hpp"

namespace lexgraph::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lexgraph::testing::RunParallel;
using lexgraph::testing::RunSync;
using ::testing::HasSubstr;

using Admin = lexgraph::testing::AdminSession;

// Returns the value of one keyword as libpq parses conninfo. A keyword absent from the string has
// no value and yields an empty string. A string libpq rejects throws, after its error text is
// freed.
std::string Option(const std::string& conninfo, std::string_view key) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    throw std::runtime_error("bad conninfo");
  }
  std::string out;
  // libpq ends the option array with an entry whose keyword is null.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (key == o->keyword && o->val) out = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

// A port on which nothing listens, for as long as no one else takes it.
unsigned short FreePort(asio::io_context& ioc) {
  // Port 0 lets the OS choose a free port. The acceptor closes when the function returns, so a
  // connection to that port is refused.
  asio::ip::tcp::acceptor a(ioc, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// err is empty when the statement succeeded. done records when it returned, so tests can order
// completions across tasks.
struct Outcome {
  std::optional<Error> err;
  Clock::time_point done;
};

// Runs one statement, under a context cancelled after cancelAfter when given.
Task<Outcome> Timed(Pool& pool, Statement sql, std::optional<std::chrono::milliseconds> cancelAfter = {}) {
  // Each call gets its own context, so cancelling one statement touches no other.
  Ctx ctx;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (cancelAfter) {
    timer.expires_after(*cancelAfter);
    // The wait ends with an error when timer.cancel() below aborts it, so only a real expiry
    // cancels the context.
    timer.async_wait([ctx](boost::system::error_code ec) {
      if (!ec) ctx.Cancel();
    });
  }
  auto r = co_await pool.Query(ctx, sql, Params());
  // A statement that finished first stops the timer, so its context is not cancelled after the
  // fact.
  timer.cancel();
  co_return Outcome{r ? std::nullopt : std::optional<Error>(r.error()), Clock::now()};
}

// A statement of 50 ms that notes the most connections the pool had open.
Task<Status> SleepBriefly(Pool& pool, std::atomic<int>& maxOpen) {
  // OpenConnections is read after the lease is back. It still counts idle connections, because it
  // counts slots.
  auto r = co_await pool.Query(Ctx{}, "SELECT pg_sleep(0.05)", Params());
  int now = pool.OpenConnections();
  // Raises maxOpen to now only if now is larger. On failure compare_exchange_weak reloads seen,
  // and the loop ends once now is no larger. Example: maxOpen is 7 and now is 9, so the exchange
  // stores 9; had another task stored 10 first, seen becomes 10 and the loop stops.
  for (int seen = maxOpen; now > seen && !maxOpen.compare_exchange_weak(seen, now);) {
  }
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

class PoolTest : public ::testing::Test {
 protected:
  // The database is created once and shared by every test in the suite, CodecTest's included.
  static void SetUpTestSuite() { conninfo_ = lexgraph::testing::FreshDatabase("pool"); }

  std::shared_ptr<Pool> Open(const std::string& url, PoolOptions opts = {}) {
    return lexgraph::testing::OpenPool(ioc_, url, opts);
  }
  // The suite's database, tagged so its sessions can be told apart on the server.
  std::shared_ptr<Pool> Open(PoolOptions opts = {}) { return Open(conninfo_ + " application_name=" + App(), opts); }
  // The running test's name, which Admin::Backends is given to count only this test's sessions.
  static std::string App() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // Runs one statement to completion on ioc_ under a context that is never cancelled.
  Result<Rows> Query(Pool& pool, Statement sql, Params params = Params()) {
    return RunSync(ioc_, pool.Query(Ctx{}, sql, std::move(params)));
  }

  static inline std::string conninfo_;
  asio::io_context ioc_;  // outlives the pools the tests open on it
};

// Each bad string must fail with libpq's own parse message within a second, and the listener must
// have accepted nothing.
TEST_F(PoolTest, UnparsableUrlFailsWithLibpqsErrorAndOpensNothing) {
  // A listener stands where the URLs point, so any connection attempt would show.
  asio::ip::tcp::acceptor listener(ioc_, {asio::ip::address_v4::loopback(), 0});
  // Non-blocking, so accept below reports would_block instead of waiting when nothing has
  // connected.
  listener.non_blocking(true);
  const auto port = listener.local_endpoint().port();
  struct Case {
    std::string url, err;
  };
  const Case cases[] = {
      {fmt::format("host=127.0.0.1 port={} dbname='unterminated", port),
       "unterminated quoted string in connection info string"},
      {fmt::format("postgres://127.0.0.1:{}/db?bogus=1", port), "invalid URI query parameter: \"bogus\""},
      // Only the pool's own settings are dropped; the rest still reaches libpq.
      {fmt::format("postgres://127.0.0.1:{}/db?pool_max_conns=5&bogus=1", port),
       "invalid URI query parameter: \"bogus\""},
      {fmt::format("postgres://[::1:{}/db", port),
       fmt::format("end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
                   "\"postgres://[::1:{}/db\"",
                   port)},
      {"postgres://127.0.0.1:notaport/db", "invalid integer value \"notaport\" for connection option \"port\""},
  };
  for (const Case& tc : cases) {
    auto start = Clock::now();
    // Connect validates the string before pinging, so the parse error comes back and no socket is
    // opened.
    auto pool = RunSync(ioc_, Connect(Ctx{}, tc.url));
    ASSERT_FALSE(pool) << tc.url;
    EXPECT_EQ(pool.error().message(), tc.err) << tc.url;
    EXPECT_LT(Clock::now() - start, 1s) << tc.url;
    boost::system::error_code ec;
    listener.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block) << tc.url << ": something connected";
  }
}

// Expected values: by default a session has the JIT off and work_mem at 4MB. Options in the
// connection string override both. PGOPTIONS applies when the string gives none. When the string
// does give options, they replace PGOPTIONS as a whole.
TEST_F(PoolTest, SessionsRunWithoutTheJitUnlessTheOperatorSaysOtherwise) {
  const auto settings = [&](const std::string& url) {
    auto pool = Open(url);
    // Both settings are joined into one text column, so a single Text read compares them together.
    auto rows = Query(*pool, "SELECT current_setting('jit') || ' ' || current_setting('work_mem')");
    if (!rows) return rows.error().message();
    RowReader r(*rows, 0);
    return r.Text();
  };
  EXPECT_EQ(settings(conninfo_), "off 4MB");
  EXPECT_EQ(settings(conninfo_ + " options='-c work_mem=5MB -c jit=on'"), "on 5MB");
  {
    lexgraph::testing::ScopedEnv env("PGOPTIONS", "-c work_mem=7MB");
    EXPECT_EQ(settings(conninfo_), "off 7MB") << "PGOPTIONS still counts";
    EXPECT_EQ(settings(conninfo_ + " options='-c work_mem=6MB'"), "off 6MB") << "as libpq has it, the string wins";
  }
}

// Nothing listens on the port, so the ping is refused at once. The test checks the error arrives
// on one line and within two seconds, for both string forms.
TEST_F(PoolTest, RefusedServerFailsFastWithThePingsError) {
  const auto port = FreePort(ioc_);
  for (const std::string& url : {fmt::format("host=127.0.0.1 port={} dbname=x", port),
                                 fmt::format("postgres://127.0.0.1:{}/x?sslmode=disable", port)}) {
    auto start = Clock::now();
    auto pool = RunSync(ioc_, Connect(Ctx{}, url));
    ASSERT_FALSE(pool) << url;
    EXPECT_THAT(pool.error().message(), HasSubstr("Connection refused")) << url;
    EXPECT_EQ(pool.error().message().find('\n'), std::string::npos) << "one line";
    EXPECT_LT(Clock::now() - start, 2s) << url;
  }
}

// Both forms ask for 50 connections, yet Open clamps maxConns to kMaxConns.
TEST_F(PoolTest, NeverMoreThanTenConnectionsWhateverTheUrlAsks) {
  Admin admin(conninfo_);
  const std::string user = Option(conninfo_, "user"), host = Option(conninfo_, "host"),
                    port = Option(conninfo_, "port"), dbname = Option(conninfo_, "dbname");
  struct Case {
    std::string app, url;
  };
  const Case cases[] = {
      {"cap_url", fmt::format("postgres://{}@{}:{}/{}?pool_max_conns=50&sslmode=disable&application_name=cap_url", user,
                              host, port, dbname)},
      {"cap_kv", conninfo_ + " pool_max_conns=50 application_name=cap_kv"},
  };
  for (const Case& tc : cases) {
    auto pool = Open(tc.url);
    std::atomic<int> maxOpen = 0;
    std::vector<Task<Status>> tasks;
    for (int i = 0; i < 30; ++i) tasks.push_back(SleepBriefly(*pool, maxOpen));

    std::atomic<bool> done = false;
    int maxBackends = 0;
    // A separate thread with its own admin session samples the server's backend count every 2 ms.
    // This checks the cap from the server's side, apart from the pool's own count.
    std::thread watch([&] {
      Admin w(conninfo_);
      while (!done) {
        maxBackends = std::max(maxBackends, w.Backends(tc.app));
        std::this_thread::sleep_for(2ms);
      }
    });
    auto start = Clock::now();
    auto results = RunParallel(ioc_, std::move(tasks), 2);
    auto elapsed = Clock::now() - start;
    // Stops the watcher. maxBackends is read only after join, so its plain int needs no atomic.
    done = true;
    watch.join();

    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
    EXPECT_LE(maxOpen.load(), kMaxConns) << tc.app;
    EXPECT_LE(maxBackends, kMaxConns) << tc.app;
    // 30 statements of 50 ms on 10 connections take three rounds at least.
    EXPECT_GE(elapsed, 150ms) << tc.app;
    // All ten were used and stay open for the next requests.
    EXPECT_EQ(pool->OpenConnections(), kMaxConns) << tc.app;
    // The connections stay open after the run, idle for later requests.
    EXPECT_EQ(admin.Backends(tc.app), kMaxConns) << tc.app;
  }
}

// Ten 0.5 s statements take every slot, and an eleventh, cancelled at 100 ms, has to wait.
TEST_F(PoolTest, WaiterGivesUpWhenItsContextEnds) {
  Admin admin(conninfo_);
  auto pool = Open();
  std::vector<Task<Outcome>> tasks;
  for (int i = 0; i < kMaxConns; ++i) tasks.push_back(Timed(*pool, "SELECT pg_sleep(0.5)"));
  tasks.push_back(Timed(*pool, "SELECT 1", 100ms));  // finds all ten busy
  auto results = RunParallel(ioc_, std::move(tasks), 1);

  const Outcome& waiter = results.back();
  ASSERT_TRUE(waiter.err);
  EXPECT_EQ(waiter.err->message(), "context canceled");
  for (int i = 0; i < kMaxConns; ++i) {
    EXPECT_FALSE(results[i].err) << results[i].err->message();
    // The waiter must finish before every holder, which shows it gave up while parked rather than
    // after getting a connection.
    EXPECT_LT(waiter.done, results[i].done) << "the waiter waited for a connection anyway";
  }

  // The departed waiter holds nothing: ten statements at once still each get a connection.
  std::vector<Task<Outcome>> again;
  // Twelve statements, two more than the cap, so two of them are served by hand-off. The count of
  // backends must stay ten.
  for (int i = 0; i < kMaxConns + 2; ++i) again.push_back(Timed(*pool, "SELECT 1", 3s));
  for (const auto& r : RunParallel(ioc_, std::move(again), 1)) EXPECT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(pool->OpenConnections(), kMaxConns);
  EXPECT_EQ(admin.Backends(App()), kMaxConns) << "a connection went to the departed waiter";
}

// Ten 5 s sleeps are cancelled at 200 ms. QueryBatch abandons each connection and queues a cancel
// request, so the slot frees without waiting for the server.
TEST_F(PoolTest, CancelledStatementsReturnPromptlyAndFreeTheirSlots) {
  Admin admin(conninfo_);
  auto pool = Open();
  auto start = Clock::now();
  std::vector<Task<Outcome>> tasks;
  for (int i = 0; i < kMaxConns; ++i) tasks.push_back(Timed(*pool, "SELECT pg_sleep(5)", 200ms));
  for (const auto& r : RunParallel(ioc_, std::move(tasks), 1)) {
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), "context canceled");
    EXPECT_LT(r.done - start, 2s);
  }

  // Every slot came back: with all ten taken by cancelled statements, this would wait forever.
  auto after = RunSync(ioc_, Timed(*pool, "SELECT 1", 3s));
  EXPECT_FALSE(after.err) << after.err->message();

  // The server stopped sleeping too, long before the five seconds were up.
  int sleeping = -1;
  // The cancel requests go out on the cancel worker's own thread, so the server-side count is
  // polled for up to three seconds rather than read once.
  while (Clock::now() - start < 3s) {
    sleeping = std::stoi(
        admin.One("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(5)' AND state = 'active'"));
    if (sleeping == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sleeping, 0);
}

TEST_F(PoolTest, ConnectionKilledByTheServerIsReplacedUnnoticed) {
  Admin admin(conninfo_);
  auto pool = Open();
  // Running n 50 ms statements together forces n connections, and each statement reports its
  // backend pid.
  auto pids = [&](int n) {
    std::vector<Task<Result<Rows>>> tasks;
    for (int i = 0; i < n; ++i) {
      tasks.push_back(pool->Query(Ctx{}, "SELECT pg_backend_pid()::int8 FROM pg_sleep(0.05)", Params()));
    }
    std::vector<std::int64_t> out;
    for (const auto& r : RunParallel(ioc_, std::move(tasks), 1)) {
      if (!r) {
        ADD_FAILURE() << r.error().message();
        continue;
      }
      RowReader row(*r, 0);
      out.push_back(row.Int8());
    }
    return out;
  };
  auto before = pids(3);
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(pool->OpenConnections(), 3);

  // The admin session's own pid is excluded. The 5000 ms argument makes each termination wait for
  // its backend to exit.
  EXPECT_EQ(admin.One(fmt::format("SELECT bool_and(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
                                  "WHERE application_name = '{}' AND pid <> pg_backend_pid()",
                                  App())),
            "t");

  auto after = pids(3);
  ASSERT_EQ(after.size(), 3u);
  // Every statement still succeeds, on new backends: the pool drops the killed connections and
  // opens replacements.
  for (auto pid : after) EXPECT_THAT(before, ::testing::Not(::testing::Contains(pid)));
  EXPECT_EQ(pool->OpenConnections(), 3);
}

// Every statement but the first waits for the one connection, so each is a hand-off from one
// request to the next across two threads. Nothing polls: a lost wake-up would leave its
// waiter parked until its own deadline, and fail here instead of showing up as latency.
TEST_F(PoolTest, HandOffsThroughOneConnectionLoseNoWakeUp) {
  Admin admin(conninfo_);
  // With one connection, every statement after the first waits for the one before it.
  auto pool = Open(PoolOptions{.maxConns = 1});
  constexpr int kStatements = 300;
  std::vector<Task<Outcome>> tasks;
  for (int i = 0; i < kStatements; ++i) {
    // Some give up while they wait, so hand-offs also meet waiters that have left.
    auto limit = i % 10 == 9 ? std::chrono::milliseconds(2) : std::chrono::milliseconds(20s);
    tasks.push_back(Timed(*pool, "SELECT 1", limit));
  }
  auto start = Clock::now();
  auto results = RunParallel(ioc_, std::move(tasks), 2);
  auto elapsed = Clock::now() - start;

  int served = 0;
  for (int i = 0; i < kStatements; ++i) {
    if (!results[i].err) {
      ++served;
    } else {
      // Only the short-limit statements may fail. They may also succeed, if the connection reached
      // them within 2 ms.
      EXPECT_EQ(i % 10, 9) << "statement " << i << ": " << results[i].err->message();
    }
  }
  // At least the 270 statements with the long limit must be served.
  EXPECT_GE(served, kStatements * 9 / 10);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(pool->OpenConnections(), 1);
  EXPECT_EQ(admin.Backends(App()), 1);
  auto after = Query(*pool, "SELECT 1");
  EXPECT_TRUE(after) << after.error().message();
}

// Each statement of a batch answers as it would alone: a failure, at Parse or at run time,
// is that statement's own and the ones after it still run; a statement used twice is
// prepared once.
TEST_F(PoolTest, BatchAnswersEachStatementAsIfSentAlone) {
  // One connection, so the statements rerun alone below reuse the statements the batch prepared.
  auto pool = Open(PoolOptions{.maxConns = 1});
  // SELEC 3 fails when parsed and 1/0 fails when run. Both appear twice, so a repeated statement
  // is checked as well as a failing one.
  const Statement texts[] = {"SELECT 1::int8", "SELECT 1/0", "SELECT 2::int8", "SELEC 3", "SELECT 1/0", "SELEC 3"};
  std::vector<db::Query> batch;
  for (Statement t : texts) batch.push_back(db::Query{t, Params()});
  auto results = RunSync(ioc_, pool->QueryBatch(Ctx{}, std::move(batch)));
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto alone = Query(*pool, texts[i]);
    const auto& got = (*results)[i];
    // Each result must match the same statement sent alone: its value on success, or its exact
    // message on failure.
    ASSERT_EQ(got.has_value(), alone.has_value()) << texts[i].Text();
    if (got) {
      EXPECT_EQ(RowReader(*got, 0).Int8(), RowReader(*alone, 0).Int8()) << texts[i].Text();
    } else {
      EXPECT_EQ(got.error().message(), alone.error().message()) << texts[i].Text();
    }
  }
  EXPECT_FALSE((*results)[1]);
  EXPECT_FALSE((*results)[3]);
  EXPECT_EQ(pool->OpenConnections(), 1);
}

// A batch cut short answers what was done, fails the rest with the cause, and gives its
// connection's slot back.
TEST_F(PoolTest, CancelledBatchFailsWhatWasNotAnsweredAndFreesItsSlot) {
  // With one connection, the Timed call below could not get a slot if the cancelled batch had kept
  // it.
  auto pool = Open(PoolOptions{.maxConns = 1});
  std::vector<db::Query> batch;
  batch.push_back(db::Query{"SELECT 1::int8", Params()});
  batch.push_back(db::Query{"SELECT pg_sleep(5)", Params()});
  batch.push_back(db::Query{"SELECT 2::int8", Params()});
  Ctx ctx;
  asio::steady_timer timer(ioc_, 200ms);
  timer.async_wait([ctx](boost::system::error_code ec) {
    if (!ec) ctx.Cancel();
  });
  auto start = Clock::now();
  auto results = RunSync(ioc_, pool->QueryBatch(ctx, std::move(batch)));
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 3u);
  // The first statement was answered before the 200 ms cancel. The sleep, and the statement after
  // it, both fail with the cancel's reason.
  EXPECT_TRUE((*results)[0]);
  for (int i : {1, 2}) {
    ASSERT_FALSE((*results)[i]);
    EXPECT_EQ((*results)[i].error().message(), "context canceled");
  }
  auto after = RunSync(ioc_, Timed(*pool, "SELECT 1", 3s));
  EXPECT_FALSE(after.err) << after.err->message();
}

TEST_F(PoolTest, CloseWaitsForLeasesFailsWaitersAndRefusesNewWork) {
  Admin admin(conninfo_);
  // One connection: the sleeping statement holds it, the second statement waits, and Close starts
  // at 100 ms.
  auto pool = Open(PoolOptions{.maxConns = 1});
  auto start = Clock::now();
  Clock::time_point closed;
  // Takes the pool and the time slot by reference. Both outlive RunParallel, which runs the
  // coroutine to its end.
  auto closeSoon = [](Pool& p, Clock::time_point& done) -> Task<Outcome> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await p.Close();
    done = Clock::now();
    co_return Outcome{};
  };
  std::vector<Task<Outcome>> tasks;
  tasks.push_back(Timed(*pool, "SELECT pg_sleep(0.4)"));
  tasks.push_back(Timed(*pool, "SELECT 1"));  // waits for the one connection
  tasks.push_back(closeSoon(*pool, closed));
  auto results = RunParallel(ioc_, std::move(tasks), 1);

  EXPECT_FALSE(results[0].err) << "the statement in flight is let finish: " << results[0].err->message();
  ASSERT_TRUE(results[1].err);
  EXPECT_EQ(results[1].err->message(), "closed pool");
  // Close wakes the waiter, which finds the pool closed, at about 100 ms. That is well before the
  // 400 ms sleep ends.
  EXPECT_LT(results[1].done - start, 300ms) << "the waiter was failed at once";
  EXPECT_GE(closed, results[0].done) << "Close returned before the lease came back";
  EXPECT_EQ(pool->OpenConnections(), 0);

  auto refused = Query(*pool, "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "closed pool");
  int backends = -1;
  // Polled, because the server removes a backend only some time after its client disconnects.
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    backends = admin.Backends(App());
    if (backends == 0) break;
  }
  EXPECT_EQ(backends, 0) << "a connection outlived Close";
}

TEST_F(PoolTest, DestroyingAnOpenPoolIsCaughtInDebugBuilds) {
  auto connected = RunSync(ioc_, Connect(Ctx{}, conninfo_));
  ASSERT_TRUE(connected) << connected.error().message();
  std::shared_ptr<Pool> pool = std::move(*connected);
  // In debug builds the reset runs in a forked child where the assertion fires, so this process
  // still holds the pool.
  EXPECT_DEBUG_DEATH(pool.reset(), "close the pool before destroying it");
  // The pool is still set only when the reset happened in the child, and it must then be closed
  // before the fixture ends.
  if (pool) RunSync(ioc_, pool->Close());  // the death happened in a child
}

TEST_F(PoolTest, NulByteInTextIsRejectedNotTruncated) {
  auto pool = Open();
  // The text parameter carries a NUL in its middle. A value cut at the NUL would arrive as ab and
  // succeed.
  auto r = Query(*pool, "SELECT $1::text", Params().Text(std::string("ab\0cd", 5)));
  ASSERT_FALSE(r) << "the server saw the value cut short";
  EXPECT_EQ(r.error().message(), "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)");
  // A statement error leaves the connection usable.
  auto ok = Query(*pool, "SELECT 'x'::text");
  ASSERT_TRUE(ok) << ok.error().message();
  // Still one connection, so the statement error did not get the connection dropped.
  EXPECT_EQ(pool->OpenConnections(), 1);
}

class CodecTest : public PoolTest {
 protected:
  // Every codec test gets its own pool from the suite's database.
  void SetUp() override { pool_ = Open(); }

  // Runs sql and hands the first row to read.
  template <class Read>
  void Row(Statement sql, Params params, Read read) {
    // An ASSERT in this helper returns from Row only. The test goes on to its next case.
    auto rows = Query(*pool_, sql, std::move(params));
    ASSERT_TRUE(rows) << sql.Text() << ": " << rows.error().message();
    ASSERT_EQ(rows->size(), 1) << sql.Text();
    RowReader r(*rows, 0);
    // Successive reads take successive columns, as the tests below rely on. err() afterwards
    // reports a failure from any of those reads.
    read(r);
    EXPECT_FALSE(r.err()) << sql.Text() << ": " << r.err()->message();
  }

  std::shared_ptr<Pool> pool_;
};

TEST_F(CodecTest, TextArraysKeepNullEmptyAndElementsApart) {
  using List = std::optional<std::vector<std::string>>;
  // The cases keep NULL, an empty array and an array holding one empty string apart. They also
  // test elements that need quoting in array text.
  const List cases[] = {
      std::nullopt,
      std::vector<std::string>{},
      std::vector<std::string>{""},
      std::vector<std::string>{"a", "", "b", ""},
      std::vector<std::string>{"Ünïcode", "with space", "q\"uote,{brace}", "back\\slash", "NULL"},
  };
  for (const List& list : cases) {
    // cardinality of NULL is NULL, so coalesce turns it into -1. An empty array gives 0.
    Row("SELECT $1::text[], $1::text[] IS NULL, coalesce(cardinality($1::text[]), -1)", Params().TextArray(list),
        [&](RowReader& r) {
          EXPECT_EQ(r.OptTextArray(), list);
          EXPECT_EQ(r.Bool(), !list);  // the server saw NULL, not an empty array
          EXPECT_EQ(r.Int8(), list ? static_cast<std::int64_t>(list->size()) : -1);
        });
  }
  // A shape the store never writes is an error, not a misread.
  auto rows = Query(*pool_, "SELECT ARRAY[['a', 'b'], ['c', 'd']]::text[]");
  ASSERT_TRUE(rows) << rows.error().message();
  RowReader r(*rows, 0);
  // A two-dimensional array must set the reader's error, not yield flattened or partial elements.
  r.OptTextArray();
  EXPECT_TRUE(r.err());
}

TEST_F(CodecTest, UuidsAndUuidArrays) {
  const auto a = *uuid::Parse("00000000-0000-0000-0000-000000000001");
  const auto b = *uuid::Parse("ffffffff-ffff-4fff-bfff-fffffffffffe");
  // The cases are empty, single and repeated. The last one checks that order and duplicates
  // survive.
  const std::vector<uuid::Uuid> cases[] = {{}, {a}, {b, a, b}};
  for (const auto& ids : cases) {
    std::string text;
    for (const auto& id : ids) text += (text.empty() ? "" : ",") + id.ToString();
    Row("SELECT array_to_string($1::uuid[], ','), cardinality($1::uuid[]), $1::uuid[] IS NULL", Params().UuidArray(ids),
        [&](RowReader& r) {
          EXPECT_EQ(r.Text(), text);  // order and duplicates kept
          EXPECT_EQ(r.Int8(), static_cast<std::int64_t>(ids.size()));
          EXPECT_FALSE(r.Bool());
        });
  }
  // The second parameter is a NULL uuid, which OptUuid must read back as empty.
  Row("SELECT $1::uuid, $1::uuid::text, $2::uuid", Params().Uuid(b).OptUuid(std::nullopt), [&](RowReader& r) {
    EXPECT_EQ(r.Uuid(), b);
    EXPECT_EQ(r.Text(), b.ToString());
    EXPECT_EQ(r.OptUuid(), std::nullopt);
  });
}

TEST_F(CodecTest, IntegersRoundTripAtTheirExtremes) {
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                         std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max()}) {
    // The text cast checks the value the server holds, not only the bytes read back.
    Row("SELECT $1::int8, $1::int8::text, $2::int8", Params().Int8(v).OptInt8(std::nullopt), [&](RowReader& r) {
      EXPECT_EQ(r.Int8(), v);
      EXPECT_EQ(r.Text(), std::to_string(v));
      EXPECT_EQ(r.OptInt8(), std::nullopt);
    });
  }
  // Narrower integer columns keep their sign.
  Row("SELECT (-2)::int2, (-70000)::int4, 2147483647::int4", Params(), [](RowReader& r) {
    EXPECT_EQ(r.Int8(), -2);
    EXPECT_EQ(r.Int8(), -70000);
    EXPECT_EQ(r.Int8(), 2147483647);
  });
}

TEST_F(CodecTest, FloatsAndBooleansAreExact) {
  for (float v :
       {0.8f, 0.9f, -0.0f, 1e-7f, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()}) {
    // The server compares the two parameters for equality. The client compares bit patterns, which
    // tells -0.0 from 0.0 and catches a changed denormal.
    Row("SELECT $1::real, $1::real = $2::real", Params().Float4(v).Float4(v), [&](RowReader& r) {
      float back = r.Float4();
      EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << v;
      EXPECT_TRUE(r.Bool());
    });
  }
  // A float8 column read through Float4 must narrow to the same float as the literal.
  Row("SELECT 0.8::real, 0.8::float8, $1::bool, $2::bool, NOT $1::bool", Params().Bool(true).Bool(false),
      [](RowReader& r) {
        EXPECT_EQ(r.Float4(), 0.8f);
        EXPECT_EQ(r.Float4(), 0.8f);
        EXPECT_TRUE(r.Bool());
        EXPECT_FALSE(r.Bool());
        EXPECT_FALSE(r.Bool());
      });
}

TEST_F(CodecTest, NumericReadsAsTheNearestFloat) {
  // Each numeric must read as the float nearest its decimal text, including small fractions and
  // values past float precision.
  Row("SELECT 0.9::numeric, 1.0::numeric, 0.7::numeric, 123.456::numeric, -0.5::numeric, 0::numeric, "
      "10000::numeric, 0.00001::numeric, 12345678.9::numeric, -98765.4321::numeric",
      Params(), [](RowReader& r) {
        for (float want : {0.9f, 1.0f, 0.7f, 123.456f, -0.5f, 0.0f, 10000.0f, 0.00001f, 12345678.9f, -98765.4321f}) {
          EXPECT_EQ(r.Float4(), want);
        }
      });
}

TEST_F(CodecTest, TimestampsAreInstants) {
  using namespace std::chrono;
  // The +01 offset moves its instant back one hour, so that value is expected at 8h41 in UTC. The
  // last value is before the epoch, so it is negative.
  Row("SELECT '1999-12-31 23:59:59.999999+00'::timestamptz, '2000-01-01 00:00:00+00'::timestamptz, "
      "'2025-03-07 09:41:05.123456+01'::timestamptz, '1969-07-20 20:17:40Z'::timestamptz",
      Params(), [](RowReader& r) {
        EXPECT_EQ(r.Timestamp(), sys_days{2000y / 1 / 1} - 1us);
        EXPECT_EQ(r.Timestamp(), sys_days{2000y / 1 / 1});
        EXPECT_EQ(r.Timestamp(), sys_days{2025y / 3 / 7} + 8h + 41min + 5s + 123456us);
        EXPECT_EQ(r.Timestamp(), sys_days{1969y / 7 / 20} + 20h + 17min + 40s);
      });
  Row("SELECT now()", Params(), [](RowReader& r) {
    // The reading is compared with this machine's clock, which assumes the server's clock agrees
    // with it within five seconds.
    auto diff = r.Timestamp() - time_point_cast<nanoseconds>(system_clock::now());
    EXPECT_LT(abs(diff), 5s);
  });
}

}  // namespace
}  // namespace lexgraph::db
