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
// `s` as it may go into a log line that no client can shape: `"`, `\`, controls (C0, DEL)
// and bytes that are not UTF-8 as \xHH; C1 controls, U+2028 and U+2029 as \uHHHH. Every
// other byte is kept.
std::string EscapeLogText(std::string_view s);
// The request-log line after its date prefix (identifier, host and target escaped as
// EscapeLogText does): the part known before the response...
std::string RequestLogHead(std::string_view id, std::string_view method, bool tls, std::string_view host,
                           std::string_view target, std::string_view proto, std::string_view remote);
// ...and the part known after it, appended to the head.
void RequestLogTail(std::string& line, int status, std::size_t bytes, std::chrono::nanoseconds elapsed);
// 850ns, 12.5µs, 3.25ms, 1.5s, 2m5s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace lexgraph::web
