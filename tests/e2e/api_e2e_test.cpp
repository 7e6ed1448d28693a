// The JSON endpoints through the real lexgraph binary: unit lookup, ingest, query and passage
// search, their error answers, the API router's 404 and 405 answers, and the request body limit.
#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/pgtest.hpp"
#include "tests/support/service_process.hpp"

namespace lexgraph {
namespace {

using namespace std::chrono_literals;
using testing::AwaitReady;
using testing::ServiceProcess;
using testing::client::Conn;
using testing::client::FreePort;
using testing::client::Response;
using Json = rapidjson::Value;
using Rows = std::vector<std::vector<std::string>>;

// Created on first use and shared by every ApiE2E test in the process, so documents from earlier
// tests remain. Checks therefore look up their own rows by ID.
const std::string& database() {
  static const std::string conninfo = testing::FreshDatabase("api_e2e");
  return conninfo;
}

// Runs one statement on a test database and returns its rows as text (NULL reads as "").
Rows sql(const std::string& conninfo, const std::string& statement, const std::vector<std::string>& params = {}) {
  Rows rows;
  // A new AdminSession is built for each call, so the statement sees whatever the server has
  // committed by then.
  for (auto& row : testing::AdminSession(conninfo).Rows(statement, params)) {
    auto& out = rows.emplace_back();
    for (auto& value : row) out.push_back(value.value_or(""));
  }
  return rows;
}

std::string single(const std::string& conninfo, const std::string& statement,
                   const std::vector<std::string>& params = {}) {
  // The single value comes back as text, so counts are compared as strings.
  return testing::AdminSession(conninfo).One(statement, params);
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  // A non-object yields no keys, so a shape mismatch fails the comparison instead of faulting.
  if (!object.IsObject()) return out;
  // Keys are listed in body order, so comparing them also checks the order in which the server
  // writes fields.
  for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) out.emplace_back(m->name.GetString());
  return out;
}

std::string text(const Json& object, const char* key) {
  // A missing or non-string value gives a marker naming the key, so a failed comparison shows what
  // was absent.
  if (!object.IsObject() || !object.HasMember(key) || !object[key].IsString()) {
    return "<no string " + std::string(key) + ">";
  }
  return object[key].GetString();
}

rapidjson::Document parse(const std::string& body) {
  rapidjson::Document d;
  d.Parse(body.data(), body.size());
  // A parse error is recorded but the document is still returned; callers compare keys before they
  // index into it.
  EXPECT_FALSE(d.HasParseError()) << "not JSON: " << body;
  return d;
}

void expectCors(const Response& r) {
  EXPECT_EQ(r.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  // Every answer checked here carries these three headers, 400s, 404s, 405s and 500s included.
  EXPECT_EQ(r.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
}

void expectPlainError(const Response& r, int status, std::string_view message) {
  EXPECT_EQ(r.status, status) << r.body;
  // A plain error body is the message followed by exactly one newline.
  EXPECT_EQ(r.body, std::string(message) + "\n");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  expectCors(r);
}

void expectJson(const Response& r, int status) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  // JSON answers end with a newline after the closing brace.
  EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
  expectCors(r);
}

std::string upper(std::string s) {
  // Cast through unsigned char, since passing a negative char to toupper is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// One binary per test on the suite's database.
class ApiE2E : public ::testing::Test {
 protected:
  // A failed start stops the test before its body runs.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(database())); }

  void start(const std::string& conninfo) {
    // A new free port for each test, since each test starts its own server process.
    port_ = FreePort();
    proc_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"HTTP_PORT=" + std::to_string(port_), "DATABASE_URL=" + conninfo});
    AwaitReady(*proc_, port_);
  }

  // One request on a connection of its own.
  std::optional<Response> call(std::string_view method, std::string_view target,
                               std::optional<std::string_view> body = std::nullopt,
                               std::chrono::milliseconds timeout = 10s) {
    auto c = Conn::Dial(port_, timeout);
    if (!c) return std::nullopt;
    // A minimal HTTP/1.1 request written by hand, so the tests control every byte the server sees.
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: e2e.test\r\n";
    if (body) {
      // Content-Length is the body's byte size; a body is always sent as JSON.
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
      req += *body;
    } else {
      // Without a body, the blank line just ends the header block.
      req += "\r\n";
    }
    if (!c->Send(req)) return std::nullopt;
    // Nullopt when dialing or sending fails; otherwise whatever Read returns.
    return c->Read();
  }

  // Ingests and returns the new document's ID, or nullopt after a failed expectation.
  std::optional<std::string> ingest(std::string_view body, std::chrono::milliseconds timeout = 10s) {
    auto r = call("POST", "/api/v1/query/ingest", body, timeout);
    EXPECT_TRUE(r) << "no answer; stderr: " << proc_->Err();
    if (!r) return std::nullopt;
    // The status and headers are checked before the body, so a failed ingest reports its answer
    // first.
    expectJson(*r, 201);
    auto d = parse(r->body);
    // Any non-201 answer gives nullopt, so callers can ASSERT_TRUE on the returned ID.
    if (r->status != 201 || !d.IsObject() || !d.HasMember("document_id")) return std::nullopt;
    return text(d, "document_id");
  }

  // Set by start, and used by every call and Dial in the test.
  unsigned short port_ = 0;
  // The running server. Its Err output is added to failure messages when no answer comes.
  std::unique_ptr<ServiceProcess> proc_;
};

TEST_F(ApiE2E, UnitLookup) {
  // A two-level document in which the clause names its article through parent_code, so the stored
  // clause's parent_id must be the article's ID.
  auto doc = ingest(R"({"document": {"title": "Unit Lookup Act", "type": "act", "year": 2001},
      "units": [{"level": "article", "code": "1", "text": "Article one.", "order_index": 1},
                {"level": "clause", "code": "1.1", "text": "Clause one of article one.", "parent_code": "1",
                 "order_index": 2}]})");
  ASSERT_TRUE(doc);
  // Ordered by order_index, so the first row is the article and the second the clause.
  auto units = sql(database(), "SELECT id::text FROM units WHERE document_id = $1 ORDER BY order_index", {*doc});
  ASSERT_EQ(units.size(), 2u);
  const std::string parent = units[0][0];
  const std::string id = units[1][0];
  std::string hex = id;
  // The clause ID with its dashes removed: the bare 32-hex-digit form.
  std::erase(hex, '-');

