#pragma once
// Environment changes that last one scope.
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace lexgraph::testing {

// Sets (or, with nullopt, unsets) a variable and puts the old value back at scope end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The process's local zone for one scope ("UTC", or a POSIX rule such as "XYZ-5", five
// hours east of UTC).
class ZoneScope {
 public:
  explicit ZoneScope(const std::string& tz) {
    env_.emplace("TZ", tz);
    ::tzset();
  }
  ~ZoneScope() {
    env_.reset();
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace lexgraph::testing
