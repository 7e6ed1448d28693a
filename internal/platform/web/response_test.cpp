// The hand-written answer head against Beast's serialisation of the same answer.
#include "internal/platform/web/response.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include <boost/beast/http/write.hpp>

namespace lexgraph::web {
namespace {

// Streams Beast's serialisation of the same writer into a string; these bytes are the reference
// that the hand-written head plus body must equal.
std::string beastBytes(const ResponseWriter& w, unsigned version, bool keepAlive, bool isHead) {
  std::ostringstream out;
  out << BeastResponse(w, version, keepAlive, isHead);
  return out.str();
}

// One named scenario; `fill` drives a fresh writer the way a handler would.
struct Case {
  const char* name;
  std::function<void(ResponseWriter&)> fill;
};

// Every case is checked over HTTP/1.0 and 1.1, with keep-alive on and off, and as GET and as HEAD:
// 40 combinations per case.
TEST(ResponseHead, SameBytesAsBeast) {
  const Case cases[] = {
      {"body without a type gets one", [](ResponseWriter& w) { w.Write("ok"); }},
      {"cors headers and json",
       [](ResponseWriter& w) {
         w.Header().Set("Access-Control-Allow-Origin", "*");
         w.Header().Set("Content-Type", "application/json");
         w.WriteHeader(201);
         w.Write(R"({"a":1})");
       }},
      {"plain error", [](ResponseWriter& w) { PlainError(w, "404 page not found", 404); }},
      {"repeated fields keep their order",
       [](ResponseWriter& w) {
         // The second name differs only in case, so this checks that repeated fields stay in
         // insertion order whatever their spelling.
         w.Header().Add("Allow", "GET");
         w.Header().Add("allow", "POST");
         w.WriteHeader(405);
       }},
      {"status alone: empty body, length zero", [](ResponseWriter& w) { w.WriteHeader(200); }},
      {"nothing written at all", [](ResponseWriter&) {}},
      {"204 drops the body",
       [](ResponseWriter& w) {
         w.WriteHeader(204);
         // Written after a 204, this body must not appear in either serialisation.
         w.Write("ignored");
       }},
      {"304", [](ResponseWriter& w) { w.WriteHeader(304); }},
      {"101 informational", [](ResponseWriter& w) { w.WriteHeader(101); }},
      {"unknown status",
       [](ResponseWriter& w) {
         // A status with no standard reason phrase, so both sides must render the status line the
         // same way without one.
         w.WriteHeader(599);
         w.Write("x");
       }},
  };
  for (const auto& c : cases) {
    // Versions use Beast's major*10+minor form: 10 is HTTP/1.0 and 11 is HTTP/1.1.
    for (unsigned version : {10u, 11u}) {
      for (bool keepAlive : {true, false}) {
        for (bool isHead : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << c.name << ", HTTP/" << version << ", keep-alive " << keepAlive << (isHead ? ", HEAD" : ""));
          ResponseWriter w;
          c.fill(w);
          // Every case here uses fields ResponseHead handles itself, so it must produce a head;
          // the declining cases are in the next test.
          auto head = ResponseHead(w, version, keepAlive);
          ASSERT_TRUE(head.has_value());
          // A writer that never set a status counts as 200, as in the "nothing written at all"
          // case.
          int status = w.Status() == 0 ? 200 : w.Status();
          // HEAD answers and statuses Bodyless reports drop the body; the head is still expected
          // to describe it. So the 204 case compares against a head alone, even though "ignored"
          // was written.
          std::string body = isHead || Bodyless(status) ? "" : w.Body();
          EXPECT_EQ(*head + body, beastBytes(w, version, keepAlive, isHead));
        }
      }
    }
  }
}

// Fields that Beast merges with its own framing are left to Beast.
TEST(ResponseHead, DeclinesWhatTheHandlerFramedItself) {
  // Each case sets a framing field, or an explicitly empty Content-Type beside a body;
  // ResponseHead must return nothing for each.
  const Case cases[] = {
      {"content-length", [](ResponseWriter& w) { w.Header().Set("content-length", "5"); }},
      {"connection", [](ResponseWriter& w) { w.Header().Set("Connection", "close"); }},
      {"transfer-encoding", [](ResponseWriter& w) { w.Header().Set("Transfer-Encoding", "chunked"); }},
      {"empty content-type with a body",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Type", "");
         w.Write("x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    c.fill(w);
    EXPECT_FALSE(ResponseHead(w, 11, true).has_value());
  }
  // Version 12 is neither 1.0 nor 1.1, so even an empty writer is declined.
  EXPECT_FALSE(ResponseHead(ResponseWriter{}, 12, true).has_value());
}

}  // namespace
}  // namespace lexgraph::web
