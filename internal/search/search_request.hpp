#pragma once
// The body of a question posted to the search endpoint.
#include <string>
#include <string_view>
#include <variant>

#include "internal/graph/search/searcher.hpp"

namespace lexgraph::search {

// The question, or the plain-text message a client error answers with.
std::variant<graph::search::SearchQuestion, std::string> DecodeSearchRequest(std::string_view body);

}  // namespace lexgraph::search
