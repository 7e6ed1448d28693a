#pragma once
// The body of a question posted to the search endpoint.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "internal/graph/search/searcher.hpp"

namespace lexgraph::search {

// The question, or the plain-text message a client error answers with. A text of more than
// maxWords distinct words is refused: each one widens the index search.
std::variant<graph::search::SearchQuestion, std::string> DecodeSearchRequest(std::string_view body,
                                                                             std::size_t maxWords);

}  // namespace lexgraph::search
