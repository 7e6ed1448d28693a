// Rows built by hand (libpq can make result sets without a server), so that values the
// server never sends can be fed to the reader.
#include "internal/db/codec.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lexgraph::db {
namespace {

// These are the same type OIDs the codec uses. The codec's copies sit in an anonymous namespace,
// so the test declares its own.
constexpr Oid kTextArray = 1009, kText = 25, kInt4 = 23;

// Big-endian four bytes, with negatives as two's complement: -1 gives FF FF FF FF.
std::string be32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}

// One row, one binary column of the given type; nullopt is NULL.
Rows oneValue(Oid type, const std::optional<std::string>& value) {
  // libpq builds the result with no connection. Format 1 in the attribute descriptor marks the
  // column as binary, the form the reader decodes.
  PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  char name[] = "col";
  PGresAttDesc attr{name, 0, 0, 1, type, -1, -1};
  PQsetResultAttrs(res, 1, &attr);
  if (value) {
    std::string bytes = *value;
    // PQsetvalue copies the bytes into the result's own storage, so the local string can go out of
    // scope afterwards.
    PQsetvalue(res, 0, 0, bytes.data(), static_cast<int>(bytes.size()));
  } else {
    // A length of -1 stores the value as NULL.
    PQsetvalue(res, 0, 0, nullptr, -1);
  }
  return Rows(res);
}

// A one-dimensional text[] in the binary form: header, then length-prefixed elements
// (-1 for NULL).
std::string textArray(std::int32_t count, const std::vector<std::optional<std::string>>& elems) {
  // The header is ndim 1, has-NULL flag 0, element type, count and lower bound 1, 20 bytes in all.
  // count is written as given, apart from elems, so a case can claim more or fewer elements than
  // it holds.
  std::string out = be32(1) + be32(0) + be32(static_cast<std::int32_t>(kText)) + be32(count) + be32(1);
  for (const auto& e : elems) out += e ? be32(static_cast<std::int32_t>(e->size())) + *e : be32(-1);
  return out;
}

TEST(RowReader, TextArraysFromTheWire) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    std::optional<std::string> wire;
    List want;
    bool malformed;
  };
  // "count past the elements" holds 30 bytes: its 10 bytes of elements allow at most 2 elements
  // against a claim of 3, so it fails the count bound. "element past the end" is 27 bytes cut to
  // 26, so the 3-byte element finds 2 left. "header cut short" has 8 bytes, fewer than the 12 a
  // header needs.
  const Case cases[] = {
      {"NULL", std::nullopt, std::nullopt, false},
      {"empty", be32(0) + be32(0) + be32(static_cast<std::int32_t>(kText)), std::vector<std::string>{}, false},
      {"two elements", textArray(2, {"a", ""}), std::vector<std::string>{"a", ""}, false},
      {"NULL element reads as empty", textArray(2, {std::nullopt, "b"}), std::vector<std::string>{"", "b"}, false},
      {"negative count", textArray(-1, {}), std::nullopt, true},
      {"huge count", textArray(0x7FFFFFFF, {"a"}), std::nullopt, true},
      {"count past the elements", textArray(3, {"a", "b"}), std::nullopt, true},
      {"element past the end", textArray(1, {"abc"}).substr(0, 26), std::nullopt, true},
      {"header cut short", std::string(8, '\0'), std::nullopt, true},
      {"two dimensions", be32(2) + textArray(1, {"a"}).substr(4), std::nullopt, true},
  };
  for (const Case& tc : cases) {
    Rows rows = oneValue(kTextArray, tc.wire);
    RowReader r(rows, 0);
    List got = r.OptTextArray();
    // Each case expects an error exactly when it is malformed, including the NULL case, which must
    // read as nullopt with no error.
    EXPECT_EQ(r.err().has_value(), tc.malformed) << tc.what;
    if (tc.malformed) {
      EXPECT_EQ(r.err()->message(), "reading text array: malformed value") << tc.what;
    } else {
      EXPECT_EQ(got, tc.want) << tc.what;
    }
  }
}

// An int4 NULL read as Text fails at column 0. The following Int8 runs past the only column,
// returns 0 and leaves that first message in place.
TEST(RowReader, FirstFailureSticks) {
  Rows rows = oneValue(kInt4, std::nullopt);
  RowReader r(rows, 0);
  EXPECT_EQ(r.Text(), "");
  EXPECT_EQ(r.Int8(), 0);  // past the last column: the first error stays
  ASSERT_TRUE(r.err());
  EXPECT_EQ(r.err()->message(), "can't scan NULL into a value of column \"col\" (column 0)");
  EXPECT_FALSE(r.Check());

  // An int4 column is not accepted as a uuid. A fresh reader over the same shared rows reads it as
  // Int8, sign-extended from four bytes to -7.
  Rows ints = oneValue(kInt4, be32(-7));
  RowReader typed(ints, 0);
  EXPECT_EQ(typed.OptUuid(), std::nullopt);
  ASSERT_TRUE(typed.err());
  EXPECT_EQ(typed.err()->message(), "reading column \"col\": unexpected type 23");
  RowReader ok(ints, 0);
  EXPECT_EQ(ok.Int8(), -7);
  EXPECT_TRUE(ok.Check());
}

}  // namespace
}  // namespace lexgraph::db
