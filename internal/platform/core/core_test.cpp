#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/error.hpp"

namespace lexgraph {
namespace {

TEST(Error, WrapKeepsEveryCauseForIs) {
  const char noRows = 'n', other = 'o';
  Error root("no rows in result set", &noRows);
  Error wrapped = Wrap("executing star 0", Wrap("finding candidates", root));
  EXPECT_EQ(wrapped.message(), "executing star 0: finding candidates: no rows in result set");
  EXPECT_TRUE(Is(wrapped, &noRows));
  EXPECT_TRUE(Is(root, &noRows));
  EXPECT_FALSE(Is(wrapped, &other));
  EXPECT_FALSE(Is(Error("no rows in result set"), &noRows)) << "the tag decides, not the text";
  EXPECT_FALSE(Is(Wrap("prefix", Error("plain")), &noRows));
}

TEST(Ctx, CancelRunsTheCurrentSubscriberOnce) {
  Ctx ctx;
  EXPECT_FALSE(ctx.Done());
  std::vector<std::string> calls;
  auto sub = ctx.OnCancel([&] { calls.push_back("first"); });
  Ctx copy = ctx;  // NOLINT(performance-unnecessary-copy-initialization): copies share one state
  copy.Cancel(std::string(Ctx::kDeadlineExceeded));
  ctx.Cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Reason(), "context deadline exceeded");
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
}

TEST(Ctx, SubscriptionsEndWithTheirGuard) {
  std::vector<std::string> calls;
  {
    Ctx ctx;
    {
      auto gone = ctx.OnCancel([&] { calls.push_back("gone"); });
    }
    ctx.Cancel();
    EXPECT_TRUE(calls.empty()) << "a dropped subscription still ran";
  }
  {
    // A later subscription replaces an earlier one, and the earlier guard's end must not
    // remove the later subscriber.
    Ctx ctx;
    auto first = std::make_unique<Ctx::Subscription>(ctx.OnCancel([&] { calls.push_back("first"); }));
    auto second = ctx.OnCancel([&] { calls.push_back("second"); });
    first.reset();
    ctx.Cancel();
    EXPECT_EQ(calls, std::vector<std::string>{"second"});
  }
  {
    // A guard that outlives its context does nothing when it ends.
    std::optional<Ctx::Subscription> late;
    {
      Ctx ctx;
      late = ctx.OnCancel([&] { calls.push_back("late"); });
    }
    late.reset();
  }
  EXPECT_EQ(calls, std::vector<std::string>{"second"});
}

TEST(Ctx, SubscribingAfterCancelDoesNotRun) {
  Ctx ctx;
  ctx.Cancel();
  bool ran = false;
  auto sub = ctx.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran) << "callers check Done() before they subscribe";
  EXPECT_EQ(ctx.Err().message(), "context canceled");
}

}  // namespace
}  // namespace lexgraph