  struct Form {
    std::string_view label;
    std::string id;
  };
  // Each accepted spelling of the same UUID must find the same unit and give a byte-identical
  // body.
  const Form forms[] = {
      {"canonical", id},
      {"upper case", upper(id)},
      {"32 hex digits", hex},
      {"braces", "{" + id + "}"},
      {"urn prefix in upper case", "URN:UUID:" + id},
  };
  std::string first;
  for (const auto& f : forms) {
    SCOPED_TRACE(std::string(f.label) + ": " + f.id);
    auto r = call("GET", "/api/v1/query/units/" + f.id);
    ASSERT_TRUE(r);
    expectJson(*r, 200);
    // A raw-text check, since field order is part of the answer: document comes before unit.
    EXPECT_TRUE(r->body.starts_with(R"({"document":)")) << r->body;
    auto d = parse(r->body);
    ASSERT_EQ(keys(d), (std::vector<std::string>{"document", "unit"}));
    const Json& document = d["document"];
    const Json& unit = d["unit"];
    EXPECT_EQ(keys(document),
              (std::vector<std::string>{"id", "title", "type", "year", "status", "created_at", "updated_at"}));
    EXPECT_EQ(text(document, "id"), *doc);
    EXPECT_EQ(text(document, "title"), "Unit Lookup Act");
    EXPECT_EQ(text(document, "status"), "active");
    // year must be a JSON integer, not a string.
    EXPECT_TRUE(document["year"].IsInt64() && document["year"].GetInt64() == 2001);
    EXPECT_EQ(keys(unit), (std::vector<std::string>{"id", "document_id", "level", "code", "text", "parent_id",
                                                    "order_index", "created_at"}));
    EXPECT_EQ(text(unit, "id"), id);
    EXPECT_EQ(text(unit, "document_id"), *doc);
    EXPECT_EQ(text(unit, "parent_id"), parent);
    EXPECT_EQ(text(unit, "code"), "1.1");
    EXPECT_EQ(text(unit, "text"), "Clause one of article one.");
    EXPECT_TRUE(unit["order_index"].IsInt64() && unit["order_index"].GetInt64() == 2);
    // The first form's body becomes the reference that every later form is compared against.
    if (first.empty()) first = r->body;
    EXPECT_EQ(r->body, first) << "another form found something else";
  }

  struct Miss {
    std::string method, target;
    int status;
    std::string message;  // plain-text error; empty for 405
    std::string allow;
  };
  const std::string unknown = "7d1c5a7e-9f3b-4c2a-8e61-0b4d2f9a1c35";
  // The first two IDs are malformed; substr(0, 35) drops the last digit of the 36-character form.
  // Both get a 400. A well-formed unknown ID gets "Unit not found". Paths no route matches get the
  // router's "404 page not found", and a known path with the wrong method gets a 405 with an Allow
  // header and an empty body.
  const Miss misses[] = {
      {"GET", "/api/v1/query/units/not-a-uuid", 400, "Invalid unit ID format", ""},
      {"GET", "/api/v1/query/units/" + id.substr(0, 35), 400, "Invalid unit ID format", ""},
      {"GET", "/api/v1/query/units/" + unknown, 404, "Unit not found", ""},
      {"GET", "/api/v1/query/units/", 404, "404 page not found", ""},
      {"GET", "/api/v1/query/units/" + id + "/more", 404, "404 page not found", ""},
      {"POST", "/api/v1/query/ingest/", 404, "404 page not found", ""},
      {"POST", "/api/v1/query/units/" + id, 405, "", "GET"},
      {"GET", "/api/v1/query/", 405, "", "POST"},
      {"GET", "/api/v1/query", 405, "", "POST"},
      {"DELETE", "/api/v1/query/ingest", 405, "", "POST"},
  };
  for (const auto& m : misses) {
    SCOPED_TRACE(m.method + " " + m.target);
    auto r = call(m.method, m.target, m.method == "POST" ? std::optional<std::string_view>("{}") : std::nullopt);
    ASSERT_TRUE(r);
    if (m.status == 405) {
      EXPECT_EQ(r->status, 405);
      EXPECT_EQ(r->body, "");
      // All returns every Allow header, so the check also rules out a repeated header.
      EXPECT_EQ(r->All("Allow"), std::vector<std::string>{m.allow});
      expectCors(*r);
    } else {
      expectPlainError(*r, m.status, m.message);
    }
  }
}

