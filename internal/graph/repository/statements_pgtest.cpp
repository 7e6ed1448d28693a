// The searches as the repository runs them, against the statements as first written (kept
// verbatim as the reference: the star search's here, the candidate searches' in
// tests/support), on a corpus built to hold every case that could tell them apart: NULL
// arrays and elements, LIKE metacharacters, letters that only fold in Unicode, names that
// are prefixes of each other, and many ties.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/db/pool.hpp"
#include "internal/graph/repository/repository.hpp"
#include "internal/platform/core/asio.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/text/utf8.hpp"
#include "tests/support/pgtest.hpp"
#include "tests/support/pool.hpp"
#include "tests/support/reference_statements.hpp"
#include "tests/support/run.hpp"

namespace lexgraph::graph::repository {
namespace {

using lexgraph::testing::AdminSession;
using lexgraph::testing::kReferenceConcepts;
using lexgraph::testing::kReferenceRelations;
using Row = AdminSession::Row;

constexpr const char* kReferenceStarBase =
    "SELECT t.id, t.subject_id, t.relation_id, t.object_id, t.unit_id, t.doc_ref, t.confidence, t.tfidf, "
    "t.is_blacklisted, t.context, t.created_at, cs.name as subject_name, cr.name as relation_name, co.name as "
    "object_name, u.text as unit_text, d.title as document_title FROM triples t JOIN concepts cs ON t.subject_id = "
    "cs.id JOIN relations cr ON t.relation_id = cr.id JOIN concepts co ON t.object_id = co.id JOIN units u ON "
    "t.unit_id = u.id JOIN documents d ON u.document_id = d.id WHERE t.is_blacklisted = false";
constexpr const char* kReferenceStarTail =
    " ORDER BY t.tfidf DESC NULLS LAST, t.confidence DESC, t.created_at DESC LIMIT 50";

// The words names are made of: prefixes of each other, LIKE metacharacters, letters whose
// lower case only Unicode knows, and one that Unicode lower-cases to more than ASCII.
const std::vector<std::string> kWords = {
    "tax",   "taxi",   "taxation", "penalty", "fine",  "fee",   "licence",     "license", "driver", "road",
    "wage",  "wages",  "employer", "employ",  "100%",  "a_b",   "back\\slash", "50% off", "Ärzte",  "ärzte",
    "ÄRZTE", "Straße", "STRASSE",  "ΣΟΦΙΑ",   "σοφια", "İzmir", "x",           "xx",      "xxx",    "Tax",
};

// A text array in PostgreSQL's literal form; NULL elements as NULL.
std::string arrayLiteral(const std::vector<std::optional<std::string>>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    if (!items[i]) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

class Statements : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    conninfo_ = lexgraph::testing::FreshDatabase("statements");
    AdminSession db(conninfo_);
    seed(db);
  }

  void SetUp() override {
    admin_.emplace(conninfo_);
    pool_ = lexgraph::testing::OpenPool(ioc_, conninfo_);
    repo_.emplace(*pool_);
  }

  template <class T>
  T Sync(Task<T> task) {
    return lexgraph::testing::RunSync(ioc_, std::move(task));
  }

  // A list of words drawn from kWords, or NULL, with NULL elements now and then.
  static std::optional<std::string> randomList(std::mt19937& rnd) {
    switch (rnd() % 5) {
      case 0:
        return std::nullopt;
      case 1:
        return std::string("{}");
      default: {
        std::vector<std::optional<std::string>> items;
        for (auto n = 1 + rnd() % 3; n > 0; --n) {
          if (rnd() % 6 == 0) {
            items.emplace_back(std::nullopt);
          } else {
            items.emplace_back(kWords[rnd() % kWords.size()]);
          }
        }
        return arrayLiteral(items);
      }
    }
  }

