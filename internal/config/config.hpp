#pragma once
// Process settings, read once from the environment at start.
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"

namespace lexgraph::config {

inline constexpr std::string_view kDefaultHTTPPort = "8080";
// Local server, no credentials: those come from DATABASE_URL or the client's own defaults.
inline constexpr std::string_view kDefaultDatabaseURL = "postgres://localhost:5432/appdb?sslmode=disable";
// Far above a real question (two-word phrases count, so about 65 content words), and low
// enough that no question buys more than a moment of database work.
inline constexpr std::size_t kDefaultMaxQuestionTerms = 128;

struct Config {
  std::string HTTPPort;
  std::string DatabaseURL;
  // A hot standby of DatabaseURL for questions, searches and unit lookups; empty: none.
  std::string DatabaseReadURL;
  // Peers whose forwarded client addresses are believed; empty: the built-in defaults.
  std::string TrustedProxies;
  // The most client connections open at once; empty: derived from the open-file limit.
  std::string MaxConnections;
  // Distinct terms a question or search may have; empty: kDefaultMaxQuestionTerms.
  std::string MaxQuestionTerms;
  // Seconds to keep trying an unreachable database at start; empty: give up at once.
  std::string DatabaseConnectRetry;
};

// A setting that counts something (MAX_CONNECTIONS, MAX_QUESTION_TERMS): a whole number of
// at least 1; the error names the setting.
Result<std::size_t> ParseCount(std::string_view name, std::string_view value);

// The variable's value, or def when it is unset or empty.
std::string getenv(std::string_view name, std::string_view def);

// Never fails and validates nothing: a bad port or URL shows up when it is used.
Config Load();

}  // namespace lexgraph::config
