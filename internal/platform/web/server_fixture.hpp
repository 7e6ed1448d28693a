/*
 * A shared fixture builds a real Router and Server on one io_context, run by one thread. Tests
 * speak to it over raw sockets and read back what it logs. Start registers a fixed set of routes,
 * among them echoing, throwing, waiting and mounted ones, plus the full middleware chain, then
 * listens on a port the OS picks. TearDown shuts the server down on its own loop before stopping
 * it. FdCapture redirects stdout or stderr into a temporary file. Observed carries strings from
 * handler coroutines to the test thread.
 */
#pragma once
// The web tests' shared fixture: a real Server with the real middleware chain on a loop of
// its own, spoken to over raw sockets so that every byte is under the test's control, and
// a capture of what the server logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/core/asio.hpp"
#include "internal/platform/web/middleware.hpp"
#include "internal/platform/web/router.hpp"
#include "internal/platform/web/server.hpp"
#include "tests/support/http_client.hpp"

namespace lexgraph::web {

using testing::client::Conn;
using testing::client::Response;

// Redirects a file descriptor into a temporary file, so the logs written with write(2)
// can be read back.
class FdCapture {
 public:
  // Flushing first keeps earlier buffered output out of the capture. dup keeps the original
  // descriptor, and dup2 points `fd` at the temporary file.
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd);
    ::dup2(::fileno(file_), fd);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  // Restores the descriptor if the test never called Stop.
  ~FdCapture() { Stop(); }

  // Idempotent: after the first call it only returns the text already read.
  std::string Stop() {
    if (saved_ < 0) return text_;
    // Flushes stdio so output buffered during the capture reaches the file before the descriptor
    // is restored.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    // Rewinds and reads the whole file back in 4 KiB chunks.
    std::fseek(file_, 0, SEEK_SET);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) text_.append(chunk, n);
    std::fclose(file_);
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// What the handlers saw, handed to the test thread.
class Observed {
 public:
  // Wakes every waiter, whichever index each is waiting for.
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // `n` is zero-based, so the wait lasts until at least n+1 items exist. Returns nullopt if
  // `limit` passes first.
  std::optional<std::string> WaitNth(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return items_.size() > n; })) return std::nullopt;
    return items_[n];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// Waits for the request's context to end (at most 5 s) and reports why it ended.
