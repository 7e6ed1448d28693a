#pragma once
// Connection strings as the service takes them: a postgres:// URL or key/value pairs.
#include <string>
#include <string_view>

namespace lexgraph::db {

// Drops the pool's own settings (pool_*), which libpq would reject, and keeps everything
// else as written. Malformed text passes through for libpq to report.
std::string StripPoolParams(std::string_view conninfo);

}  // namespace lexgraph::db
