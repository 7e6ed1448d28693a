/*
 * Table tests for three read-routing pieces. LagGauge is fed the primary's positions with the time
 * each was seen (SawPrimary), then asked how far a standby that has replayed a given position lags
 * (Behind). ReadChoice is driven by Judge, which takes a lag or a failure, and by Distrust, which
 * takes a failed standby read; its Standby() answer and its log lines are checked at every step.
 * ReadFrom runs a read callable against a ReadChoice, and each case checks which server every call
 * went to, the result, and where the choice stands afterwards.
 */
#include "internal/db/read_route.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/platform/core/asio.hpp"
#include "tests/support/run.hpp"

namespace lexgraph::db {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// All times in the tables are offsets from this base point, 1000 s past the clock's zero.
const LagClock::time_point t0 = LagClock::time_point{} + 1000s;

TEST(LagGauge, Table) {
  struct Case {
    std::string_view label;
    std::vector<std::pair<ms, std::uint64_t>> primary;  // when, position
    ms now;
    std::uint64_t replayed;
    std::optional<ms> want;  // nullopt: unknown
  };
  // The expectations follow one rule. At or past the newest position seen, the lag is zero;
  // otherwise it is now minus the sighting time of the newest position not above the replayed one.
  // Example: positions 100, 200 and 300 seen at 0, 1 and 2 s, with 250 replayed at 2.2 s, give 2.2
  // − 1.0 = 1.2 s. An idle primary that reported 500 five times gives zero, not 20 s.
  const Case cases[] = {
      {"nothing seen of the primary", {}, 0ms, 100, std::nullopt},
      {"caught up with the newest position", {{0ms, 100}, {1000ms, 200}, {2000ms, 300}}, 2200ms, 300, 0ms},
      {"ahead of the newest position (written since)", {{0ms, 100}, {1000ms, 200}}, 1500ms, 250, 0ms},
      {"between two positions: as old as the older", {{0ms, 100}, {1000ms, 200}, {2000ms, 300}}, 2200ms, 250, 1200ms},
      {"on an older position exactly", {{0ms, 100}, {1000ms, 200}, {2000ms, 300}}, 2200ms, 200, 1200ms},
      // The replay time of the last commit would say 20 s here.
      {"idle primary: the same position for a long time",
       {{0ms, 500}, {5000ms, 500}, {10000ms, 500}, {15000ms, 500}, {20000ms, 500}},
       20500ms,
       500,
       0ms},
      {"behind every kept position: at least as old as the oldest kept (8 s)",
       {{0ms, 100}, {5000ms, 200}, {10000ms, 300}, {15000ms, 400}},
       15000ms,
       50,
       5000ms},
      {"the primary unreachable since: the last position still counts", {{0ms, 100}, {1000ms, 200}}, 30000ms, 200, 0ms},
      {"the primary unreachable, the standby behind its last position",
       {{0ms, 100}, {1000ms, 200}},
       30000ms,
       150,
       30000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh gauge with an 8 s window. In the "behind every kept" case, the
    // sightings at 0 and 5 s lie more than 8 s before 15 s, so the oldest kept is 300 at 10 s and
    // the expected lag is 15 − 10 = 5 s.
    LagGauge gauge(8s);
    for (auto [at, position] : c.primary) gauge.SawPrimary(t0 + at, position);
    auto got = gauge.Behind(t0 + c.now, c.replayed);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::chrono::duration_cast<ms>(*got), *c.want);
    }
  }
}

// Marks a step that calls Distrust instead of Judge.
struct Distrusted {};
using Finding = std::variant<LagClock::duration, std::string, Distrusted>;  // lag, error, failed read