TEST_F(ApiE2E, IngestAnswers) {
  // A valid unit, so each bad body below fails only for the reason its label names.
  const std::string unit = R"({"level": "article", "code": "1", "text": "Nothing here.", "order_index": 1})";
  struct Bad {
    std::string_view label;
    std::string body;
    std::string message;
  };
  // A value of the wrong kind answers Invalid JSON, just as a parse error does: year as text, a
  // fractional order_index, units as an object. A missing title, type or units has its own
  // message. Null, missing, empty and null-valued fields count alike.
  const Bad bad[] = {
      {"empty body", "", "Invalid JSON"},
      {"malformed", R"({"document": {"title": "T", "type": "law"})", "Invalid JSON"},
      {"null", "null", "Document title and type are required"},
      {"no document", R"({"units": [)" + unit + "]}", "Document title and type are required"},
      {"empty type", R"({"document": {"title": "T", "type": ""}, "units": [)" + unit + "]}",
       "Document title and type are required"},
      {"empty units", R"({"document": {"title": "T", "type": "law"}, "units": []})", "At least one unit is required"},
      {"units null", R"({"document": {"title": "T", "type": "law"}, "units": null})", "At least one unit is required"},
      {"year as text", R"({"document": {"title": "T", "type": "law", "year": "2020"}, "units": [)" + unit + "]}",
       "Invalid JSON"},
      {"fractional order_index",
       R"({"document": {"title": "T", "type": "law"}, "units": [{"level": "a", "text": "x", "order_index": 1.5}]})",
       "Invalid JSON"},
      {"units as object", R"({"document": {"title": "T", "type": "law"}, "units": {}})", "Invalid JSON"},
      {"empty title and no units: the title is checked first", R"({"document": {"title": "", "type": "law"}})",
       "Document title and type are required"},
  };
  // The document count, read before and after the bad bodies; if they are equal, no refused ingest
  // stored a document.
  const std::string documentsBefore = single(database(), "SELECT count(*) FROM documents");
  for (const auto& b : bad) {
    SCOPED_TRACE(b.label);
    auto r = call("POST", "/api/v1/query/ingest", b.body);
    ASSERT_TRUE(r);
    expectPlainError(*r, 400, b.message);
  }
  EXPECT_EQ(single(database(), "SELECT count(*) FROM documents"), documentsBefore) << "a refused ingest stored";

  {
    SCOPED_TRACE("keys in other letter cases, text after the first value");
    // Keys in any letter case are read, and text after the first JSON value is ignored.
    auto r = call("POST", "/api/v1/query/ingest",
                  R"({"Document": {"TITLE": "Case Keys Act", "Type": "act"},
                      "UNITS": [{"Level": "article", "CODE": "a1", "Text": "Workers shall comply.", "Order_Index": 7}]}
                     and then {"some": "thing"} else)");
    ASSERT_TRUE(r);
    expectJson(*r, 201);
    auto d = parse(r->body);
    ASSERT_EQ(keys(d), (std::vector<std::string>{"document_id", "units_created", "triples_created", "concepts_created",
                                                 "relations_created", "processing_summary"}));
    // Checked as integers before the GetInt64 calls below, which assert on any other type.
    for (const char* counter : {"units_created", "triples_created", "concepts_created", "relations_created"}) {
      ASSERT_TRUE(d[counter].IsInt64()) << counter;
    }
    EXPECT_EQ(d["units_created"].GetInt64(), 1);
    EXPECT_EQ(d["triples_created"].GetInt64(), 1) << "(workers, requires, comply)";
    // The summary repeats the answer's own concept and relation counts. Those counts depend on
    // what earlier tests have already stored in the shared database.
    EXPECT_EQ(text(d, "processing_summary"),
              "Successfully ingested document 'Case Keys Act' with 1 units, extracted 1 triples, created " +
                  std::to_string(d["concepts_created"].GetInt64()) + " new concepts and " +
                  std::to_string(d["relations_created"].GetInt64()) + " new relations");
    const std::string id = text(d, "document_id");
    // One joined row per unit, so a single row confirms that exactly one unit was stored under the
    // document, with the values given under mixed-case keys.
    auto stored = sql(database(),
                      "SELECT d.title, d.type, d.status, u.level, u.code, u.text, u.order_index::text "
                      "FROM documents d JOIN units u ON u.document_id = d.id WHERE d.id::text = $1",
                      {id});
    ASSERT_EQ(stored.size(), 1u) << "document " << id;
    EXPECT_EQ(stored[0], (std::vector<std::string>{"Case Keys Act", "act", "active", "article", "a1",
                                                   "Workers shall comply.", "7"}));
    // The extracted triple is read back through the names of the concepts and the relation it
    // points to.
    EXPECT_EQ(single(database(),
                     "SELECT s.name || '|' || r.name || '|' || o.name FROM triples t "
                     "JOIN units u ON u.id = t.unit_id JOIN concepts s ON s.id = t.subject_id "
                     "JOIN relations r ON r.id = t.relation_id JOIN concepts o ON o.id = t.object_id "
                     "WHERE u.document_id::text = $1",
                     {id}),
              "workers|requires|comply");
  }

  {
    SCOPED_TRACE("explicit triple naming an unknown unit code");
    // Counted by title, since the failed ingest returns no document ID.
    const std::string storedUnits =
        "SELECT count(*) FROM documents d JOIN units u ON u.document_id = d.id WHERE d.title = 'Orphan Triple Act'";
    // Taken as a count before the ingest, so the check holds however many documents with this
    // title already exist.
    const int before = std::stoi(single(database(), storedUnits));
    auto r = call("POST", "/api/v1/query/ingest",
                  R"({"document": {"title": "Orphan Triple Act", "type": "act"},
                      "units": [{"level": "article", "code": "a", "text": "Some text.", "order_index": 1}],
                      "triples": [{"subject": "s", "relation": "r", "object": "o", "unit_code": "z",
                                   "doc_ref": "act a"}]})");
    ASSERT_TRUE(r);
    // The unknown unit_code fails only after the document and its unit are written; the message
    // chains the failing step to its cause.
    expectPlainError(*r, 500, "Ingestion failed: creating triple s-r-o: unit code z not found");
    // Nothing is undone.
    EXPECT_EQ(std::stoi(single(database(), storedUnits)), before + 1);
  }
}

// A document whose one coded unit yields (the employer, requires, pay wages on time).
constexpr std::string_view kLabourCode = R"({"document": {"title": "Labour Code", "type": "code", "number": "45",
    "year": 2019}, "units": [{"level": "article", "code": "art-5", "text": "The employer must pay wages on time.",
    "order_index": 1}]})";
