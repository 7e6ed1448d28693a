#include "internal/db/conninfo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lexgraph::db {
namespace {

TEST(StripPoolParams, DropsOnlyThePoolsOwnSettings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // URLs: query parameters named pool_* go, the rest keep their order and separators.
      {"postgres://h/db", "postgres://h/db"},
      {"postgres://h/db?pool_max_conns=5", "postgres://h/db"},
      {"postgresql://h/db?pool_a=1&pool_b=2", "postgresql://h/db"},
      {"postgres://h/db?pool_max_conns=5&sslmode=disable", "postgres://h/db?sslmode=disable"},
      {"postgres://u@h:5/db?sslmode=disable&pool_max_conns=5&application_name=pool_x",
       "postgres://u@h:5/db?sslmode=disable&application_name=pool_x"},
      {"postgres://h/db?", "postgres://h/db"},
      // key = value pairs, values bare or single-quoted with backslash escapes.
      {"host=h pool_max_conns=50 dbname=x", "host=h dbname=x"},
      {"pool_max_conns=50 host=h", " host=h"},
      {"pool_max_conns=50", ""},
      {"host = h pool_max_conns = 3 port=5", "host = h port=5"},
      {"host=h pool_x='a b\\' c' dbname=x", "host=h dbname=x"},
      {"host=h\tpool_x=1\ndbname=x", "host=h\ndbname=x"},
      {"application_name=pool_x options='-c pool_y=1'", "application_name=pool_x options='-c pool_y=1'"},
      {"host=h pool_x=a\\ b dbname=x", "host=h dbname=x"},
      // Malformed text passes through for libpq to report.
      {"host='unterminated", "host='unterminated"},
      {"=", "="},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(StripPoolParams(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace lexgraph::db
