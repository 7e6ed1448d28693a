/*
 * Reads process settings from the environment, treating an empty variable like a missing one, and
 * parses count settings strictly as positive decimal numbers.
 */
#include "internal/config/config.hpp"

#include <cstdlib>
#include <limits>

namespace lexgraph::config {

std::string getenv(std::string_view name, std::string_view def) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::string(def);
  return value;
}

Config Load() {
  Config cfg;
  cfg.HTTPPort = getenv("HTTP_PORT", kDefaultHTTPPort);
  cfg.DatabaseURL = getenv("DATABASE_URL", kDefaultDatabaseURL);
  cfg.DatabaseReadURL = getenv("DATABASE_READ_URL", "");
  cfg.TrustedProxies = getenv("TRUSTED_PROXIES", "");
  cfg.MaxConnections = getenv("MAX_CONNECTIONS", "");
  cfg.MaxQuestionTerms = getenv("MAX_QUESTION_TERMS", "");
  cfg.DatabaseConnectRetry = getenv("DATABASE_CONNECT_RETRY_SECONDS", "");
  return cfg;
}

Result<std::size_t> ParseCount(std::string_view name, std::string_view value) {
  std::size_t n = 0;
  bool ok = !value.empty();
  for (char c : value) {
    auto digit = static_cast<std::size_t>(c - '0');
    // The bound is checked before multiplying, so overflow is refused instead of wrapping. For
    // "18446744073709551616", the last digit 6 finds n = 1844674407370955161 above (max - 6) / 10
    // = 1844674407370955160. Its neighbour ending in 5 passes, because the limit is then
    // 1844674407370955161.
    if (c < '0' || c > '9' || n > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + digit;
  }
  // Empty text falls through the loop with ok already false, and leading zeros are accepted ("007"
  // is 7), so only zero needs the extra test.
  if (!ok || n == 0) {
    return Fail(std::string(name) + " must be a whole number of at least 1, not \"" + std::string(value) + "\"");
  }
  return n;
}

}  // namespace lexgraph::config
