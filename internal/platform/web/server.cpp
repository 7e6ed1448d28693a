// Listening, accepting and shutting down; the connections themselves are in session.cpp.
#include "internal/platform/web/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/web/log.hpp"
#include "internal/platform/web/session.hpp"

namespace lexgraph::web {
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string peerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Connections closed for want of a slot, counted and reported at most once a second: a
// flood must not flood the log as well. Touched only on the accepting loop.
struct Overflow {
  using Clock = std::chrono::steady_clock;
  Overflow(const asio::any_io_executor& ex, std::size_t limit) : timer(ex), cap(limit) {}

  void Report() {
    ProcessLog(fmt::format("connection limit {} reached: closed {} new connection{} without an answer", cap, closed,
                           closed == 1 ? "" : "s"));
    closed = 0;
    last = Clock::now();
  }

  asio::steady_timer timer;
  const std::size_t cap;
  std::size_t closed = 0;  // since the last report
  std::optional<Clock::time_point> last;
  bool pending = false;  // the timer will report
};

void noteOverflow(const std::shared_ptr<Overflow>& o) {
  ++o->closed;
  if (o->pending) return;
  if (!o->last || Overflow::Clock::now() - *o->last >= std::chrono::seconds(1)) {
    o->Report();
    return;
  }
  o->pending = true;
  o->timer.expires_at(*o->last + std::chrono::seconds(1));
  o->timer.async_wait([o](error_code) {
    o->pending = false;
    o->Report();
  });
}

std::size_t openConnections(ServerState& state) {
  std::lock_guard lock(state.mu);
  return state.sessions.size();
}

Task<void> acceptLoop(std::shared_ptr<ServerState> state) {
  asio::steady_timer pause(state->acceptor.get_executor());
  const std::size_t cap = state->opts.maxConnections;
  auto overflow = std::make_shared<Overflow>(state->acceptor.get_executor(), cap);
  std::size_t next = 0;  // the loop the next connection goes to
  for (;;) {
    tcp::socket sock(*state->loops[next]);
    next = (next + 1) % state->loops.size();
    error_code ec;
    co_await state->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (state->shuttingDown || ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors (or similar): give connections time to close, then go on.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (cap > 0 && openConnections(*state) >= cap) {
      sock.close(ec);
      noteOverflow(overflow);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto peer = peerText(sock.remote_endpoint(ec));
    if (ec) continue;
    auto s = std::make_shared<Session>(state, std::move(sock), std::move(peer));
    {
      std::lock_guard lock(state->mu);
      state->sessions.insert(s);
    }
    auto ex = s->Executor();
    asio::co_spawn(ex, Session::Run(std::move(s)), asio::detached);
  }
}

std::vector<std::shared_ptr<Session>> openSessions(ServerState& state) {
  std::lock_guard lock(state.mu);
  return {state.sessions.begin(), state.sessions.end()};
}

}  // namespace

std::uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return lim.rlim_cur;
}

std::size_t DefaultMaxConnections(std::uint64_t openFileLimit, std::size_t loops) {
  // Descriptors beside the connections: the standard streams, the listener, the signal
  // pipe, the database connections (the primary's pool of 10; with a standby 22, adding
  // its pool of 10 and a check connection to each server) and what a reconnect opens,
  // files read at start, and each loop's epoll, wake-up and timer descriptors. The fixed
  // part covers those; the tenth on top is slack for descriptors in flight (a connection
  // accepted only to be closed, sockets still closing), so accept never meets the hard
  // limit in normal work.
  const std::uint64_t reserved = 64 + 4 * static_cast<std::uint64_t>(loops) + openFileLimit / 10;
  if (openFileLimit <= reserved) return 1;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(openFileLimit - reserved, std::numeric_limits<std::size_t>::max()));
}

Server::Server(std::vector<asio::io_context*> loops, ServerOptions opts, Handler handler)
    : state_(std::make_shared<ServerState>(std::move(loops), std::move(opts), std::move(handler))) {}

Server::Server(asio::io_context& loop, ServerOptions opts, Handler handler)
    : Server(std::vector<asio::io_context*>{&loop}, std::move(opts), std::move(handler)) {}

Server::~Server() = default;

Status Server::Listen() {
  const std::string& port = state_->opts.port;
  unsigned long num = 0;
  bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) num = std::stoul(port);
  if (!numeric || num > 65535) return Fail(fmt::format("listen tcp: address :{}: invalid port", port));
  auto& acc = state_->acceptor;
  error_code ec;
  tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(num));
  acc.open(ep.protocol(), ec);
  if (!ec) {
    acc.set_option(asio::ip::v6_only(false), ec);
  } else {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(num));
    acc.open(ep.protocol(), ec);
  }
  if (ec) return Fail(fmt::format("listen tcp :{}: socket: {}", port, ec.message()));
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail(fmt::format("listen tcp :{}: bind: {}", port, ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp :{}: listen: {}", port, ec.message()));
  return {};
}

unsigned short Server::Port() const {
  error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

void Server::Serve() { asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached); }

Task<void> Server::Shutdown(std::chrono::steady_clock::duration limit) {
  auto state = state_;
  auto until = std::chrono::steady_clock::now() + limit;
  state->shuttingDown = true;
  asio::post(state->acceptor.get_executor(), [state] {
    error_code e;
    state->acceptor.close(e);
  });
  auto drained = std::make_shared<Parked>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mu);
    state->drained = drained;
  }
  // A session busy now closes by itself after its response; one accepted from here on
  // sees the shutdown before it reads.
  for (auto& s : openSessions(*state)) {
    asio::post(s->Executor(), [s] { s->StopIfIdle(); });
  }
  for (;;) {
    bool empty = false;
    {
      std::lock_guard lock(state->mu);
      empty = state->sessions.empty();
    }
    if (empty) co_return;
    if (std::chrono::steady_clock::now() >= until) break;
    co_await drained->Wait(until);  // the last session to end wakes us
  }
  // Past the limit: the requests still running have their contexts cancelled.
  for (auto& s : openSessions(*state)) {
    asio::post(s->Executor(), [s] {
      s->StopIfIdle();
      s->CancelRequest();
    });
  }
}

struct StopSignals::State {
  // On a strand: the handler that re-arms the wait and a cancel never run at once.
  explicit State(asio::io_context& ioc) : signals(asio::make_strand(ioc), SIGINT, SIGTERM) {}
  asio::signal_set signals;
  std::promise<void> stop;
  bool stopped = false;  // touched only by the handler, which never runs twice at once
};

namespace {

void awaitSignal(const std::shared_ptr<StopSignals::State>& state) {
  state->signals.async_wait([state](error_code ec, int) {
    if (ec) return;  // cancelled: the set is going away
    if (!state->stopped) {
      state->stopped = true;
      state->stop.set_value();
    }
    awaitSignal(state);  // later signals are captured and ignored
  });
}

}  // namespace

StopSignals::StopSignals(asio::io_context& ioc) : state_(std::make_shared<State>(ioc)) { awaitSignal(state_); }

StopSignals::~StopSignals() {
  asio::post(state_->signals.get_executor(), [state = state_] {
    error_code ec;
    state->signals.cancel(ec);
  });
}

void StopSignals::Wait() { state_->stop.get_future().wait(); }

}  // namespace lexgraph::web
