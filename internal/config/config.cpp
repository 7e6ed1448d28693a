#include "internal/config/config.hpp"

#include <cstdlib>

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
  cfg.TrustedProxies = getenv("TRUSTED_PROXIES", "");
  return cfg;
}

}  // namespace lexgraph::config
