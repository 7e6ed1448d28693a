#pragma once
// The star search statement and its parameters; exposed for tests.
#include <utility>

#include "internal/db/pool.hpp"
#include "internal/graph/repository/records.hpp"

namespace lexgraph::graph::repository {

std::pair<db::Statement, db::Params> BuildStarQuery(const QueryStar& star);

}  // namespace lexgraph::graph::repository
