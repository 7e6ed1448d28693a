#pragma once
// Question analysis beyond the words' statistics (which the store reads): what the wording
// asks for. Pure.
#include <string_view>

namespace lexgraph::graph::search {

// True for questions asking for a list across documents ("which licences ...").
bool AsksForMany(std::string_view question);

}  // namespace lexgraph::graph::search