inline Task<void> wait(Observed* obs, Request& req, ResponseWriter& w) {
  // The 5 s timer bounds the wait if the context is never cancelled.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
  // Cancellation cancels the timer and ends the wait early; `sub` keeps the subscription for the
  // coroutine's lifetime.
  auto sub = req.Context.OnCancel([&t] { t.cancel(); });
  // If the context is already done, the wait is skipped.
  if (!req.Context.Done()) {
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Records why the context ended, or "not cancelled" if the timer simply expired.
  obs->Add(req.Context.Done() ? req.Context.Reason() : "not cancelled");
  // Writes after the context has ended, to test what becomes of a late response.
  w.Write("late");
}

inline Task<void> countSmuggled(std::atomic<int>* served, ResponseWriter& w) {
  // Counts each time the route is actually served, so tests can tell whether a smuggled request
  // got through.
  ++*served;
  w.Write("smuggled");
  co_return;
}

// A complete request appended after another one, so tests can see whether it is parsed as a
// separate request.
inline constexpr std::string_view kSmuggled = "GET /healthz HTTP/1.1\r\nHost: smuggled\r\n\r\n";

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}, TrustedProxies trusted = TrustedProxies::Default()) {
    router_ = std::make_unique<Router>();
    // These four are outer and Cors, added by the second call, is innermost, right around the
    // route lookup.
    router_->Use({RequestID(RequestIDPrefix()), RealIP(std::move(trusted)), Logger(), Recoverer()});
    router_->Use({Cors()});
    router_->Handle("GET", "/healthz", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write("ok");
      co_return;
    });
    router_->Handle("POST", "/echo", [](Request& req, ResponseWriter& w) -> Task<void> {
      w.Write(req.Body);
      co_return;
    });
    router_->Handle("POST", "/size", [](Request& req, ResponseWriter& w) -> Task<void> {
      w.Write(std::to_string(req.Body.size()));
      co_return;
    });
    router_->Handle("POST", "/fields", [](Request& req, ResponseWriter& w) -> Task<void> {
      std::string names;
      for (const auto& [name, value] : req.Header.All()) {
        if (!names.empty()) names += ",";
        names += name.View();
      }
      w.Write(names);
      co_return;
    });
    // Returns countSmuggled's task instead of being a coroutine itself; the captured counter
    // belongs to the fixture.
    router_->Handle("GET", "/smuggled",
                    [served = &smuggled_](Request&, ResponseWriter& w) { return countSmuggled(served, w); });
    router_->Handle("PUT", "/multi", [](Request&, ResponseWriter&) -> Task<void> { co_return; });
    router_->Handle("DELETE", "/multi", [](Request&, ResponseWriter&) -> Task<void> { co_return; });
    router_->Handle("GET", "/panic", [](Request&, ResponseWriter&) -> Task<void> {
      // co_return makes the lambda a coroutine, so the exception arises when the task runs, not
      // when the handler is called.
      throw std::runtime_error("handler exploded on purpose");
      co_return;
    });
    router_->Handle("GET", "/big", [](Request&, ResponseWriter& w) -> Task<void> {
      // An 8 MiB body.
      w.Write(std::string(8 << 20, 'x'));
      co_return;
    });
    router_->Handle("GET", "/panic-int", [](Request&, ResponseWriter&) -> Task<void> {
      // Not a std::exception, so recovery must report it as an unknown exception.
      throw 42;
      co_return;
    });
    router_->Handle("GET", "/wait", [obs = &observed_](Request& req, ResponseWriter& w) { return wait(obs, req, w); });
    // Mounted below at /api/v1/query; its "/" answers both the prefix and the prefix with a
    // trailing slash.
    auto api = std::make_shared<Router>();
    api->Handle("POST", "/", [](Request& req, ResponseWriter& w) -> Task<void> {
      // Echoes the rewritten path, which is always "/" for this route.
      w.Write("query " + req.Path);
      co_return;
    });
    api->Handle("POST", "/ingest", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write("ingest");
      co_return;
    });
    api->Handle("GET", "/units/{id}", [](Request& req, ResponseWriter& w) -> Task<void> {
      w.Write("unit " + std::string(req.Param("id")));
      co_return;
    });
    router_->Mount("/api/v1/query", api);

    // Port "0" lets the OS pick a free port; Port() reads it back after Listen.
    opts.port = "0";
    // Build runs after every registration, as the router requires.
    server_ = std::make_unique<Server>(ioc_, opts, router_->Build());
    auto listening = server_->Listen();
    ASSERT_TRUE(listening.has_value()) << listening.error().message();
    port_ = server_->Port();
    server_->Serve();
    // Exactly one thread runs the loop, as Server requires of each loop.
    runner_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    // Start was never called, so there is nothing to stop.
    if (!runner_.joinable()) return;
    // The shutdown runs on the server's loop with a 1 s limit; the 5 s wait catches a shutdown
    // that hangs.
    auto done = asio::co_spawn(ioc_, server_->Shutdown(std::chrono::seconds(1)), asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "shutdown did not finish";
    // The work guard is dropped and the loop stopped so run() returns and the thread can be
    // joined.
    work_.reset();
    ioc_.stop();
    runner_.join();
  }

  Conn dial(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto c = Conn::Dial(port_, timeout);
    if (!c) ADD_FAILURE() << "cannot connect to port " << port_;
    // On failure the test is marked failed, and an empty Conn lets the caller continue without a
    // crash.
    return c ? std::move(*c) : Conn{};
  }

  // One request on a new connection.
  std::optional<Response> roundTrip(std::string_view raw, bool head = false) {
    auto c = dial();
    if (!c.Send(raw)) return std::nullopt;
    return c.Read(head);
  }

  // Declared before work_, which refers to it, and before server_, so the server is destroyed
  // first.
  asio::io_context ioc_;
  // Keeps run() from returning while the loop has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::unique_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  unsigned short port_ = 0;
  Observed observed_;
  // Atomic because handlers increment it on the loop thread while the test reads it.
  std::atomic<int> smuggled_{0};  // times /smuggled was served
};

}  // namespace lexgraph::web
