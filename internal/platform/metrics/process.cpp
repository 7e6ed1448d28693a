/*
 * Reads this process's CPU time, memory sizes, start time and descriptor counts from /proc and
 * getrlimit at each call of Collect, and returns each as an unlabelled family under the process_*
 * names. readStat parses /proc/self/stat, and bootTime supplies the boot time that turns the
 * stat's start ticks into seconds since the epoch. A figure that can't be read is left out of the
 * scrape, not reported as zero.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "internal/platform/metrics/collectors.hpp"

namespace lexgraph::metrics {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fields of /proc/self/stat, numbered as proc(5) numbers them.
struct Stat {
  double utimeTicks = 0, stimeTicks = 0, startTicks = 0, vsizeBytes = 0, rssPages = 0;
};

std::optional<Stat> readStat() {
  const std::string text = readFile("/proc/self/stat");
  // The command name (field 2) may hold spaces and parentheses; the fields after it follow
  // its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // close + 2 skips the ')' and the space after it, so the first word read is field 3.
  std::istringstream in(text.substr(close + 2));
  std::string field;
  Stat s;
  // Reading stops at field 24 (rss); a stat with fewer fields gives nullopt.
  for (int n = 3; in >> field; ++n) {
    const double v = std::strtod(field.c_str(), nullptr);
    switch (n) {
      case 14:
        s.utimeTicks = v;
        break;
      case 15:
        s.stimeTicks = v;
        break;
      case 22:
        s.startTicks = v;
        break;
      case 23:
        s.vsizeBytes = v;
        break;
      case 24:
        s.rssPages = v;
        return s;
      default:
        break;
    }
  }
  return std::nullopt;
}

// When the machine booted, in seconds since the epoch.
std::optional<double> bootTime() {
  std::istringstream in(readFile("/proc/stat"));
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    // Each line begins with its key; a line whose key isn't btime is skipped whole.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

double openFds() {
  std::error_code ec;
  double n = 0;
  // An error ends the count at what was read so far.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n - 1 : 0;  // less the descriptor reading the directory
}

MetricFamily one(std::string name, std::string help, MetricType type, double v) {
  prometheus::ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return MetricFamily{std::move(name), std::move(help), type, {std::move(m)}};
}

}  // namespace

std::vector<MetricFamily> Process::Collect() const {
  std::vector<MetricFamily> out;
  // Ticks per second: 250 ticks of user and 50 of system time at 100 ticks/s give 3 s of CPU.
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (auto st = readStat()) {
    out.push_back(one("process_cpu_seconds_total", "User and system CPU time spent, in seconds.", MetricType::Counter,
                      (st->utimeTicks + st->stimeTicks) / ticks));
    out.push_back(
        one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, st->vsizeBytes));
    // vsize is already in bytes, while rss counts pages and is scaled by the page size.
    out.push_back(
        one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, st->rssPages * page));
    if (auto boot = bootTime()) {
      // starttime counts ticks since boot, so adding the boot time gives seconds since the epoch.
      out.push_back(one("process_start_time_seconds", "Start time of the process since the epoch, in seconds.",
                        MetricType::Gauge, *boot + st->startTicks / ticks));
    }
  }
  out.push_back(one("process_open_fds", "Open file descriptors.", MetricType::Gauge, openFds()));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.push_back(one("process_max_fds", "The limit on open file descriptors.", MetricType::Gauge,
                      static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace lexgraph::metrics
