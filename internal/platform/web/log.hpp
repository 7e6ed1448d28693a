#pragma once
// The two line logs: process log on stderr, request log on stdout.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lexgraph::web {

// "2025/03/07 09:41:05 " in local time.
std::string LogPrefix(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// One process-log line on stderr.
void ProcessLog(std::string_view message);
// One request-log line on stdout, written whole.
void RequestLog(std::string_view line);
// 850ns, 12.5µs, 3.25ms, 1.5s, 2m5s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace lexgraph::web