  static void seed(AdminSession& db) {
    std::mt19937 rnd(20261217);
    std::set<std::string> names;
    // Every word alone and in pairs, so that common words match far more than ten names.
    for (const auto& a : kWords) {
      names.insert(a);
      for (int k = 0; k < 8; ++k) names.insert(a + " " + kWords[rnd() % kWords.size()]);
    }
    const std::string insertConcept =
        "INSERT INTO concepts (name, synonyms, keywords, concept_type) VALUES ($1, CASE WHEN $2 = '' THEN NULL ELSE "
        "$2::text[] END, CASE WHEN $3 = '' THEN NULL ELSE $3::text[] END, 'entity')";
    for (const auto& name : names) {
      db.Rows(insertConcept, {name, randomList(rnd).value_or(""), randomList(rnd).value_or("")});
    }
    int r = 0;
    for (const auto& name : names) {
      if (r++ % 9 != 0) continue;
      db.Rows(
          "INSERT INTO relations (name, keywords, relation_type) VALUES ($1, CASE WHEN $2 = '' THEN NULL ELSE "
          "$2::text[] END, 'legal_rule')",
          {name, randomList(rnd).value_or("")});
    }
    db.Rows(
        "INSERT INTO documents (title, type, status) SELECT 'Act ' || i, 'law', 'active' FROM generate_series(1, 5) i");
    db.Rows(
        "INSERT INTO units (document_id, level, text, order_index) SELECT d.id, 'article', d.title || ' unit ' || i, "
        "i FROM documents d, generate_series(1, 20) i");
    // Scores from small sets and creation times from a few instants: ties at every level.
    db.Rows(
        "INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence, tfidf, "
        "is_blacklisted, created_at) "
        "SELECT (SELECT id FROM concepts ORDER BY md5(i::text || 's') LIMIT 1), "
        "       (SELECT id FROM relations ORDER BY md5(i::text || 'r') LIMIT 1), "
        "       (SELECT id FROM concepts ORDER BY md5(i::text || 'o') LIMIT 1), "
        "       (SELECT id FROM units ORDER BY md5(i::text || 'u') LIMIT 1), 'ref ' || i, "
        "       (ARRAY[0.5, 0.7, 0.9])[1 + i % 3], (ARRAY[0, 0.25, 0.5, 1])[1 + (i / 3) % 4], i % 17 = 0, "
        "       timestamptz '2026-01-01' + ((i % 5) || ' seconds')::interval "
        "FROM generate_series(1, 3000) i");
    // A popular concept, as subject of many triples.
    db.Rows("UPDATE triples SET subject_id = (SELECT id FROM concepts WHERE name = 'tax') WHERE doc_ref LIKE '%7'");
  }