// The document reference an answer must carry: the type, number and year of the document, then the
// unit code.
constexpr std::string_view kLabourRef = "code 45 2019 art-5";
constexpr std::string_view kQuestion = "Must the employer pay wages?";

// The answer for the unit among the answers; null when there is none.
const Json* answerFor(const Json& answers, const std::string& unitID) {
  if (!answers.IsArray()) return nullptr;
  for (const auto& a : answers.GetArray()) {
    // Matched by unit ID, since documents from other tests in the shared database may answer too.
    if (text(a, "unit_id") == unitID) return &a;
  }
  return nullptr;
}

// n distinct words that are question terms: "word1 word2 ...".
std::string words(int n) {
  std::string out;
  // For example, words(3) is "word1 word2 word3"; the numbered words are all distinct.
  for (int i = 1; i <= n; ++i) out += (i > 1 ? " word" : "word") + std::to_string(i);
  return out;
}

TEST_F(ApiE2E, QueryAnswers) {
  auto doc = ingest(kLabourCode);
  ASSERT_TRUE(doc);
  // The new document's only unit, whose answer the checks below look for.
  const std::string unitID = single(database(), "SELECT id::text FROM units WHERE document_id = $1", {*doc});
  const std::string q(kQuestion);

  struct Accepted {
    std::string_view label, target;
    std::string body;
  };
  // The route answers with and without a trailing slash and reads keys in any case. A null or
  // false debug leaves the report out, so answers is the only key.
  const Accepted accepted[] = {
      {"no trailing slash", "/api/v1/query", R"({"text": ")" + q + R"("})"},
      {"trailing slash", "/api/v1/query/", R"({"text": ")" + q + R"("})"},
      {"key in another case, debug null", "/api/v1/query", R"({"Text": ")" + q + R"(", "debug": null})"},
      {"debug false, text after the value", "/api/v1/query", R"({"TEXT": ")" + q + R"(", "Debug": false} {"x": 1})"},
  };
  for (const auto& a : accepted) {
    SCOPED_TRACE(a.label);
    auto r = call("POST", a.target, a.body);
    ASSERT_TRUE(r);
    expectJson(*r, 200);
    auto d = parse(r->body);
    ASSERT_EQ(keys(d), std::vector<std::string>{"answers"}) << r->body;
    ASSERT_TRUE(d["answers"].IsArray()) << r->body;
    // At most ten answers, however many documents the database holds.
    EXPECT_LE(d["answers"].Size(), 10u);
    const Json* mine = answerFor(d["answers"], unitID);
    ASSERT_NE(mine, nullptr) << "no answer for unit " << unitID << ": " << r->body;
    EXPECT_EQ(keys(*mine), (std::vector<std::string>{"doc_ref", "unit_id", "snippet", "score"}));
    EXPECT_EQ(text(*mine, "doc_ref"), kLabourRef);
    EXPECT_EQ(text(*mine, "snippet"), "The employer must pay wages on time.");
    EXPECT_TRUE((*mine)["score"].IsNumber()) << r->body;
  }

  {
    // Spacing and case of the question must come back as sent.
    const std::string asked = "  Must the EMPLOYER pay  wages?";
    SCOPED_TRACE("debug report");
    auto r = call("POST", "/api/v1/query", R"({"text": ")" + asked + R"(", "debug": true})");
    ASSERT_TRUE(r);
    expectJson(*r, 200);
    auto d = parse(r->body);
    ASSERT_EQ(keys(d), (std::vector<std::string>{"answers", "debug"})) << r->body;
    EXPECT_NE(answerFor(d["answers"], unitID), nullptr) << r->body;
    const Json& debug = d["debug"];
    // The report's keys come in this fixed order; query must echo the sent text byte for byte.
    ASSERT_EQ(keys(debug), (std::vector<std::string>{"stars", "candidates", "timings", "query"}));
    EXPECT_EQ(text(debug, "query"), asked);
    ASSERT_TRUE(debug["candidates"].IsArray());
    EXPECT_GT(debug["candidates"].Size(), 0u);
    ASSERT_TRUE(debug["stars"].IsArray());
    bool found = false;
    // Every star has the same four keys; only triples of this unit are checked for names.
    for (const auto& star : debug["stars"].GetArray()) {
      EXPECT_EQ(keys(star), (std::vector<std::string>{"subject_candidates", "relation_candidates", "object_candidates",
                                                      "matching_triples"}));
      if (!star["matching_triples"].IsArray()) continue;
      for (const auto& t : star["matching_triples"].GetArray()) {
        if (text(t, "unit_id") != unitID) continue;
        found = true;
        EXPECT_EQ(text(t, "subject_name"), "the employer");
        EXPECT_EQ(text(t, "relation_name"), "requires");
        EXPECT_EQ(text(t, "object_name"), "pay wages on time");
        EXPECT_EQ(text(t, "document_title"), "Labour Code");
      }
    }
    EXPECT_TRUE(found) << "no star holds the unit's triple: " << r->body;
    const Json& timings = debug["timings"];
    // The timing keys are written in alphabetical order.
    ASSERT_EQ(keys(timings), (std::vector<std::string>{"candidate_search", "ranking", "star_building",
                                                       "term_extraction", "total", "triple_matching"}));
    std::int64_t parts = 0;
    for (auto m = timings.MemberBegin(); m != timings.MemberEnd(); ++m) {
      ASSERT_TRUE(m->value.IsInt64()) << m->name.GetString();
      EXPECT_GE(m->value.GetInt64(), 0) << m->name.GetString();
      if (std::string_view(m->name.GetString()) != "total") parts += m->value.GetInt64();
    }
    // Each time is a non-negative integer, and total is at least the sum of the others. With total
    // 12 and parts 3, 4 and 4, the check passes.
    EXPECT_GE(timings["total"].GetInt64(), parts);
  }

  {
    SCOPED_TRACE("stop words only");
    auto r = call("POST", "/api/v1/query", R"({"text": "what is the", "debug": true})");
    ASSERT_TRUE(r);
    expectJson(*r, 200);
    // A question of stop words only gives null where lists would be, not empty arrays, yet still a
    // full timings object; the raw text is checked because the distinction is lost once parsed.
    EXPECT_TRUE(r->body.starts_with(R"({"answers":null,"debug":{"stars":null,"candidates":null,"timings":{)"))
        << r->body;
    EXPECT_TRUE(r->body.ends_with(R"(},"query":"what is the"}})"
                                  "\n"))
        << r->body;
    auto d = parse(r->body);
    ASSERT_TRUE(d.IsObject() && d.HasMember("debug") && d["debug"].HasMember("timings"));
    EXPECT_EQ(keys(d["debug"]["timings"]), (std::vector<std::string>{"candidate_search", "ranking", "star_building",
                                                                     "term_extraction", "total", "triple_matching"}));
  }

  struct Bad {
    std::string_view label;
    std::string body;
    std::string message;
  };
  // A value of the wrong kind answers Invalid JSON, like a parse error. A missing, empty or null
  // text has its own message. In the last case, 65 words and their 64 pairs make 129 terms, one
  // over.
  const Bad bad[] = {
      {"empty body", "", "Invalid JSON"},
      {"malformed", R"({"text": "x")", "Invalid JSON"},
      {"text a number", R"({"text": 5})", "Invalid JSON"},
      {"debug a string", R"({"debug": "yes", "text": "x"})", "Invalid JSON"},
      {"empty text", R"({"text": ""})", "Query text is required"},
      {"no text", "{}", "Query text is required"},
      {"text null", R"({"text": null, "debug": true})", "Query text is required"},
      // 65 distinct words and their 64 pairs
      {"too many terms", R"({"text": ")" + words(65) + R"("})", "Query text has more than 128 distinct terms"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.label);
    auto r = call("POST", "/api/v1/query", b.body);
    ASSERT_TRUE(r);
    expectPlainError(*r, 400, b.message);
  }
  // At the limit, and far past it in repeats, which cost nothing more.
  std::string repeats;
  // "licence fee " twenty thousand times is 240,000 bytes, but only two distinct words.
  for (int i = 0; i < 20'000; ++i) repeats += "licence fee ";
  // words(64) gives 64 words and 63 pairs, 127 terms in all, so it is accepted.
  for (const std::string& text : {words(64), repeats}) {
    auto r = call("POST", "/api/v1/query", R"({"text": ")" + text + R"("})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
  }
}

// A database of its own, since the test breaks it.
class ApiE2EBrokenStore : public ApiE2E {
 protected:
  void SetUp() override {
    // A new database for each test of this fixture, so a table dropped by one test cannot break
    // another.
    conninfo_ = testing::FreshDatabase("api_e2e_broken_store");
    ASSERT_NO_FATAL_FAILURE(start(conninfo_));
  }
  // Kept for the direct SQL that breaks this fixture's own database.
  std::string conninfo_;
};

// A store failure inside a star search ends the question with a 500 that names the star.
TEST_F(ApiE2EBrokenStore, FailingStarSearch) {
  auto r = call("POST", "/api/v1/query/ingest", kLabourCode);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  // The candidates come from concepts and relations; only the star search joins documents.
  sql(conninfo_, "DROP TABLE documents CASCADE");
  auto q = call("POST", "/api/v1/query", R"({"text": ")" + std::string(kQuestion) + R"("})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 500);
  // The message names the failing star by its index before the store's error.
  EXPECT_TRUE(q->body.starts_with("Query processing failed: executing star 0: ")) << q->body;
  // Exactly one newline, the final one, so the store's error did not spread over several lines.
  EXPECT_EQ(std::count(q->body.begin(), q->body.end(), '\n'), 1) << "one line: " << q->body;
  EXPECT_TRUE(q->body.ends_with("\n"));
  EXPECT_EQ(q->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(q->Get("X-Content-Type-Options"), "nosniff");
  expectCors(*q);
}

// A store failure in a unit lookup is a 500 with the store's one-line error.
TEST_F(ApiE2EBrokenStore, FailingUnitLookup) {
  // With the table gone, the lookup fails in the store before a miss can be told apart from a hit.
  sql(conninfo_, "DROP TABLE units CASCADE");
  auto r = call("GET", "/api/v1/query/units/7d1c5a7e-9f3b-4c2a-8e61-0b4d2f9a1c35");
  ASSERT_TRUE(r);
  // The store's full error text, SQLSTATE included, follows the handler's prefix.
  expectPlainError(*r, 500, "Failed to retrieve unit: ERROR: relation \"units\" does not exist (SQLSTATE 42P01)");
}

TEST_F(ApiE2E, RequestBodyLimit) {
  {
    SCOPED_TRACE("one byte over 16 MiB");
    // 16 MiB is 16,777,216 bytes, so the declared length is 16,777,217.
    constexpr std::size_t size = (16u << 20) + 1;
    auto c = Conn::Dial(port_, 20s);
    ASSERT_TRUE(c);
    // The answer may come while the body is still on its way, and the server may then
    // close; sending stops at the first error (EPIPE, ECONNRESET).
    std::atomic<std::size_t> sent{0};
    // Sending runs on a thread of its own, so the main thread can read the 413 while the body is
    // still going out.
    std::thread sender([&] {
      if (!c->Send("POST /api/v1/query/ingest HTTP/1.1\r\nHost: e2e.test\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                   std::to_string(size) + "\r\n\r\n")) {
        return;
      }
      // 64 KiB chunks of spaces; sent counts only the chunks that Send accepted.
      const std::string chunk(64u << 10, ' ');
      for (std::size_t left = size; left > 0;) {
        std::size_t n = std::min(left, chunk.size());
        if (!c->Send(std::string_view(chunk).substr(0, n))) return;
        left -= n;
        sent += n;
      }
    });
    auto r = c->Read();
    // The server must close after the 413; ReadToClose is only tried once an answer came.
    bool closed = r && c->ReadToClose();
    ::shutdown(c->fd(), SHUT_RDWR);  // a sender still blocked gives up now
    // Joined before any assertion, since a failed ASSERT leaving a joinable std::thread would
    // terminate the process.
    sender.join();
    ASSERT_TRUE(r) << "no answer; stderr: " << proc_->Err();
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(closed) << "connection left open after 413";
    RecordProperty("body_bytes_sent_before_close", std::to_string(sent.load()));
    // Fewer bytes than the whole body went through before the close, so the server answered
    // without reading it all.
    EXPECT_LT(sent.load(), size) << "the server read the whole body";
  }
  {
    SCOPED_TRACE("a 4 MiB unit text");
    const std::string sentence =
        "Article 12. The contract of employment is concluded in writing between the parties, "
        "kept by each of them for its whole term, and registered within 30 days. ";
    std::string body = R"({"document": {"title": "Large Text Act", "type": "act"}, "units": [{"level": "article",)"
                       R"( "code": "big", "order_index": 1, "text": ")";
    std::size_t textSize = 0;
    // Whole sentences up to 4 MiB of text, which keeps the body with its JSON wrapping under the
    // 16 MiB limit.
    while (textSize + sentence.size() <= (4u << 20)) {
      body += sentence;
      textSize += sentence.size();
    }
    body += R"("}]})";
    auto started = std::chrono::steady_clock::now();
    // A longer timeout, since a 4 MiB body takes longer to ingest.
    auto doc = ingest(body, 60s);
    ASSERT_TRUE(doc);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("large_ingest_ms", std::to_string(took.count()));
    // octet_length counts bytes, matching textSize, which counts the bytes appended.
    EXPECT_EQ(single(database(), "SELECT octet_length(text)::text FROM units WHERE document_id = $1", {*doc}),
              std::to_string(textSize));
  }
}

