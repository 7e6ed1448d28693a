#pragma once
// The optional .env file: seeds the environment with variables it does not have yet.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/error.hpp"

namespace lexgraph::config {

using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

// Entries in file order, duplicates kept (the later one wins when applied).
// Any malformed statement fails the whole content.
Result<DotenvEntries> ParseDotenv(std::string_view content);

// Reads and parses the file, then sets every variable it defines that is not already
// present in the environment (present counts even with an empty value).
// Fails, with nothing set, when the file is missing, unreadable or malformed.
Status LoadDotenv(const std::string& path = ".env");

}  // namespace lexgraph::config