TEST(ReadChoice, LeavesPastTheBoundAndComesBackWhenClose) {
  struct Step {
    Finding finding;
    bool wantStandby;
    std::string wantLog;  // empty: nothing logged
  };
  // The steps show the hysteresis: 4.5 s and exactly 5 s keep reads on the standby, and 5.1 s
  // sends them to the primary. After that, 3 s is not close enough to come back, but 2 s is. In
  // this sequence a repeated finding logs nothing, and each change of route writes one line.
  const Step steps[] = {
      {Distrusted{}, false, ""},  // on the primary already
      {1s, true, "reads go to the standby (1.0s behind)"},
      {4500ms, true, ""},
      {5s, true, ""},
      {5100ms, false, "reads go to the primary: the standby is 5.1s behind, more than 5.0s"},
      {3s, false, ""},
      {2s, true, "reads go to the standby (2.0s behind)"},
      {std::string("the standby cannot be reached: refused"), false,
       "reads go to the primary: the standby cannot be reached: refused"},
      {std::string("the standby cannot be reached: refused"), false, ""},
      {0s, true, "reads go to the standby (0.0s behind)"},
      {Distrusted{}, false, "reads go to the primary: a read on the standby failed: closed"},
      {Distrusted{}, false, ""},
      {1500ms, true, "reads go to the standby (1.5s behind)"},
  };
  std::vector<std::string> logged;
  ReadChoice choice({.log = [&](std::string_view line) { logged.emplace_back(line); }});
  EXPECT_FALSE(choice.Standby());
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    // Cleared at each step, so a step's expectation sees only its own lines.
    logged.clear();
    if (const auto* lag = std::get_if<LagClock::duration>(&s.finding)) choice.Judge(*lag);
    if (const auto* err = std::get_if<std::string>(&s.finding)) choice.Judge(Fail(*err));
    if (std::holds_alternative<Distrusted>(s.finding)) choice.Distrust(ErrConnection("closed"));
    EXPECT_EQ(choice.Standby(), s.wantStandby);
    EXPECT_EQ(logged, s.wantLog.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.wantLog});
  }
}

// Unlike a Distrust on a fresh choice, the first Judge logs its verdict even though reads stay on
// the primary; 9 s is past the 5.0 s bound.
TEST(ReadChoice, FirstFindingIsLoggedEvenOnThePrimary) {
  std::vector<std::string> logged;
  ReadChoice choice({.log = [&](std::string_view line) { logged.emplace_back(line); }});
  choice.Judge(9s);
  EXPECT_FALSE(choice.Standby());
  EXPECT_EQ(logged, std::vector<std::string>{"reads go to the primary: the standby is 9.0s behind, more than 5.0s"});
}

Task<Result<int>> answer(Result<int> r) { co_return r; }

// A failure on the standby is asked again on the primary unless the caller's context is cancelled.
// Only a connection error also moves later reads to the primary; no rows or a statement's error
// leave the choice on the standby.
TEST(ReadFrom, Table) {
  struct Case {
    std::string_view label;
    bool onStandby;
    std::optional<Result<int>> standby;  // what the standby answers, when asked
    bool cancelled;
    std::vector<bool> wantCalls;  // true: the standby
    Result<int> want;
    bool wantStandbyAfter;
  };
  const Error refused = ErrConnection("connection refused");
  const Error conflict("ERROR: canceling statement due to conflict with recovery (SQLSTATE 40001)");
  const std::optional<Result<int>> none;
  const Case cases[] = {
      {"reads on the primary", false, none, false, {false}, 2, false},
      {"the standby answers", true, 1, false, {true}, 1, true},
      {"no rows on the standby: asked again on the primary", true, Fail(ErrNoRows()), false, {true, false}, 2, true},
      {"a statement's error: asked again, the standby kept", true, Fail(conflict), false, {true, false}, 2, true},
      {"a lost connection: asked again, and the next reads go to the primary",
       true,
       Fail(refused),
       false,
       {true, false},
       2,
       false},
      {"the caller gone: not asked again",
       true,
       Fail(Error("context canceled")),
       true,
       {true},
       Fail(Error("context canceled")),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReadChoice choice({});
    // A zero lag puts the choice on the standby; one hour, far past the 5 s bound, keeps it on the
    // primary.
    choice.Judge(c.onStandby ? LagClock::duration::zero() : LagClock::duration(1h));
    Ctx ctx;
    if (c.cancelled) ctx.Cancel();
    std::vector<bool> calls;
    auto read = [&](bool standby) {
      calls.push_back(standby);
      // If the standby is called in a case that gives no standby answer, the call fails with its
      // own message, and the result comparison shows it.
      return answer(standby ? c.standby.value_or(Fail(Error("standby asked unexpectedly"))) : Result<int>(2));
    };
    asio::io_context ioc;
    auto got = lexgraph::testing::RunSync(ioc, ReadFrom(choice, ctx, read));
    EXPECT_EQ(calls, c.wantCalls);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
    EXPECT_EQ(choice.Standby(), c.wantStandbyAfter);
  }
}

}  // namespace
}  // namespace lexgraph::db
