#pragma once
#include <chrono>

namespace lexgraph {
// An instant; the database gives microseconds, the writer prints up to nanoseconds.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
}  // namespace lexgraph