  static inline std::string conninfo_;
  std::optional<AdminSession> admin_;
  asio::io_context ioc_;
  std::shared_ptr<db::Pool> pool_;
  std::optional<Repository> repo_;
};

// Terms drawn from the corpus: whole names, words, parts of names, list entries, and the
// terms that LIKE reads as patterns.
std::vector<std::string> terms(AdminSession& db) {
  std::mt19937 rnd(7);
  std::set<std::string> out = {"%", "_", "\\", "%a", "a_",     "\\%",   "x%x",   "%%",      "100%", "a_b", "50% off",
                               "σ", "ß", "ss", "i̇",  "straße", "ärzte", "ΣΟΦΙΑ", "  Tax  ", "TAXI", "t",   "ta"};
  for (const auto& name : db.Column("SELECT name FROM concepts UNION ALL SELECT name FROM relations")) {
    out.insert(*name);
    if (name->size() > 3) {
      std::size_t from = rnd() % (name->size() - 2);
      out.insert(text::ToLower(name->substr(from, 1 + rnd() % 4)));
    }
  }
  for (const auto& entry : db.Column(
           "SELECT DISTINCT e FROM (SELECT unnest(synonyms) e FROM concepts UNION ALL SELECT unnest(keywords) FROM "
           "concepts UNION ALL SELECT unnest(keywords) FROM relations) x WHERE e IS NOT NULL")) {
    out.insert(*entry);
  }
  // A part cut in the middle of a character is nothing a client can send (questions are
  // read as valid UTF-8): keep whole characters only.
  std::vector<std::string> valid;
  for (const auto& t : out) {
    bool whole = true;
    for (std::size_t i = 0; i < t.size() && whole; i += text::DecodeUtf8(t, i).len)
      whole = text::DecodeUtf8(t, i).valid;
    if (whole) valid.push_back(t);
  }
  return valid;
}

TEST_F(Statements, CandidateSearchesAnswerAsTheReference) {
  auto all = terms(*admin_);
  ASSERT_GT(all.size(), 300u);
  int full = 0;  // terms whose list the ten-row cut shaped
  for (const std::string& term : all) {
    const std::string normalised = text::ToLower(text::TrimSpace(term));
    for (bool concepts : {true, false}) {
      SCOPED_TRACE((concepts ? "concepts, term '" : "relations, term '") + term + "'");
      auto got = Sync(concepts ? repo_->FindConceptCandidates(Ctx{}, *pool_, term)
                               : repo_->FindRelationCandidates(Ctx{}, *pool_, term));
      ASSERT_TRUE(got) << got.error().message();
      std::vector<std::string> seen;
      if (*got) {
        for (const auto& c : **got) {
          const auto& id = concepts ? c.ConceptID : c.RelationID;
          seen.push_back(fmt::format("{} {} {} {}", id ? id->ToString() : "-", c.Name, c.Score, c.MatchType));
        }
      }
      // A term that is blank once trimmed asks nothing, whatever a statement would answer.
      std::vector<std::string> want;
      for (const Row& r : normalised.empty()
                              ? std::vector<Row>{}
                              : admin_->Rows(concepts ? kReferenceConcepts : kReferenceRelations, {normalised})) {
        want.push_back(fmt::format("{} {} {} {}", *r[0], *r[1], std::stof(*r[3]), *r[4]));
      }
      EXPECT_EQ(seen, want);
      full += want.size() == 10;
    }
  }
  EXPECT_GT(full, 50) << "too few terms reach the ten-row cut to test it";
}

// The star search against the reference. Rows tied on all three ordering keys may come in
// any order, and which of them survive the cut at 50 is the database's choice: tie groups
// compare as sets, and the rows of a group cut at 50 need only belong to it.
TEST_F(Statements, StarSearchesAnswerAsTheReference) {
  struct Triple {
    std::string key;  // tfidf, confidence, created_at
    std::string subject, relation, object;
    bool blacklisted;
  };
  std::map<std::string, Triple> triples;
  for (const Row& r : admin_->Rows("SELECT id, tfidf::text || ' ' || confidence::text || ' ' || created_at::text, "
                                   "subject_id, relation_id, object_id, is_blacklisted::text FROM triples")) {
    triples[*r[0]] = Triple{*r[1], *r[2], *r[3], *r[4], *r[5] == "t"};
  }
  auto conceptIDs = admin_->Column("SELECT id FROM concepts ORDER BY md5(id::text)");
  auto relationIDs = admin_->Column("SELECT id FROM relations ORDER BY md5(id::text)");
  const std::string tax = admin_->One("SELECT id FROM concepts WHERE name = 'tax'");

  std::mt19937 rnd(11);
  const auto pick = [&](const Row& ids, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(*ids[rnd() % ids.size()]);
    return out;
  };
  int cut = 0;
  for (int round = 0; round < 150; ++round) {
    // Up to five of each kind, each list empty half the time, the popular concept now and
    // then: many stars match more than 50 triples.
    std::vector<std::string> subjects = pick(conceptIDs, rnd() % 2 ? 1 + rnd() % 5 : 0);
    std::vector<std::string> relations = pick(relationIDs, rnd() % 2 ? 1 + rnd() % 5 : 0);
    std::vector<std::string> objects = pick(conceptIDs, rnd() % 2 ? 1 + rnd() % 5 : 0);
    if (round % 3 == 0) subjects.push_back(tax);
    QueryStar star;
    std::string sql = kReferenceStarBase;
    std::vector<std::string> params;
    const auto add = [&](const std::vector<std::string>& ids, const char* column, std::vector<QueryCandidate>& into,
                         bool relation) {
      for (const auto& id : ids) {
        QueryCandidate c;
        (relation ? c.RelationID : c.ConceptID) = uuid::Parse(id);
        into.push_back(c);
      }
      if (ids.empty()) return;
      std::vector<std::optional<std::string>> items(ids.begin(), ids.end());
      params.push_back(arrayLiteral(items));
      sql += fmt::format(" AND t.{} = ANY(${})", column, params.size());
    };
    add(subjects, "subject_id", star.SubjectCandidates, false);
    add(relations, "relation_id", star.RelationCandidates, true);
    add(objects, "object_id", star.ObjectCandidates, false);
    sql += kReferenceStarTail;
    SCOPED_TRACE(sql);

    auto got = Sync(repo_->FindTriplesByStar(Ctx{}, *pool_, star));
    ASSERT_TRUE(got) << got.error().message();
    std::vector<TripleView> seen = got->value_or(std::vector<TripleView>{});
    auto want = admin_->Rows(sql, params);
    ASSERT_EQ(seen.size(), want.size());
    std::map<std::string, Row> wanted;
    for (const Row& r : want) wanted[*r[0]] = r;

    const auto matches = [&](const std::string& id) {
      const Triple& t = triples.at(id);
      const auto in = [](const std::vector<std::string>& ids, const std::string& x) {
        return ids.empty() || std::find(ids.begin(), ids.end(), x) != ids.end();
      };
      return !t.blacklisted && in(subjects, t.subject) && in(relations, t.relation) && in(objects, t.object);
    };
    for (std::size_t i = 0; i < want.size();) {
      const std::string& key = triples.at(*want[i][0]).key;
      std::size_t end = i;
      while (end < want.size() && triples.at(*want[end][0]).key == key) ++end;
      std::set<std::string> wantGroup, seenGroup;
      for (std::size_t k = i; k < end; ++k) {
        wantGroup.insert(*want[k][0]);
        seenGroup.insert(seen[k].ID.ToString());
        EXPECT_EQ(triples.at(seen[k].ID.ToString()).key, key) << "position " << k;
      }
      if (end == want.size() && want.size() == 50) {
        ++cut;
        for (const auto& id : seenGroup) EXPECT_TRUE(matches(id)) << id;
      } else {
        EXPECT_EQ(seenGroup, wantGroup) << "tie group from position " << i;
      }
      i = end;
    }
    // The joined columns agree wherever both picked the same row.
    for (const TripleView& v : seen) {
      auto w = wanted.find(v.ID.ToString());
      if (w == wanted.end()) continue;
      const Row& r = w->second;
      EXPECT_EQ(std::make_tuple(v.SubjectName, v.RelationName, v.ObjectName, v.UnitText, v.DocumentTitle, v.DocRef),
                std::make_tuple(*r[11], *r[12], *r[13], *r[14], *r[15], *r[5]));
    }
  }
  EXPECT_GT(cut, 10) << "too few stars reach the cut at 50 to test it";
}

}  // namespace
}  // namespace lexgraph::graph::repository