// Passage search on a database of its own, so that other tests' documents stay out.
class SearchE2E : public ApiE2E {
 protected:
  void SetUp() override {
    // One database for every SearchE2E test, separate from the one database() gives, so results
    // contain only these tests' documents.
    static const std::string conninfo = testing::FreshDatabase("search_e2e");
    conninfo_ = conninfo;
    ASSERT_NO_FATAL_FAILURE(start(conninfo));
  }

  rapidjson::Document search(const std::string& body, const char* target = "/api/v1/search") {
    auto r = call("POST", target, body);
    EXPECT_TRUE(r) << "no answer; stderr: " << proc_->Err();
    // An empty document when no answer came, which keys and cited both treat as holding nothing.
    if (!r) return rapidjson::Document();
    expectJson(*r, 200);
    // The raw body, kept for failure messages and for byte-for-byte comparison of answers.
    last_ = r->body;
    return parse(r->body);
  }

  // Document number (or title) and unit code of each result, in order.
  static std::vector<std::string> cited(const Json& answer) {
    std::vector<std::string> out;
    if (!answer.IsObject() || !answer.HasMember("results") || !answer["results"].IsArray()) return {"<no results>"};
    for (const auto& r : answer["results"].GetArray()) {
      // A result with no document number is cited by its title, and one with no code by a dash, as
      // in "Harbour Authority Act -".
      out.push_back((r.HasMember("document_number") ? text(r, "document_number") : text(r, "document_title")) + " " +
                    (r.HasMember("code") ? text(r, "code") : "-"));
    }
    return out;
  }

