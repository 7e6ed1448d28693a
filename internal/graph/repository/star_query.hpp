#pragma once
// The star search statement, built from fixed pieces; exposed for tests.
#include <string>
#include <utility>

#include "internal/db/pool.hpp"
#include "internal/graph/repository/records.hpp"

namespace lexgraph::graph::repository {

std::pair<std::string, db::Params> BuildStarQuery(const QueryStar& star);

}  // namespace lexgraph::graph::repository