  // This fixture's database, for the direct SQL in its tests.
  std::string conninfo_;
  std::string last_;
};

// The highlighted words of a result: its ranges applied to the snippet in code points.
std::vector<std::string> highlighted(const Json& result) {
  std::vector<std::string> out;
  const std::string snippet = text(result, "snippet");
  std::vector<std::size_t> at;  // byte offset of each code point, then the end
  for (std::size_t i = 0; i < snippet.size(); ++i) {
    // A byte that is not a UTF-8 continuation byte (10xxxxxx) starts a code point.
    if ((static_cast<unsigned char>(snippet[i]) & 0xC0) != 0x80) at.push_back(i);
  }
  // The end offset lets a range that ends at the last code point still be cut.
  at.push_back(snippet.size());
  for (const auto& h : result["highlights"].GetArray()) {
    const auto a = static_cast<std::size_t>(h[0].GetInt64());
    const auto b = static_cast<std::size_t>(h[1].GetInt64());
    // A range must be non-empty and end within the snippet. For "café x", the offsets are 0, 1, 2,
    // 3, 5, 6, 7, so the range [0, 4) takes five bytes: "café".
    out.push_back(a < b && b < at.size() ? snippet.substr(at[a], at[b] - at[a]) : "<bad range>");
  }
  return out;
}

TEST_F(SearchE2E, FindsCitesFiltersAndExplains) {
  // Units nest three deep through parent_code. The warranty section carries seven facts with
  // falling tfidf, for checking which facts a result shows and in what order.
  auto owl =
      ingest(R"json({"document": {"title": "Open Widget Licence", "type": "license", "number": "OWL-3.0", "year": 2007},
      "units": [
        {"level": "section", "code": "1", "text": "Definitions. The licensor grants this licence to every recipient.", "order_index": 1},
        {"level": "paragraph", "code": "1(a)", "parent_code": "1", "order_index": 2,
         "text": "\u201cSoftware\u201d means the programs and the na\u00efve caf\u00e9 recipes covered by this Licence."},
        {"level": "clause", "code": "1(a)(i)", "parent_code": "1(a)", "order_index": 3, "text": "Recipes include drafts."},
        {"level": "section", "code": "2", "order_index": 4, "text": "Warranty. The software is provided without warranty of any kind."}],
      "triples": [
        {"subject": "software", "relation": "has", "object": "no warranty", "unit_code": "2", "doc_ref": "r", "tfidf": 0.9},
        {"subject": "software", "relation": "is", "object": "provided", "unit_code": "2", "doc_ref": "r", "tfidf": 0.7, "context": "as is"},
        {"subject": "licensor", "relation": "gives", "object": "nothing", "unit_code": "2", "doc_ref": "r", "tfidf": 0.6},
        {"subject": "warranty", "relation": "of", "object": "any kind", "unit_code": "2", "doc_ref": "r", "tfidf": 0.5},
        {"subject": "kind", "relation": "of", "object": "warranty", "unit_code": "2", "doc_ref": "r", "tfidf": 0.4},
        {"subject": "recipient", "relation": "gets", "object": "software", "unit_code": "2", "doc_ref": "r", "tfidf": 0.3},
        {"subject": "nobody", "relation": "owes", "object": "anything", "unit_code": "2", "doc_ref": "r", "tfidf": 0.2}]})json");
  auto harbour = ingest(R"({"document": {"title": "Harbour Authority Act", "type": "act", "year": 1999},
      "units": [{"level": "article", "code": "Art. 1", "text": "The harbour master appoints the pilots of the harbour.", "order_index": 1},
                {"level": "article", "text": "Pilots shall hold a licence issued by the authority.", "order_index": 2}]})");
  // No year, so the year filters leave this document out in either direction.
  auto undated = ingest(R"({"document": {"title": "Undated Regulation", "type": "regulation"},
      "units": [{"level": "rule", "code": "R1", "text": "Every licence holder must renew the licence yearly.", "order_index": 1}]})");
  ASSERT_TRUE(owl && harbour && undated);
  // The best fact of the warranty section is set aside: it must not be shown.
  sql(conninfo_, "UPDATE triples SET is_blacklisted = true WHERE tfidf > 0.8");

  {
    SCOPED_TRACE("a question naming neither side of any fact, answered by its text");
    // None of the words names a fact's subject or object; highlights show the asked "appointed"
    // matched "appoints" in the text.
    auto d = search(R"({"text": "Who appointed the pilots?"})");
    ASSERT_EQ(keys(d), std::vector<std::string>{"results"}) << last_;
    ASSERT_GE(d["results"].Size(), 1u) << last_;
    const Json& top = d["results"][0];
    EXPECT_EQ(keys(top),
              (std::vector<std::string>{"unit_id", "document_id", "document_title", "document_type", "doc_ref", "level",
                                        "code", "path", "snippet", "highlights", "score", "facts"}))
        << "no document_number key for a document without one";
    EXPECT_EQ(text(top, "document_id"), *harbour);
    EXPECT_EQ(text(top, "doc_ref"), "act 1999 Art. 1");
    EXPECT_EQ(text(top, "snippet"), "The harbour master appoints the pilots of the harbour.");
    EXPECT_EQ(highlighted(top), (std::vector<std::string>{"appoints", "pilots"}));
    // A unit with no parent has an empty path, not a missing key.
    EXPECT_TRUE(top["path"].IsArray() && top["path"].Empty());
    EXPECT_TRUE(top["facts"].IsArray() && top["facts"].Empty()) << "[] when a unit has no facts";
    EXPECT_TRUE(top["score"].IsNumber());
  }
  {
    SCOPED_TRACE("a licence named by its number; facts, path and multi-byte highlights");
    auto d = search(R"({"text": "Is the software under OWL 3 sold with a warranty?"})");
    ASSERT_GE(d["results"].Size(), 1u) << last_;
    EXPECT_EQ(cited(d)[0], "OWL-3.0 2") << last_;
    const Json& top = d["results"][0];
    EXPECT_EQ(text(top, "document_number"), "OWL-3.0");
    EXPECT_EQ(text(top, "doc_ref"), "license OWL-3.0 2007 2");
    ASSERT_TRUE(top["facts"].IsArray());
    std::vector<std::string> facts;
    for (const auto& f : top["facts"].GetArray()) {
      facts.push_back(text(f, "subject_name") + "|" + text(f, "relation_name") + "|" + text(f, "object_name") +
                      (f.HasMember("context") ? "|" + text(f, "context") : ""));
      EXPECT_FALSE(f.HasMember("unit_text"));
    }
    // Seven facts minus the blacklisted one leave six; the five best are shown, so "nobody owes
    // anything" at 0.2 is dropped.
    EXPECT_EQ(facts, (std::vector<std::string>{"software|is|provided|as is", "licensor|gives|nothing",
                                               "warranty|of|any kind", "kind|of|warranty", "recipient|gets|software"}))
        << "the five best by tf-idf, the blacklisted one left out";

    // limit 2 returns exactly two results. Highlight ranges count code points, so the two-byte é
    // must not shift "recipes".
    d = search(R"({"text": "cafe or café recipes?", "limit": 2})");
    ASSERT_EQ(d["results"].Size(), 2u) << last_;
    const Json& recipe = d["results"][0];
    EXPECT_EQ(text(recipe, "code"), "1(a)") << last_;
    EXPECT_EQ(highlighted(recipe), (std::vector<std::string>{"café", "recipes"})) << last_;
    // The path holds ancestors only, so paragraph 1(a) lists just section 1.
    ASSERT_EQ(recipe["path"].Size(), 1u);
    EXPECT_EQ(keys(recipe["path"][0]), (std::vector<std::string>{"unit_id", "level", "code"}));
    EXPECT_EQ(text(recipe["path"][0], "code"), "1");
    d = search(R"({"text": "recipes drafts"})");
    ASSERT_GE(d["results"].Size(), 1u) << last_;
    ASSERT_EQ(text(d["results"][0], "code"), "1(a)(i)") << last_;
    std::vector<std::string> path;
    for (const auto& p : d["results"][0]["path"].GetArray()) path.push_back(text(p, "code"));
    EXPECT_EQ(path, (std::vector<std::string>{"1", "1(a)"})) << "from the top of the document down";
  }
  {
    SCOPED_TRACE("filters");
    struct Case {
      std::string filter;
      std::vector<std::string> want;
    };
    // The expected citations are sorted, since only membership is compared. An empty document_ids
    // list matches nothing.
    const Case cases[] = {
        {"", {"Harbour Authority Act -", "OWL-3.0 1", "OWL-3.0 1(a)", "Undated Regulation R1"}},
        {R"(, "document_type": "regulation")", {"Undated Regulation R1"}},
        {R"(, "document_ids": [")" + *harbour + R"("])", {"Harbour Authority Act -"}},
        {R"(, "document_ids": [])", {}},
        {R"(, "year_from": 2000)", {"OWL-3.0 1", "OWL-3.0 1(a)"}},
        {R"(, "year_to": 2000)", {"Harbour Authority Act -"}},
        {R"(, "year_from": 1999, "year_to": 1999, "document_type": "act")", {"Harbour Authority Act -"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filter);
      // Each filter starts with a comma, so it splices in after the text field; the empty case
      // leaves just the text.
      auto d = search(R"({"text": "licence")" + c.filter + "}");
      auto got = cited(d);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.want) << last_;
    }
  }
  {
    SCOPED_TRACE("the same question gives the same answer; nothing matching gives []");
    const std::string body = R"({"text": "licence software warranty recipient", "limit": 50})";
    search(body);
    const std::string first = last_;
    // The trailing-slash route must give the very same bytes.
    search(body, "/api/v1/search/");
    EXPECT_EQ(last_, first);
    auto d = search(R"({"text": "zebra xylophone"})");
    // No match gives an empty array, not null.
    EXPECT_EQ(last_, "{\"results\":[]}\n");
  }
  {
    SCOPED_TRACE("debug");
    // The terms show "in" and "the" dropped and "Licences" reduced, and the number OWL-3.0 names
    // the document.
    auto d = search(R"json({"text": "Kinds in the Open Widget Licences (OWL-3.0)", "debug": true})json");
    ASSERT_EQ(keys(d), (std::vector<std::string>{"results", "debug"})) << last_;
    const Json& debug = d["debug"];
    EXPECT_EQ(keys(debug), (std::vector<std::string>{"terms", "named_documents", "spread_across_documents",
                                                     "candidates", "timings_ms"}));
    std::vector<std::string> terms;
    for (const auto& t : debug["terms"].GetArray()) terms.push_back(text(t, "term"));
    EXPECT_EQ(terms, (std::vector<std::string>{"kind", "open", "widget", "licens", "owl", "3", "owl3"}))
        << "folded, stemmed, the identifier also whole";
    ASSERT_EQ(debug["named_documents"].Size(), 1u) << last_;
    EXPECT_EQ(text(debug["named_documents"][0], "title"), "Open Widget Licence");
    // Checked for presence only, since the values are elapsed times.
    for (const auto& stage : {"analyse", "candidates", "rank", "passages", "snippets", "total"}) {
      EXPECT_TRUE(debug["timings_ms"].HasMember(stage)) << stage;
    }
    ASSERT_GE(d["results"].Size(), 1u);
    EXPECT_EQ(keys(d["results"][0]["signals"]),
              (std::vector<std::string>{"text", "coverage", "proximity", "title", "facts"}));
  }
  {
    SCOPED_TRACE("bad input, and other methods");
    // The decoder's messages come back as plain 400s, and the server's limit is 128 distinct
    // words.
    auto r = call("POST", "/api/v1/search", R"({"text": "   "})");
    ASSERT_TRUE(r);
    expectPlainError(*r, 400, "text is required");
    r = call("POST", "/api/v1/search", R"({"text": "q", "limit": 500})");
    ASSERT_TRUE(r);
    expectPlainError(*r, 400, "limit must be an integer from 1 to 50");
    // words(129) gives 129 distinct words, one over the limit.
    r = call("POST", "/api/v1/search", R"({"text": ")" + words(129) + R"("})");
    ASSERT_TRUE(r);
    expectPlainError(*r, 400, "text has more than 128 distinct words");
    r = call("GET", "/api/v1/search");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->All("Allow"), std::vector<std::string>{"POST"});
  }
}

TEST_F(SearchE2E, HugeUnitIngestsAndIsSearchedByItsStart) {
  std::string huge = "Overture clause. ";
  while (huge.size() < 300000) huge += "Filler words about nothing in particular. ";
  huge += "Coda.";
  auto doc = ingest(R"({"document": {"title": "Long Annex", "type": "annex"},
      "units": [{"level": "annex", "code": "A", "text": ")" +
                    huge + R"(", "order_index": 1}]})");
  ASSERT_TRUE(doc);
  // length counts characters; the text is all ASCII, so it equals huge's byte size.
  EXPECT_EQ(single(conninfo_, "SELECT length(text) FROM units WHERE document_id = $1", {*doc}),
            std::to_string(huge.size()));
  auto d = search(R"({"text": "overture"})");
  ASSERT_EQ(cited(d), std::vector<std::string>{"Long Annex A"}) << last_;
  // Even so long a unit gives a snippet of at most 300 bytes.
  EXPECT_LE(text(d["results"][0], "snippet").size(), 300u);
  EXPECT_EQ(highlighted(d["results"][0]), std::vector<std::string>{"Overture"});
  search(R"({"text": "coda"})");
  EXPECT_EQ(last_, "{\"results\":[]}\n") << "only the first 100,000 characters are indexed";
}

}  // namespace
}  // namespace lexgraph
